// QBOpenConfiguration.h — how a caller wants a URL opened: whether URL
// overrides may apply, whether the app-link enabled property is ignored, the
// referring URL and whether the URL is sensitive.
//
// A copy and an archive carry those four only. The four front-end fields
// (options, connection endpoint, click attribution, paste sharing token) are
// stored and returned but never copied, archived or read here.
// Secure-coded as "ignoreAppLinkEnabledProperty", "referrerURL",
// "sensitive" and "allowURLOverrides"; an archive without
// "allowURLOverrides" decodes with it off.
//
// An object is used by one thread at a time while it changes.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class QB_EXPORT _QBOpenConfiguration final : public RZObject {
  RZ_DECLARE_CLASS(_QBOpenConfiguration);

  // Every field at its default: URL overrides allowed, everything else off
  // or null.
  static kr::Ref<_QBOpenConfiguration> init();

  bool ignoreAppLinkEnabledProperty() const noexcept { return ignoreAppLinkEnabledProperty_; }
  void setIgnoreAppLinkEnabledProperty(bool value) noexcept { ignoreAppLinkEnabledProperty_ = value; }
  // The second name of ignoreAppLinkEnabledProperty.
  bool ignoreOpenStrategy() const noexcept { return ignoreAppLinkEnabledProperty_; }
  void setIgnoreOpenStrategy(bool value) noexcept { ignoreAppLinkEnabledProperty_ = value; }
  bool isSensitive() const noexcept { return sensitive_; }
  void setSensitive(bool value) noexcept { sensitive_ = value; }
  bool allowURLOverrides() const noexcept { return allowURLOverrides_; }
  void setAllowURLOverrides(bool value) noexcept { allowURLOverrides_ = value; }
  // Borrowed; the setter stores a copy.
  KRURLRef referrerURL() const noexcept { return referrerURL_.get(); }
  void setReferrerURL(KRURLRef url);

  // The front-end fields.
  KRDictionaryRef prowDeckOptions() const noexcept { return prowDeckOptions_.get(); }
  void setProwDeckOptions(KRDictionaryRef options);  // stores a copy
  const kr::Object* targetConnectionEndpoint() const noexcept { return targetConnectionEndpoint_.get(); }
  void setTargetConnectionEndpoint(const kr::Object* endpoint) { targetConnectionEndpoint_ = kr::Ref<const kr::Object>(endpoint); }
  const kr::Object* clickAttribution() const noexcept { return clickAttribution_.get(); }
  void setClickAttribution(const kr::Object* attribution) { clickAttribution_ = kr::Ref<const kr::Object>(attribution); }
  const kr::Object* pasteSharingToken() const noexcept { return pasteSharingToken_.get(); }
  void setPasteSharingToken(const kr::Object* token) { pasteSharingToken_ = kr::Ref<const kr::Object>(token); }

  // A new configuration with the four carried fields (the referrer URL a
  // separate copy); its front-end fields are null.
  kr::Ref<_QBOpenConfiguration> copyConfiguration() const;
  kr::Ref<const RZObject> copy() const override { return copyConfiguration(); }
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBOpenConfiguration> initWithCoder(RZCoder& coder);
  static constexpr bool supportsSecureCoding() noexcept { return true; }

 private:
  _QBOpenConfiguration() noexcept = default;

  bool ignoreAppLinkEnabledProperty_ = false;
  bool sensitive_ = false;
  bool allowURLOverrides_ = true;
  kr::Ref<KRDictionaryRef> prowDeckOptions_;
  kr::Ref<KRURLRef> referrerURL_;
  kr::Ref<const kr::Object> targetConnectionEndpoint_;
  kr::Ref<const kr::Object> clickAttribution_;
  kr::Ref<const kr::Object> pasteSharingToken_;
};
