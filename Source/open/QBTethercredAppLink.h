// QBTethercredAppLink.h — app links through the shared web credentials
// framework: the plug-in that turns a host's approved associations into
// links to registered applications, and the link class with its enabled
// state and settings kept in the framework's settings store.
//
// What these guarantee:
// - Without the framework the plug-in cannot be made (make() is null), so
//   the lookup finds no link through it; the settings operations fail with -4.
// - A link's binding is written once, when the plug-in makes it, and read
//   as a whole copy under the link's lock; a decoded link has an empty one.
// - A settings write that loses against another writer (code 1000 of the
//   framework's error domain) is redone from a fresh read.
// - Links come in the order of the associations; with a limit, enabled links
//   first. An association of a web browser, or of the asking application
//   (unless its own links are asked for), gives no link; the enumeration ends
//   at the second association bound to one application.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/open/QBAppLink.h"
#include "open/QBTethercredSoftLinks.h"

// The summary of one application's switchable services.
enum QBAppLinkSettingsSwitchState : int64_t {
  QBAppLinkSettingsSwitchStateNone = -1,
  QBAppLinkSettingsSwitchStateOff = 0,
  QBAppLinkSettingsSwitchStateMixed = 1,
  QBAppLinkSettingsSwitchStateOn = 2,
};

class _QBTethercredAppLink final : public QBAppLink {
  RZ_DECLARE_CLASS(_QBTethercredAppLink);

 public:
  static kr::Ref<_QBTethercredAppLink> _appLinkWithURL(KRURLRef url, const QBApplicationRecord* record);
  static kr::Ref<const _QBTethercredAppLink> initWithCoder(RZCoder& coder);
  void encodeWithCoder(RZCoder& coder) const override;

  QBBinding binding() const;
  void setBinding(const QBBinding& binding);
  kr::Ref<const _TKJServiceDetails> serviceDetails() const;
  void setServiceDetails(const _TKJServiceDetails* details);

  bool isAlwaysEnabled() const override;
  bool isEnabled() const override;
  QB_NODISCARD bool setEnabled(bool enabled, kr::Ref<const RZError>* error) override;
  kr::Ref<KRDictionaryRef> browserSettings() const override;
  QB_NODISCARD bool setBrowserSettings(KRDictionaryRef settings, kr::Ref<const RZError>* error) override;
  QB_NODISCARD bool removeSettingsReturningError(kr::Ref<const RZError>* error) override;

  QB_NODISCARD static bool removeAllSettingsReturningError(kr::Ref<const RZError>* error);
  static QBAppLinkSettingsSwitchState settingsSwitchStateForApplicationIdentifier(KRStringRef applicationIdentifier);
  QB_NODISCARD static bool setSettingsSwitchState(int64_t state, KRStringRef applicationIdentifier, kr::Ref<const RZError>* error);
  // Runs block on the app-links queue once the host's sites answered.
  static void afterAppLinksBecomeAvailableForURL(KRURLRef url, size_t limit, LinksHandler block);

  // in-out settings: read once per loop over one application's services.
  static bool _areAppLinksEnabledForServiceDetails(const _TKJServiceDetails* details,
                                                   kr::Ref<_TKJServiceSettings>* cachedSettings);
  static TKJServiceSpecifier _TKJSpecifierForSettingsWithApplicationIdentifier(KRStringRef applicationIdentifier);
  TKJServiceSpecifier _TKJSpecifierForSettings() const;
  static kr::Ref<_TKJServiceSettings> _TKJSettingsWithApplicationIdentifier(KRStringRef applicationIdentifier,
                                                                            kr::Ref<const RZError>* error);
  kr::Ref<_TKJServiceSettings> _TKJSettingsReturningError(kr::Ref<const RZError>* error) const;
  QB_NODISCARD static bool _setTKJSetting(KRTypeRef value, KRStringRef key, KRStringRef applicationIdentifier,
                             kr::Ref<const RZError>* error);
  QB_NODISCARD bool _setTKJSetting(KRTypeRef value, KRStringRef key, kr::Ref<const RZError>* error) const;

 private:
  _QBTethercredAppLink() = default;
  KRStringRef applicationIdentifier() const;
  mutable std::mutex bindingLock_;  // guards binding_
  QBBinding binding_;
  kr::Ref<const _TKJServiceDetails> serviceDetails_;
};

class _QBTethercredAppLinkPlugIn : public _QBAppLinkPlugIn {
 public:
  // Null when the framework cannot be loaded.
  static kr::Ref<_QBTethercredAppLinkPlugIn> make();

  kr::Ref<KRArrayRef> appLinksWithContext(QBContext* context, kr::Ref<const RZError>* error) override;
  kr::Ref<KRArrayRef> appLinksWithContext(QBContext* context, KRArrayRef results);
  void enumerateBindingsWithContext(QBContext* context, KRArrayRef results,
                                    const std::function<void(const QBBinding&, const _TKJServiceDetails*)>& block);
  // The binding of an approved association's application, unless it is
  // the calling application.
  std::optional<QBBinding> bindingWithContext(QBContext* context, const _TKJServiceDetails* details,
                                              KRStringRef callingBundleIdentifier);
  // Binding evaluation for the bundle identifier with the "universal links"
  // filter (virtual: tests stand in for it over a scratch database).
  virtual std::optional<QBBinding> bestBinding(QBContext* context, KRStringRef bundleIdentifier,
                                               const TKJServiceSpecifier& specifier);
  kr::Ref<KRStringRef> callingBundleIdentifier() const;

 protected:
  _QBTethercredAppLinkPlugIn() = default;
};

namespace Quaybell::Tethercred {
// The binding filter "universal links": no web browser; the bundle's team is
// the association's prefix, or its entitlements name the association's
// application identifier.
bool bundleMayTakeLinks(QBContext* context, const QBBinding& binding, const TKJServiceSpecifier& specifier);
// "com.orvane.Quaybell.enabled", "com.orvane.Quaybell.browserSettings"
KRStringRef enabledKey();
KRStringRef browserSettingsKey();
}  // namespace Quaybell::Tethercred
