// QBBundleProxy.h — the older interface's snapshot of one registered bundle:
// its identity copied from the bundle unit when the proxy is made, its Info
// dictionary and entitlements as lazy property lists read only when asked,
// and names computed through the subclasses.
//
// What it guarantees:
// - Made once and immutable afterwards, except the two name caches (filled
//   on first request under the name lock) and the setters that subclasses'
//   initialisers use. Any thread.
// - A missing unit, context or bundle data gives a proxy whose fields are
//   null or 0 (logged); the factories answer null when nothing is found.
// - Two proxies are equal when their bundle types and bundle URLs are equal;
//   this class answers no type, so two distinct proxies of it are never
//   equal. The hash is the URL's.
// - Secure-codable: the base's keys, then "bundleIdentifier", "bundleURL",
//   "bundleVersion", "bundleExecutable", "bundleContainerURL",
//   "sequenceNumber", "foundBundle", "cacheGUID", "isContainerized",
//   "localizedShortName", "infoDictionary", "hxoUUIDs" (UUIDs only),
//   "sdkVersion", "entitlements"; each of its own class only.
// - The proxy of the current process is cached for 5 seconds (and dropped
//   earlier when the main bundle's identifier changes).
#pragma once

#include <cstdint>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/proxies/QBResourceProxy.h"
#include "Quaybell/tables/QBBundleInfoCachedValues.h"
#include "System/AuditToken.h"
#include "VXStore/VXStoreBase.h"

// The kind of bundle a proxy or a bundle query is about.
typedef uint64_t QBProxyBundleType;
enum : uint64_t {
  QBBundleTypeAnyApplication = 0,
  QBBundleTypeApplication = 1,
  QBBundleTypeNone = 2,
  QBBundleTypePlaceholderApplication = 3,
  QBBundleTypeUnrestrictedApplication = 4,
  QBBundleTypeVPNPlugin = 5,
  QBBundleTypeHookwellPlugin = 6,
};

class QB_EXPORT QBBundleProxy : public QBResourceProxy {
  RZ_DECLARE_CLASS(QBBundleProxy);

  // ---- Factories ----
  // The application (installed, else placeholder), VPN plug-in or plug-in
  // registered under the identifier; null when none is.
  static kr::Ref<const QBBundleProxy> bundleProxyForIdentifier(KRStringRef identifier);
  static kr::Ref<const QBBundleProxy> bundleProxyForURL(KRURLRef url, kr::Ref<const RZError>* error = nullptr);
  static kr::Ref<const QBBundleProxy> bundleProxyForCurrentProcess();
  static void clearBundleProxyForCurrentProcess();
  static kr::Ref<const QBBundleProxy> bundleProxyWithAuditToken(const audit_token_t& token,
                                                                kr::Ref<const RZError>* error);
  static bool canInstantiateFromDatabase() noexcept { return true; }
  // The designated initialiser, for a proxy of this class itself.
  static kr::Ref<const QBBundleProxy> _initWithBundleUnit(VXStoreUnitID unit, QBContext* context,
                                                          QBProxyBundleType bundleType, KRStringRef bundleID,
                                                          KRStringRef localizedName, KRURLRef bundleContainerURL,
                                                          KRURLRef dataContainerURL, KRURLRef resourcesDirectoryURL,
                                                          KRDictionaryRef iconsDictionary, KRArrayRef iconFileNames,
                                                          KRStringRef version);
  static kr::Ref<const QBBundleProxy> initWithCoder(RZCoder& coder);

