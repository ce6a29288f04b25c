// QBAppLink.h — app links: "http" and "https" URLs that an installed
// application claims for its web site, found by plug-ins, opened in their
// application, with their per-link settings.
//
// What these types guarantee:
// - A link holds its URL (a copy) and the target application record; both
//   are read and written under the link's lock. Two links are equal when
//   their URLs and records are equal; the hash is the URL's hash XOR the
//   record's hash. Secure-coded under "URL", "targetApplicationRecord" and
//   "targetApplicationProxy"; an archive without URL or record decodes to
//   null.
// - An open state carries the caller's audit token (or none), its
//   connection, the include flag, the URL, the bundle identifier and the open
//   configuration. A copy keeps all of them but the connection. Secure-coded
//   under "URL", "openConfiguration" and "includeLinksForCallingApplication".
// - The lookup asks the plug-in classes in order, stops at the first that
//   answers null, and cuts the result to the limit; no link is -10814. Only
//   web URLs with a dotted host and their scheme's default port (or none) are
//   valid (else -1002 of RZURLErrorDomain).
// - Asynchronous entry points run on the serial queue
//   "com.orvane.quaybell.applinks" and call their handler once.
// - Precondition failures (a null URL or handler, a zero limit, a call from
//   the daemon) are assertion failures with the texts of the checks.
// - Links of the shared web credentials framework come from its plug-in
//   (a link class of its own with the settings); without the framework it
//   finds none. The base class's own settings are fixed (enabled by
//   default; changing them fails with -4).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

class QBApplicationRecord;
class RZDWQConnection;
struct QBContext;

// The parts of a URL that decide whether it can be an app link.
struct QB_EXPORT QBAppLinkURLComponents {
  kr::Ref<KRURLRef> url;  // the URL the components make; null when they make none
  std::string scheme, host;  // lower-cased
  std::optional<long> port;

  // The components of a URL (resolved against its base).
  static QBAppLinkURLComponents fromURL(KRURLRef url);
};

class QB_EXPORT _QBAppLinkOpenState final : public RZObject {
  RZ_DECLARE_CLASS(_QBAppLinkOpenState);

  static kr::Ref<_QBAppLinkOpenState> make();
  static kr::Ref<const _QBAppLinkOpenState> initWithCoder(RZCoder& coder);

  // The caller's audit token, or null when absent. Setting either drops the
  // connection; setting a connection takes its token.
  const audit_token_t* auditToken() const noexcept { return hasAuditToken_ ? &auditToken_ : nullptr; }
  void setAuditToken(const audit_token_t* token) noexcept;
  RZDWQConnection* DWQConnection() const noexcept { return connection_.get(); }
  void setDWQConnection(RZDWQConnection* connection);

  bool includeLinksForCallingApplication = false;
  KRURLRef URL() const noexcept { return URL_.get(); }
  void setURL(KRURLRef url);
  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }
  void setBundleIdentifier(KRStringRef identifier);
  // The open configuration (its referrer URL is the one links pass on).
  const RZObject* openConfiguration() const noexcept { return openConfiguration_.get(); }
  void setOpenConfiguration(const RZObject* configuration);

  kr::Ref<const RZObject> copy() const override;
  void encodeWithCoder(RZCoder& coder) const override;
  KRStringRef copyDebugDescription() const override;

 private:
  _QBAppLinkOpenState() = default;
  audit_token_t auditToken_{};
  bool hasAuditToken_ = false;
  kr::Ref<RZDWQConnection> connection_;
  kr::Ref<KRURLRef> URL_;
  kr::Ref<KRStringRef> bundleIdentifier_;
  kr::Ref<const RZObject> openConfiguration_;
};

class QB_EXPORT QBAppLink : public RZObject {
  RZ_DECLARE_CLASS(QBAppLink);

 public:
  using LinksHandler = std::function<void(kr::Ref<KRArrayRef> links, kr::Ref<const RZError> error)>;
  using LinkHandler = std::function<void(kr::Ref<const QBAppLink> link, kr::Ref<const RZError> error)>;
  using OpenHandler = std::function<void(bool success, kr::Ref<const RZError> error)>;
  // (the launched application's serial number or null, launched, error)
  using InternalOpenHandler = std::function<void(kr::Ref<const kr::Object> asn, bool, kr::Ref<const RZError>)>;

  // A link of this class with the URL and the record (neither null).
  static kr::Ref<QBAppLink> _appLinkWithURL(KRURLRef url, const QBApplicationRecord* record);
  static kr::Ref<const QBAppLink> initWithCoder(RZCoder& coder);

  kr::Ref<KRURLRef> URL() const;
  void setURL(KRURLRef url);
  kr::Ref<const QBApplicationRecord> targetApplicationRecord() const;
  void setTargetApplicationRecord(const QBApplicationRecord* record);
  kr::Ref<const kr::Object> targetApplicationProxy() const;

  // ---- Finding links ----
  static kr::Ref<KRArrayRef> appLinksWithURL(KRURLRef url, size_t limit, bool includeLinksForCurrentApplication,
                                             kr::Ref<const RZError>* error);
  static kr::Ref<KRArrayRef> appLinksWithURL(KRURLRef url, size_t limit, kr::Ref<const RZError>* error);
  static void getAppLinkWithURL(KRURLRef url, LinkHandler completionHandler);
  static void getAppLinksWithURL(KRURLRef url, LinksHandler completionHandler);
  static void afterAppLinksBecomeAvailableForURL(KRURLRef url, size_t limit, LinksHandler block);
  static kr::Ref<KRArrayRef> _appLinksWithState(const _QBAppLinkOpenState* state, QBContext* context, size_t limit,
                                                kr::Ref<const RZError>* error);
  QB_NODISCARD static bool URLComponentsAreValidForAppLinks(const QBAppLinkURLComponents* components, kr::Ref<const RZError>* error);
  QB_NODISCARD static bool _URLIsValidForAppLinks(KRURLRef url, kr::Ref<const RZError>* error);

