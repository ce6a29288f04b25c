// QBURLPropertySetters.cpp — storing new values of the provider's settable
// keys: the package bit, icons, categories, the strong binding, quarantine and
// the capability preferences (with the one generic full-screen switch mapped
// onto its three capabilities).
#include <cstring>

#include "Kelvane/KRURL.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/binding/QBStrongBinding.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/settings/QBCapability.h"
#include "Quaybell/tables/QBApplicationCategories.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "VXStore/VXString.h"
#include "settings/QBCapability.h"
#include "settings/QBExceptions.h"
#include "settings/QBPrefsCapabilityInfo.h"
#include "settings/QBPrefsStorage.h"
#include "urlproperties/QBURLPropertyPreparers.h"

namespace Quaybell::urlproperties {

using kr::Ref;

namespace {

// Stores new values for the provider's settable keys, one setter per key or group of keys. A
// setter checks the value, then passes it to the node, the database, the quarantine calls or the
// capability row. An absent value is never an error here, while a null object means removal to the
// strong-binding and quarantine setters. The generic full-screen setter does no storing of its
// own: it goes back through the node's URL, or clears stored preferences, for three capability
// keys.
constexpr uint16_t kPathwickPackageBit = 0x2000;
constexpr size_t kPathwickFlagsOffset = 8;

// An absent value (a null pointer) answers false, so callers must deal with it before they ask;
// only the null object counts as a removal.
bool isNull(KRTypeRef value) { return value && KRGetTypeID(value) == KRNullGetTypeID(); }

// Sets a key through the node's URL, which runs the provider's setter.
QB_NODISCARD bool setThroughURL(const FSNode* node, KRStringRef key, KRTypeRef value, ErrorOut error) {
  KRErrorRef failure = nullptr;
  if (KRURLSetResourcePropertyForKey(node->URL(), key, value, error ? &failure : nullptr)) return true;
  if (error) *error = kr::adopt(failure);
  return false;
}

QB_NODISCARD bool clearNodePreferenceForProperty(const FSNode* node, KRStringRef key, ErrorOut error) {
  const PrefsCapabilityInfo* row = PrefsCapabilityInfo::GetForURLProperty(key);
  if (!row) {
    QB_LOG_FAULT(_QBDefaultLog(), "URL property %@ was unknown to prefs subsystem; this is a bug.", key);
    return false;
  }
  return PrefsStorage::GetShared().clearCapability(*row, node, error);
}

// Whether the exceptions give the application an override of any of the
// three safe-aperture capabilities.
bool applicationNodeHasAnySafeApertureException(QBContext* db, const QBBundleData* data) {
  // Overrides are looked up by identifier, so a bundle without one counts as having none.
  if (!data->base.exactIdentifier) return false;
  Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->db->store(), data->base.exactIdentifier));
  if (!identifier) return false;
  Ref<_QBExceptions> exceptions = _QBExceptions::sharedInstance();
  if (!exceptions) return false;
  for (KRStringRef key : {_kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey,
                          _kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey,
                          _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey}) {
    const uint32_t flags =
        exceptions->overrideFlagsForCapability(PrefsCapabilityInfo::GetForURLProperty(key), identifier.get(),
                                               data->base.version);
    // Both bits of a pair must be set. 0x30 counts, but 0x50 does not: it leaves 0x10 under the
    // first mask and 0x40 under the second, half of each pair.
    if ((flags & 0x30) == 0x30 || (flags & 0xC0) == 0xC0) return true;
  }
  return false;
}

}  // namespace

// Changes one bit by reading the whole 32-byte record, editing the flags and writing everything
// back, so the other fields keep their values. With flags 0x0100, true gives 0x2100 and false then
// gives 0x0100 again.
bool setIsPackageValue(Context&, FSNode* node, _KRURLFileCacheRef, KRStringRef, KRTypeRef value, State&,
                       ErrorOut error) {
  // A node that is not a directory reports success and is left unchanged.
  if (!value || !node->isDirectory()) return true;
  uint8_t info[32] = {};
  if (!node->getPathwickInfo(info, error)) return false;
  uint16_t flags = 0;
  // Copied with memcpy because a byte array has no guaranteed alignment for a 16-bit read.
  std::memcpy(&flags, info + kPathwickFlagsOffset, sizeof flags);
  if (_QBGetBooleanFromKRType(value))
    flags |= kPathwickPackageBit;
  else
    flags &= static_cast<uint16_t>(~kPathwickPackageBit);
  std::memcpy(info + kPathwickFlagsOffset, &flags, sizeof flags);
  return node->setPathwickInfo(info, error);
}

bool setEffectiveIconValue(Context&, FSNode*, _KRURLFileCacheRef cache, KRStringRef, KRTypeRef value, State&,
                           ErrorOut) {
  // Only an absent value has an effect: it replaces the cached binding with null. Any other value
  // succeeds and leaves the cache as it was.
  if (!value) store(cache, bindingKey(), nullptr);
  return true;
}

bool setApplicationCategoriesValue(Context&, FSNode* node, _KRURLFileCacheRef, KRStringRef, KRTypeRef value, State&,
                                   ErrorOut error) {
  if (!value) return true;
  OSStatus status = _QBSetApplicationCategories(node->URL(), value);
  if (status == 0 || status == kQBBundleClassNotRegisteredErr) return true;
  failWithStatus(status, "setApplicationCategoriesValue", error);
  return false;
}

