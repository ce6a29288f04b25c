// QBFrontApplication.h — making an application frontmost directly, and the
// flags it passes to the window server's front-process function.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBFrontApplication.h"

namespace Quaybell::Session {

// 0x100 all windows (no options), 0x400 no windows, 0 only the application,
// and 0x200 when the user asked for it.
uint32_t frontProcessFlags(KRDictionaryRef options);
// The window server's answer (-3296 where it is missing), 0 without a front
// change when a front reservation is asked for and none exists, -50 without asn.
QB_NODISCARD OSStatus makeApplicationFrontmost(QBSessionID session, QBASNRef asn, KRDictionaryRef options);

}  // namespace Quaybell::Session
