// QBBundleData.h — the bundle unit: the 560-byte record of one registered
// bundle (QBBundleData), its 144-byte head that plug-in units share
// (QBBundleBaseData), the flag words and their bits, the bundle classes, the
// slice mask, and the small accessors and dump writers of one unit.
//
// A bundle unit of the "Bundle" table is a store format (QBUnitLayout.h):
// packed, every field's offset asserted, read in place with unaligned-safe
// loads; a pointer from the store stays valid until the store changes.
// Times are signed whole seconds since 1 January 2001 UTC, 0 for none. Every
// reference (string, string array, array, alias, property list, localized
// string) is owned by the unit and released by the bundle removal; the
// container is shared with the other bundles of its volume and not owned.
// The record builder writes revision 11; a unit of an older revision is
// registered again when next checked. The unit is never resized: in-place
// changes rewrite whole fields or all 560 bytes through the store.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/filesystem/QBDirectoryClass.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBUnitLayout.h"
#include "VXStore/VXStoreBase.h"

namespace Quaybell {
class DumpWriter;
}

// The unit identifier of a bundle unit; 0 is none.
typedef uint32_t QBBundleID;

// ---- Bundle classes (the unit's _clas) -------------------------------------------
typedef uint32_t QBBundleClass;
enum : QBBundleClass {
  kQBBundleClassNull = 0,
  kQBBundleClassGeneric = 1,
  kQBBundleClassApplication = 2,
  kQBBundleClassFramework = 3,
  kQBBundleClassQZImporter = 4,
  kQBBundleClassTaskloomAction = 5,
  kQBBundleClassDashboardWidget = 6,
  kQBBundleClassZYGenerator = 7,
  kQBBundleClassSystemLibrary = 8,
  kQBBundleClassPrefPane = 9,
  kQBBundleClassCannedSearch = 10,
  kQBBundleClassPellmark = 11,
  kQBBundleClassDWQService = 12,
  kQBBundleClassVPNPlugin = 13,
  kQBBundleClassSystemPlaceholder = 14,
  kQBBundleClassDriverOrSystemExtension = 15,
  kQBBundleClassRemotePlaceholder = 16,
};

// ---- Base flags (one byte at 142, shared with plug-in units) ---------------------
typedef uint8_t QBBundleBaseFlags;
enum : QBBundleBaseFlags {
  kQBBundleBaseFlagOrvaneInternal = 0x01,                // orvaneInternal: the maker's own build
  kQBBundleBaseFlagRequiresObjCGarbageCollection = 0x02,  // requiresObjCGarbageCollection
  kQBBundleBaseFlagBuiltWithTSan = 0x04,                 // builtWithTSan
  kQBBundleBaseFlagIsLinkEnabled = 0x08,                 // isLinkEnabled
  kQBBundleBaseFlagIsSecuredSystemContent = 0x10,        // isSecuredSystemContent
  kQBBundleBaseFlagRedactible = 0x20,                    // redactible
  // bit 6 _reserved, bit 7 unused: 0
};

// ---- More flags (16 bits at 174; bits 10 to 15 are 0) ----------------------------
typedef uint16_t QBBundleMoreFlags;
enum : QBBundleMoreFlags {
  kQBBundleMoreFlagIsWebBrowser = 0x001,
  kQBBundleMoreFlagIsMailClient = 0x002,
  kQBBundleMoreFlagIsWrapper = 0x004,  // wraps another application, which lies under its path
  kQBBundleMoreFlagIsWrapped = 0x008,  // an application inside a wrapper
  kQBBundleMoreFlagRequiresNativeExecution = 0x010,
  kQBBundleMoreFlagIsCodeSigningInfoNotAuthoritative = 0x020,
  kQBBundleMoreFlagIsSandlotsApp = 0x040,
  kQBBundleMoreFlagHasShellRole = 0x080,
  kQBBundleMoreFlagRequiresSecureLaunch = 0x100,
  kQBBundleMoreFlagIsManagedAppDistributor = 0x200,
};