bool setStrongBindingValue(Context& context, FSNode* node, _KRURLFileCacheRef, KRStringRef, KRTypeRef value, State&,
                           ErrorOut error) {
  if (!value) return true;
  const bool removes = isNull(value);
  const bool names = !removes && KRGetTypeID(value) == KRURLGetTypeID();
  if (!removes && !names) {
    failWithStatus(kQBParamErr, "setStrongBindingValue", "value", error);
    return false;
  }
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  Ref<FSNode> application;
  if (names) {
    application = FSNode::nodeWithURL(static_cast<KRURLRef>(value), kFSNodeFlagNoCacheExpiry, error);
    if (!application) return false;
  }
  return SetStrongBindingForNode(db, node, 0, application.get(), error);
}

bool setQuarantineValue(Context&, FSNode* node, _KRURLFileCacheRef, KRStringRef key, KRTypeRef value, State&,
                        ErrorOut error) {
  if (!value) return true;
  const bool removes = isNull(value);
  if (!removes && KRGetTypeID(value) != KRDictionaryGetTypeID()) {
    failWithStatus(kQBParamErr, "setQuarantineValue", "value", error);
    return false;
  }
  KRDictionaryRef properties = removes ? nullptr : static_cast<KRDictionaryRef>(value);
  OSStatus status;
  if (KREqual(key, kKRURLQuarantinePropertiesKey)) {
    status = _QBSetNodeQuarantineProperties(node, !removes, properties);
  } else if (KREqual(key, _kKRURLVolumeQuarantinePropertiesKey)) {
    Ref<const kr::Object> mountPoint;
    if (!readValue(node, _kKRURLVolumeMountPointStringKey, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil,
                   &mountPoint, error))
      return false;
    if (!mountPoint || KRGetTypeID(mountPoint.get()) != KRStringGetTypeID()) {
      failWithStatus(kQBNoSuchVolumeErr, "setQuarantineValue", error);
      return false;
    }
    status = _QBSetMountPointQuarantineProperties(static_cast<KRStringRef>(static_cast<const void*>(mountPoint.get())),
                                                  !removes, properties);
  } else {
    failWithStatus(kQBParamErr, "setQuarantineValue", "key", error);
    return false;
  }
  if (status != 0) {
    failWithStatus(status, "setQuarantineValue", error);
    return false;
  }
  return true;
}

bool setApplicationCapabilityValue(Context& context, FSNode* node, _KRURLFileCacheRef, KRStringRef key,
                                   KRTypeRef value, State&, ErrorOut error) {
  QB_LOG_DEFAULT(_QBDefaultLog(), "Setting capability value for %@ on %@", key, node->URL());
  // Only a definite false ends the call early. If the property can't be read the optional is
  // empty, and the setter goes on.
  if (readBoolean(node, RZURLIsApplicationKey) == std::optional<bool>(false)) return true;
  (void)capabilityFor(key, "setApplicationCapabilityValue");
  std::optional<Capability> capability = Capability::getForURLProperty(key);
  if (!value || !capability) return true;
  // The values may live on another node than the one asked about, so the bundle data and the live
  // node below are both taken from this one.
  Ref<const FSNodePropertyProviding> effective = URLPropertyProvider::capabilityEffectiveNodeForNode(context, node);
  QBContext* db = nullptr;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (!requireBundle(context, effective.get(), "setApplicationCapabilityValue", &db, &unit, &data, error)) return false;
  return capability->setValueForBundleWithNode(db->db.get(), data, unit, liveNode(effective.get()),
                                               _QBGetBooleanFromKRType(value), error);
}

bool setApplicationPrefersGenericFullScreenCompatibilityValue(Context& context, FSNode* node, _KRURLFileCacheRef,
                                                              KRStringRef, KRTypeRef value, State&, ErrorOut error) {
  if (!value) return true;
  QBContext* db = nullptr;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (!requireBundle(context, node, "applicationNodeHasAnySafeApertureException", &db, &unit, &data, error))
    return false;
  const bool on = _QBGetBooleanFromKRType(value);
  const KRStringRef system = _kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey;
  const KRStringRef app = _kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey;
  const KRStringRef windowed = _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey;
  // An override changes how the switch is stored. With one, off stores false for all three
  // capabilities and on clears their preferences; without one, the windowed capability carries the
  // value.
  if (applicationNodeHasAnySafeApertureException(db, data)) {
    if (!on) {
      bool ok = true;
      // The call stands left of && so that all three keys are tried even after one fails. The
      // clearing loop below stops at its first failure instead.
      for (KRStringRef key : {system, app, windowed}) ok = setThroughURL(node, key, kKRBooleanFalse, error) && ok;
      return ok;
    }
    for (KRStringRef key : {system, app, windowed})
      if (!clearNodePreferenceForProperty(node, key, error)) return false;
    return true;
  }
  bool ok = setThroughURL(node, windowed, on ? kKRBooleanTrue : kKRBooleanFalse, error);
  // Again the call comes first, so a failed windowed change does not keep the other two from being
  // tried.
  ok = setThroughURL(node, system, nullptr, error) && ok;
  ok = setThroughURL(node, app, nullptr, error) && ok;
  return ok;
}

}  // namespace Quaybell::urlproperties
