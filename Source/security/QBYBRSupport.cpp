// Device-management policies: the cache, the monitors and the change
// notification.
#include "Quaybell/security/QBYBRSupport.h"
#include "database/QBDatabaseContext.h"
#include "records/QBApplicationProxyServices.h"

#include <algorithm>
#include <vector>

#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "VXStore/VXString.h"
#include "daemon/QBServerInterface.h"
#include "security/QBSecuritySupport.h"
#include "tables/QBSecurityServices.h"
#include "security/QBBodies.h"

namespace Quaybell::YBRSupport {

namespace {

// Keeps a process-wide dictionary of policies by bundle identifier, fills it from a policy monitor
// and tells observers what changed. The first use of the caching monitor loads policies for all
// known identifiers, and each change callback loads them again; both go through reloadAllPolicies
// into addKnownPoliciesToCache, which swaps the dictionary, compares old with new and posts the
// difference. Single and batch queries meet in getPoliciesWithCompletionHandler, which tries the
// cache, then a monitor, then falls back to zeros. Shared state sits in one State object with
// separate locks, which are released before monitors are queried or observers called.
const Log::Handle& getLog() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "ybrsupport");
  return handle;
}

kr::Ref<KRDictionaryRef> emptyDictionary() {
  return kr::adopt(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

kr::Ref<KRMutableDictionaryRef> mutableDictionary(KRDictionaryRef from = nullptr) {
  return kr::adopt(from ? KRDictionaryCreateMutableCopy(nullptr, 0, from)
                        : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                    &kKRTypeDictionaryValueCallBacks));
}

// Stands in as the policy when there is no monitor to ask or no identifier to ask about.
kr::Ref<KRNumberRef> zero() {
  int64_t value = 0;
  return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
}

// Members that are not strings are dropped, so the result can be shorter than the set. The
// pointers are borrowed: the set has to outlive the vector.
std::vector<KRStringRef> stringsOf(KRSetRef set) {
  std::vector<const void*> values(size_t(KRSetGetCount(set)));
  KRSetGetValues(set, values.data());
  std::vector<KRStringRef> strings;
  for (const void* v : values)
    if (KRStringRef s = security::asString(static_cast<KRTypeRef>(v))) strings.push_back(s);
  return strings;
}

kr::Ref<KRArrayRef> arrayOf(KRSetRef set) {
  std::vector<KRStringRef> strings = stringsOf(set);
  return kr::adopt(KRArrayCreate(nullptr, reinterpret_cast<const void**>(strings.data()), KRIndex(strings.size()),
                                 &kKRTypeArrayCallBacks));
}

// Collects the identifiers of viable application bundles. If the database context cannot be opened
// the set comes back empty, not null, and the context is destroyed only on the path where it was
// initialized.
kr::Ref<KRSetRef> defaultIdentifiers() {
  kr::Ref<KRMutableSetRef> identifiers = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  QBContext context;
  kr::Ref<const RZError> error;
  if (!_QBContextInitReturningError(&context, &error)) {
    QB_LOG_ERROR(getLog(), "Failed to get database context: %{public}@", error.get());
    return kr::Ref<KRSetRef>(identifiers.get());
  }
  (void)_QBEnumerateViableBundlesOfClass(&context, kQBBundleClassApplication,
                                         [&](QBBundleID, const QBBundleData* data, bool*) {
                                           // Bundles without an exact identifier have nothing to
                                           // look a policy up by.
                                           if (!data || !data->base.exactIdentifier) return;
                                           kr::Ref<KRStringRef> id = kr::adopt(
                                               _VXStringCopyKRString(context.db->store(), data->base.exactIdentifier));
                                           if (id) KRSetAddValue(identifiers.get(), id.get());
                                         });
  _QBContextDestroy(&context);
  return kr::Ref<KRSetRef>(identifiers.get());
}

struct State {
  std::mutex lock;  // guards allPolicies; only dictionaries are built under it
  kr::Ref<KRDictionaryRef> allPolicies;
  std::mutex monitorLock;  // guards the monitors, their flags, factory and identifiers; a monitor is made under it
  // The two are kept apart because only the caching one is built with a change callback; the other
  // gets nullptr and never triggers a reload.
  std::shared_ptr<PolicyMonitor> cachingMonitor, nonCachingMonitor;
  // These record that making a monitor was tried, not that it worked. A null monitor with its flag
  // set means "none available", and it is not tried again until reset.
  bool cachingMade = false, nonCachingMade = false;
  MonitorFactory factory;
  std::function<kr::Ref<KRSetRef>()> identifiers = &defaultIdentifiers;
  std::mutex centerLock;  // guards center; nothing nests inside
  NotificationCenter* center = nullptr;  // never released
};

State& state() {
  static State* const s = new State();  // lives until the process ends
  return *s;
}

// Returns the monitor of the requested kind, building it at most once between resets, or null when
// there is no factory or the factory gives none. The factory runs with monitorLock held, so it
// must not call back into getMonitor, setMonitorFactory or setIdentifierSource on the same thread.
std::shared_ptr<PolicyMonitor> getMonitor(bool caching) {
  State& s = state();
  std::shared_ptr<PolicyMonitor> made;
  {
    std::lock_guard guard(s.monitorLock);
    if (!caching) {
      if (!s.nonCachingMade) {
        // Set before the factory is tried, so a missing factory also counts as an attempt; a
        // factory set after this point has no effect until reset.
        s.nonCachingMade = true;
        if (s.factory) s.nonCachingMonitor = s.factory(nullptr);
      }
      return s.nonCachingMonitor;
    }
    if (s.cachingMade) return s.cachingMonitor;
    s.cachingMade = true;
    if (s.factory) {
      s.cachingMonitor = s.factory([] {
        QB_LOG_DEFAULT(getLog(), "%s: YBR policies changed.", "getMonitor");
        // The callback looks the monitor up again instead of capturing it: the pointer does not
        // exist yet while the factory runs, and a captured shared_ptr would make the monitor own
        // itself.
        if (std::shared_ptr<PolicyMonitor> monitor = getMonitor(true)) reloadAllPolicies(monitor.get());
      });
    }
    made = s.cachingMonitor;
  }
  // The first load has to wait until the guard is gone, because reloadAllPolicies takes
  // monitorLock itself and std::mutex is not recursive. Only the call that built the monitor gets
  // here; later ones return above, possibly before that load has finished.
  if (made) reloadAllPolicies(made.get());
  return made;
}

// The lock covers only the copying of the reference. A published dictionary is replaced, never
// altered, so the caller can read its snapshot without the lock.
kr::Ref<KRDictionaryRef> cachedPolicies() {
  std::lock_guard guard(state().lock);
  return state().allPolicies;
}

}  // namespace