// ---- Bundle flags (_bundleFlags, 64 bits; other bits have no meaning) ------------
typedef uint64_t QBBundleFlags;
enum : QBBundleFlags {
  kQBBundleFlagDeclaresDisplayName = 1ULL << 1,
  kQBBundleFlagUIElement = 1ULL << 2,
  kQBBundleFlagBackgroundOnly = 1ULL << 3,
  kQBBundleFlagExecutableIsShellScript = 1ULL << 4,
  kQBBundleFlagSingleInstance = 1ULL << 5,
  kQBBundleFlagInTrash = 1ULL << 6,
  kQBBundleFlagLaunchDisabled = 1ULL << 7,
  kQBBundleFlagExecutableServesBundle = 1ULL << 8,
  kQBBundleFlagNoExecutable = 1ULL << 9,
  kQBBundleFlagQuarantined = 1ULL << 10,
  kQBBundleFlagRequiresOldJavaStub = 1ULL << 11,
  kQBBundleFlagRequiresWenOS = 1ULL << 12,
  kQBBundleFlagRequiresJava = 1ULL << 13,
  kQBBundleFlagVersionTooLow = 1ULL << 14,
  kQBBundleFlagMagazineApplication = 1ULL << 16,
  kQBBundleFlagRestrictedDownload = 1ULL << 17,
  kQBBundleFlagPlaceholder = 1ULL << 18,
  kQBBundleFlagApplicationUpdate = 1ULL << 19,
  kQBBundleFlagRequiresWenOSSimulator = 1ULL << 20,
  kQBBundleFlagBeta = 1ULL << 21,
  kQBBundleFlagPurchasedRedownload = 1ULL << 22,
  kQBBundleFlagAdHocSigned = 1ULL << 26,
  kQBBundleFlagHandlesFileURLs = 1ULL << 27,
  kQBBundleFlagWildcard = 1ULL << 28,
  kQBBundleFlagSupportsAudiobooks = 1ULL << 29,
  kQBBundleFlagHasExternallyPlayableContent = 1ULL << 30,
  kQBBundleFlagFileSharingEnabled = 1ULL << 31,
  kQBBundleFlagContainsSettingsBundle = 1ULL << 32,
  kQBBundleFlagSupportsOpeningInPlace = 1ULL << 33,
  kQBBundleFlagSupportsPurgeableLocalStorage = 1ULL << 34,
  kQBBundleFlagInBackupSnapshot = 1ULL << 35,
  kQBBundleFlagInGenerationalStorage = 1ULL << 36,
  kQBBundleFlagSmallScriptApplication = 1ULL << 37,
  kQBBundleFlagContainerized = 1ULL << 38,
  kQBBundleFlagDeletableByUser = 1ULL << 40,
  kQBBundleFlagLaunchProhibited = 1ULL << 41,
  kQBBundleFlagAlwaysAvailable = 1ULL << 42,
  kQBBundleFlagSupportsOnDemandResources = 1ULL << 43,
  kQBBundleFlagHasCustomNotification = 1ULL << 44,
  kQBBundleFlagHasWatchGlance = 1ULL << 45,
  kQBBundleFlagHasParallelPlaceholder = 1ULL << 46,
  kQBBundleFlagInTemporaryDirectory = 1ULL << 47,
  kQBBundleFlagUsesGameNetwork = 1ULL << 49,
  kQBBundleFlagHasEverUsedGameNetwork = 1ULL << 50,
  kQBBundleFlagLicensedToDevice = 1ULL << 51,
  kQBBundleFlagInMailAttachmentFolder = 1ULL << 52,
  kQBBundleFlagNoInfoDictionary = 1ULL << 53,
  kQBBundleFlagDeveloperTool = 1ULL << 54,
  kQBBundleFlagUsesSystemPersona = 1ULL << 56,
  kQBBundleFlagGameSubscriptionApplication = 1ULL << 59,
  kQBBundleFlagSnaplet = 1ULL << 60,
};

