// The session-language cache, its request of the read service and the
// daemon's side of that request.
#include "records/QBSessionLanguages.h"

#include <time.h>

#include <mutex>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "base/KRValueReaders.h"
#include "base/QBImmortal.h"
#include "base/QBServiceReplies.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "tables/QBDaemonServices.h"
#include "records/QBBodies.h"

namespace Quaybell::Records {

namespace {

const Log::Handle& log() { return *_QBDefaultLog(); }

// The daemon's side: the session's languages, or the daemon's error.
void getSessionLanguages(MapDB::ReadService&, RZDWQConnection& peer, Quaybell::ServiceArguments, RZDWQReply reply) {
  if (__QBDefaultsGetSharedInstance()->isSystemServer())
    QB_LOG_ERROR(log(), "Warning: process %d asking for session langauges from the root qbd. It will only get a backstop result.",
                 int(peer.processIdentifier()));
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> languages = kr::adopt(daemonServices()._QBServer_CopySessionLanguages(&error));
  if (languages) {
    reply({kr::Ref<const kr::Object>(rz::object(languages.get())), nullptr});
    return;
  }
  if (!error) error = makeRZError(RZOSStatusErrorDomain, kQBDataErr, "getSessionLanguages", __LINE__);
  reply({nullptr, error});
}

using namespace Classes;

void installBodies() {
  MapDB::readServiceTable().add({kGetSessionLanguagesForImproperlyLocalizedProcess,
                                 {},
                                 {array, error},
                                 &getSessionLanguages,
                                 false,
                                 {},
                                 {{0, {array, string}}}});
}

}  // namespace

SessionLanguages::SessionLanguages(Clock clock, Fetch fetch) : clock_(std::move(clock)), fetch_(std::move(fetch)) {}

uint64_t SessionLanguages::lifetime() {
  static const uint64_t units = [] {
    const uint64_t timebase = _QBGetKernelTimebase();
    // The low half is the numerator and the high half the denominator of nanoseconds per unit, so
    // the conversion multiplies by the denominator: 125 over 3 gives 10,000,000,000 × 3 / 125 =
    // 240,000,000 units. A zero denominator counts as 1, and a zero numerator leaves the figure in
    // nanoseconds instead of dividing by zero.
    const uint64_t numerator = timebase & 0xFFFFFFFF;
    const uint64_t denominator = timebase >> 32;
    const uint64_t nanoseconds = 10ull * 1000 * 1000 * 1000;
    return numerator ? nanoseconds * (denominator ? denominator : 1) / numerator : nanoseconds;
  }();
  return units;
}

uint64_t SessionLanguages::machineTime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

kr::Ref<KRArrayRef> SessionLanguages::languages() {
  dispatch::UnfairLock::Guard guard(lock_);
  const uint64_t now = clock_();
  if (hasStored_ && now >= storedAt_ && now - storedAt_ <= lifetime()) return stored_;
  kr::Ref<KRArrayRef> answer;
  // A list ends the attempts whatever error came with it.
  kr::Ref<const RZError> error = retryForConnectionInterrupted([&]() -> kr::Ref<const RZError> {
    kr::Ref<const RZError> attempt;
    answer = fetch_(&attempt);
    return answer ? nullptr : attempt;
  });
  if (!answer) QB_LOG_ERROR(log(), "could not fetch preferred locales for QBLocalizedStringRecord: %@", error.get());
  stored_ = answer;
  storedAt_ = clock_();
  hasStored_ = true;
  return answer;
}

kr::Ref<KRArrayRef> SessionLanguages::askDaemon(kr::Ref<const RZError>* outError) {
  MapDB::ReadClient& client = MapDB::ReadClient::forDomain(nullptr);
  kr::Ref<RZDWQConnection> connection = client.connection();
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> answer;
  if (!connection) {
    error = makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, "getSessionLanguages", __LINE__);
  } else {
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, MapDB::kReplyLimit);
    proxy->call(kGetSessionLanguagesForImproperlyLocalizedProcess, {}, [&](RZDWQArguments arguments) {
      if (KRArrayRef languages = argumentAt<KRArrayRef>(arguments, 0); IsKRArrayOfStrings(languages))
        answer = kr::Ref<KRArrayRef>(languages);
      if (const RZError* failed = replyError(arguments)) error = kr::Ref<const RZError>(failed);
    });
    // An interrupted connection reconnects by itself; an invalid one is made again.
    if (!answer && error && error->code() == RZDWQConnectionInvalid) client.dropConnection(connection.get());
  }
  if (outError) *outError = std::move(error);
  return answer;
}

SessionLanguages& processSessionLanguages() {
  static constinit Immortal<SessionLanguages> cache{
      [] { return SessionLanguages(&SessionLanguages::machineTime, &SessionLanguages::askDaemon); }};
  return *cache;
}

}  // namespace Quaybell::Records

kr::Ref<KRArrayRef> _QBGetDefaultPreferredLocalizationsWithFallbackForImproperlyLocalizedProcesses() {
  static std::once_flag warned;
  // Only the warning is limited to the first call; each call goes on to the cache. Threads that
  // arrive during the first one wait here until the message has been logged.
  std::call_once(warned, [] {
    QB_LOG_ERROR(*_QBDefaultLog(),
                 "This process does not have access to the user's preferred locales, yet it is requesting localized "
                 "strings from Quaybell with no specified input locales. This is a problem for correctness and "
                 "performance. This message will be logged only once in this process.");
    (void)Quaybell::Records::SessionLanguages::lifetime();
  });
  return Quaybell::Records::processSessionLanguages().languages();
}

void Quaybell::Installation::installSessionLanguages() {
  Quaybell::Records::installBodies();
}
