// QBHookwellProxy.h — the older interface's snapshot of one registered
// plug-in (app extension), and the bundle proxy of a VPN plug-in.
//
// What it guarantees:
// - A plug-in proxy is filled once by its maker: from a plug-in unit (with
//   the unit's application-extension record, which answers what the proxy
//   does not hold) or from notification values (no record, platform,
//   protocol, extension point or dates); such a proxy is on the system
//   partition exactly when its bundle URL lies on the root volume.
// - No proxy is made for a unit without data, whose bundle location does not
//   resolve or lies in the trash, or without an identifier.
// - Two plug-in proxies are equal exactly when their UUIDs are, whether made
//   from the unit or decoded from an archive; the flags are not archived.
// - By identifier, an overriding plug-in (one whose answering identifier
//   differs from its own) is preferred to the others bound to it.
// - containingBundleIdentifiersForPlugInBundleIdentifiers asks the daemon's
//   read service and blocks until it answers; the service requires the
//   mapping entitlement (-54) and a set of strings (-50).
// - Read from any thread once made.
#pragma once

#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBExtensionPoint.h"
#include "Quaybell/tables/QBPluginData.h"

class _QBStringLocalizer;

class QB_EXPORT QBHookwellProxy final : public QBBundleProxy {
  RZ_DECLARE_CLASS(QBHookwellProxy);

  // ---- Makers ----
  static kr::Ref<const QBHookwellProxy> hookwellProxyForIdentifier(KRStringRef identifier);
  static kr::Ref<const QBHookwellProxy> hookwellProxyForUUID(KRUUIDRef uuid);
  static kr::Ref<const QBHookwellProxy> hookwellProxyForURL(KRURLRef url);
  // No record given, resolved and detached when the thread detaches.
  static kr::Ref<const QBHookwellProxy> hookwellProxyForPlugin(QBPluginID unit, QBContext* context);
  static kr::Ref<const QBHookwellProxy> hookwellProxyForPlugin(QBPluginID unit, QBContext* context,
                                                               const QBApplicationExtensionRecord* record,
                                                               bool resolveAndDetach);
  static kr::Ref<const QBHookwellProxy> hookwellProxyForUUID(KRUUIDRef uuid, KRStringRef bundleIdentifier,
                                                             KRStringRef pluginIdentifier,
                                                             KRStringRef effectiveIdentifier, KRStringRef version,
                                                             KRURLRef bundleURL);
  // A dictionary from plug-in identifier to containing bundle identifier, or
  // null with *error.
  static kr::Ref<KRDictionaryRef> containingBundleIdentifiersForPlugInBundleIdentifiers(
      KRSetRef identifiers, kr::Ref<const RZError>* error);
  static kr::Ref<const QBHookwellProxy> initWithCoder(RZCoder& coder);

  // ---- Fields ----
  KRStringRef pluginIdentifier() const noexcept { return pluginIdentifier_.get(); }
  KRStringRef originalIdentifier() const noexcept { return originalIdentifier_.get(); }
  KRStringRef protocol() const noexcept { return protocol_.get(); }
  KRStringRef extensionPointID() const noexcept { return extensionPointID_.get(); }
  KRUUIDRef pluginUUID() const noexcept { return pluginUUID_.get(); }
  KRDateRef registrationDate() const noexcept { return registrationDate_.get(); }
  const QBBundleProxy* containingBundle() const noexcept { return containingBundle_.get(); }
  bool isOnSystemPartition() const noexcept { return onSystemPartition_; }
  QBPluginFlags pluginFlags() const noexcept { return pluginFlags_; }
  // The platform as a number; none for 0.
  kr::Ref<KRNumberRef> platform() const;
  const QBApplicationExtensionRecord* correspondingApplicationExtensionRecord() const noexcept {
    return appexRecord_.get();
  }