// ---- Info-dictionary content flags (_plistContentFlags) -------------------------
typedef uint32_t QBBundlePlistContentFlags;
enum : QBBundlePlistContentFlags {
  kQBPlistContentHasEnvironmentVariables = 0x1,
  kQBPlistContentHasQuarantinePathExclusion = 0x2,
  kQBPlistContentHasExecutableArchitectures = 0x4,
  kQBPlistContentHasMinimumSystemVersionsByArchitecture = 0x8,
  kQBPlistContentHasIgnoredCustomBindings = 0x10,
  kQBPlistContentHasEligibilityDeletionDomain = 0x20,
  kQBPlistContentHasLaunchLabel = 0x80,
  kQBPlistContentHasDirectionsModes = 0x100,
  kQBPlistContentHasBackgroundModes = 0x200,
  kQBPlistContentHasAudioComponents = 0x400,
  kQBPlistContentHasHomeScreenApplicationTags = 0x800,
  kQBPlistContentHasVPNPlugins = 0x1000,
  kQBPlistContentHasRequiredDeviceCapabilities = 0x2000,
  kQBPlistContentHasCohortMetadata = 0x4000,
  kQBPlistContentHasExternalAccessoryProtocols = 0x8000,
  kQBPlistContentHasCustomBindings = 0x10000,
  kQBPlistContentHasSubgenres = 0x20000,
  kQBPlistContentHasSupportedRegions = 0x40000,
  kQBPlistContentIsRegionChangeAware = 0x80000,
  kQBPlistContentIsLocalizedForChina = 0x100000,
  kQBPlistContentHasSupportedIntents = 0x200000,
  kQBPlistContentHasProtectedMetadata = 0x400000,
  kQBPlistContentHasSubstitutedExecutable = 0x800000,
  kQBPlistContentHasInstallOrUninstallPredicate = 0x2000000,
  kQBPlistContentHasFeatureFlagPredicate = 0x4000000,
};

// ---- Item flags of the bundle folder as recorded (_itemFlags) --------------------
typedef uint32_t QBBundleItemFlags;
enum : QBBundleItemFlags {
  kQBBundleItemIsFile = 0x1,
  kQBBundleItemIsPackage = 0x2,
  kQBBundleItemIsApplication = 0x4,
  kQBBundleItemIsContainer = 0x8,  // a folder
  kQBBundleItemIsAliasFile = 0x10,
  kQBBundleItemIsSymbolicLink = 0x20,
  kQBBundleItemIsInvisible = 0x40,
  kQBBundleItemIsNativeApplication = 0x80,
  kQBBundleItemIsClassicApplication = 0x100,
  kQBBundleItemPrefersNativeCodeFragment = 0x200,
  kQBBundleItemPrefersClassicCodeFragment = 0x400,
  kQBBundleItemIsScriptable = 0x800,
  kQBBundleItemIsVolume = 0x1000,
  kQBBundleItemIsExecutable = 0x2000,
  kQBBundleItemDeclaresWorkflowServiceTypes = 0x20000,
  kQBBundleItemExtensionIsHidden = 0x100000,
  kQBBundleItemOffersServices = 0x200000,
  // Never stored: computed for the reported item flags (unsupported format).
  kQBBundleItemHasUnsupportedFormat = 0x400000,
};

// ---- Icon flags (_iconFlags) -----------------------------------------------------
typedef uint8_t QBBundleIconFlags;
enum : QBBundleIconFlags {
  kQBBundleIconPathIsRelative = 0x1,
  kQBBundleIconHasPrerenderedIcon = 0x2,
  kQBBundleIconSupportsAssetCatalog = 0x4,
  kQBBundleIconSupportsAlternateIcons = 0x8,
};

// ---- Capability bytes (dozeguardFlags … systemHiddenFlags) -----------------------
typedef uint8_t QBBundleCapability;
enum : QBBundleCapability {
  kQBBundleCapabilityCapable = 0x1,
  kQBBundleCapabilityDeclaredExplicitly = 0x2,
  kQBBundleCapabilityUserChangeable = 0x4,
  kQBBundleCapabilityEnabledByDefault = 0x8,
};

// ---- Slice mask (_sliceMask): one bit per architecture ---------------------------
typedef uint16_t QBSliceMask;
enum : QBSliceMask {
  kQBSliceMaskPPC = 0x1,
  kQBSliceMaskPPC64 = 0x2,
  kQBSliceMaskI386 = 0x4,
  kQBSliceMaskX86_64 = 0x8,
  kQBSliceMaskX86_64H = 0x10,
  kQBSliceMaskARMV6 = 0x20,
  kQBSliceMaskARMV7 = 0x40,
  kQBSliceMaskARM64 = 0x80,
  kQBSliceMaskARM64E = 0x100,
  kQBSliceMaskARMV7F = 0x200,
  kQBSliceMaskARMV7S = 0x400,
  kQBSliceMaskARMV7K = 0x800,
  kQBSliceMaskARMV7M = 0x1000,
  kQBSliceMaskARMV7EM = 0x2000,
  kQBSliceMaskARM64_32 = 0x4000,
  kQBSliceMaskARM64_32V8 = 0x8000,
};