uint64_t NotificationCenter::addObserver(Observer observer) {
  std::lock_guard guard(mutex_);
  observers_.emplace_back(next_, std::make_shared<Observer>(std::move(observer)));
  return next_++;
}

// An unknown token removes nothing. A post that has already taken its copy of the list may still
// call the removed observer.
void NotificationCenter::removeObserver(uint64_t token) {
  std::lock_guard guard(mutex_);
  std::erase_if(observers_, [&](const auto& entry) { return entry.first == token; });
}

// Observers run after the mutex is released, so one may add or remove observers from inside its
// call. The shared pointers keep each observer alive even if it is removed meanwhile.
void NotificationCenter::post(KRArrayRef proxies, KRSetRef changedIdentifiers) {
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard guard(mutex_);
    for (const auto& entry : observers_) observers.push_back(entry.second);
  }
  for (const auto& observer : observers) (*observer)(proxies, changedIdentifiers);
}

void preflight() { (void)getMonitor(true); }

// Never waits for a particular identifier: a miss returns null and asks the monitor nothing. Right
// after the first preflight the cache may still be empty if the monitor answers later.
kr::Ref<KRNumberRef> getCachedPolicy(KRStringRef identifier) {
  preflight();
  if (!identifier) return nullptr;
  kr::Ref<KRDictionaryRef> cache = cachedPolicies();
  KRNumberRef policy =
      cache ? security::asNumber(static_cast<KRTypeRef>(KRDictionaryGetValue(cache.get(), identifier))) : nullptr;
  return kr::Ref<KRNumberRef>(policy);
}

