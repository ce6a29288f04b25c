// QBApplicationProxy.h — the older interface's description of one registered
// application: a bundle proxy (Quaybell/proxies/QBBundleProxy.h) around an
// application record, with the record's state, store metadata, claims and
// plug-ins, and every other question passed to the record.
//
// What it guarantees:
// - A proxy keeps its record for life. When the thread's database context
//   asks for detached proxies, the record and its claim records are resolved
//   and detached as the proxy is made.
// - A lookup that finds nothing still gives a proxy (except the factories
//   that say otherwise): it carries the identifier asked for, its fields are
//   null or 0, and what it passes on goes to the shared invalid record.
// - Forwarding is explicit: record() (or operator->) is the record or the
//   shared invalid record; forwardedValueForKey looks a record member up by
//   its selector name in one table, which respondsToSelector reads too.
// - Two application proxies are equal when their bundle-type texts and their
//   bundle URLs are equal; two without record and type text never are.
// - Secure-codable: the bundle proxy's keys and "record" (an application
//   record, nothing else).
// - Any thread; the plug-in list is filled once under the proxy's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBApplicationState.h"

class RZProgress;

// The application type of an installed application the install machinery
// names no type for.
QB_EXPORT extern const KRStringRef QBUserApplicationType;

class QB_EXPORT QBApplicationProxy final : public QBBundleProxy {
  RZ_DECLARE_CLASS(QBApplicationProxy);

  using Ref = kr::Ref<const QBApplicationProxy>;

  // ---- Factories ----
  // Null without a context, for unit 0 or a unit without bundle data.
  static Ref applicationProxyWithBundleUnitID(VXStoreUnitID unit, QBContext* context);
  // Never null.
  static Ref applicationProxyForIdentifier(KRStringRef identifier, QBContext* context);
  static Ref applicationProxyForBundleType(QBProxyBundleType type, KRStringRef identifier, bool isCompanion,
                                           KRURLRef url, KRNumberRef itemID, VXStoreUnitID* outUnit);
  static Ref applicationProxyForIdentifier(KRStringRef identifier);
  static Ref applicationProxyForIdentifier(KRStringRef identifier, bool placeholder);
  static Ref applicationProxyForBundleURL(KRURLRef url);
  // Null when nothing matches.
  static Ref applicationProxyForCompanionIdentifier(KRStringRef identifier);
  static Ref applicationProxyForItemID(KRNumberRef itemID);
  static Ref applicationProxyForSystemPlaceholder(KRStringRef) { return nullptr; }
  // A unit other than 0 without a context is a programming error.
  static Ref _initWithBundleUnit(VXStoreUnitID unit, QBContext* context, KRStringRef bundleIdentifier);
  // The central initialiser: the database and the unit come from the record.
  static Ref _initWithContext(QBContext* context, VXStoreUnitID unit, const QBApplicationRecord* record,
                              KRStringRef bundleID, bool resolveAndDetach);
  static kr::Ref<const QBApplicationProxy> initWithCoder(RZCoder& coder);

  // ---- The record and forwarding ----
  const QBApplicationRecord* correspondingApplicationRecord() const noexcept { return record_.get(); }
  // The record, or the shared invalid record without one.
  const QBApplicationRecord* forwardingTarget() const;
  const QBApplicationRecord* operator->() const { return forwardingTarget(); }
  // YES when the proxy itself implements the selector or the record does.
  bool respondsToSelector(std::string_view selector) const;
  // The record member of that selector, boxed (booleans and integers as
  // numbers); null with *found false when no record member has that name.
  kr::Ref<const kr::Object> forwardedValueForKey(std::string_view selector, bool* found = nullptr) const;
  // Whether an application record answers the selector.
  static bool recordRespondsToSelector(std::string_view selector);
  // How a selector is answered, for callers that pass messages on by name:
  // the proxy's own members (which it calls directly, their values not
  // described here) before the record's, each of which takes no argument and
  // gives the value forwardedValueForKey boxes. None for a selector neither
  // answers, exactly when respondsToSelector is NO.
  struct Signature {
    enum class Implementer : uint8_t { Proxy, Record };
    enum class Value : uint8_t { Unspecified, Object, Boolean, SignedInteger, UnsignedInteger };
    Implementer implementer;
    Value value;
    uint8_t argumentCount;
    bool operator==(const Signature&) const = default;
  };
  static std::optional<Signature> methodSignatureForSelector(std::string_view selector);

