// QBSessionLanguages.h — the languages of the login session, for a process
// that cannot see the user's preferred localizations: asked of the daemon's
// read service ("getSessionLanguagesForImproperlyLocalizedProcessWithCompletionHandler:")
// and kept for ten seconds.
//
// What the cache guarantees:
// - One lock guards the list, the time it was stored and the lifetime; it is
//   held across the request, so callers that arrive while one fetch runs
//   wait for it and take its answer. Nothing nests inside it but the
//   connection's own lock.
// - An answer, none included, is kept for the lifetime (10 seconds in
//   machine time units, by the machine time base) from when it was stored;
//   one older than that is asked again.
// - A fetch tries again while the request ends with an interrupted
//   connection, 10 attempts at most; no list is logged with the last error.
//
// The request joins the read service's table when the library installs its bodies; the
// daemon answers it through DaemonServices::_QBServer_CopySessionLanguages
// (tables/QBDaemonServices.h).
#pragma once

#include <cstdint>
#include <functional>

#include "Dispatch/Locks.h"
#include "Kelvane/KRArray.h"
#include "Ostrabase/RZError.h"

namespace Quaybell::Records {

inline constexpr const char* kGetSessionLanguagesForImproperlyLocalizedProcess =
    "getSessionLanguagesForImproperlyLocalizedProcessWithCompletionHandler:";

class SessionLanguages {
 public:
  // The machine's absolute time (nanoseconds of the monotonic clock here).
  using Clock = std::function<uint64_t()>;
  // One request to the daemon: the list, or null with the reply's error.
  using Fetch = std::function<kr::Ref<KRArrayRef>(kr::Ref<const RZError>* error)>;

  SessionLanguages(Clock clock, Fetch fetch);

  // The session's languages, or null when the daemon gave none.
  kr::Ref<KRArrayRef> languages();

  // Ten seconds in machine time units.
  static uint64_t lifetime();
  // The machine's absolute time.
  static uint64_t machineTime();
  // One request through the default domain's read service.
  static kr::Ref<KRArrayRef> askDaemon(kr::Ref<const RZError>* error);

 private:
  Clock clock_;
  Fetch fetch_;
  dispatch::UnfairLock lock_;  // guards the fields below; held across a fetch
  kr::Ref<KRArrayRef> stored_ QB_GUARDED_BY(lock_);
  uint64_t storedAt_ QB_GUARDED_BY(lock_) = 0;
  bool hasStored_ QB_GUARDED_BY(lock_) = false;
};

// The process's cache, over the machine clock and the daemon.
SessionLanguages& processSessionLanguages();

}  // namespace Quaybell::Records

// The session's languages for a process without preferred localizations;
// the first call logs once that the process has none.
kr::Ref<KRArrayRef> _QBGetDefaultPreferredLocalizationsWithFallbackForImproperlyLocalizedProcesses();