void setMonitorFactory(MonitorFactory factory) {
  std::lock_guard guard(state().monitorLock);
  state().factory = std::move(factory);
}

// An empty source brings back defaultIdentifiers, so reloadAllPolicies can call the stored
// function without testing it.
void setIdentifierSource(std::function<kr::Ref<KRSetRef>()> source) {
  std::lock_guard guard(state().monitorLock);
  state().identifiers = source ? std::move(source) : std::function<kr::Ref<KRSetRef>()>(&defaultIdentifiers);
}

// Takes the three locks one after another, never nested. Clearing the flags lets the next
// getMonitor build afresh, while the factory and the identifier source stay as they were set.
void reset() {
  State& s = state();
  {
    std::lock_guard guard(s.monitorLock);
    s.cachingMonitor.reset();
    s.nonCachingMonitor.reset();
    s.cachingMade = s.nonCachingMade = false;
  }
  {
    std::lock_guard guard(s.lock);
    s.allPolicies = nullptr;
  }
  std::lock_guard guard(s.centerLock);
  delete s.center;
  s.center = nullptr;
}

NotificationCenter* getNotificationCenter(bool create) {
  // The monitor is made before centerLock is taken. Its first load may answer on this thread and
  // reach getNotificationCenter(false) through addKnownPoliciesToCache, which would block on a
  // lock already held here.
  if (create) (void)getMonitor(true);
  std::lock_guard guard(state().centerLock);
  if (!state().center && create) state().center = new NotificationCenter();
  return state().center;
}

