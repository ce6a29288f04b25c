// QBApplicationRecord.h — the record of an application's bundle unit: a
// bundle record (Quaybell/records/QBBundleRecord.h) of the bundle table.
//
// What it guarantees: the bundle record's, a node that the database's node of
// the bundle gives (no node, no record), and a persistent identifier of 36
// bytes (the 28 of QBPersistentIdentifier.h, then the bundle unit's sequence
// number) that names the record only while the unit carries that sequence
// number: an identifier of another table or length, or of a unit registered
// again since, makes no record. An application record inside another
// record's archive travels as null.
//
// Lookups by URL, bundle identifier and store item identifier choose among
// installed applications, placeholders and remote placeholders by their
// placeholder behaviour (kQBPlaceholderBehavior…; any other value is None),
// with at most one unit filter; they run on the caller's thread and answer
// null with the error (lookups by store item identifier and of system
// placeholders always fail here with -4).
//
// Properties: the unit's flag words and fields, read once and cached like
// every record property; derived flags computed from them on each call; and
// the answers fixed on this platform (NO, null, 0 or empty).
#pragma once

#include <functional>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/records/QBApplicationRecordEnumerator.h"
#include "Quaybell/records/QBApplicationSensitiveDataProxy.h"
#include "Quaybell/records/QBApplicationState.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/records/QBDiskUsage.h"
#include "Quaybell/records/QBMelodeckMetadata.h"
#include "Quaybell/tables/QBBundleData.h"

// Which bundle units a lookup by bundle identifier may answer, and in which
// order it tries them.
enum : uint64_t {
  kQBPlaceholderBehaviorNone = 0,        // installed applications
  kQBPlaceholderBehaviorFallback = 1,    // installed, else placeholders
  kQBPlaceholderBehaviorPreferred = 2,   // placeholders, else installed
  kQBPlaceholderBehaviorOnly = 3,        // placeholders
  kQBPlaceholderBehaviorRemoteOnly = 4,  // remote placeholders
};

namespace dispatch {
class Queue;
}

// The management domain of an application that names none.
QB_EXPORT extern const KRStringRef QBDefaultApplicationManagementDomain;

class QB_EXPORT QBApplicationRecord : public QBBundleRecord {
  RZ_DECLARE_CLASS(QBApplicationRecord);

  // _initWithContext:bundleID:bundleData:error: — the record of a bundle unit
  // that the caller found (data null: fetched); none with -10814 "Unable to
  // find this application record in the Quaybell database." when the unit
  // has no data, and none with the node's error when the bundle has no node.
  static kr::Ref<QBApplicationRecord> _initWithContext(QBContext* context, QBBundleID unit, const QBBundleData* data,
                                                       kr::Ref<const RZError>* outError);
  // The designated initialiser: without a node, the one the database keeps
  // for the bundle (_QBBundleCopyNode); none gives null with its error.
  static kr::Ref<QBApplicationRecord> _initWithNode(FSNode* node, KRStringRef bundleIdentifier, QBContext* context,
                                                    VXStoreTableID table, VXStoreUnitID unit,
                                                    const QBBundleBaseData* data, kr::Ref<const RZError>* outError);
  static kr::Ref<const QBApplicationRecord> initWithCoder(RZCoder& coder);
  // _initWithContext:persistentIdentifierData:length: over checked bytes:
  // exactly 36 of them, of the bundle table, whose unit still carries the
  // sequence number they name; otherwise null (another table is logged).
  static kr::Ref<QBRecord> _initWithPersistentIdentifier(QBContext* context, const uint8_t* bytes, size_t length);
  // An intentionally invalid record (_initInvalid): every property reads as
  // its empty value.
  static kr::Ref<QBApplicationRecord> _initInvalid();

