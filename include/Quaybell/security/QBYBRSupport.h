// QBYBRSupport.h — device-management policies per application bundle
// identifier, asked of the platform's policy facility, with a per-process
// cache refreshed whenever the facility says policies changed.
//
// A policy is a whole number; 0 when nothing else is known. The facility's
// monitor is absent on this platform by default (no monitor: every policy
// asked through the completion-handler forms is 0); tests and a facility of
// the platform install a monitor factory. The cache is an immutable
// dictionary replaced whole under a lock; a change notification names the
// changed identifiers (proxies for them come with the workspace) and is
// posted only once someone made the notification center.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::YBRSupport {

// The facility's policy monitor.
class PolicyMonitor {
 public:
  virtual ~PolicyMonitor() = default;
  using Completion = std::function<void(KRDictionaryRef policies, const RZError* error)>;
  // identifier → number, or none with an error.
  virtual kr::Ref<KRDictionaryRef> requestPoliciesForBundleIdentifiers(KRArrayRef identifiers,
                                                                       kr::Ref<const RZError>* error) = 0;
  virtual void requestPoliciesForBundleIdentifiers(KRArrayRef identifiers, Completion completion) = 0;
};

// Makes a monitor; changeHandler is empty for the non-caching one. Returns
// none when the facility is missing.
using MonitorFactory = std::function<std::shared_ptr<PolicyMonitor>(std::function<void()> changeHandler)>;
// Installs the factory, before the first request (tests: with reset()).
QB_EXPORT void setMonitorFactory(MonitorFactory factory);
// The bundle identifiers a reload asks for; by default those of every viable
// application in the default domain's database.
QB_EXPORT void setIdentifierSource(std::function<kr::Ref<KRSetRef>()> source);
// Tests: forgets the monitors, the cache and the notification center.
QB_EXPORT void reset();

// The private notification center of policy changes.
class QB_EXPORT NotificationCenter {
 public:
  static constexpr const char* kPolicyDidChange = "com.orvane.quaybell.private._QBYBRPolicyDidChangeNotification";
  using Observer = std::function<void(KRArrayRef proxies, KRSetRef changedIdentifiers)>;
  // A token to remove the observer with.
  uint64_t addObserver(Observer observer);
  void removeObserver(uint64_t token);
  void post(KRArrayRef proxies, KRSetRef changedIdentifiers);

 private:
  std::mutex mutex_;  // guards next_ and observers_; nothing nests inside (observers run after it is let go)
  uint64_t next_ = 1;
  std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> observers_;
};

// Flags of the internal requests.
enum : uint8_t { kCache = 0x1, kAsynchronous = 0x2 };
using PoliciesHandler = std::function<void(KRDictionaryRef policies, const RZError* error)>;
QB_EXPORT void getPoliciesWithCompletionHandler(KRSetRef identifiers, uint8_t flags, const PoliciesHandler& handler);
QB_EXPORT void addKnownPoliciesToCache(KRDictionaryRef policies, bool replaceAll);
QB_EXPORT void reloadAllPolicies(PolicyMonitor* monitor);
QB_EXPORT NotificationCenter* getNotificationCenter(bool create);
// Makes the caching monitor (which loads the cache) unless it exists.
QB_EXPORT void preflight();
// The cached policy, or none; never asks the facility.
QB_EXPORT kr::Ref<KRNumberRef> getCachedPolicy(KRStringRef identifier);

}  // namespace Quaybell::YBRSupport

QB_EXPORT Boolean _QBCanUseYBR();
QB_EXPORT void _QBPreflightYBR();
QB_EXPORT kr::Ref<KRNumberRef> _QBGetYBRPolicyNoCache(KRStringRef bundleIdentifier, kr::Ref<const RZError>* error);
QB_EXPORT int64_t _QBGetYBRPolicy(KRStringRef bundleIdentifier);
QB_EXPORT void _QBGetYBRPolicyWithCompletionHandler(KRStringRef bundleIdentifier,
                                                    std::function<void(int64_t policy)> handler);
QB_EXPORT void _QBGetYBRPoliciesWithCompletionHandler(KRSetRef bundleIdentifiers,
                                                      Quaybell::YBRSupport::PoliciesHandler handler);
QB_EXPORT Quaybell::YBRSupport::NotificationCenter* _QBGetYBRNotificationCenter();