// With replaceAll the given policies become the whole cache; otherwise they are laid over it. From
// {a:1, b:2}, the input {b:3} leaves {b:3} when replacing and {a:1, b:3} when merging. Null
// policies with replaceAll empty the cache.
void addKnownPoliciesToCache(KRDictionaryRef policies, bool replaceAll) {
  State& s = state();
  kr::Ref<KRDictionaryRef> old;
  kr::Ref<KRDictionaryRef> now;
  {
    std::lock_guard guard(s.lock);
    old = s.allPolicies ? s.allPolicies : emptyDictionary();
    kr::Ref<KRMutableDictionaryRef> merged = mutableDictionary(replaceAll ? nullptr : old.get());
    if (policies) {
      const KRIndex count = KRDictionaryGetCount(policies);
      std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
      KRDictionaryGetKeysAndValues(policies, keys.data(), values.data());
      for (KRIndex i = 0; i < count; ++i) KRDictionarySetValue(merged.get(), keys[size_t(i)], values[size_t(i)]);
    }
    now = kr::adopt(KRDictionaryCreateCopy(nullptr, merged.get()));
    // Reading the old dictionary, merging and publishing happen under one lock, so two concurrent
    // updates cannot lose each other's entries. The comparison below works on the two snapshots
    // and needs no lock.
    s.allPolicies = now;
  }
  NotificationCenter* center = getNotificationCenter(false);
  if (!center) {
    QB_LOG_DEBUG(getLog(), "Skipping YBR notifications because nobody is listening");
    return;
  }
  kr::Ref<KRMutableSetRef> changed = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  auto compare = [&](KRDictionaryRef from, KRDictionaryRef to) {
    const KRIndex count = KRDictionaryGetCount(from);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(from, keys.data(), values.data());
    for (KRIndex i = 0; i < count; ++i) {
      const void* other = KRDictionaryGetValue(to, keys[size_t(i)]);
      if (!other || !KREqual(static_cast<KRTypeRef>(other), static_cast<KRTypeRef>(values[size_t(i)])))
        KRSetAddValue(changed.get(), keys[size_t(i)]);
    }
  };
  // Both directions are needed: the first pass finds removed and altered keys, the second finds
  // added ones. From {a:1, b:2} to {a:1, c:3} the first adds b and the second c. An altered value
  // turns up in both passes, but the set holds it once.
  compare(old.get(), now.get());
  compare(now.get(), old.get());
  if (KRSetGetCount(changed.get()) == 0) {
    QB_LOG_DEBUG(getLog(), "No changes in YBR, so not posting a notification");
    return;
  }
  // A proxy for each changed identifier that has an application.
  kr::Ref<KRMutableArrayRef> proxies = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  {
    Quaybell::Database::Context context;
    QBContext* c = context;
    const Quaybell::ApplicationProxyServices& make = Quaybell::Hooks<Quaybell::ApplicationProxyServices>::get();
    std::vector<const void*> identifiers(size_t(KRSetGetCount(changed.get())));
    KRSetGetValues(changed.get(), identifiers.data());
    for (const void* identifier : identifiers) {
      // Without a database context, or for an identifier with no application, no proxy is added.
      // The post still happens, so observers can see fewer proxies than changed identifiers.
      kr::Ref<const kr::Object> proxy =
          c ? make.applicationProxyForIdentifier(c, static_cast<KRStringRef>(identifier)) : nullptr;
      if (proxy) KRArrayAppendValue(proxies.get(), proxy.get());
    }
  }
  QB_LOG_DEBUG(getLog(), "YBR policy changed, so posting a notification: %{private}@", changed.get());
  center->post(proxies.get(), changed.get());
}

void reloadAllPolicies(PolicyMonitor* monitor) {
  if (!monitor) return;
  std::function<kr::Ref<KRSetRef>()> source;
  {
    std::lock_guard guard(state().monitorLock);
    // The source is copied out so that it runs without monitorLock; the default one walks the
    // database, and a replacement may call back into this code.
    source = state().identifiers;
  }
  kr::Ref<KRSetRef> identifiers = source();
  QB_LOG_INFO(getLog(), "reloading all YBR policies for %{private}zu identifiers",
              size_t(identifiers ? KRSetGetCount(identifiers.get()) : 0));
  monitor->requestPoliciesForBundleIdentifiers(
      identifiers ? arrayOf(identifiers.get()).get() : nullptr, [](KRDictionaryRef policies, const RZError* error) {
        if (policies) {
          QB_LOG_DEBUG(getLog(), "Got all YBR policies: %{private}@", policies);
          // Replacing, not merging, drops the policies of identifiers that are no longer listed.
          // When the request fails the previous cache stays in place.
          addKnownPoliciesToCache(policies, true);
        } else {
          QB_LOG_ERROR(getLog(), "Failed to get YBR policy for all applications: %{public}@", error);
        }
      });
}

