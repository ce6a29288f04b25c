// The lookup of one URL's override, its entry points and the test rig's
// rewrites.
#include "open/QBURLOverrideLookup.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBSession.h"
#include "base/QBInvalidParameter.h"
#include "base/QBPlatformQueries.h"
#include "daemon/QBDOpenService.h"
#include "database/QBMapDBDomain.h"
#include "open/QBApplicationAvailability.h"
#include "open/QBBodies.h"

// Finds the replacement for one URL, either inside the calling process or by asking the daemon.
// The local path splits the URL into a State, tries the test rig's blocks, then the rewrites for
// its scheme, and last drops a replacement that no application can open. The common entry point
// picks the path and falls back to the URL it was given, so its callers need not handle a missing
// override. The rig's settings are process-wide under one lock and count only while the process is
// in the test rig. The daemon requests are reached through hooks, which must be installed first.
RZ_REGISTER_CLASS(_QBURLOverride, RZObject);

namespace Quaybell::URLOverrides {

namespace {

constexpr const char* kAudiobookStoreHost = "books.leafstand.example";

struct TestRig {
  std::mutex lock;  // guards the two below
  // Replaced whole by every change, so a lookup holds a set while others change it.
  std::shared_ptr<const std::vector<_QBURLOverride::OverrideBlock>> blocks;
  // Three states: unset means no test has chosen, which differs from an explicit true or false.
  std::optional<bool> useHaldenOverrides;
};

TestRig& testRig() {
  // Never destroyed, so a thread still looking up a URL during process exit cannot meet a dead
  // mutex.
  static TestRig* const rig = new TestRig;  // lives for the process
  return *rig;
}

bool inTestRig() { return __QBDefaultsGetSharedInstance()->isInVettrigRigInsecure(); }

// Asked on every lookup, both in getURLOverrideCommon and in make, because make can also be called
// directly.
bool overridesDisabled() { return platform::featureFlagEnabled("Quaybell", "disable_url_overrides"); }

const QBDServiceClass& openServiceClass() {
  static const QBDServiceClass kClass{"_QBDOpenService", kQBConnectionTypeOpen, false,
                                      &Daemon::makeOpenServiceInterface};
  return kClass;
}

}  // namespace

std::optional<bool> testUseHaldenOverrides() {
  if (!inTestRig()) return std::nullopt;
  TestRig& rig = testRig();
  std::lock_guard<std::mutex> guard(rig.lock);
  return rig.useHaldenOverrides;
}

double NimbrelHostSources::referenceDateNow() { return KRAbsoluteTimeGetCurrent(); }

// Tells failure from emptiness: no proxy, no reply or a reply that is not a set gives none, while
// an empty set gives an empty list. The caller relies on this to keep its cached names after a
// failure.
std::optional<std::vector<std::string>> NimbrelHostSources::nimbrelHostNamesFromDaemon() {
  std::optional<std::vector<std::string>> out;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = synchronousDWQProxyWithErrorHandler(openServiceClass(), nullptr);
  if (!proxy) return out;
  proxy->call(Daemon::kGetNimbrelHostNames, {}, [&](RZDWQArguments replied) {
    const kr::Object* set = replied.empty() ? nullptr : replied[0].get();
    if (!set || set->typeID() != KRSetGetTypeID()) return;
    std::vector<std::string> names;
    KRSetRef names_ = rz::handle<KRSetRef>(set);
    // KRSetGetValues writes one pointer per member without a bound of its own, so the buffer must
    // already have the set's full count. Members that are not strings are skipped: a set of two
    // strings and a number yields two names.
    std::vector<const void*> values(static_cast<size_t>(KRSetGetCount(names_)));
    KRSetGetValues(names_, values.data());
    for (const void* name : values)
      if (name && KRGetTypeID(static_cast<KRTypeRef>(name)) == KRStringGetTypeID())
        names.emplace_back(kr::utf8(static_cast<KRStringRef>(name)));
    out = std::move(names);
  });
  return out;
}

// None covers both a failed request and a URL without an override; only the error tells them
// apart. The error pointer may be null, but otherwise must stay valid until the request ends,
// since both callbacks write through it.
std::optional<kr::Ref<KRURLRef>> OverrideRequest::askDaemonForOverride(KRURLRef url, kr::Ref<const RZError>* error) {
  std::optional<kr::Ref<KRURLRef>> out;
  // The error handler holds its own reference, so the URL it logs stays alive however long the
  // proxy keeps the handler.
  kr::Ref<KRURLRef> kept(url);
  kr::Ref<RZDWQRemoteObjectProxy> proxy =
      synchronousDWQProxyWithErrorHandler(openServiceClass(), [kept, error](const RZError* e) {
        QB_LOG_ERROR(getLog(), "DWQ error getting URL override for %{private}@: %{public}@", kept.get(), e);
        if (error) *error = kr::Ref<const RZError>(e);
      });
  if (!proxy) return out;
  proxy->call(Daemon::kGetURLOverrideForURL, {kr::Ref<const kr::Object>(rz::object(url))},
              [&](RZDWQArguments replied) {
                const kr::Object* value = replied.size() > 0 ? replied[0].get() : nullptr;
                if (value && value->typeID() == KRURLGetTypeID()) out = kr::Ref<KRURLRef>(rz::handle<KRURLRef>(value));
                if (!out && replied.size() > 1 && error) *error = kr::Ref<const RZError>(rz::cast<RZError>(replied[1].get()));
              });
  return out;
}

// Answers an owned URL for every non-null input: the replacement if there is one, else the same
// URL. A caller that needs to know whether an override happened has to compare the two.
kr::Ref<KRURLRef> getURLOverrideCommon(KRURLRef url) {
  if (!url) return nullptr;
  if (overridesDisabled()) {
    QB_LOG_DEBUG(getLog(), "URL overrides are disabled via feature flag.");
    return kr::Ref<KRURLRef>(url);
  }
  kr::Ref<KRURLRef> result;
  if (_QBCurrentProcessMayMapDatabase() && !__QBDefaultsGetSharedInstance()->isServer()) {
    // Passing true keeps only an override that an installed application can open.
    if (kr::Ref<_QBURLOverride> found = _QBURLOverride::make(url, true)) result = kr::Ref<KRURLRef>(found->overrideURL());
  } else {
    kr::Ref<const RZError> error;
    std::optional<kr::Ref<KRURLRef>> replied = Hooks<OverrideRequest>::get().askDaemon(url, &error);
    // Both tests are needed, because the optional can be present and still hold a null reference.
    if (replied && *replied) result = *replied;
    else if (error)
      QB_LOG_ERROR(getLog(), "Error getting URL override for %{private}@: %{public}@", url, error.get());
    else
      QB_LOG_DEBUG(getLog(),
                   "Did not get URL override for %{private}@, but had no error. This is normal and indicates there "
                   "is no override for that URL.",
                   url);
  }
  return result ? result : kr::Ref<KRURLRef>(url);
}

}  // namespace Quaybell::URLOverrides

