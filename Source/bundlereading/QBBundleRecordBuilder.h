// QBBundleRecordBuilder.h — the bundle record builder: the working state of
// one registration of one bundle, filled from the registration dictionary
// (parseInfoPlist), the install dictionary (parseInstallationInfo) and the
// activity-type, extension-SDK and code-hash parses, in that order.
//
// What the builder guarantees:
// - A value of the wrong type is treated as absent; only a value that is not
//   a dictionary makes a parse fail, and a failed parse changes nothing.
// - Flags are only ever added (addBundleFlag, addPlistFlag, addIconFlag,
//   addItemInfoFlag); nothing clears a flag the caller set before parsing.
// - Every object field holds its own reference; the maps it reads through
//   are made once per process and never change.
// One thread uses a builder at a time.
#pragma once

#include <cstdint>
#include <span>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBundleData.h"
#include "bundlereading/QBRecordBuilder.h"
#include "registration/QBRegistrantStrategy.h"

namespace Quaybell {

// The builder's working state; every object starts empty, every number at 0,
// and the registration request is a request of its own (an empty one until
// setRegistrationInfo), never none.
struct QBBundleRecordState {
  uint32_t bundleClass = 0;
  kr::Ref<QBRegistrationInfo> registrationInfo = QBRegistrationInfo::init();
  uint8_t retries = 0;
  uint32_t previousInstallType = 0;
  uint64_t sequenceNumber = 0;
  bool registerChildItemsTrusted = false;
  kr::Ref<KRDataRef> bundleAlias;
  uint64_t bundleFlags = 0;
  uint32_t plistContentFlags = 0;
  uint8_t iconFlags = 0;
  uint32_t itemFlags = 0;
  QBBundleMoreFlags moreFlags = 0;
  QBBundleBaseFlags baseFlags = 0;
  uint32_t platform = 0;
  uint32_t minSystemVersionPlatform = 0;
  uint32_t hfsType = 0, hfsCreator = 0;
  uint64_t inode = 0;
  bool canDefineSystemExtensionPoint = false;
  bool canUse_eGPU = false, eGPUExplicit = false, canChange_eGPU = false;
  bool prefersSafeApertureSystemFullscreenCompat = false, prefersSafeApertureSystemFullscreenCompatExplicit = false;
  bool prefersSafeApertureAppFullscreenCompat = false, prefersSafeApertureAppFullscreenCompatExplicit = false;
  bool prefersSafeApertureWindowedCompat = false, prefersSafeApertureWindowedCompatExplicit = false;
  bool canChange_safeApertureWindowedCompat = false;
  bool canBeSystemHidden = false, defaultSystemHidden = false;
  kr::Ref<KRMutableDictionaryRef> plistRarities;
  kr::Ref<KRMutableDictionaryRef> commonInfoPlistEntries;
  kr::Ref<KRStringRef> wrappedBundleRelativePath;
  QBVersionNumber sdkVersionNumber{};
  bool containerized = false, webNotificationPlaceholder = false;
  uint8_t profileValidationState = 0;
  kr::Ref<KRNumberRef> installFailureReason;

  kr::Ref<KRStringRef> version, minSystemVersion, maxSystemVersion, sdkVersion, minExecOSVersion, shortVersionString,
      execPath, teamID, identifier, displayName, shortDisplayName, bundleName, categoryType, secondCategoryType,
      vendorName, itemName, sourceAppBundleID, appVariant, managementDeclarationIdentifier, ratingLabel,
      primaryIconName, libraryPath, microphoneUsageDescription, applicationManagementDomain;
  kr::Ref<KRNumberRef> itemID, installType, storefront, versionID, ratingRank, genreID, purchaserZQID, downloaderZQID,
      familyID, directoryClass;
  kr::Ref<KRArrayRef> hxoUUIDs, activityTypes, deviceFamily, alternateNames, iconFileNames, libraryItems,
      documentClaims, URLClaims, importedTypes, exportedTypes, services, driverExtensionPaths,
      bgPermittedIdentifiers, bundlePersonas, slices, trustedCDHashesForArchitectures;
  kr::Ref<KRMutableSetRef> counterpartAppBundleIDs, equivalentBundleIDs;
  kr::Ref<KRDictionaryRef> distributorInfo, iconsDict, pluginPlists, pluginYNDicts, groupContainers, entitlements,
      sandboxEnvironmentVariables, extensionSDK, intentDefinitionURLs, localizedNames, localizedShortNames,
      localizedMicrophoneUsageDescription, localizedStrings, unlocalizedNamesWithContext, deployraIDs;
  kr::Ref<KRURLRef> dataContainerURL, bundleContainerURL;
};

class QBBundleRecordBuilder : public QBRecordBuilder {
 public:
  const QBBundleRecordState& state() const noexcept { return s_; }