// The handler may run before this returns: on a null set, when the cache answers everything, when
// there is no monitor, and in the synchronous case. Only a request with kAsynchronous leaves the
// timing to the monitor.
void getPoliciesWithCompletionHandler(KRSetRef identifiers, uint8_t flags, const PoliciesHandler& handler) {
  if (!identifiers) {
    kr::Ref<const RZError> error(
        kr::Error::errorWithDomain(RZOSStatusErrorDomain, kQBParamErr, std::string_view("bundleIDs")));
    handler(nullptr, error.get());
    return;
  }
  const std::vector<KRStringRef> wanted = stringsOf(identifiers);
  kr::Ref<KRMutableDictionaryRef> answered = mutableDictionary();
  if (flags & kCache) {
    kr::Ref<KRDictionaryRef> cache = cachedPolicies();
    if (cache)
      for (KRStringRef id : wanted)
        if (const void* policy = KRDictionaryGetValue(cache.get(), id)) KRDictionarySetValue(answered.get(), id, policy);
  }
  // The cache is used only if it covers every wanted identifier. With three wanted and two cached
  // the counts differ, and the monitor is asked for all three. An empty set gives 0 == 0 and is
  // answered at once with an empty dictionary.
  if (KRDictionaryGetCount(answered.get()) == KRIndex(wanted.size())) {
    handler(answered.get(), nullptr);
    return;
  }
  std::shared_ptr<PolicyMonitor> monitor = getMonitor(flags & kCache);
  if (!monitor) {
    QB_LOG_ERROR(getLog(), "no YBRApplicationPolicyMonitor available in %s", "getPoliciesWithCompletionHandler");
    kr::Ref<KRNumberRef> none = zero();
    for (KRStringRef id : wanted)
      if (!KRDictionaryGetValue(answered.get(), id)) KRDictionarySetValue(answered.get(), id, none.get());
    handler(answered.get(), nullptr);
    return;
  }
  QB_LOG_INFO(getLog(), "requesting YBR policies for %{private}zu identifiers, async? %d", wanted.size(),
              int((flags & kAsynchronous) != 0));
  const bool cache = flags & kCache;
  // Captures the flag and the handler by value, since an asynchronous monitor may call it after
  // this function's locals are gone. The cache is updated before the handler runs, so the handler
  // already sees the new policies there.
  auto finish = [cache, handler](KRDictionaryRef policies, const RZError* error) {
    if (policies) {
      QB_LOG_DEBUG(getLog(), "Got some YBR policies: %{private}@", policies);
      if (cache) addKnownPoliciesToCache(policies, false);
    } else {
      QB_LOG_ERROR(getLog(), "unable to get policies from YBR: %@", error);
    }
    handler(policies, error);
  };
  kr::Ref<KRArrayRef> all = arrayOf(identifiers);
  if (flags & kAsynchronous) {
    monitor->requestPoliciesForBundleIdentifiers(all.get(), finish);
  } else {
    kr::Ref<const RZError> error;
    kr::Ref<KRDictionaryRef> policies = monitor->requestPoliciesForBundleIdentifiers(all.get(), &error);
    finish(policies.get(), error.get());
  }
}

}  // namespace Quaybell::YBRSupport

using namespace Quaybell::YBRSupport;

namespace {

kr::Ref<KRSetRef> single(KRStringRef identifier) {
  const void* values[] = {identifier};
  return kr::adopt(KRSetCreate(nullptr, values, 1, &kKRTypeSetCallBacks));
}

// Wraps the identifier in a set of one and picks its policy out of the answer. The lambda holds
// its own reference to the identifier because the answer may arrive after the caller has released
// it. The handler gets null when the answer has no number for it.
void getPolicyWithCompletionHandler(KRStringRef identifier, uint8_t flags,
                                    std::function<void(KRNumberRef, const RZError*)> handler) {
  getPoliciesWithCompletionHandler(single(identifier).get(), flags,
                                   [identifier = kr::Ref<KRStringRef>(identifier), handler](KRDictionaryRef policies,
                                                                                           const RZError* error) {
                                     KRNumberRef policy =
                                         policies ? Quaybell::security::asNumber(static_cast<KRTypeRef>(
                                                        KRDictionaryGetValue(policies, identifier.get())))
                                                  : nullptr;
                                     handler(policy, error);
                                   });
}

// Null becomes 0, so callers of the integer forms cannot tell "no policy known" from a policy of
// 0.
int64_t integerOf(KRNumberRef number) {
  int64_t value = 0;
  if (number) KRNumberGetValue(number, kKRNumberSInt64Type, &value);
  return value;
}

}  // namespace