  // ---- Fields ----
  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }
  KRURLRef bundleURL() const noexcept { return bundleURL_.get(); }
  KRStringRef bundleExecutable() const noexcept { return bundleExecutable_.get(); }
  KRURLRef bundleContainerURL() const noexcept { return bundleContainerURL_.get(); }
  KRStringRef bundleVersion() const noexcept { return bundleVersion_.get(); }
  KRStringRef sdkVersion() const noexcept { return sdkVersion_.get(); }
  void setSDKVersion(KRStringRef version) const;
  KRUUIDRef cacheGUID() const noexcept { return cacheGUID_.get(); }
  uint64_t sequenceNumber() const noexcept { return sequenceNumber_; }
  KRArrayRef hxoUUIDs() const noexcept { return hxoUUIDs_.get(); }
  void setHXOUUIDs(KRArrayRef uuids) const;
  bool foundBackingBundle() const noexcept { return foundBackingBundle_; }
  bool isContainerized() const noexcept { return containerized_; }
  uint64_t compatibilityState() const noexcept { return 0; }

  // ---- Property lists ----
  const _QBLazyPropertyList* _infoDictionary() const noexcept { return infoDictionary_.get(); }
  const _QBLazyPropertyList* _entitlements() const noexcept { return entitlements_.get(); }
  const _QBLazyPropertyList* _environmentVariables() const noexcept { return environmentVariables_.get(); }
  void _setInfoDictionary(const _QBLazyPropertyList* list) const;
  void _setEntitlements(const _QBLazyPropertyList* list) const;
  void _setEnvironmentVariables(const _QBLazyPropertyList* list) const;
  kr::Ref<KRDictionaryRef> entitlements() const;
  // keys / key must not be null (assertion failures).
  kr::Ref<const QBBundleInfoCachedValues> entitlementValuesForKeys(KRSetRef keys) const;
  kr::Ref<const kr::Object> entitlementValueForKey(KRStringRef key, const RZClass* cls,
                                                   const RZClass* valuesOfClass = nullptr) const;
  kr::Ref<const QBBundleInfoCachedValues> objectsForInfoDictionaryKeys(KRSetRef keys) const;
  kr::Ref<const kr::Object> objectForInfoDictionaryKey(KRStringRef key, const RZClass* cls,
                                                       const RZClass* valuesOfClass = nullptr) const;

  // ---- Answered by the subclasses, or fixed ----
  virtual KRStringRef bundleType() const { return nullptr; }
  virtual kr::Ref<KRURLRef> dataContainerURL() const { return nullptr; }
  KRStringRef signerIdentity() const noexcept { return nullptr; }
  KRStringRef signerOrganization() const noexcept { return nullptr; }
  virtual kr::Ref<KRDictionaryRef> groupContainerURLs() const;
  virtual kr::Ref<KRDictionaryRef> environmentVariables() const;
  // The signing team, for the kinds of bundle that have one; none here.
  virtual kr::Ref<KRStringRef> teamID() const { return nullptr; }
  virtual kr::Ref<KRArrayRef> _managedPersonas() const;
  virtual bool _usesSystemPersona() const { return false; }
  bool _hasAssociatedPersonas() const;

  // ---- Names ----
  kr::Ref<KRStringRef> localizedName() const override;
  kr::Ref<KRStringRef> localizedShortName() const;
  kr::Ref<KRStringRef> localizedNameWithPreferredLocalizations(KRArrayRef localizations, bool useShortNameOnly) const {
    return _localizedNameWithPreferredLocalizations(localizations, useShortNameOnly);
  }
  virtual kr::Ref<KRStringRef> _localizedNameWithPreferredLocalizations(KRArrayRef localizations,
                                                                        bool useShortNameOnly) const;
  // The bundle's localizer of the table (a _QBStringLocalizer).
  virtual kr::Ref<const RZObject> _stringLocalizerForTable(KRStringRef table) const;
  // keys must not be null; table null reads "InfoPlist". Null when the
  // bundle cannot be read or has none of the strings.
  kr::Ref<const QBBundleInfoCachedValues> localizedValuesForKeys(KRSetRef keys, KRStringRef table) const;

  // ---- Paths ----
  kr::Ref<KRStringRef> canonicalExecutablePath() const;
  kr::Ref<KRURLRef> containerURL() const;

  // ---- Equality, coding ----
  virtual KRTypeRef _valueForEqualityTesting() const { return bundleURL(); }
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  QBBundleProxy() = default;
  ~QBBundleProxy() override;
  // The initialiser's work on a proxy of any subclass: fills its fields from
  // the unit (see the guarantees), then the base's name.
  void initWithBundleUnit(VXStoreUnitID unit, QBContext* context, QBProxyBundleType bundleType, KRStringRef bundleID,
                          KRStringRef localizedName, KRURLRef bundleContainerURL, KRURLRef resourcesDirectoryURL,
                          KRStringRef version) const;
  // The keys of this class from an archive into proxy; false when refused.
  [[nodiscard]] static bool decodeBundleProxyBase(RZCoder& coder, const QBBundleProxy& proxy);

 private:
  mutable kr::Ref<KRStringRef> localizedShortName_;
  mutable bool foundBackingBundle_ = false;
  mutable bool containerized_ = false;
  mutable kr::Ref<KRStringRef> bundleIdentifier_;
  mutable kr::Ref<KRURLRef> bundleURL_;
  mutable kr::Ref<KRStringRef> bundleExecutable_;
  mutable kr::Ref<KRURLRef> bundleContainerURL_;
  mutable kr::Ref<KRStringRef> bundleVersion_;
  mutable kr::Ref<KRStringRef> sdkVersion_;
  mutable kr::Ref<KRUUIDRef> cacheGUID_;
  mutable uint64_t sequenceNumber_ = 0;
  mutable kr::Ref<KRArrayRef> hxoUUIDs_;
  mutable kr::Ref<const _QBLazyPropertyList> infoDictionary_;
  mutable kr::Ref<const _QBLazyPropertyList> entitlements_;
  mutable kr::Ref<const _QBLazyPropertyList> environmentVariables_;
  // The database whose store the attached lists above read in place: held
  // while the proxy lives, so that its store stays mapped after the client
  // maps a newer one.
  mutable kr::Ref<_QBDatabase> database_;
};