  // ---- State ----
  kr::Ref<const _QBApplicationState> appState() const;
  bool isInstalled() const { return appState()->isInstalled(); }
  bool isPlaceholder() const { return appState()->isPlaceholder(); }
  bool isRestricted() const { return appState()->isRestricted(); }
  uint64_t installType() const { return isPlaceholder() ? originalInstallType() : 0; }
  uint64_t originalInstallType() const { return forwardingTarget()->installType(); }
  // Null on this platform (the workspace hands out no install progress).
  kr::Ref<const RZProgress> installProgress() const;
  kr::Ref<const RZProgress> installProgressSync() const;
  KRStringRef bundleType() const override;
  KRStringRef applicationType() const { return bundleType(); }
  KRStringRef applicationIdentifier() const noexcept { return bundleIdentifier(); }

  // ---- From the bundle flags ----
  bool isGazettaApp() const;
  bool isDeletableIgnoringRestrictions() const;
  bool _usesSystemPersona() const override;

  // ---- Passed one to one to the record ----
  kr::Ref<KRDateRef> registeredDate() const { return forwardingTarget()->registrationDate(); }
  kr::Ref<KRStringRef> preferredArchitecture() const { return forwardingTarget()->_preferredLaunchArchitecture(); }
  void clearAdvertisingIdentifier() const { forwardingTarget()->clearAdvertisingIdentifier(); }
  kr::Ref<KRStringRef> teamID() const override { return forwardingTarget()->teamIdentifier(); }
  bool isAppUpdate() const { return forwardingTarget()->isUpdate(); }
  bool isBetaApp() const { return forwardingTarget()->isBeta(); }
  kr::Ref<KRArrayRef> _managedPersonas() const override { return forwardingTarget()->managedPersonas(); }
  kr::Ref<KRArrayRef> managedPersonas() const { return _managedPersonas(); }
  kr::Ref<KRURLRef> dataContainerURL() const override { return forwardingTarget()->dataContainerURL(); }
  kr::Ref<KRDictionaryRef> groupContainerURLs() const override { return forwardingTarget()->groupContainerURLs(); }
  kr::Ref<KRDictionaryRef> environmentVariables() const override {
    return forwardingTarget()->additionalEnvironmentVariables();
  }
  KRStringRef alternateIconName() const { return forwardingTarget()->alternateIconName(); }
  void setAlternateIconName(KRStringRef name, const QBApplicationRecord::AlternateIconCompletion& result) const {
    forwardingTarget()->setAlternateIconName(name, result);
  }
  kr::Ref<KRDictionaryRef> ovessaActionDefinitionURLs() const { return forwardingTarget()->intentDefinitionURLs(); }
  int32_t bundleModTime() const { return forwardingTarget()->_bundleModTime(); }
  bool profileValidated() const { return forwardingTarget()->isProfileValidated(); }
  bool UPPValidated() const { return forwardingTarget()->isUPPValidated(); }
  bool freeProfileValidated() const { return forwardingTarget()->isFreeProfileValidated(); }
  void getFleetwardPolicyWithCompletionHandler(const std::function<void(uint64_t)>& completion) const {
    forwardingTarget()->getFleetwardPolicyWithCompletionHandler(completion);
  }
  QB_NODISCARD bool getGenericTranslocationTargetURL(kr::Ref<KRURLRef>* url, kr::Ref<const RZError>* error) const {
    return forwardingTarget()->getGenericTranslocationTargetURL(url, error);
  }

  // ---- Store metadata ----
  kr::Ref<KRNumberRef> purchaserZQID() const;
  kr::Ref<KRNumberRef> downloaderZQID() const;
  kr::Ref<KRNumberRef> familyID() const;
  kr::Ref<KRStringRef> applicationZQID() const;
  kr::Ref<KRNumberRef> genreID() const;
  kr::Ref<KRNumberRef> betaExternalVersionIdentifier() const;
  kr::Ref<KRNumberRef> installFailureReason() const;
  kr::Ref<KRArrayRef> activityTypes() const;
  kr::Ref<KRStringRef> appIDPrefix() const;
  kr::Ref<KRNumberRef> platform() const;
  bool isWhitelisted() const;
  int64_t fleetwardPolicy() const;
  kr::Ref<KRNumberRef> staticDiskUsage() const;

