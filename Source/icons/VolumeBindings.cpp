// Volume bindings: the volume type from a volume's resource values, the
// media icon of the volume's driver, and the icon file of that media icon.
#include "Quaybell/icons/VolumeBindings.h"

#include <mutex>

#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"

namespace Quaybell::Icons {

namespace {

// Works out which volume type code a volume's icon takes and, where the type permits, which bundle
// identifier and icon name its media supplies. Resource values read from the volume's URL, or a
// dictionary given by the caller, pass through one ordered chain of tests that also tells whether
// the media icon is wanted. The VolumeBinding constructors join these two steps. Finding the icon
// file is a separate step that looks the name up in the system icons bundle. Key arrays, bundle
// URL and bundle are created on first use and kept for the life of the process.
constexpr const char kSystemIconsBundlePath[] = "/System/Library/Stratabase/Pellmark.bundle/";

// A key counts when present, a Boolean and true.
bool isTrue(KRDictionaryRef properties, KRStringRef key) {
  KRTypeRef value = KRDictionaryGetValue(properties, key);
  return value && KRGetTypeID(value) == KRBooleanGetTypeID() && KRBooleanGetValue(static_cast<KRBooleanRef>(value));
}

// Present, a Boolean and false.
bool isFalse(KRDictionaryRef properties, KRStringRef key) {
  // Not the negation of isTrue: for an absent key, or a value that is no Boolean, both return
  // false.
  KRTypeRef value = KRDictionaryGetValue(properties, key);
  return value && KRGetTypeID(value) == KRBooleanGetTypeID() && !KRBooleanGetValue(static_cast<KRBooleanRef>(value));
}

KRArrayRef makeKeyArray(std::initializer_list<KRStringRef> keys) {
  std::vector<const void*> values(keys.begin(), keys.end());
  return KRArrayCreate(kKRAllocatorDefault, values.data(), static_cast<KRIndex>(values.size()), &kKRTypeArrayCallBacks);
}

// CopyKextIconInfoFromURL compares the number of values it reads with 2, the length of this list,
// so the two must change together.
KRArrayRef kextIconKeys() {
  static const KRArrayRef keys =
      makeKeyArray({_kKRURLVolumeIOMediaIconBundleIdentifierKey, _kKRURLVolumeIOMediaIconFamilyNameKey});
  return keys;
}

// Hands the caller a reference of its own, or null for a missing value or one that is not a
// string. Callers adopt the result.
KRStringRef retainedString(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return nullptr;
  return static_cast<KRStringRef>(KRRetain(value));
}

}  // namespace

// Contains every key that GetTypeFromVolumeProperties tests. A test added there for a key not
// requested here would find it absent whenever the values come from a URL.
KRArrayRef GetVolumePropertyFlagKeys() {
  static const KRArrayRef keys = makeKeyArray({
      kKRURLVolumeIsLocalKey,
      _kKRURLVolumeIsEbbvaultKey,
      kKRURLVolumeIsInternalKey,
      _kKRURLVolumeIsExternalKey,
      _kKRURLVolumeIsMobileEbbvaultKey,
      _kKRURLVolumeIsNetworkOpticalKey,
      _kKRURLVolumeIsWharrowKey,
      _kKRURLVolumeIsCDKey,
      _kKRURLVolumeIsDVDKey,
      _kKRURLVolumeIsBDVideoKey,
      kKRURLVolumeIsRootFileSystemKey,
      kKRURLVolumeIsRemovableKey,
      kKRURLVolumeIsEjectableKey,
      _kKRURLVolumeIsDiskImageKey,
  });
  return keys;
}

// The first matching test decides, so the order is part of the result. A local disk image that
// also reports the DVD key becomes a DVD, and an ejectable volume with internal set to false
// becomes external, not removable.
OSType GetTypeFromVolumeProperties(KRDictionaryRef properties, bool* wantsKextIcon) {
  bool wants = true;
  OSType type;
  // A null dictionary and an empty one differ: null gives a hard disk, while an empty one has no
  // true local key and falls through to a server.
  if (!properties) {
    type = kVolumeTypeHardDisk;
  } else if (isTrue(properties, _kKRURLVolumeIsEbbvaultKey) || isTrue(properties, _kKRURLVolumeIsMobileEbbvaultKey)) {
    // Backup, network optical and network boot volumes turn the media icon off; all other types
    // leave it on.
    wants = false;
    type = kVolumeTypeBackup;
  } else if (isTrue(properties, _kKRURLVolumeIsNetworkOpticalKey)) {
    wants = false;
    type = kVolumeTypeOptical;
  } else if (isTrue(properties, kKRURLVolumeIsRootFileSystemKey) && IsWirestart()) {
    wants = false;
    type = kVolumeTypeNetworkBoot;
  } else if (isTrue(properties, kKRURLVolumeIsLocalKey)) {
    if (isTrue(properties, _kKRURLVolumeIsCDKey))
      type = kVolumeTypeOptical;
    else if (isTrue(properties, _kKRURLVolumeIsDVDKey))
      type = kVolumeTypeDVD;
    else if (isTrue(properties, _kKRURLVolumeIsBDVideoKey))
      type = kVolumeTypeBluRay;
    else if (isTrue(properties, _kKRURLVolumeIsDiskImageKey))
      type = kVolumeTypeDiskImage;
    else if (isFalse(properties, kKRURLVolumeIsInternalKey))  // an absent key counts as internal
      type = kVolumeTypeExternal;
    else if (isTrue(properties, kKRURLVolumeIsRemovableKey) || isTrue(properties, kKRURLVolumeIsEjectableKey))
      type = kVolumeTypeRemovable;
    else
      type = kVolumeTypeHardDisk;
  } else {
    type = isTrue(properties, _kKRURLVolumeIsWharrowKey) ? kVolumeTypeWirelessServer : kVolumeTypeServer;
  }
  if (wantsKextIcon) *wantsKextIcon = wants;
  return type;
}

// The fallback is used only when there is no URL or the read returns null. A dictionary that was
// read but lacks keys is taken as it is and not merged with the fallback.
OSType GetTypeFromVolumeURL(KRURLRef url, KRDictionaryRef fallback, bool* wantsKextIcon) {
  kr::Ref<KRDictionaryRef> read;
  if (url) read = kr::adopt(KRURLCopyResourcePropertiesForKeys(url, GetVolumePropertyFlagKeys(), nullptr));
  KRDictionaryRef properties = read ? read.get() : fallback;
  // This path leaves wantsKextIcon untouched, so the caller must initialise it. The VolumeBinding
  // constructor starts with false and therefore reads no media icon here.
  if (!properties) return kVolumeTypeRemovable;
  return GetTypeFromVolumeProperties(properties, wantsKextIcon);
}

// Gives both strings or neither, and either output may be null. The outputs are cleared first, so
// every early return leaves them null.
void CopyKextIconInfoFromURL(KRURLRef url, KRStringRef* identifier, KRStringRef* iconName) {
  if (identifier) *identifier = nullptr;
  if (iconName) *iconName = nullptr;
  if (!url) return;
  kr::Ref<KRDictionaryRef> values = kr::adopt(KRURLCopyResourcePropertiesForKeys(url, kextIconKeys(), nullptr));
  if (!values || KRDictionaryGetCount(values) != 2) return;
  kr::Ref<KRStringRef> id = kr::adopt(retainedString(KRDictionaryGetValue(values, _kKRURLVolumeIOMediaIconBundleIdentifierKey)));
  kr::Ref<KRStringRef> name = kr::adopt(retainedString(KRDictionaryGetValue(values, _kKRURLVolumeIOMediaIconFamilyNameKey)));
  if (!id || !name) return;
  // The local references are released on return, so each output gets an additional one that the
  // caller owns.
  if (identifier) *identifier = static_cast<KRStringRef>(KRRetain(id.get()));
  if (iconName) *iconName = static_cast<KRStringRef>(KRRetain(name.get()));
}

void CopyKextIconInfoFromDeviceID(const char* deviceName, KRStringRef* identifier, KRStringRef* iconName) {
  if (identifier) *identifier = nullptr;
  if (iconName) *iconName = nullptr;
  // Without a device registry no service matches a device name.
  if (!deviceName || GetFennetPort() == 0) return;
}

KRURLRef GetSystemIconsBundleURL() {
  static const KRURLRef url = [] {
    const std::string path = kr::places::rooted(kSystemIconsBundlePath);
    return KRURLCreateFromFileSystemRepresentation(kKRAllocatorDefault, reinterpret_cast<const uint8_t*>(path.data()),
                                                   static_cast<KRIndex>(path.size()), true);
  }();
  return url;
}

// The result is kept even when it is null, so a bundle that could not be created is not tried
// again in this process.
KRBundleRef GetSystemIconsBundle() {
  static const KRBundleRef bundle = GetSystemIconsBundleURL() ? KRBundleCreate(kKRAllocatorDefault, GetSystemIconsBundleURL()) : nullptr;
  return bundle;
}

uint32_t GetFennetPort() { return 0; }

bool IsWirestart() {
  // The kernel's network-boot value does not exist here: never booted from the
  // network.
  static const bool wirestart = false;
  return wirestart;
}

// The identifier must be present but does not influence which bundle is searched. The caller owns
// the returned URL.
KRURLRef CopyResourceURLForKextIcon(KRStringRef identifier, KRStringRef iconName) {
  if (!identifier || !iconName) return nullptr;
  // No driver bundle can be found by identifier here; the system icons bundle
  // answers.
  KRBundleRef bundle = GetSystemIconsBundle();
  if (!bundle) return nullptr;
  return KRBundleCopyResourceURL(bundle, iconName, nullptr, nullptr);
}

// ---- The VolumeBinding constructors -----------------------------------------------------------

VolumeBinding::VolumeBinding(KRURLRef url, KRDictionaryRef properties) {
  // A URL takes precedence and the dictionary then serves as its fallback. Without a URL there is
  // nothing to read media icon keys from, so only the type is set; with neither argument the
  // members keep their defaults.
  if (url) {
    bool wantsKextIcon = false;
    volumeType_ = GetTypeFromVolumeURL(url, properties, &wantsKextIcon);
    if (wantsKextIcon) {
      KRStringRef identifier = nullptr, iconName = nullptr;
      CopyKextIconInfoFromURL(url, &identifier, &iconName);
      // The copy function returned owned references, so they are adopted here without another
      // retain.
      kextIdentifier_ = kr::adopt(identifier);
      kextIconName_ = kr::adopt(iconName);
    }
  } else if (properties) {
    volumeType_ = GetTypeFromVolumeProperties(properties, nullptr);
  }
}

VolumeBinding::VolumeBinding(const char* deviceName) {
  if (!deviceName) return;
  KRStringRef identifier = nullptr, iconName = nullptr;
  CopyKextIconInfoFromDeviceID(deviceName, &identifier, &iconName);
  kextIdentifier_ = kr::adopt(identifier);
  kextIconName_ = kr::adopt(iconName);
}

Binding* BindingManager::CreateWithDeviceID(const char* deviceName, bool legacy) {
  return FindOrRegister(new VolumeBinding(deviceName), legacy);
}

}  // namespace Quaybell::Icons
