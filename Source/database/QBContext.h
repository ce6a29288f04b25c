// QBContext.h — the engine's side of database contexts: the crash-report
// message of an opening and the queue of change notifications.
#pragma once

#include "Dispatch/Queue.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"

namespace Quaybell {

// Sets the crash-report message when made and clears it when destroyed, so
// that the message names an operation for exactly its duration.
class QBCrashMessage {
 public:
  explicit QBCrashMessage(KRStringRef message) { _QBSetCrashMessage(message); }
  ~QBCrashMessage() { _QBClearCrashMessage(); }
  QBCrashMessage(const QBCrashMessage&) = delete;
  QBCrashMessage& operator=(const QBCrashMessage&) = delete;
};

namespace Database {
// The serial queue "QB database changed notification queue" (update
// notifications and change observers), made once.
const dispatch::Queue& changeNotificationQueue();
}  // namespace Database

}  // namespace Quaybell
