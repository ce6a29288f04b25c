// The application restrictions manager: fixed answers and the removed system
// applications' identifiers.
#include "Quaybell/security/QBApplicationRestrictionsManager.h"

#include "Quaybell/base/QBErrors.h"
#include "tables/QBSecurityServices.h"
#include "security/QBBodies.h"

namespace {

// Makes a real set with no members, so callers of the manager's set getters receive an object and
// not null.
kr::Ref<KRSetRef> emptySet() { return kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks)); }

}  // namespace

// Without a manager the answer is a null reference, which differs from the empty set that the
// manager itself gives.
kr::Ref<KRSetRef> QBAskManagerZJStateProvider::allowlistedBundleIDs() const {
  return manager_ ? manager_->allowlistedBundleIDs() : kr::Ref<KRSetRef>();
}

kr::Ref<KRSetRef> QBAskManagerZJStateProvider::restrictedBundleIDs() const {
  return manager_ ? manager_->restrictedBundleIDs() : kr::Ref<KRSetRef>();
}

// Copies both sets, so later changes to the caller's sets don't reach the provider. A null set
// stays null and isn't turned into an empty one.
QBUseValuesZJStateProvider::QBUseValuesZJStateProvider(bool allowlistEnabled, KRSetRef allowlisted, KRSetRef restricted)
    : _allowlistEnabled(allowlistEnabled),
      _allowlistedBundles(allowlisted ? kr::adopt(KRSetCreateCopy(nullptr, allowlisted)) : kr::Ref<KRSetRef>()),
      _restrictedBundles(restricted ? kr::adopt(KRSetCreateCopy(nullptr, restricted)) : kr::Ref<KRSetRef>()) {}

// The function-local static makes the first call create the manager exactly once, even when
// several threads arrive together.
QBApplicationRestrictionsManager* QBApplicationRestrictionsManager::sharedInstance() {
  static QBApplicationRestrictionsManager* const manager = new QBApplicationRestrictionsManager();  // never released
  return manager;
}

kr::Ref<KRSetRef> QBApplicationRestrictionsManager::activeRestrictionIdentifiers() { return emptySet(); }

bool QBApplicationRestrictionsManager::isApplicationRestricted(KRStringRef identifier) const {
  return isApplicationRestrictedWithFlags(identifier, 0);
}

// The unnamed flag is ignored: both values lead to the same check with flags 0.
bool QBApplicationRestrictionsManager::isApplicationRestricted(KRStringRef identifier, bool) const {
  return isApplicationRestrictedWithFlags(identifier, 0);
}

// Builds a provider on the stack for the length of the call. The const_cast is needed because the
// provider takes a non-const manager while this check is const.
bool QBApplicationRestrictionsManager::isApplicationRestrictedWithFlags(KRStringRef identifier, uint64_t flags) const {
  // A default state provider is made for the check, which needs none here.
  QBAskManagerZJStateProvider provider(const_cast<QBApplicationRestrictionsManager*>(this));
  return isApplicationRestricted(identifier, flags, &provider);
}

// The end point of the other overloads: it answers false for every identifier, flag and provider.
bool QBApplicationRestrictionsManager::isApplicationRestricted(KRStringRef, uint64_t, const QBZJStateProvider*) const {
  return false;
}

kr::Ref<KRSetRef> QBApplicationRestrictionsManager::allowlistedBundleIDs() const { return emptySet(); }
kr::Ref<KRSetRef> QBApplicationRestrictionsManager::restrictedBundleIDs() const { return emptySet(); }

std::unique_ptr<QBZJStateProvider> QBApplicationRestrictionsManager::defaultStateProvider() {
  return std::make_unique<QBAskManagerZJStateProvider>(this);
}

// Returns its own reference taken under the lock, so the caller can go on using the string after
// another thread replaces the member.
kr::Ref<KRStringRef> QBApplicationRestrictionsManager::systemMode() const {
  std::lock_guard lock(mutex_);
  return systemMode_;
}

kr::Ref<KRSetRef> QBApplicationRestrictionsManager::removedSystemApplicationIdentifiers() const {
  std::lock_guard lock(mutex_);
  return removedSystemApplicationIdentifiers_;
}

// The copy is made before the lock is taken, which keeps the locked part to a single assignment.
// Passing null clears the stored set.
void QBApplicationRestrictionsManager::setRemovedSystemApplicationIdentifiers(KRSetRef identifiers) {
  kr::Ref<KRSetRef> copy = identifiers ? kr::adopt(KRSetCreateCopy(nullptr, identifiers)) : kr::Ref<KRSetRef>();
  std::lock_guard lock(mutex_);
  removedSystemApplicationIdentifiers_ = std::move(copy);
}

// Always fails with kQBUnimplementedErr; the error pointer may be null.
bool QBApplicationRestrictionsManager::forceUpdateRestrictionKnowledgeWithError(kr::Ref<const RZError>* error) {
  if (error) *error = kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, kQBUnimplementedErr));
  return false;
}

namespace {

// The tables ask the process-wide manager.
void installRestrictionHooks() {
  using Quaybell::Hooks;
  using Quaybell::SecurityServices;
  SecurityServices bodies = Hooks<SecurityServices>::get();
  bodies.QBApplicationRestrictionsManager_isRatingAllowed = [](uint64_t rating) -> Boolean {
    return QBApplicationRestrictionsManager::sharedInstance()->isRatingAllowed(int64_t(rating));
  };
  bodies.QBApplicationRestrictionsManager_isApplicationRestricted = [](KRStringRef identifier,
                                                                        uint64_t flags) -> Boolean {
    return QBApplicationRestrictionsManager::sharedInstance()->isApplicationRestrictedWithFlags(identifier, flags);
  };
  bodies.QBApplicationRestrictionsManager_isAppExtensionRestricted = [](KRStringRef identifier) -> Boolean {
    return QBApplicationRestrictionsManager::sharedInstance()->isAppExtensionRestricted(identifier);
  };
  bodies.QBApplicationRestrictionsManager_maximumRating = [] {
    return QBApplicationRestrictionsManager::sharedInstance()->maximumRating();
  };
  bodies.QBApplicationRestrictionsManager_forceUpdateRestrictionKnowledge = [](kr::Ref<const RZError>* error) -> Boolean {
    return QBApplicationRestrictionsManager::sharedInstance()->forceUpdateRestrictionKnowledgeWithError(error);
  };
  Hooks<SecurityServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installApplicationRestrictionsManager() {
  ::installRestrictionHooks();
}
