// VolumeBindings.h — how a volume's icon is chosen: its volume type code from
// the volume's resource values (or values recorded in bookmark data), the
// media icon of the driver's bundle, and where that icon file lies.
//
// - The key arrays, the system icons bundle (its URL and bundle object), the
//   device registry's port and the network-boot answer are made once per
//   process under once-only guards and only read afterwards.
// - This platform has no device registry, no driver bundles and no network
//   boot: device names give no media-icon strings, a media icon is looked for
//   in the system icons bundle only, and IsWirestart is false. The system
//   icons bundle lies under the platform root (QB_ROOT) of the first call.
// - Every function is thread-safe.
#pragma once

#include "Kelvane/KRBundle.h"
#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::Icons {

// Volume type codes.
enum : OSType {
  kVolumeTypeBackup = 0x67656269,         // 'gebi'
  kVolumeTypeOptical = 0x63646472,        // 'cddr'
  kVolumeTypeNetworkBoot = 0x77727374,    // 'wrst'
  kVolumeTypeDVD = 0x64766472,            // 'dvdr'
  kVolumeTypeBluRay = 0x62642020,         // 'bd  '
  kVolumeTypeDiskImage = 0x64637079,      // 'dcpy'
  kVolumeTypeExternal = 0x6564736B,       // 'edsk'
  kVolumeTypeRemovable = 0x726D6F76,      // 'rmov'
  kVolumeTypeHardDisk = 0x6864736B,       // 'hdsk'
  kVolumeTypeWirelessServer = 0x77687264, // 'whrd'
  kVolumeTypeServer = 0x73727672,         // 'srvr'
};

// The 14 volume keys a volume's type is chosen from, in their fixed order.
QB_EXPORT KRArrayRef GetVolumePropertyFlagKeys();
// The type of the volume at url from its 14 keys; the fallback values when
// they cannot be read; 'rmov' (and *wantsKextIcon unchanged) with neither.
QB_EXPORT OSType GetTypeFromVolumeURL(KRURLRef url, KRDictionaryRef fallback, bool* wantsKextIcon);
// The type from volume values; *wantsKextIcon (may be null) tells whether the
// driver's media icon should be looked for.
QB_EXPORT OSType GetTypeFromVolumeProperties(KRDictionaryRef properties, bool* wantsKextIcon);
// The driver bundle identifier and icon name of a volume's media icon (owned,
// or null): both or neither.
QB_EXPORT void CopyKextIconInfoFromURL(KRURLRef url, KRStringRef* identifier, KRStringRef* iconName);
QB_EXPORT void CopyKextIconInfoFromDeviceID(const char* deviceName, KRStringRef* identifier, KRStringRef* iconName);
// The URL (owned) of a media icon file, or null.
QB_EXPORT KRURLRef CopyResourceURLForKextIcon(KRStringRef identifier, KRStringRef iconName);
// The system icons bundle and its URL (borrowed, made once; null when the
// bundle cannot be opened).
QB_EXPORT KRURLRef GetSystemIconsBundleURL();
QB_EXPORT KRBundleRef GetSystemIconsBundle();
// The device registry's main port; 0 here.
QB_EXPORT uint32_t GetFennetPort();
// Whether this machine booted from the network (read once).
QB_EXPORT bool IsWirestart();

}  // namespace Quaybell::Icons