  // Keeps a mutable copy of the request (a new empty one when none is given),
  // so later changes to the caller's request never reach the builder, and the
  // bookmark data when given; takes the bundle class, item flags and
  // executable inode from the request.
  void setRegistrationInfo(const QBRegistrationInfo* request, KRDataRef alias);
  void setRetries(uint8_t retries) { s_.retries = retries; }
  void setPreviousInstallType(uint32_t type) { s_.previousInstallType = type; }
  void setSequenceNumber(uint64_t number) { s_.sequenceNumber = number; }
  void setProfileValidationState(uint8_t state) { s_.profileValidationState = state; }

  void addBundleFlag(uint64_t flag) { s_.bundleFlags |= flag; }
  void addPlistFlag(uint32_t flag) { s_.plistContentFlags |= flag; }
  void addIconFlag(uint8_t flag) { s_.iconFlags |= flag; }
  void addItemInfoFlag(uint32_t flag) { s_.itemFlags |= flag; }

  bool parseInfoPlist(KRTypeRef dictionary) override;
  bool parseInstallationInfo(KRTypeRef dictionary) override;
  void parseActivityTypesFromDictionary(KRDictionaryRef dictionary);
  void parseRZExtensionSDKDefinitionsFromDictionary(KRDictionaryRef dictionary);
  void parseCDHashesFromDictionary(KRDictionaryRef dictionary);

  // Makes the stored unit findable: under its identifier in the
  // bundle-identifier map, then under its file name and its bundle name (when
  // it has one) in the bundle-name map; the first of these that fails gives
  // the status, and every one is tried. Then under each of its alternate
  // names in the bundle-name map, whose failures do not count (an alternate
  // name only widens lookup). 0 when all three counted bindings are in place.
  [[nodiscard]] OSStatus activateBindings(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) const;
  // The type-unit flags of the bundle's type declarations: trusted when the
  // unit is not launch-disabled, core when the request registers any class,
  // the maker's own when the unit has its base flag.
  uint32_t declarationFlags(const QBBundleData& data) const noexcept;
  // Registers the extension points the bundle declares, each definition in
  // order under the unit as parent. A point whose identifier begins with
  // "com.orvane." is registered only when the bundle may define system
  // points (canDefineSystemExtensionPoint); any other is skipped with an
  // error logged. What registering a point answers does not count.
  void registerExtensionPoints(_QBDatabase* db, QBBundleID unit,
                               std::span<const ExtensionPointDefinition> definitions) const;

 private:
  void setFlagsFromDictionary(KRDictionaryRef dictionary);
  void setRaritiesFromDictionary(KRDictionaryRef dictionary);
  void setCommonInfoPlistKeysFromDictionary(KRDictionaryRef dictionary);
  void parseCapabilityFlagsFromDict(KRDictionaryRef dictionary);
  void parseDocumentClaimsFromDict(KRDictionaryRef dictionary);
  void parseURLClaimsFromDict(KRDictionaryRef dictionary);
  void parseIconFilenamesFromDict(KRDictionaryRef dictionary);
  void parseDeviceFamilyFromDict(KRDictionaryRef dictionary);
  void parseLocalizedStrings(KRDictionaryRef dictionary);
  void parsePersonas(KRDictionaryRef dictionary);

  QBBundleRecordState s_;
};

// iconsDictionaryFromDict: "KRBundleIcons" completed from the top-level icon
// keys of the dictionary (owned; never none).
kr::Ref<KRDictionaryRef> _QBIconsDictionaryFromDict(KRDictionaryRef dictionary);

}  // namespace Quaybell