using namespace Quaybell::URLOverrides;

// Returns null when nothing replaces the URL, unlike getURLOverrideCommon, which hands back the
// original. The availability function is optional; without one the installed hook decides.
kr::Ref<_QBURLOverride> _QBURLOverride::make(KRURLRef url, bool checkingForAvailableApplications,
                                             std::function<bool(KRURLRef)> applicationAvailable) {
  if (!url) return nullptr;
  // The State reads the URL's text in place, so the caller's URL must stay alive until this
  // function returns.
  State state(url, checkingForAvailableApplications);
  if (!state.valid()) {
    QB_LOG_DEFAULT(getLog(), "URL %{private}@ could not be decomposed into its components. Cannot override.", url);
    return nullptr;
  }
  // Must be set before any rewrite runs, because copyOverride consults it when checkAvailable is
  // on.
  if (applicationAvailable) {
    state.applicationAvailable = std::move(applicationAvailable);
  } else {
    state.applicationAvailable = [](KRURLRef candidate) {
      kr::Ref<const RZError> error;
      const bool available =
          Quaybell::Hooks<ApplicationAvailability>::get().isApplicationAvailableToOpenURL(candidate, &error);
      if (!available && error)
        QB_LOG_DEBUG(getLog(), "Error determining if app is available to open URL %{private}@: %{public}@", candidate,
                     error.get());
      return available;
    };
  }
  kr::Ref<KRURLRef> replacement;
  if (overridesDisabled()) {
    QB_LOG_DEBUG(getLog(), "URL overrides are disabled via feature flag.");
  } else {
    // Blocks run before the scheme is looked at, so a test can replace a URL of any scheme. The
    // first block that answers wins, in the order they were added.
    if (inTestRig()) {
      std::shared_ptr<const std::vector<OverrideBlock>> blocks;
      {
        TestRig& rig = testRig();
        std::lock_guard<std::mutex> guard(rig.lock);
        // Only the pointer is taken under the lock. The blocks then run unlocked, so one that
        // calls addOverrideBlock does not deadlock on the mutex, and its addition is first seen by
        // the next lookup.
        blocks = rig.blocks;
      }
      static const std::vector<OverrideBlock> kNone;
      for (const OverrideBlock& block : blocks ? *blocks : kNone) {
        replacement = block(state.url(), state.isHTTP, state.isHTTPS, state.isNimbrelHost);
        if (replacement) {
          QB_LOG_DEBUG(getLog(), "Block %{private}p overrode URL %{private}@ to %{private}@", &block, state.url(),
                       replacement.get());
          break;
        }
      }
    }
    if (!replacement) {
      if (!state.isHTTP && !state.isHTTPS && !state.isMLDK) {
        QB_LOG_DEBUG(getLog(), "URL %{private}@ was not an HTTP(S) or MLDK URL. Skipping URL overrides.", state.url());
      } else if (state.isMLDK) {
        replacement = leafstandStoreAuthorizationURL(&state);
        if (replacement)
          QB_LOG_DEBUG(getLog(), "Selector %{private}s overrode URL %{private}@ to %{private}@",
                       "leafstandStoreAuthorizationURL:", state.url(), replacement.get());
        else
          QB_LOG_DEBUG(getLog(), "Nothing overrode URL %{private}@", state.url());
      } else {
        // The seven web rewrites (which make the availability check).
        replacement = copyOverride(state);
        if (!replacement) QB_LOG_DEBUG(getLog(), "Nothing overrode URL %{private}@", state.url());
      }
    }
  }
  // Covers the results of blocks and of the MLDK rewrite, which have not been checked yet. A
  // missing availability function counts as unavailable.
  if (replacement && state.checkAvailable &&
      !(state.applicationAvailable && state.applicationAvailable(replacement.get()))) {
    replacement = nullptr;
  }
  if (!replacement) {
    QB_LOG_DEBUG(getLog(), "No override for URL %{private}@", url);
    return nullptr;
  }
  return kr::Ref<_QBURLOverride>::adopt(new _QBURLOverride(kr::Ref<KRURLRef>(url), std::move(replacement)));
}