  // ---- Lookups ----
  // The central lookup (_initWithNode:bundleIdentifier:placeholderBehavior:
  // systemPlaceholder:itemID:forceInBundleContainer:context:error:): by the
  // bundle identifier when given, else by the node's URL (found or
  // registered), else by the store item identifier. Context null: the
  // calling thread's.
  static kr::Ref<QBApplicationRecord> _initWithNode(FSNode* node, KRStringRef bundleIdentifier,
                                                    uint64_t placeholderBehavior, bool systemPlaceholder,
                                                    uint64_t itemID, bool forceInBundleContainer, QBContext* context,
                                                    kr::Ref<const RZError>* error);
  // A URL for which no node can be made gives null and a null error.
  static kr::Ref<QBApplicationRecord> initWithURL(KRURLRef url, bool allowPlaceholder, kr::Ref<const RZError>* error);
  static kr::Ref<QBApplicationRecord> initWithURLFetchingPlaceholder(KRURLRef url, uint64_t placeholderBehavior,
                                                                     kr::Ref<const RZError>* error);
  static kr::Ref<QBApplicationRecord> initWithBundleIdentifier(KRStringRef bundleIdentifier, bool allowPlaceholder,
                                                               kr::Ref<const RZError>* error);
  static kr::Ref<QBApplicationRecord> initWithBundleIdentifierFetchingPlaceholder(KRStringRef bundleIdentifier,
                                                                                  uint64_t placeholderBehavior,
                                                                                  kr::Ref<const RZError>* error);
  static kr::Ref<QBApplicationRecord> initWithRemotePlaceholderBundleIdentifier(KRStringRef bundleIdentifier,
                                                                                kr::Ref<const RZError>* error);
  static kr::Ref<QBApplicationRecord> initWithBundleIdentifierOfSystemPlaceholder(KRStringRef bundleIdentifier,
                                                                                  kr::Ref<const RZError>* error);
  // Item identifier 0: -50 "Item ID 0 never exists.".
  static kr::Ref<QBApplicationRecord> initWithStoreItemIdentifier(uint64_t itemID, kr::Ref<const RZError>* error);
  static kr::Ref<QBApplicationRecord> initWithBundleIdentifierOfCompanionApplication(KRStringRef bundleIdentifier,
                                                                                     kr::Ref<const RZError>* error);
  // Only applications in a bundle container.
  static kr::Ref<QBApplicationRecord> initForInstallMachineryWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                                  kr::Ref<const RZError>* error);
  static kr::Ref<QBApplicationRecord> initForInstallMachineryWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                                  bool placeholder,
                                                                                  kr::Ref<const RZError>* error);
  // ---- Default applications ----
  // The mask (1 << category) of the default-application categories the
  // bundle's default-apps claim names; 0 without one (and for a detached
  // record, which holds no claims here). Computed on each call.
  uint64_t supportedDefaultAppCategories() const;
  // The type objects of the application's categories (its attribute, else
  // its unit's two), in order: null with the reader's status, POSIX 78
  // without the type-identifier class, or code 2 (OSStatus domain) at the
  // first identifier that names no type.
  kr::Ref<KRArrayRef> categoryTypesWithError(kr::Ref<const RZError>* error) const;

  // ---- Extensions ----
  // The extension records of the unit's plug-in units, each knowing this
  // record as its containing one (read once; a unit without a record is
  // logged and left out); the empty set when none. Detaching the
  // application detaches them.
  virtual kr::Ref<KRSetRef> applicationExtensionRecords() const;

  // ---- Install metadata and identifiers ----
  // The bundle container the unit's alias resolves to, or null (read once).
  virtual kr::Ref<KRURLRef> bundleContainerURL() const;
  // "UniqueInstallID" / "InstallSessionID" of the install machinery's
  // identifiers when it is data, else null (read once).
  virtual kr::Ref<KRDataRef> uniqueInstallIdentifier() const;
  virtual kr::Ref<KRDataRef> installSessionIdentifier() const;
  // The application store's metadata of the unit (read once).
  virtual kr::Ref<const QBMelodeckMetadata> MelodeckMetadata() const;
  // The unit's store account identifiers, apart from the rest (read once;
  // null without a unit).
  virtual kr::Ref<const _QBApplicationSensitiveDataProxy> sensitiveDataProxy() const;
  // The proxy's purchaser, downloader and family identifiers: 0 without a
  // proxy or once it is redacted.
  uint64_t applicationZQID() const;
  uint64_t applicationDownloaderZQID() const;
  uint64_t applicationFamilyID() const;
  // Whether its store metadata names a distributor other than the two
  // stores of the platform.
  bool isInstalledFromDistributorOrWeb() const;
  // Whether any registered application (installed, else its placeholder)
  // is.
  static bool isAnyRegisteredApplicationInstalledFromDistributorOrWeb();
  // The identifier the device-identifier service gives the application for
  // its vendor, asked on each call (waiting for the reply); null when the
  // service fails or gives none (the failure is logged, not returned).
  kr::Ref<KRUUIDRef> deviceIdentifierForVendor() const;
  // Always the null UUID (sixteen zero bytes).
  kr::Ref<KRUUIDRef> deviceIdentifierForAdvertising() const;
  // Asks the service to forget the advertising identifiers; does not wait.
  void clearAdvertisingIdentifier() const;
  // Null, with -4 "This platform does not use the Deployra framework.".
  KRDictionaryRef bundleMetadataReturningError(kr::Ref<const RZError>* error) const;
  using UpdateAvailabilityCompletion = std::function<void(bool succeeded, const RZError* error)>;
  // Never stored here: the completion (when given) gets NO and -50 without
  // a bundle identifier, else the class method's answer.
  void setUpdateAvailability(uint64_t availability, const UpdateAvailabilityCompletion& completion) const;
  // The completion (when given) gets NO and -4.
  static void setUpdateAvailabilityForApplicationsWithBundleIdentifiers(
      KRDictionaryRef availabilities, const UpdateAvailabilityCompletion& completion);
  // The device-management policy of the application, passed to the
  // completion (which must be given) on whatever queue delivers it.
  void getFleetwardPolicyWithCompletionHandler(const std::function<void(uint64_t policy)>& completion) const;
  // Not a wrapper: YES with *url null. A wrapper: its translocation target in
  // *url and YES, or NO with the error (*url untouched).
  QB_NODISCARD bool getGenericTranslocationTargetURL(kr::Ref<KRURLRef>* url, kr::Ref<const RZError>* error) const;
  // "plugins for bundle <unit>:" then one line per plug-in unit of the
  // bundle; a detached record reads the unit again in the default domain
  // (null with the context's error, or -10814 when the unit is gone). The
  // error is set (null on success) whenever one is given.
  kr::Ref<KRStringRef> getApplicationExtensionDiagnosticDescriptionWithError(kr::Ref<const RZError>* error) const;

  // ---- Names ----
  // The display name in a named context (null or empty: a logged fault and
  // null). Attached: asked of the localization layer; detached: the record
  // of that context resolved before detaching, else null.
  kr::Ref<KRStringRef> localizedNameWithContext(KRStringRef contextName, KRArrayRef preferredLocalizations) const;
  kr::Ref<KRStringRef> localizedNameWithContext(KRStringRef contextName) const {
    return localizedNameWithContext(contextName, nullptr);
  }
  // Context name → _QBLocalizedStringRecord (or the null object); null when
  // no context is named, which on this platform is always.
  kr::Ref<KRDictionaryRef> _localizedNamesWithContext() const;
  // Whether a bundle that declares a display name no longer carries it on
  // disk (read once); NO for one that declares none.
  virtual bool wasRenamed() const;

  // ---- Icons ----
  // The icon keys' primary icon dictionary, joined (when present) by the
  // graphic icon configuration under "GWGraphicIconConfiguration"; null
  // without icon keys (read once).
  kr::Ref<KRDictionaryRef> iconDictionary() const;
  using AlternateIconCompletion = std::function<void(bool succeeded, const RZError* error)>;
  // The completion (when given) gets NO and -4 on the caller's thread.
  void setAlternateIconName(KRStringRef name, const AlternateIconCompletion& completion) const;
  // The serial queue "QB alternate icon queue", made once per process.
  static const dispatch::Queue& _alternateIconQueue();

  // ---- Personas and identities ----
  // The unit's personas, paired by index from its persona strings and types
  // up to the shorter list (a persona without a unique string is left out;
  // equal ones collapse), in no defined order; empty when none (read once).
  virtual kr::Ref<KRArrayRef> _personasWithAttributes() const;
  // The unique strings of the personas, except that an application whose
  // only persona is personal has no managed personas.
  kr::Ref<KRArrayRef> managedPersonas() const;
  kr::Ref<KRArrayRef> associatedPersonas() const;
  // One QBApplicationIdentity per persona, in the order of
  // _personasWithAttributes; one without a persona when it has none.
  kr::Ref<KRArrayRef> identities() const;

  // ---- Activity continuation ----
  // The applications that may continue an activity type (as written), best
  // first, at most limit of them (limit 0 counts as 1); empty when none; null
  // with the context's error without a database. A null type is a
  // programming error.
  static kr::Ref<KRArrayRef> applicationRecordsForUserActivityType(KRStringRef activityType, uint64_t limit,
                                                                   kr::Ref<const RZError>* error);
  // The applications whose approved associated domains hold the lower-cased
  // domain name, in the order of the viable applications.
  static kr::Ref<KRArrayRef> applicationRecordsForUserActivityDomainName(KRStringRef domainName, uint64_t limit,
                                                                         kr::Ref<const RZError>* error);

  // ---- Enumerations (of the thread's current context, else the default
  // domain's database) ----
  static kr::Ref<QBEnumerator> enumeratorWithOptions(QBApplicationEnumerationOptions options);
  // A null volume URL, or one that is not a file URL, is a programming error.
  static kr::Ref<QBEnumerator> enumeratorOnVolumeAtURL(KRURLRef volumeURL, QBApplicationEnumerationOptions options);
  static kr::Ref<QBEnumerator> systemPlaceholderEnumerator();
  static kr::Ref<QBEnumerator> remotePlaceholderEnumerator();
  // Nothing, whatever the options.
  kr::Ref<QBEnumerator> linkedChildApplicationRecordEnumeratorWithOptions(QBApplicationEnumerationOptions options) const;
  // The applications that can be the default of a category (1 web browser,
  // 2 mail client) over the units the binding evaluator ranks, in that
  // order, or with the best one first and the rest by localized name (the
  // order a file browser uses; a unit without a record sorts as the empty
  // name). Without a database: nothing (logged).
  static kr::Ref<QBEnumerator> enumeratorForViableDefaultAppsForCategory(uint64_t category,
                                                                         QBApplicationEnumerationOptions options);
  static kr::Ref<QBEnumerator> displayOrderEnumeratorForViableDefaultAppsForCategory(
      uint64_t category, QBApplicationEnumerationOptions options);
  // The application proxies (QBEnumerator's enumeratorForApplicationProxiesWithOptions:).
  static kr::Ref<QBEnumerator> enumeratorForApplicationProxiesWithOptions(QBApplicationEnumerationOptions options);

  // The same application looked up again (a placeholder as a placeholder).
  kr::Ref<QBBundleRecord> recordForUnredactingWithContext(QBContext* context,
                                                          kr::Ref<const RZError>* error) const override;

  // ---- Raw flag words and stored fields (read once) ----
  virtual QBBundleFlags _rawBundleFlags() const;
  virtual QBBundlePlistContentFlags _rawPlistFlags() const;
  virtual QBBundleIconFlags _rawIconFlags() const;
  virtual QBBundleMoreFlags _rawMoreFlags() const;
  virtual uint32_t _rawBundleClass() const;
  // The unit's sequence number, as its persistent identifier names it.
  uint64_t sequenceNumber() const;

  virtual kr::Ref<KRArrayRef> counterpartIdentifiers() const;       // null when none
  virtual kr::Ref<KRArrayRef> equivalentBundleIdentifiers() const;  // null when none
  virtual kr::Ref<KRArrayRef> driverExtensionPaths() const;         // null when none
  virtual kr::Ref<KRStringRef> exactBundleVersion() const;
  // The stored text of the bundle's version, or null.
  kr::Ref<KRStringRef> bundleVersion() const override;
  virtual kr::Ref<KRStringRef> shortVersionString() const;
  // The executable's minimum when it is newer (not for platforms 2 and 6),
  // else the bundle's; null for the null version.
  virtual kr::Ref<KRStringRef> minimumSystemVersion() const;
  virtual kr::Ref<KRStringRef> maximumSystemVersion() const;
  virtual bool isSystemPlaceholder() const;
  virtual kr::Ref<const _QBApplicationState> applicationState() const;
  virtual kr::Ref<KRSetRef> userActivityTypes() const;  // null when none
  virtual kr::Ref<const _QBDiskUsage> diskUsage() const;
  virtual kr::Ref<KRArrayRef> backgroundTaskSchedulerPermittedIdentifiers() const;  // empty when none
  virtual kr::Ref<KRStringRef> managementDomain() const;  // "default" when none
  virtual kr::Ref<KRArrayRef> _defaultCategoryTypeIdentifiers() const;
  virtual kr::Ref<KRArrayRef> trustedCDHashes() const;  // empty when none
  virtual int32_t _bundleModTime() const;
  virtual kr::Ref<KRArrayRef> _iconFileNames() const;  // null when none
  // The architecture launching prefers for the bundle (null until launching
  // is present to say).
  virtual kr::Ref<KRStringRef> _preferredLaunchArchitecture() const;
  virtual kr::Ref<KRArrayRef> deviceFamilies() const;   // unsigned numbers; empty when none
  virtual uint64_t installType() const;
  virtual uint64_t placeholderFailureReason() const;
  virtual bool isRemovableByInstallMachinery() const;
  // The stored environment variables (the empty list when none).
  virtual kr::Ref<const QBPropertyList> _rawEnvironmentVariables() const;
  // The variables the application is launched with: the stored ones without
  // any that steer the loader, or (platform 2) the container's; null when a
  // redacted record cannot be unredacted.
  kr::Ref<KRDictionaryRef> additionalEnvironmentVariables() const;
  virtual uint64_t bundleInode() const;
  virtual uint64_t executableInode() const;

  // ---- Flags (derived on each call) ----
  bool isPlaceholder() const { return _rawBundleFlags() & kQBBundleFlagPlaceholder; }
  bool isUpdate() const { return _rawBundleFlags() & kQBBundleFlagApplicationUpdate; }
  bool isBeta() const { return _rawBundleFlags() & kQBBundleFlagBeta; }
  bool isWebAppPlaceholder() const { return _rawBundleFlags() & (1ULL << 39); }
  bool hasParallelPlaceholder() const { return _rawBundleFlags() & kQBBundleFlagHasParallelPlaceholder; }
  bool isLaunchProhibited() const { return _rawBundleFlags() & kQBBundleFlagLaunchProhibited; }
  bool isLaunchDisabled() const { return _rawBundleFlags() & kQBBundleFlagLaunchDisabled; }
  bool isTrustedForBinding() const { return !isLaunchDisabled(); }
  bool isContainerized() const { return _rawBundleFlags() & kQBBundleFlagContainerized; }
  bool _containerized() const override { return isContainerized(); }
  bool _usesSystemPersona() const override { return _rawBundleFlags() & kQBBundleFlagUsesSystemPersona; }
  bool supportsAudiobooks() const { return _rawBundleFlags() & kQBBundleFlagSupportsAudiobooks; }
  bool supportsExternallyPlayableContent() const {
    return _rawBundleFlags() & kQBBundleFlagHasExternallyPlayableContent;
  }
  bool isFileSharingEnabled() const { return _rawBundleFlags() & kQBBundleFlagFileSharingEnabled; }
  bool supportsOpenInPlace() const { return _rawBundleFlags() & kQBBundleFlagSupportsOpeningInPlace; }
  bool supportsPurgeableLocalStorage() const { return _rawBundleFlags() & kQBBundleFlagSupportsPurgeableLocalStorage; }
  bool isJoyvaultApp() const { return _rawBundleFlags() & kQBBundleFlagGameSubscriptionApplication; }
  bool isTemplateApplication() const { return _rawPlistFlags() & kQBPlistContentHasSubstitutedExecutable; }
  bool isTemplateProxyApplication() const { return _rawPlistFlags() & (1U << 24); }
  bool supportsAlternateIconNames() const { return _rawIconFlags() & kQBBundleIconSupportsAlternateIcons; }
  bool isWebBrowser() const { return _rawMoreFlags() & 0x1; }
  bool isMailClient() const { return _rawMoreFlags() & 0x2; }
  bool isEligibleMailClient() const { return isMailClient(); }
  // Whether the binding layer lets a bundle with these flags bind as a web
  // browser (NO until it is present).
  bool isEligibleWebBrowser() const;
  bool isWrapper() const { return _rawMoreFlags() & 0x4; }
  bool isWrapped() const { return _rawMoreFlags() & 0x8; }
  bool requiresNativeExecution() const { return _rawMoreFlags() & 0x10; }
  bool isSandlotsApp() const { return _rawMoreFlags() & 0x40; }
  bool isManagedAppDistributor() const { return _rawMoreFlags() & kQBBundleMoreFlagIsManagedAppDistributor; }
  uint64_t _containerClass() const override { return 2; }

  // ---- From the Info dictionary (derived on each call) ----
  // Each read only when its Info-plist flag says the key was stored; a
  // value of another shape reads as the empty answer.
  kr::Ref<KRArrayRef> directionsModes() const;
  kr::Ref<KRArrayRef> audioComponents() const;
  kr::Ref<KRArrayRef> externalAccessoryProtocols() const;
  kr::Ref<KRArrayRef> staticShortcutItems() const;  // read without a flag
  kr::Ref<KRArrayRef> VPNPlugins() const;           // a single string: one element
  kr::Ref<KRArrayRef> appTags() const;
  kr::Ref<KRStringRef> jobLabel() const;
  kr::Ref<KRNumberRef> eligibilityDeletionDomain() const;
  kr::Ref<KRArrayRef> supportedIntents() const;
  kr::Ref<KRArrayRef> intentsRestrictedWhileLocked() const;
  kr::Ref<KRArrayRef> intentsRestrictedWhileProtectedDataUnavailable() const;
  kr::Ref<KRArrayRef> supportedIntentMediaCategories() const;
  bool isWebApp() const;
  bool supportsMultiwindow() const;
  // Whether the web-authentication entitlement is true.
  bool canHandleWebAuthentication() const;
  bool mayBeBUIVisible() const noexcept { return false; }

  // ---- Answers fixed on this platform ----
  bool isDeletable() const noexcept { return false; }
  bool isDeletableSystemApplication() const noexcept { return false; }
  bool supportsOnDemandResources() const noexcept { return false; }
  bool supportsDashrideDashboardScene() const noexcept { return false; }
  bool supportsDashrideInstrumentClusterScene() const noexcept { return false; }
  bool shouldShowSecurityPromptsOnSignIn() const noexcept { return false; }
  bool supportsLumisiftQueryContinuation() const noexcept { return false; }
  bool isEligibleForWatchAppInstall() const noexcept { return false; }
  bool requiresPostProcessing() const noexcept { return false; }
  bool supportsLiveActivitiesFrequentUpdates() const noexcept { return false; }
  bool supportsLiveActivities() const noexcept { return false; }
  bool supportsSessions() const noexcept { return false; }
  bool supportsControllerUserInteraction() const noexcept { return false; }
  bool isAdHocCodeSigned() const noexcept { return false; }
  bool hasSettingsBundle() const noexcept { return false; }
  bool hasCustomNotification() const noexcept { return false; }
  bool hasComplication() const noexcept { return false; }
  bool hasGlance() const noexcept { return false; }
  bool shouldSkipWatchAppInstall() const noexcept { return false; }
  bool isWatchOnly() const noexcept { return false; }
  bool runsIndependentlyOfCompanionApp() const noexcept { return false; }
  KRDictionaryRef snapletMetadata() const noexcept { return nullptr; }
  const QBApplicationRecord* linkedParentApplication() const noexcept { return nullptr; }
  KRArrayRef supportedLiveActivityLaunchAttributeTypes() const noexcept { return nullptr; }
  KRStringRef regulatoryPrivacyDisclosureVersion() const noexcept { return nullptr; }
  KRStringRef alternateIconName() const noexcept { return nullptr; }
  KRDictionaryRef stashedAppMetadata() const noexcept { return nullptr; }
  KRStringRef companionBundleIdentifier() const noexcept { return nullptr; }
  KRStringRef dunmarenVersion() const noexcept { return nullptr; }
  KRStringRef complicationPrincipalClassName() const noexcept { return nullptr; }
  KRStringRef dunmarenApplicationTintColorName() const noexcept { return nullptr; }
  KRStringRef typeForInstallMachinery() const noexcept { return nullptr; }
  uint64_t updateAvailability() const noexcept { return 0; }
  uint8_t dunmarenApplicationType() const noexcept { return 0; }
  kr::Ref<KRArrayRef> dashrideInstrumentClusterURLSchemes() const;
  kr::Ref<KRArrayRef> lumisiftActions() const;  // a new empty array each time
  kr::Ref<KRArrayRef> supportedGameControllers() const;
  kr::Ref<KRArrayRef> supportedComplicationFamilies() const;
  kr::Ref<KRDictionaryRef> requiredDeviceCapabilities() const;
  KRStringRef wickmartToolsBuildVersion() const noexcept;

 protected:
  using QBBundleRecord::QBBundleRecord;
  // A stored property of the bundle unit: read(context, data), else T's
  // empty value (no unit, or not of the bundle table).
  template <class T, CachedAs Form = CachedAs::Default, class Read>
  T fromUnit(RZSelector getter, Read read) const;
  // The cached texts of a string-array field, or of a string field.
  kr::Ref<const kr::Object> storedStringArray(RZSelector getter, VXArrayID QBBundleData::*field) const;
  kr::Ref<const kr::Object> storedString(RZSelector getter, VXStringID QBBundleData::*field) const;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  // The application proxy of the unit, made by the proxies subsystem.
  kr::Ref<const kr::Object> _compatibilityObjectWithContext(QBContext* context, VXStoreTableID table,
                                                            VXStoreUnitID unit, const void* bytes) const override;
  const RZPropertyTable& _resolvingMethods() const override;
  // The bundle record's, then the resolved environment variables' list.
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;
  void addPropertyClasses(std::vector<const RZClass*>& classes) const override;
  kr::Ref<KRDataRef> _persistentIdentifierWithContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                      const void* bytes) const override;
};
