// Capabilities: the value rule, the capability operations and the
// capability layer of the preferences store.
#include "settings/QBCapability.h"

#include "Dispatch/Queue.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBAlias.h"
#include "System/Analytics.h"
#include "VXStore/VXString.h"
#include "base/NotifyToken.h"
#include "filesystem/FSNode.h"
#include "settings/QBExceptions.h"
#include "settings/QBPrefsStorage.h"
#include "settings/QBSettingsSupport.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBSettingsServices.h"
#include "settings/QBBodies.h"

namespace Quaybell {

// ---- The rule ------------------------------------------------------------------------

BundleCapabilityState::BundleCapabilityState(_QBDatabase* db, const QBBundleData* bundle,
                                             const PrefsCapabilityInfo& row) {
  // Without a database or bundle the state keeps its members' initial values, and no flags or
  // overrides are looked up.
  if (!db || !bundle) return;
  uint32_t length = 0;
  if (const char* bytes = _VXStringGetCharacters(db->store(), bundle->base.exactIdentifier, &length)) {
    bundleIdentifier = std::string_view(bytes, length);
    hasIdentifier = true;
  }
  // Read even when there is no identifier, because the analytics event in
  // setValueForBundleWithNode reports the version on its own.
  bundleVersion = bundle->base.version;
  if (const uint8_t* flags = row.getBundleCapabilityFlags(bundle)) bundleFlags = *flags;
  if (hasIdentifier)
    if (kr::Ref<_QBExceptions> exceptions = _QBExceptions::sharedInstance())
      overrideFlags = exceptions->overrideFlagsForCapability(&row, bundleIdentifier, bundleVersion);
}

// The bundle must first be marked user-changeable. Capability is then decided by the hard
// override, next by the bundle's own flag if declared explicitly or if no soft override exists,
// and last by the soft override. For example, a bundle flagged capable but not declared explicitly
// loses to a soft override given as not capable; once it is declared explicitly, its own flag
// wins.
bool BundleCapabilityState::userCanChange() const noexcept {
  const uint32_t b = bundleFlags, o = overrideFlags;
  if (!(b & kQBBundleCapabilityUserChangeable)) return false;
  bool capable;
  if (o & kQBOverrideHardCapableGiven)
    capable = o & kQBOverrideHardCapable;
  else if ((b & kQBBundleCapabilityDeclaredExplicitly) || !(o & kQBOverrideSoftCapableGiven))
    capable = b & kQBBundleCapabilityCapable;
  else
    capable = o & kQBOverrideSoftCapable;
  // The immutable override vetoes the change even when a hard override has just made the bundle
  // capable.
  return capable && !(o & kQBOverrideHardImmutable);
}

// Uses the same precedence as userCanChange: hard override, then the bundle's declaration, then
// the soft override. A soft value therefore counts only while the bundle has not declared the
// capability explicitly.
bool BundleCapabilityState::defaultValue(const PrefsCapabilityInfo& row) const noexcept {
  const uint32_t b = bundleFlags, o = overrideFlags;
  if (o & kQBOverrideHardValueGiven) return o & kQBOverrideHardValue;
  if ((b & kQBBundleCapabilityDeclaredExplicitly) || !(o & kQBOverrideSoftValueGiven)) {
    if (b & kQBBundleCapabilityEnabledByDefault) return true;
    // With no value given by an override or the bundle, the row decides by capability alone: a
    // bundle without the capable flag gets valueWhenNotCapable.
    return (b & kQBBundleCapabilityCapable) ? row.valueWhenCapable : row.valueWhenNotCapable;
  }
  return o & kQBOverrideSoftValue;
}

bool BundleCapabilityState::effectiveValue(const PrefsCapabilityInfo& row,
                                           std::optional<StoredCapabilityChoice> choice) const noexcept {
  // A choice made before the application declared the capability
  // explicitly no longer counts.
  if (userCanChange() && choice && !(choice->notExplicit && (bundleFlags & kQBBundleCapabilityDeclaredExplicitly)))
    return choice->value;
  // Also reached when a choice is stored but the user may no longer change the capability; the
  // choice is then ignored, not erased.
  return defaultValue(row);
}

// ---- The capability operations ----------------------------------------------------------

std::optional<Capability> Capability::getForURLProperty(KRStringRef key) {
  // A key that belongs to no capability gives nullopt, which capabilityValueForURLProperty passes
  // on as having no answer.
  const PrefsCapabilityInfo* row = PrefsCapabilityInfo::GetForURLProperty(key);
  return row ? std::optional<Capability>(Capability(*row)) : std::nullopt;
}

bool Capability::canChangeForBundle(_QBDatabase* db, const QBBundleData* bundle, QBBundleID) const {
  return BundleCapabilityState(db, bundle, *row_).userCanChange();
}

std::optional<bool> Capability::getValueForBundleWithOptionalNode(_QBDatabase* db, const QBBundleData* bundle,
                                                                  QBBundleID, const FSNode* node, ErrorOut) const {
  const BundleCapabilityState state(db, bundle, *row_);
  std::optional<StoredCapabilityChoice> choice;
  if (state.userCanChange()) {
    StoredCapabilityChoice stored;
    PrefsStorage& storage = PrefsStorage::GetShared();
    // A choice that cannot be read is no choice; its error is not reported.
    // Read under the identifier the database records, as the daemon stores
    // the choice: the item on disk may name another (a wrapper's own folder,
    // an application whose Info changed since it was registered).
    const bool found = node ? storage.getCapability(*row_, node, &stored.value, &stored.notExplicit, nullptr,
                                                    state.recordedIdentifier())
                            : storage.getCapabilityForBundle(db, bundle, *row_, &stored.value, &stored.notExplicit,
                                                             nullptr);
    if (found) choice = stored;
  }
  return state.effectiveValue(*row_, choice);
}

std::optional<bool> Capability::getValueForBundle(_QBDatabase* db, const QBBundleData* bundle, QBBundleID unit,
                                                  ErrorOut error) const {
  // The null node selects the lookup by bundle identifier instead of the one by node.
  return getValueForBundleWithOptionalNode(db, bundle, unit, nullptr, error);
}

std::optional<bool> Capability::getValueForBundleWithNode(_QBDatabase* db, const QBBundleData* bundle, QBBundleID unit,
                                                          const FSNode* node, ErrorOut error) const {
  return getValueForBundleWithOptionalNode(db, bundle, unit, node, error);
}

bool Capability::setValueForBundleWithNode(_QBDatabase* db, const QBBundleData* bundle, QBBundleID, const FSNode* node,
                                           bool value, ErrorOut error) const {
  const BundleCapabilityState state(db, bundle, *row_);
  if (!state.userCanChange()) {
    if (error)
      *error = settings::domainError(RZPOSIXErrorDomain, kRZPOSIXErrorENOTSUP, __PRETTY_FUNCTION__, __LINE__,
                                     "application property immutable");
    return false;
  }
  const bool notExplicit = !(state.bundleFlags & kQBBundleCapabilityDeclaredExplicitly);
  if (!PrefsStorage::GetShared().setCapability(*row_, node, value, notExplicit, error, state.recordedIdentifier()))
    return false;
  if (row_->notificationName) {
    QB_LOG_DEFAULT(*_QBDefaultLog(), "setting capability %@, posting notification %s", row_->valuePropertyKey,
                   row_->notificationName);
    notifyd::NotifyToken::Post(kr::constantString(row_->notificationName));
  }
  if (row_->analyticsEvent) {
    kr::Ref<KRStringRef> identifier = state.hasIdentifier ? kr::makeString(state.bundleIdentifier) : nullptr;
    kr::Ref<KRStringRef> version(_QBVersionNumberGetStringRepresentation(state.bundleVersion));
    KRStringRef event = row_->analyticsEvent;
    dispatch::globalQueue(dispatch::QoS::Background).async([event, identifier, version, value] {
      if (!sys::analytics::isAvailable()) return;
      const void* keys[] = {KRSTR("bundleIdentifier"), KRSTR("bundleVersion"), KRSTR("capabilityValue")};
      const void* values[] = {identifier ? static_cast<KRTypeRef>(identifier.get()) : kKRNull,
                              version ? static_cast<KRTypeRef>(version.get()) : kKRNull,
                              settings::booleanObject(value)};
      kr::Ref<KRDictionaryRef> payload = kr::adopt(
          KRDictionaryCreate(nullptr, keys, values, 3, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      sys::analytics::sendEvent(event, payload.get());
    });
  }
  return true;
}

// ---- The capability layer of the preferences store ---------------------------------------

kr::Ref<const FSNode> PrefsStorage::untranslocatedNodeForNode(const FSNode* node) {
  // This error serves only the log message below; callers are not told of the failed lookup and go
  // on with the node they passed.
  kr::Ref<const RZError> error;
  if (kr::Ref<const FSNode> original = securityServices()._QBGetUntranslocatedNodeForNode(node, &error))
    return original;
  QB_LOG_ERROR(_GetLog(),
               "QBPrefs: could not find untranslocated node for %@, proceeding on the assumption it is not "
               "translocated: %@",
               node, error);
  return kr::Ref<const FSNode>(node);
}

namespace {

// The stored choice's bits.
bool readChoice(const kr::Ref<KRTypeRef>& stored, bool* value, bool* notExplicit) {
  // Bit 0 is the value and bit 1 says the choice was made without an explicit declaration. A
  // stored 3 reads as true and not explicit, 2 as false and not explicit, and 0 as a real choice
  // of false, which differs from nothing being stored.
  std::optional<int64_t> bits = settings::integerValue(stored.get());
  // Neither output is written when no integer can be read.
  if (!bits) return false;
  if (value) *value = *bits & 1;
  if (notExplicit) *notExplicit = *bits & 2;
  return true;
}

}  // namespace

bool PrefsStorage::getCapability(const PrefsCapabilityInfo& row, const FSNode* node, bool* value, bool* notExplicit,
                                 ErrorOut error, std::optional<std::string_view> recordedIdentifier) {
  kr::Ref<const FSNode> original = untranslocatedNodeForNode(node);
  return readChoice(getValueForNode(row.preferenceKey, original.get(), RZClass::number(), error, recordedIdentifier),
                    value, notExplicit);
}

// The counterpart of getCapability for callers that have a bundle record but no node. It looks the
// choice up by the bundle's identifier and decodes it with the same readChoice.
bool PrefsStorage::getCapabilityForBundle(_QBDatabase* db, const QBBundleData* bundle, const PrefsCapabilityInfo& row,
                                          bool* value, bool* notExplicit, ErrorOut error) {
  if (!db || !bundle || !row.preferenceKey) {
    if (error) *error = settings::statusError(kQBParamErr, __PRETTY_FUNCTION__, __LINE__, "invalid input parameters");
    return false;
  }
  uint32_t length = 0;
  const char* bytes = _VXStringGetCharacters(db->store(), bundle->base.exactIdentifier, &length);
  // A bundle without an identifier has no stored choice; this returns false without filling error.
  if (!bytes) return false;
  const QBAliasID alias = bundle->base.bookmark;
  // The alias is passed as a function, so it is fetched from the database only if the lookup calls
  // for it.
  kr::Ref<KRTypeRef> stored = valueForBundleIdentifier(
      row.preferenceKey, std::string_view(bytes, length), [db, alias] { return kr::adopt(_QBAliasGet(db, alias)); },
      RZClass::number(), error);
  return readChoice(stored, value, notExplicit);
}

bool PrefsStorage::setCapability(const PrefsCapabilityInfo& row, const FSNode* node, bool value, bool notExplicit,
                                 ErrorOut error, std::optional<std::string_view> recordedIdentifier) {
  kr::Ref<const FSNode> original = untranslocatedNodeForNode(node);
  kr::Ref<KRNumberRef> number =
      kr::adopt(_KRNumberCreateWithUInt64(nullptr, uint64_t(value ? 1 : 0) + 2 * uint64_t(notExplicit ? 1 : 0)));
  return setValueForNode(row.preferenceKey, original.get(), number.get(), error, recordedIdentifier);
}

bool PrefsStorage::clearCapability(const PrefsCapabilityInfo& row, const FSNode* node, ErrorOut error) {
  kr::Ref<const FSNode> original = untranslocatedNodeForNode(node);
  // A null value removes the choice. Storing 0 instead would record a choice of false, which could
  // override the default.
  return setValueForNode(row.preferenceKey, original.get(), nullptr, error);
}

namespace {

// The tables ask for a capability's value behind a URL resource property
// (a plug-in's hidden state) through their settings contract.
std::optional<bool> capabilityValueForURLProperty(KRStringRef key, _QBDatabase* db, const QBBundleData* bundle,
                                                  QBBundleID unit, kr::Ref<const RZError>* error) {
  const std::optional<Capability> capability = Capability::getForURLProperty(key);
  if (!capability) return std::nullopt;
  return capability->getValueForBundle(db, bundle, unit, error);
}

void installSettingsServices() {
  SettingsServices bodies = Hooks<SettingsServices>::get();
  bodies.Capability_getValueForURLPropertyForBundle = &capabilityValueForURLProperty;
  Hooks<SettingsServices>::install(bodies);
}

}  // namespace

}  // namespace Quaybell

void Quaybell::Installation::installCapability() {
  Quaybell::installSettingsServices();
}