  // ---- The Info dictionary ----
  // "RZExtension" when it is a dictionary.
  kr::Ref<KRDictionaryRef> hookwellDictionary() const;
  kr::Ref<KRDictionaryRef> infoPlist() const;
  // scope 0: the "RZExtensionAttributes" value (of cls, else none), else the
  // top level's; 1: the "RZExtension" dictionary's; 2: the top level's.
  kr::Ref<const kr::Object> objectForInfoDictionaryKey(KRStringRef key, const RZClass* cls, int64_t scope) const;
  kr::Ref<KRDictionaryRef> boundIconsDictionary() const;
  kr::Ref<KRDataRef> iconDataForVariant(int32_t, int32_t) const { return nullptr; }
  bool pluginCanProvideIcon() const;

  // The extension point (synthesized for a legacy plug-in; platform 2 is
  // looked up as 6), or none.
  kr::Ref<const QBExtensionPoint> extensionPoint() const;

  // ---- The record's answers ----
  bool profileValidated() const { return appexRecord_ && appexRecord_->isProfileValidated(); }
  bool UPPValidated() const { return appexRecord_ && appexRecord_->isUPPValidated(); }
  bool freeProfileValidated() const { return appexRecord_ && appexRecord_->isFreeProfileValidated(); }
  kr::Ref<KRURLRef> dataContainerURL() const override;
  kr::Ref<KRDictionaryRef> groupContainerURLs() const override;
  // The containing bundle's answers; none, the empty list and false without one.
  kr::Ref<KRStringRef> teamID() const override;
  kr::Ref<KRArrayRef> _managedPersonas() const override;
  bool _usesSystemPersona() const override;
  kr::Ref<KRStringRef> _localizedNameWithPreferredLocalizations(KRArrayRef localizations,
                                                                bool shortNameOnly) const override;
  // The localizer (a _QBStringLocalizer) of the table in the plug-in's
  // bundle, with the legacy localization list when the record's platform and
  // SDK call for it.
  kr::Ref<const RZObject> _stringLocalizerForTable(KRStringRef table) const override;

  // "HookwellPlugin".
  KRStringRef bundleType() const noexcept override;
  // The UUID.
  KRTypeRef _valueForEqualityTesting() const override { return pluginUUID_.get(); }
  // The record resolves all its properties and detaches.
  void detach() const;

  void encodeWithCoder(RZCoder& coder) const override;
  // "%@ pluginID=%@ UUID=%@ version=%@".
  KRStringRef copyDescription() const override;

 private:
  QBHookwellProxy() = default;
  friend struct HookwellProxyMaker;

  uint32_t platform_ = 0;
  QBPluginFlags pluginFlags_ = 0;
  kr::Ref<const QBApplicationExtensionRecord> appexRecord_;
  kr::Ref<KRStringRef> extensionPointID_;
  bool onSystemPartition_ = false;
  kr::Ref<KRStringRef> pluginIdentifier_;
  kr::Ref<KRStringRef> originalIdentifier_;
  kr::Ref<KRStringRef> protocol_;
  kr::Ref<KRUUIDRef> pluginUUID_;
  kr::Ref<KRDateRef> registrationDate_;
  kr::Ref<const QBBundleProxy> containingBundle_;
};

class QB_EXPORT QBVPNPluginProxy final : public QBBundleProxy {
  RZ_DECLARE_CLASS(QBVPNPluginProxy);

  // A proxy of the VPN plug-in bundle registered under the identifier; one
  // with only the identifier when none is registered; none when the
  // database cannot be opened.
  static kr::Ref<const QBVPNPluginProxy> VPNPluginProxyForIdentifier(KRStringRef identifier);
  static kr::Ref<const QBVPNPluginProxy> VPNPluginProxyForIdentifier(KRStringRef identifier, QBContext* context);
  static kr::Ref<const QBVPNPluginProxy> initWithCoder(RZCoder& coder);

 private:
  QBVPNPluginProxy() = default;
};