Boolean _QBCanUseYBR() {
  // Evaluated once per process, on first call; the entitlement is looked at only if the service
  // port is reachable.
  static const bool canUse = [] {
    const audit_token_t* self = _QBGetAuditTokenForSelf();
    if (!_QBCheckServicePortAccessForAuditToken(self, KRSTR("com.orvane.ybd.policy"))) {
      QB_LOG_DEBUG(Quaybell::security::securityLog(),
                   "Current process cannot use YBR/Hourglade because it cannot talk to ybd's DWQ service.");
      return false;
    }
    if (!_QBCheckEntitlementForAuditToken(self, KRSTR("com.orvane.private.ybd.policy"))) {
      QB_LOG_DEBUG(Quaybell::security::securityLog(),
                   "Current process cannot use YBR/Hourglade because it is not entitled.");
      return false;
    }
    return true;
  }();
  return canUse;
}

void _QBPreflightYBR() { preflight(); }

kr::Ref<KRNumberRef> _QBGetYBRPolicyNoCache(KRStringRef bundleIdentifier, kr::Ref<const RZError>* error) {
  if (error) *error = nullptr;
  if (!bundleIdentifier) return zero();
  kr::Ref<KRNumberRef> result;
  kr::Ref<const RZError> failure;
  // Flags of 0 mean no cache and no asynchronous request, so the handler has run by the time this
  // call returns. The by-reference captures and the test of `failure` below depend on that.
  getPolicyWithCompletionHandler(bundleIdentifier, 0, [&](KRNumberRef policy, const RZError* e) {
    result = kr::Ref<KRNumberRef>(policy);
    failure = kr::Ref<const RZError>(e);
  });
  if (failure) {
    QB_LOG_ERROR(Quaybell::security::securityLog(), "Error requesting YBR policy for bundle ID %{private}@: %{public}@",
                 bundleIdentifier, failure.get());
    if (error) *error = failure;
    return nullptr;
  }
  return result;
}

// Reads the cache only, so an identifier that has not been loaded yet gives 0 without waiting.
int64_t _QBGetYBRPolicy(KRStringRef bundleIdentifier) {
  kr::Ref<KRNumberRef> policy = getCachedPolicy(bundleIdentifier);
  return integerOf(policy.get());
}

void _QBGetYBRPolicyWithCompletionHandler(KRStringRef bundleIdentifier, std::function<void(int64_t)> handler) {
  // The error is dropped here: a failed request reaches the handler as 0. With a cached policy the
  // handler runs before this function returns.
  getPolicyWithCompletionHandler(bundleIdentifier, kCache | kAsynchronous,
                                 [handler](KRNumberRef policy, const RZError*) { handler(integerOf(policy)); });
}

void _QBGetYBRPoliciesWithCompletionHandler(KRSetRef bundleIdentifiers, PoliciesHandler handler) {
  getPoliciesWithCompletionHandler(bundleIdentifiers, kCache | kAsynchronous, handler);
}

NotificationCenter* _QBGetYBRNotificationCenter() { return getNotificationCenter(true); }

namespace {

// The tables ask policies through their hooks.
void installPolicyHooks() {
  using Quaybell::Hooks;
  using Quaybell::SecurityServices;
  // Starts from the installed set and replaces one entry, because install takes the whole
  // structure and a fresh one would lose the other hooks.
  SecurityServices bodies = Hooks<SecurityServices>::get();
  bodies._QBGetYBRPolicyWithCompletionHandler = [](KRStringRef identifier, std::function<void(uint64_t)> completion) {
    // The hook's callers take an unsigned value, so a negative policy wraps: -1 arrives as
    // 18446744073709551615.
    _QBGetYBRPolicyWithCompletionHandler(identifier, [completion](int64_t policy) { completion(uint64_t(policy)); });
  };
  Hooks<SecurityServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installYBRSupport() {
  ::installPolicyHooks();
}
