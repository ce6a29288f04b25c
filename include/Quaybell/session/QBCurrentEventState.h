// QBCurrentEventState.h — the window layer's report of user input and
// full-screen changes, passed on to the session daemon only while the
// session's page says that a launch is in progress (so that the daemon can
// decide, say, whether the launched application should still come to the
// front).
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBSessionASN.h"

#include <stdint.h>

// Kinds of event state.
enum : int32_t {
  kQBCurrentEventStatePXEventRecord = 1,  // not supported
  kQBCurrentEventStateEnteringFullScreen = 2,
  kQBCurrentEventStateExitingFullScreen = 3,
  kQBCurrentEventStateUserInput = 4,  // data: version (1), event type, event flags
};

QB_EXTERN_C_BEGIN

// 0, or -50 for an unknown kind while a launch is in progress. Mouse button,
// key and modifier events (types 1-4, 10-12, 25, 26) are passed on; others
// are dropped.
QB_NODISCARD QB_EXPORT OSStatus _QBPassDownCurrentEventState(QBSessionID session, int32_t dataType, const uint64_t* data);

QB_EXTERN_C_END