void _QBURLOverride::addOverrideBlock(OverrideBlock block) {
  // Comes before the rig test, so a null block is caught in every process and not just under test.
  QB_REQUIRE_PARAMETER(block != nullptr, "block != nil", "QBURLOverride");
  if (!inTestRig()) return;
  TestRig& rig = testRig();
  std::lock_guard<std::mutex> guard(rig.lock);
  // Builds a new list instead of appending in place, since a running lookup may be walking the old
  // one. Adding a third block leaves that lookup with its two.
  auto blocks = std::make_shared<std::vector<OverrideBlock>>(rig.blocks ? *rig.blocks : std::vector<OverrideBlock>());
  blocks->push_back(std::move(block));
  rig.blocks = std::move(blocks);
}

void _QBURLOverride::removeAllOverrideBlocks() {
  if (!inTestRig()) return;
  TestRig& rig = testRig();
  std::lock_guard<std::mutex> guard(rig.lock);
  rig.blocks.reset();
}

void _QBURLOverride::setUseHaldenOverrides(bool use) {
  if (!inTestRig()) return;
  TestRig& rig = testRig();
  std::lock_guard<std::mutex> guard(rig.lock);
  rig.useHaldenOverrides = use;
}

void _QBURLOverride::resetPlatformFlag() {
  if (!inTestRig()) return;
  TestRig& rig = testRig();
  std::lock_guard<std::mutex> guard(rig.lock);
  // Goes back to no choice at all, which setUseHaldenOverrides cannot express.
  rig.useHaldenOverrides.reset();
}

// Applies only to the handheld variant, with useHaldenOverrides false. Only the scheme changes: an
// MLDK URL for books.leafstand.example gets the scheme "leafstand" and keeps its host, path, query
// and fragment.
kr::Ref<KRURLRef> _QBURLOverride::leafstandStoreAuthorizationURL(const State* state) {
  if (!state || !state->isMLDK) return nullptr;
  if (state->useHaldenOverrides) {
    QB_LOG_DEBUG(getLog(), "Using Halden overrides, so skipping leafstand store authorization override checks");
    return nullptr;
  }
  std::optional<std::string_view> host = state->host();
  if (!host || *host != kAudiobookStoreHost) return nullptr;
  return state->copyWith({.scheme = std::string_view("leafstand")});
}

// The reference passes to the caller, who must release it, even when the result is the very URL
// passed in.
KRURLRef _QBCopyURLOverrideForURL(KRURLRef url) { return Quaybell::URLOverrides::getURLOverrideCommon(url).leak(); }

// The host names' clock and daemon, and the daemon's override, are the real
// ones in every process.
void Quaybell::Installation::installURLOverrideLookup() {
  using namespace Quaybell::URLOverrides;
  // Both fields have to be filled: with the default clock the time would stay 0, and the age of
  // the cached host names could not be measured.
  NimbrelHostSources sources;
  sources.now = &NimbrelHostSources::referenceDateNow;
  sources.fromDaemon = &NimbrelHostSources::nimbrelHostNamesFromDaemon;
  Quaybell::Hooks<NimbrelHostSources>::install(sources);
  OverrideRequest request;
  request.askDaemon = &OverrideRequest::askDaemonForOverride;
  Quaybell::Hooks<OverrideRequest>::install(request);
}