// The revision the record builder writes; older units are registered again.
inline constexpr uint8_t kQBBundleDataRevision = 11;

// ---- The units ---------------------------------------------------------------------

struct QB_UNIT_PACKED QBBundleBaseData {
  QBAliasID bookmark;            // where the bundle lies
  QBContainerID container;       // the volume that holds it (not owned)
  VXStringID execPath;           // the executable's path as recorded
  VXStringID exactIdentifier;    // the bundle identifier as declared
  VXStringID teamID;             // the code-signing team
  uint32_t platform;             // the executable's platform (System/LoaderPlatform.h)
  int32_t registrationTime;
  QBVersionNumber version;
  QBVersionNumber execSDKVersion;
  VXArrayID hxoUUIDs;            // string array: the slices' UUIDs
  QBAliasID dataContainerAlias;
  VXStringID bundleName;
  _QBLocalizedStringID localizedShortDisplayName;
  VXStringID displayName;
  _QBLocalizedStringID localizedDisplayName;
  _QBLocalizedStringID localizedMicrophoneUsageDescription;
  QBPlistID infoDictionary;
  QBPlistID entitlements;
  QBPlistID groupContainers;
  QBDirectoryClass containingDirectoryClass;
  uint8_t profileValidationState;  // 0 not validated, 1 profile, 2 UPP, 3 free profile
  uint8_t _padding134[2];
  QBPlistID intentDefinitionURLs;
  QBSliceMask _sliceMask;
  QBBundleBaseFlags flags;
  uint8_t _padding143;
};
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, bookmark, 0, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, container, 4, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, execPath, 8, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, exactIdentifier, 12, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, teamID, 16, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, platform, 20, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, registrationTime, 24, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, version, 28, 32);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, execSDKVersion, 60, 32);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, hxoUUIDs, 92, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, dataContainerAlias, 96, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, bundleName, 100, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, localizedShortDisplayName, 104, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, displayName, 108, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, localizedDisplayName, 112, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, localizedMicrophoneUsageDescription, 116, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, infoDictionary, 120, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, entitlements, 124, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, groupContainers, 128, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, containingDirectoryClass, 132, 1);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, profileValidationState, 133, 1);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, _padding134, 134, 2);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, intentDefinitionURLs, 136, 4);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, _sliceMask, 140, 2);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, flags, 142, 1);
QB_ASSERT_UNIT_FIELD(QBBundleBaseData, _padding143, 143, 1);
QB_ASSERT_UNIT_SIZE(QBBundleBaseData, 144);

