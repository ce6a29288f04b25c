// Application state: made from a bundle unit or given values, restrictions
// asked of the restrictions manager, the description and coding.
#include "Quaybell/records/QBApplicationState.h"

#include "Quaybell/base/QBErrors.h"
#include "base/QBSecureCoding.h"
#include "tables/QBSecurityServices.h"

// Describes how an application stands on the device as a set of state bits, a rating and an
// install type. Stored bundle flags, given values and archives all end in
// initWithBundleIdentifier, which fills the object. Whether the application is restricted is not
// stored: it is worked out on each call from the state and the restrictions manager, so the answer
// can change while the object does not.
RZ_REGISTER_CLASS(_QBApplicationState, RZObject);

using namespace Quaybell;

kr::Ref<_QBApplicationState> _QBApplicationState::initWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                           uint64_t stateFlags, int32_t ratingRank,
                                                                           uint64_t installType) {
  kr::Ref<_QBApplicationState> made = kr::Ref<_QBApplicationState>::adopt(new _QBApplicationState());
  // The copy keeps a mutable string of the caller from changing the state later.
  made->bundleIdentifier_ = bundleIdentifier ? kr::adopt(KRStringCreateCopy(nullptr, bundleIdentifier)) : nullptr;
  made->stateFlags_ = stateFlags;
  made->ratingRank_ = ratingRank;
  made->installType_ = installType;
  return made;
}

kr::Ref<_QBApplicationState> _QBApplicationState::initWithBundleData(KRStringRef bundleIdentifier,
                                                                     const QBBundleData& data) {
  const QBBundleFlags bundleFlags = data._bundleFlags;
  // Placeholder and installed exclude each other, and each lets through one further flag. A unit
  // flagged placeholder and always available gives valid and placeholder only; the second flag
  // counts for installed bundles alone.
  uint64_t flags = kQBAppStateValid;
  if (bundleFlags & kQBBundleFlagPlaceholder) {
    flags |= kQBAppStatePlaceholder;
    if (bundleFlags & kQBBundleFlagRestrictedDownload) flags |= kQBAppStateRestrictedDownload;
  } else {
    flags |= kQBAppStateInstalled;
    if (bundleFlags & kQBBundleFlagAlwaysAvailable) flags |= kQBAppStateAlwaysAvailable;
  }
  // The rating keeps its low 32 bits, read as signed: 0xFFFFFFFF becomes -1.
  return initWithBundleIdentifier(bundleIdentifier, flags, int32_t(uint32_t(data.ratingRank)), data.installType);
}

bool _QBApplicationState::isRestrictedWithStateProvider(const QBZJStateProvider*) const {
  constexpr uint64_t kRestrictedPlaceholder = kQBAppStatePlaceholder | kQBAppStateRestrictedDownload;
  // Both bits must be set; a restricted download bit without the placeholder bit goes on to the
  // checks below.
  if ((stateFlags_ & kRestrictedPlaceholder) == kRestrictedPlaceholder) return true;
  const SecurityServices& security = securityServices();
  // Only a rating strictly above the maximum settles it here; an equal one is left to the
  // manager's check.
  if (ratingRank_ > security.QBApplicationRestrictionsManager_maximumRating()) return true;
  return security.QBApplicationRestrictionsManager_isApplicationRestricted(bundleIdentifier_.get(), stateFlags_);
}

KRStringRef _QBApplicationState::copyDescription() const {
  // Missing parts print as empty strings but the middle space stays: a valid, installed state with
  // nothing else to report reads "id <installed >".
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@ <%@%@%@ %@%@%@>"), bundleIdentifier_.get(),
                                  isValid() ? KRSTR("") : KRSTR("INVALID"),
                                  isPlaceholder() ? KRSTR("placeholder") : KRSTR(""),
                                  isInstalled() ? KRSTR("installed") : KRSTR(""),
                                  isBlocked() ? KRSTR("(blocked)") : KRSTR(""),
                                  isRemovedSystemApp() ? KRSTR("(removedSystemApp)") : KRSTR(""),
                                  isRestricted() ? KRSTR("(restricted)") : KRSTR(""));
}

void _QBApplicationState::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(bundleIdentifier_.get()), KRSTR("bundleIdentifier"));
  coder.encodeInt64(int64_t(stateFlags_), KRSTR("_QBAppStateFlags"));
  coder.encodeInt32(ratingRank_, KRSTR("ratingRank"));
  coder.encodeInt64(int64_t(installType_), KRSTR("installType"));
}

kr::Ref<const _QBApplicationState> _QBApplicationState::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> identifier = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("bundleIdentifier"));
  // The identifier is required in an archive, although initWithBundleIdentifier accepts null.
  if (!identifier || identifier->typeID() != KRStringGetTypeID()) {
    // An error the coder already carries is kept, so the caller sees the first cause.
    if (!coder.error())
      coder.failWithError(makeRZError(RZMochrelErrorDomain, RZCoderValueNotFoundError,
                                      "-[_QBApplicationState initWithCoder:]", __LINE__)
                              .get());
    return nullptr;
  }
  const uint64_t flags = uint64_t(coder.decodeInt64ForKey(KRSTR("_QBAppStateFlags")));
  const int32_t rating = coder.decodeInt32ForKey(KRSTR("ratingRank"));
  const uint64_t installType = uint64_t(coder.decodeInt64ForKey(KRSTR("installType")));
  return kr::Ref<const _QBApplicationState>(
      initWithBundleIdentifier(rz::handle<KRStringRef>(identifier.get()), flags, rating, installType).get());
}
