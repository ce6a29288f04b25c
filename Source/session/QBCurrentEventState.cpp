// QBCurrentEventState.cpp — command 900 while a launch is in progress (see
// QBCurrentEventState.h).
#include "session/QBCurrentEventState.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBSharedMemory.h"
#include "base/QBLogging.h"
#include "session/QBClientToServerConnection.h"

#include <optional>

namespace Quaybell::Session {

namespace {

constexpr uint64_t kCommandEventState = 900;
// Tested as a bit, so other flags may be set beside it: 0x6 passes, 0x4 does not.
constexpr uint32_t kLaunchInProgress = 0x2;

// An empty function selects the real path, separately for each of the two.
struct Seams {
  std::function<std::optional<uint32_t>(QBSessionID)> launchProgress;
  std::function<void(QBSessionID, dwq_object_t)> send;
};
Seams& seams() {
  static auto* installed = new Seams;
  return *installed;
}

// The session page's launch-progress flags; nothing without a page.
std::optional<uint32_t> launchProgressFlags(QBSessionID session) {
  if (seams().launchProgress) return seams().launchProgress(session);
  // The copied page is owned here, so the flags are read into a local before the release below.
  QBSharedMemoryRef page = _QBSharedMemoryCopyForSessionID(session, true);
  if (!page) return std::nullopt;
  const uint32_t flags = _QBSharedMemoryGetLaunchProgressFlags(page);
  KRRelease(page);
  return flags;
}

// The message stays the caller's to release. The connection object lives for this one send, and no
// reply is awaited.
void sendToDaemon(QBSessionID session, dwq_object_t message) {
  if (seams().send) return seams().send(session, message);
  QBClientToServerConnection server(session);
  server.send(message);  // nothing without a connection
}

// Types not listed are dropped by the caller; 5, for example, reaches the default case.
bool forwardedEventType(uint64_t type) {
  switch (type) {
    case 1: case 2: case 3: case 4:  // left and right mouse button down and up
    case 10: case 11:                // key down and up
    case 12:                         // modifier flags changed
    case 25: case 26:                // other mouse button down and up
      return true;
    default:
      return false;
  }
}

}  // namespace

void setEventStateSeamsForTesting(std::function<std::optional<uint32_t>(QBSessionID)> launchProgress,
                                  std::function<void(QBSessionID, dwq_object_t)> send) {
  seams() = Seams{std::move(launchProgress), std::move(send)};
}

}  // namespace Quaybell::Session

using namespace Quaybell::Session;

// The launch check comes before dataType is looked at, so an unknown type gives kQBParamErr only
// while a launch is in progress and 0 otherwise. A result of 0 therefore doesn't mean that
// anything was sent.
OSStatus _QBPassDownCurrentEventState(QBSessionID session, int32_t dataType, const uint64_t* data) {
  const std::optional<uint32_t> flags = launchProgressFlags(session);
  if (!flags || !(*flags & kLaunchInProgress)) return 0;
  switch (dataType) {
    case kQBCurrentEventStateEnteringFullScreen:
    case kQBCurrentEventStateExitingFullScreen: {
      QB_LOG_DEFAULT(Quaybell::rqeLog(), "Passing in full screen mode status, %s",
                     dataType == kQBCurrentEventStateEnteringFullScreen ? "entering" : "exiting");
      dwq_object_t message = createQBMessage(kCommandEventState);
      dwq_dictionary_set_uint64(message, "datatype", uint64_t(dataType));
      sendToDaemon(session, message);
      dwq_release(message);
      return 0;
    }
    case kQBCurrentEventStatePXEventRecord:
      QB_LOG_ERROR(Quaybell::rqeLog(), "kQBCurrentEventStatePXEventRecord is unsupported");
      return 0;
    case kQBCurrentEventStateUserInput: {
      // The null test comes first because the others read through the pointer. data must hold
      // three words: version, event type and event flags. For example, {1, 10, 0} goes on to be
      // sent with value1 10 and value2 0, while {2, 10, 0} and {1, 5, 0} return here.
      if (!data || data[0] != 1 || !forwardedEventType(data[1])) return 0;
      // The flags are read afresh because the launch may have ended since the first check; input
      // is passed on only if the bit is still set.
      const std::optional<uint32_t> again = launchProgressFlags(session);
      if (!again || !(*again & kLaunchInProgress)) return 0;
      QB_LOG_DEBUG(Quaybell::rqeLog(), "Launch is in progress, dataType=%ld vers=%llu eventType=%llu eventFlags=%llu",
                   long(dataType), (unsigned long long)data[0], (unsigned long long)data[1],
                   (unsigned long long)data[2]);
      dwq_object_t message = createQBMessage(kCommandEventState);
      dwq_dictionary_set_uint64(message, "datatype", uint64_t(dataType));
      dwq_dictionary_set_uint64(message, "value1", data[1]);
      dwq_dictionary_set_uint64(message, "value2", data[2]);
      sendToDaemon(session, message);
      // Balances the reference from createQBMessage; sendToDaemon leaves it in place on both of
      // its paths.
      dwq_release(message);
      return 0;
    }
    default:
      return kQBParamErr;
  }
}