struct QB_UNIT_PACKED QBBundleData {
  QBBundleBaseData base;
  QBBundleClass _clas;
  QBBundleFlags _bundleFlags;
  QBBundlePlistContentFlags _plistContentFlags;
  QBBundleItemFlags _itemFlags;
  QBBundleIconFlags _iconFlags;
  uint8_t _highResFlags;  // written by the record builder, read by nothing here
  QBBundleCapability dozeguardFlags;
  QBBundleCapability eGPUFlags;
  QBBundleCapability safeApertureSystemFullScreenFlags;
  QBBundleCapability safeApertureAppFullScreenFlags;
  QBBundleCapability safeApertureWindowedFlags;
  QBBundleCapability gameModeFlags;
  QBBundleCapability identifiedGameFlags;
  QBBundleCapability systemHiddenFlags;
  QBBundleMoreFlags moreFlags;
  uint32_t _hfsType;     // four-character codes
  uint32_t _hfsCreator;
  uint64_t _inoBundle;   // the bundle folder's file identifier
  uint64_t _inoExec;     // the executable's, 0 when there is none
  int32_t _mtime;        // the bundle's content modification time when read
  uint32_t minSystemVersionPlatform;  // the platform _minSystemVersion refers to
  QBVersionNumber _minSystemVersion;  // null when none
  QBVersionNumber _maxSystemVersion;  // null when none
  int32_t _executablemtime;
  QBVersionNumber _execMinOSVersion;
  uint64_t sequenceNumber;  // the database's at the last registration or update
  uint64_t itemID;          // the application store's, 0 when none
  VXArrayID deviceFamilies;  // numbers
  VXStringID identifier;     // the key of the bundle-identifier binding map
  VXArrayID counterpartIdentifiers;       // string array
  VXArrayID equivalentBundleIdentifiers;  // string array
  VXStringID categoryType;
  VXStringID secondaryCategoryType;
  VXStringID filename;  // also a key of the bundle-name binding map
  VXStringID bundleVersion;
  VXStringID shortVersionString;
  uint32_t installType;
  uint64_t installFailureReason;
  VXStringID vendorName;
  uint64_t purchaserZQID;
  uint64_t downloaderZQID;
  uint64_t familyID;
  VXStringID itemName;
  uint64_t storefront;
  uint64_t versionIdentifier;
  VXStringID sourceAppBundleID;
  VXStringID appVariant;
  VXStringID managementDeclarationIdentifier;
  uint64_t ratingRank;
  VXStringID ratingLabel;
  uint64_t genreID;
  VXStringID genre;
  QBPlistID distributorInfo;
  VXStringID primaryIconName;
  QBPlistID iconsDict;
  VXArrayID iconFileNames;  // string array
  VXStringID libraryPath;   // a library bundle's folder of library items
  VXArrayID libraryItems;   // string array: relative paths
  VXArrayID claims;         // claim units
  VXArrayID types;          // type units the bundle declares
  VXArrayID services;       // service units
  VXArrayID alternateNames;  // string array: keys of the bundle-name map
  VXArrayID plugins;         // plug-in units inside the bundle
  VXArrayID driverExtensions;  // string array
  VXArrayID extensionPoints;   // extension-point units the bundle declares
  VXArrayID activityTypes;     // strings: keys of the activity-type map
  VXArrayID bgPermittedIDs;    // string array
  QBAliasID appContainerAlias;
  uint8_t revision;
  uint8_t retries;  // re-registrations of a bundle that stayed incomplete
  uint8_t _reserved4;
  uint8_t _padding523;
  QBPlistID sandboxEnvironmentVariables;
  // localizedNameWithContext: a marker without storage at the offset of
  // bundlePersonas (entry i is read at that offset + 4 i).
  static constexpr uint32_t localizedNameWithContextOffset = 528;
  VXArrayID bundlePersonas;      // string array
  VXArrayID bundlePersonaTypes;  // numbers
  int32_t recordModificationTime;  // the last rewrite in place
  VXStringID wrappedRelativePath;  // relative to the wrapper
  QBPlistID deployraIDs;
  VXStringID applicationManagementDomain;
  VXArrayID trustedCodeHashes;  // string array
  uint32_t _reserved5;
};
QB_ASSERT_UNIT_FIELD(QBBundleData, base, 0, 144);
QB_ASSERT_UNIT_FIELD(QBBundleData, _clas, 144, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, _bundleFlags, 148, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, _plistContentFlags, 156, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, _itemFlags, 160, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, _iconFlags, 164, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, _highResFlags, 165, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, dozeguardFlags, 166, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, eGPUFlags, 167, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, safeApertureSystemFullScreenFlags, 168, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, safeApertureAppFullScreenFlags, 169, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, safeApertureWindowedFlags, 170, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, gameModeFlags, 171, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, identifiedGameFlags, 172, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, systemHiddenFlags, 173, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, moreFlags, 174, 2);
QB_ASSERT_UNIT_FIELD(QBBundleData, _hfsType, 176, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, _hfsCreator, 180, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, _inoBundle, 184, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, _inoExec, 192, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, _mtime, 200, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, minSystemVersionPlatform, 204, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, _minSystemVersion, 208, 32);
QB_ASSERT_UNIT_FIELD(QBBundleData, _maxSystemVersion, 240, 32);
QB_ASSERT_UNIT_FIELD(QBBundleData, _executablemtime, 272, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, _execMinOSVersion, 276, 32);
QB_ASSERT_UNIT_FIELD(QBBundleData, sequenceNumber, 308, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, itemID, 316, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, deviceFamilies, 324, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, identifier, 328, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, counterpartIdentifiers, 332, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, equivalentBundleIdentifiers, 336, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, categoryType, 340, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, secondaryCategoryType, 344, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, filename, 348, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, bundleVersion, 352, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, shortVersionString, 356, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, installType, 360, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, installFailureReason, 364, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, vendorName, 372, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, purchaserZQID, 376, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, downloaderZQID, 384, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, familyID, 392, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, itemName, 400, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, storefront, 404, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, versionIdentifier, 412, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, sourceAppBundleID, 420, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, appVariant, 424, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, managementDeclarationIdentifier, 428, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, ratingRank, 432, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, ratingLabel, 440, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, genreID, 444, 8);
QB_ASSERT_UNIT_FIELD(QBBundleData, genre, 452, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, distributorInfo, 456, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, primaryIconName, 460, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, iconsDict, 464, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, iconFileNames, 468, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, libraryPath, 472, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, libraryItems, 476, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, claims, 480, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, types, 484, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, services, 488, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, alternateNames, 492, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, plugins, 496, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, driverExtensions, 500, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, extensionPoints, 504, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, activityTypes, 508, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, bgPermittedIDs, 512, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, appContainerAlias, 516, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, revision, 520, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, retries, 521, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, _reserved4, 522, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, _padding523, 523, 1);
QB_ASSERT_UNIT_FIELD(QBBundleData, sandboxEnvironmentVariables, 524, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, bundlePersonas, QBBundleData::localizedNameWithContextOffset, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, bundlePersonaTypes, 532, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, recordModificationTime, 536, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, wrappedRelativePath, 540, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, deployraIDs, 544, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, applicationManagementDomain, 548, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, trustedCodeHashes, 552, 4);
QB_ASSERT_UNIT_FIELD(QBBundleData, _reserved5, 556, 4);
QB_ASSERT_UNIT_SIZE(QBBundleData, 560);