  // ---- Opening ----
  void openWithConfiguration(const RZObject* configuration, OpenHandler completionHandler) const;
  void openWithCompletionHandler(OpenHandler completionHandler) const;
  static void openWithURL(KRURLRef url, const RZObject* configuration, OpenHandler completionHandler);
  static void openWithURL(KRURLRef url, OpenHandler completionHandler);
  static void _openWithAppLink(const QBAppLink* link, const _QBAppLinkOpenState* state, InternalOpenHandler handler);
  static void _openAppLink(const QBAppLink* link, const _QBAppLinkOpenState* state, InternalOpenHandler handler);

  // ---- Events ----
  // The user activity that continues the link (a web-browsing activity with
  // the link's URL and the configuration's referrer), and the "optc" event
  // that hands it to the target application. Activity continuation is absent
  // on this platform: no activity can be made, so both give null with -41.
  kr::Ref<const RZObject> _userActivityWithState(const _QBAppLinkOpenState* state, kr::Ref<const RZError>* error) const;
  kr::Ref<const RZObject> _orvaneEventWithState(const _QBAppLinkOpenState* state, bool preserveReferrerURL,
                                                kr::Ref<const RZError>* error) const;

  // ---- Settings ----
  static bool areEnabledByDefault();
  virtual bool isEnabled() const;
  virtual bool isAlwaysEnabled() const { return false; }
  QB_NODISCARD virtual bool setEnabled(bool enabled, kr::Ref<const RZError>* error);
  void setEnabled(bool enabled) { (void)setEnabled(enabled, nullptr); }
  virtual kr::Ref<KRDictionaryRef> browserSettings() const;
  QB_NODISCARD virtual bool setBrowserSettings(KRDictionaryRef settings, kr::Ref<const RZError>* error);
  void setBrowserSettings(KRDictionaryRef settings) { (void)setBrowserSettings(settings, nullptr); }
  QB_NODISCARD virtual bool removeSettingsReturningError(kr::Ref<const RZError>* error);
  // Forwarded unchanged to the web-credentials link class.
  QB_NODISCARD static bool removeAllSettingsReturningError(kr::Ref<const RZError>* error);
  static int64_t settingsSwitchStateForApplicationIdentifier(KRStringRef applicationIdentifier);
  QB_NODISCARD static bool setSettingsSwitchState(int64_t state, KRStringRef applicationIdentifier, kr::Ref<const RZError>* error);
  int64_t openStrategy() const { return isEnabled() ? 2 : 0; }
  void setOpenStrategy(int64_t strategy) { setEnabled(strategy != 0); }
  // The three web-browser opens (…setAppropriateOpenStrategyAndWebBrowserState:,
  // …setOpenStrategy:webBrowserState:, …configuration:): the handler gets
  // false with -4, nothing else happens.
  void openInWebBrowser(bool inBrowser, bool setAppropriateOpenStrategyAndWebBrowserState,
                        OpenHandler completionHandler) const;
  void openInWebBrowser(bool inBrowser, int64_t openStrategy, KRDictionaryRef webBrowserState,
                        OpenHandler completionHandler) const;
  void openInWebBrowser(bool inBrowser, int64_t openStrategy, KRDictionaryRef webBrowserState,
                        const RZObject* configuration, OpenHandler completionHandler) const;

  // ---- Access ----
  static bool auditTokenHasReadAccess(audit_token_t token);
  static bool auditTokenHasWriteAccess(audit_token_t token);
  static bool currentProcessHasReadAccess();
  static bool currentProcessHasWriteAccess();

  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  KRStringRef copyDebugDescription() const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  QBAppLink() = default;

 private:
  mutable std::mutex lock_;  // guards URL_ and record_
  kr::Ref<KRURLRef> URL_;
  kr::Ref<const QBApplicationRecord> record_;
  kr::Ref<const kr::Object> proxy_;
};

// The base of the plug-ins that find links.
class QB_EXPORT _QBAppLinkPlugIn : public RZObject {
  RZ_DECLARE_CLASS(_QBAppLinkPlugIn);

 public:
  // A plug-in class: its name, whether it is the base class, and its maker.
  struct PlugInClass {
    const char* name;
    std::function<kr::Ref<_QBAppLinkPlugIn>()> make;
    bool isBaseClass = false;
  };
  static std::vector<PlugInClass> plugInClasses();
  static bool canHandleURLComponents(const PlugInClass& plugInClass, const QBAppLinkURLComponents* components);

  // The links this plug-in finds; the base class: null with -4.
  virtual kr::Ref<KRArrayRef> appLinksWithContext(QBContext* context, kr::Ref<const RZError>* error);

  QBAppLinkURLComponents URLComponents() const;
  void setURLComponents(const QBAppLinkURLComponents& components);
  size_t limit = 0;
  kr::Ref<const _QBAppLinkOpenState> state() const;
  void setState(const _QBAppLinkOpenState* state);

 protected:
  _QBAppLinkPlugIn() = default;

 private:
  mutable std::mutex lock_;  // guards components_ and state_
  QBAppLinkURLComponents components_;
  kr::Ref<const _QBAppLinkOpenState> state_;
};
