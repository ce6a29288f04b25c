// QBApplicationRestrictionsManager.h — the one place asked whether managed
// configuration restricts an application. This desktop platform has no
// managed-configuration restrictions: every question has a fixed answer, and
// the only state is the set of removed system application identifiers that
// the workspace stores. The state providers give records' restriction checks
// their inputs. The manager is also the tables' restriction answers
// (Source/tables/QBSecurityServices.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class QBApplicationRestrictionsManager;

// What a restriction check reads.
class QB_EXPORT QBZJStateProvider {
 public:
  virtual ~QBZJStateProvider() = default;
  virtual bool isAllowlistEnabled() const = 0;
  virtual kr::Ref<KRSetRef> allowlistedBundleIDs() const = 0;
  virtual kr::Ref<KRSetRef> restrictedBundleIDs() const = 0;
};

// Asks the manager (the allow-list is never enabled here).
class QB_EXPORT QBAskManagerZJStateProvider final : public QBZJStateProvider {
 public:
  explicit QBAskManagerZJStateProvider(QBApplicationRestrictionsManager* manager) : manager_(manager) {}
  bool isAllowlistEnabled() const override { return false; }
  kr::Ref<KRSetRef> allowlistedBundleIDs() const override;
  kr::Ref<KRSetRef> restrictedBundleIDs() const override;

 private:
  QBApplicationRestrictionsManager* manager_;  // the process-wide manager, which lives until the process ends
};

// Answers with the values it was made with.
class QB_EXPORT QBUseValuesZJStateProvider final : public QBZJStateProvider {
 public:
  QBUseValuesZJStateProvider(bool allowlistEnabled, KRSetRef allowlisted, KRSetRef restricted);
  bool isAllowlistEnabled() const override { return _allowlistEnabled; }
  kr::Ref<KRSetRef> allowlistedBundleIDs() const override { return _allowlistedBundles; }
  kr::Ref<KRSetRef> restrictedBundleIDs() const override { return _restrictedBundles; }

 private:
  bool _allowlistEnabled;
  kr::Ref<KRSetRef> _allowlistedBundles;
  kr::Ref<KRSetRef> _restrictedBundles;
};

class QB_EXPORT QBApplicationRestrictionsManager {
 public:
  static QBApplicationRestrictionsManager* sharedInstance();
  static kr::Ref<KRSetRef> activeRestrictionIdentifiers();

  int32_t maximumRating() const { return 1000; }
  bool isApplicationRestricted(KRStringRef identifier) const;
  bool isApplicationRestricted(KRStringRef identifier, bool checkFeatureRestrictions) const;
  bool isApplicationRestrictedWithFlags(KRStringRef identifier, uint64_t checkFlags) const;
  bool isApplicationRestricted(KRStringRef identifier, uint64_t checkFlags, const QBZJStateProvider* provider) const;
  bool isAppExtensionRestricted(KRStringRef) const { return false; }
  bool isAdTrackingEnabled() const { return false; }
  bool isRatingAllowed(int64_t) const { return true; }
  bool isLimitAdTrackingForced() const { return true; }
  bool cleanRemovedSystemApplicationsList() const { return true; }
  kr::Ref<KRSetRef> allowlistedBundleIDs() const;
  kr::Ref<KRSetRef> restrictedBundleIDs() const;
  std::unique_ptr<QBZJStateProvider> defaultStateProvider();
  // Nothing in this library sets it: none.
  kr::Ref<KRStringRef> systemMode() const;
  kr::Ref<KRSetRef> removedSystemApplicationIdentifiers() const;
  // Stores a copy: later changes to a mutable set do not reach the manager.
  void setRemovedSystemApplicationIdentifiers(KRSetRef identifiers);
  virtual void effectiveSettingsChanged() {}
  // Unsupported here: false with -4 (kQBUnimplementedErr) when asked for.
  QB_NODISCARD bool forceUpdateRestrictionKnowledgeWithError(kr::Ref<const RZError>* error);

  virtual ~QBApplicationRestrictionsManager() = default;

 private:
  QBApplicationRestrictionsManager() = default;
  mutable std::mutex mutex_;  // guards the two values below
  kr::Ref<KRStringRef> systemMode_;
  kr::Ref<KRSetRef> removedSystemApplicationIdentifiers_;
};