QB_EXTERN_C_BEGIN

// ---- Field accessors (on a unit in the store or a record being filled) ------------
QB_EXPORT int32_t _QBBundleDataGetModTime(const QBBundleData* data);
QB_EXPORT void _QBBundleDataSetModTime(QBBundleData* data, int32_t time);
QB_EXPORT int32_t _QBBundleDataGetRegTime(const QBBundleData* data);
QB_EXPORT void _QBBundleDataSetRegTime(QBBundleData* data, int32_t time);
// 0 for no record; setting nothing for no record.
QB_EXPORT int32_t _QBBundleDataGetExecutableModTime(const QBBundleData* data);
QB_EXPORT void _QBBundleDataSetExecutableModTime(QBBundleData* data, int32_t time);

// "kQBBundleClassNull" … "kQBBundleClassRemotePlaceholder" for 0 to 16, else
// "0x<class in hexadecimal>": a new string (owned, whatever the name says, so
// that two names may be held at once).
QB_EXPORT KRStringRef _QBBundleClassGetName(QBBundleClass bundleClass);

// ---- Slices -------------------------------------------------------------------------
// Visits the set bits of mask in the order arm64e, arm64, arm64_32,
// arm64_32v8, x86_64h, x86_64, i386, ppc, ppc64, armv6, armv7, armv7f,
// armv7s, armv7k, armv7m, armv7em, handing block each one's slice value (CPU
// type in the low 32 bits, subtype in the high 32) until it sets stop.
QB_EXPORT void _QBEnumerateSliceMask(QBSliceMask mask, VXBlock<void(uint64_t slice, bool* stop)> block);
// Whether a slice of the mask matches the requested slice
// (QBSliceRequestMatchesSlice; a subtype 0xFFFFFFFF matches any).
QB_EXPORT Boolean _QBBaseBundleHasSlice(const QBBundleBaseData* baseData, uint64_t requestedSlice);

// ---- Dump writers (the words are the dump format's) ------------------------------
// The flag group "slices" over the mask, one name per set bit, ascending.
QB_EXPORT void _QBSliceMaskWriteDescription(Quaybell::DumpWriter& writer, QBSliceMask mask);
// The bit-field group "base flags", bits 0 to 5 in order, some in colour.
QB_EXPORT void _QBBundleBaseFlagsWriteDescription(Quaybell::DumpWriter& writer, QBBundleBaseFlags flags);

QB_EXTERN_C_END