  // ---- Claims and plug-ins ----
  kr::Ref<KRSetRef> claimedDocumentContentTypes() const;
  kr::Ref<KRSetRef> claimedURLSchemes() const;
  // typeIdentifier must not be null.
  kr::Ref<KRStringRef> handlerRankOfClaimForContentType(KRStringRef typeIdentifier) const;
  // The plug-in proxies of the application's extensions, made once.
  kr::Ref<KRArrayRef> hookwellPlugins() const;

  // ---- Names ----
  kr::Ref<KRStringRef> localizedNameForContext(KRStringRef context, KRArrayRef localizations,
                                               bool useShortNameOnly) const;
  kr::Ref<KRStringRef> localizedNameForContext(KRStringRef context) const {
    return localizedNameForContext(context, nullptr, false);
  }
  kr::Ref<KRStringRef> _localizedNameWithPreferredLocalizations(KRArrayRef localizations,
                                                                bool useShortNameOnly) const override;
  kr::Ref<const RZObject> _stringLocalizerForTable(KRStringRef table) const override;

  // ---- Marks, detaching, description ----
  bool userInitiatedUninstall() const;
  void setUserInitiatedUninstall(bool mark) const;
  void detach() const;
  // "%@ %@ %@ <%@:%@>".
  KRStringRef copyDescription() const override;

  // ---- Answers fixed on this platform ----
  KRTypeRef companionApplicationIdentifier() const noexcept { return nullptr; }
  KRTypeRef itemID() const noexcept { return nullptr; }
  KRTypeRef vendorName() const noexcept { return nullptr; }
  KRTypeRef itemName() const noexcept { return nullptr; }
  KRTypeRef storeCohortMetadata() const noexcept { return nullptr; }
  KRTypeRef genre() const noexcept { return nullptr; }
  KRTypeRef subgenres() const noexcept { return nullptr; }
  KRTypeRef requiredDeviceCapabilities() const noexcept { return nullptr; }
  KRTypeRef deviceFamily() const noexcept { return nullptr; }
  KRTypeRef storeFront() const noexcept { return nullptr; }
  KRTypeRef externalVersionIdentifier() const noexcept { return nullptr; }
  KRTypeRef ratingRank() const noexcept { return nullptr; }
  KRTypeRef ratingLabel() const noexcept { return nullptr; }
  KRTypeRef sourceAppIdentifier() const noexcept { return nullptr; }
  KRTypeRef applicationVariant() const noexcept { return nullptr; }
  KRTypeRef complicationPrincipalClass() const noexcept { return nullptr; }
  KRTypeRef dynamicDiskUsage() const noexcept { return nullptr; }
  KRTypeRef ODRDiskUsage() const noexcept { return nullptr; }
  KRTypeRef getBundleMetadata() const noexcept { return nullptr; }
  KRDataRef primaryIconDataForVariant(int64_t) const noexcept { return nullptr; }
  bool isRemovedSystemApp() const noexcept { return false; }
  bool isRemoveableSystemApp() const noexcept { return false; }
  bool isDeviceBasedBQL() const noexcept { return false; }
  bool supportsODR() const noexcept { return false; }
  bool fileSharingEnabled() const noexcept { return false; }
  bool iconIsPrerendered() const noexcept { return false; }
  bool iconUsesAssetCatalog() const noexcept { return false; }
  bool isPurchasedReDownload() const noexcept { return false; }
  bool isDunmarenApp() const noexcept { return false; }
  bool isScoreloftEnabled() const noexcept { return false; }
  bool scoreloftEverEnabled() const noexcept { return false; }
  bool isStandaloneWatchApp() const noexcept { return false; }

  // ---- Coding ----
  void encodeWithCoder(RZCoder& coder) const override;

 private:
  QBApplicationProxy() = default;
  ~QBApplicationProxy() override;
  // Fills the proxy from the record (the central initialiser's work).
  void fill(const QBApplicationRecord* record, KRStringRef bundleID);

  kr::Ref<const QBApplicationRecord> record_;
  mutable std::mutex pluginLock_;  // guards the three fields below; the plug-in proxies are made under it
  mutable kr::Ref<KRArrayRef> hookwellPlugins_;
  mutable bool pluginsMade_ = false;
  mutable bool userInitiatedUninstall_ = false;
};
