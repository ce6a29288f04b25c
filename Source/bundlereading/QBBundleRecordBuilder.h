// QBBundleRecordBuilder.h — the bundle record builder: the working state of
// one registration of one bundle, filled from the registration dictionary
// (parseInfoPlist), the install dictionary (parseInstallationInfo) and the
// activity-type, extension-SDK and code-hash parses, in that order; then
// built into the bundle unit and registered (registerBundleRecord).
//
// What the builder guarantees:
// - A value of the wrong type is treated as absent; only a value that is not
//   a dictionary makes a parse fail, and a failed parse changes nothing.
// - Flags are only ever added (addBundleFlag, addPlistFlag, addIconFlag,
//   addItemInfoFlag); nothing clears a flag the caller set before parsing.
// - Every object field holds its own reference; the maps it reads through
//   are made once per process and never change.
// - A build or registration that fails leaves the database holding nothing
//   of the bundle: what it stored is given back, an added unit removed.
// One thread uses a builder at a time; it registers one record.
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
#include "Quaybell/base/QBBase.h"

namespace Quaybell {

// The builder's working state; every object starts empty, every number at 0,
// and the registration request is a request of its own (an empty one until
// setRegistrationInfo), never none.
struct QBBundleRecordState {
  uint32_t bundleClass = 0;
  kr::Ref<QBRegistrationInfo> registrationInfo = QBRegistrationInfo::init();
  bool registrationInfoGiven = false;  // false: registrationInfo stands for none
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
  const QBBundleRecordState& state() const noexcept { return record_; }

  // Keeps a mutable copy of the request (a new empty one when none is given),
  // so later changes to the caller's request never reach the builder, and the
  // bookmark data when given; takes the bundle class, item flags and
  // executable inode from the request.
  void setRegistrationInfo(const QBRegistrationInfo* request, KRDataRef alias);
  void setRetries(uint8_t retries) { record_.retries = retries; }
  void setPreviousInstallType(uint32_t type) { record_.previousInstallType = type; }
  void setSequenceNumber(uint64_t number) { record_.sequenceNumber = number; }
  void setProfileValidationState(uint8_t state) { record_.profileValidationState = state; }

  void addBundleFlag(uint64_t flag) { record_.bundleFlags |= flag; }
  void addPlistFlag(uint32_t flag) { record_.plistContentFlags |= flag; }
  void addIconFlag(uint8_t flag) { record_.iconFlags |= flag; }
  void addItemInfoFlag(uint32_t flag) { record_.itemFlags |= flag; }

  bool parseInfoPlist(KRTypeRef dictionary) override;
  bool parseInstallationInfo(KRTypeRef dictionary) override;
  void parseActivityTypesFromDictionary(KRDictionaryRef dictionary);
  void parseRZExtensionSDKDefinitionsFromDictionary(KRDictionaryRef dictionary);
  void parseCDHashesFromDictionary(KRDictionaryRef dictionary);

  // Builds the bundle unit from the working state (after the parses) and
  // stores everything it refers to: aliases, strings, string and number
  // arrays, property lists, localized strings, and empty arrays for what
  // registration fills. 0 with the unit in *out, which may then be added.
  // Any other status leaves *out alone, gives back everything this build
  // stored (the store holds nothing new afterwards) and makes the error of
  // the OSStatus domain: -50 without bookmark data, -10817 when the bookmark
  // names no file, -9493 when a string array that decides cannot be stored,
  // the alias and array functions' statuses as they come. A counterpart,
  // equivalent or persona array that cannot be stored leaves its field 0 and
  // decides (-9493, -41) only when no later array step runs.
  [[nodiscard]] OSStatus buildBundleData(_QBDatabase* db, QBBundleData* out, kr::Ref<const RZError>* error) const;
  // Builds the unit in the builder's database, adds it and registers what
  // the bundle declares (activateBindings): the new unit, or 0 with the
  // error when the build, the add or a deciding step failed, and then the
  // database holds nothing of the bundle.
  uint32_t registerBundleRecord(kr::Ref<const RZError>* error) override;
  // After a successful registerBundleRecord: whether the unit is not
  // launch-disabled, so the bundle's child items may be registered trusted.
  bool registerChildItemsTrusted() const noexcept { return record_.registerChildItemsTrusted; }

  // Registers what the stored unit declares, in this order: its names
  // (bindNames); its exported and imported types and its document and URL
  // claims, whose results do not count; the default-applications claim, its
  // services, its activity types and its plug-ins, each that runs deciding,
  // and the first that fails ending the step, so no failure is lost; its
  // extension points (not counted); and the legacy special application
  // types. 0 when the unit may stay; otherwise the caller removes it.
  [[nodiscard]] OSStatus activateBindings(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) const;
  // Makes the stored unit findable: under its identifier in the
  // bundle-identifier map, then under its file name and its bundle name (when
  // it has one) in the bundle-name map; the first of these that fails gives
  // the status, and every one is tried. Then under each of its alternate
  // names in the bundle-name map, whose failures do not count (an alternate
  // name only widens lookup). 0 when all three counted bindings are in place.
  [[nodiscard]] OSStatus bindNames(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) const;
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
  QB_NODISCARD OSStatus fillBundleData(_QBDatabase* db, QBBundleData& unit) const;
  // Whether the bundle's plug-ins are registered with it (step of
  // activateBindings), logging the choice.
  bool registersPlugins(_QBDatabase* db, const QBBundleData& data) const;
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

  QBBundleRecordState record_;
};

// iconsDictionaryFromDict: "KRBundleIcons" completed from the top-level icon
// keys of the dictionary (owned; never none).
kr::Ref<KRDictionaryRef> _QBIconsDictionaryFromDict(KRDictionaryRef dictionary);

}  // namespace Quaybell
