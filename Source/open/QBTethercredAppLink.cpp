// App links through the shared web credentials framework: the plug-in, the
// link class, its settings and the wait for site approvals.
#include "open/QBTethercredAppLink.h"

#include <climits>
#include <set>
#include <string>

#include "Dispatch/Group.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Log/Log.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPropertyList.h"
#include "VXStore/VXString.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"
#include "base/QBSecureCoding.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingRun.h"
#include "open/QBAppLinkServices.h"

// Connects web links to the applications approved to open them, using service details supplied by
// the shared web credentials framework. The plug-in asks the framework for the details of a URL's
// host, matches them to a registered bundle through the binding evaluator and builds links that
// carry both the binding and the details. A link's settings are stored by the framework under its
// application identifier, so links of the same application share them. Writes go through one read,
// change and commit loop. The framework's classes are looked up at run time and may be missing,
// which the methods answer with an error, a null or an empty result.
RZ_REGISTER_CLASS(_QBTethercredAppLink, QBAppLink);

namespace {

constexpr const char* kFile = "QBAppLinkPlugIn";

kr::Ref<const RZError> statusError(const char* function, int line, OSStatus status, std::string_view debug = {}) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, function, line, debug);
}
// A macro rather than a function, so that the error records the function and line of the place
// that failed.
#define QB_STATUS_ERROR(...) statusError(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)

// Lets callers pass null when they don't want the error, so the methods below need no check of
// their own.
void store(kr::Ref<const RZError>* out, kr::Ref<const RZError> error) {
  if (out) *out = std::move(error);
}

const Log::Handle& defaultLog() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "default");
  return handle;
}

// Gives null for an element of another class, and for every element when the framework's class is
// missing. The pointer is borrowed from the array, so a caller that outlives the array must take
// its own reference.
const _TKJServiceDetails* detailsAt(KRArrayRef array, KRIndex i) {
  const kr::Object* object = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(array, i));
  const TKJServiceDetailsClass* cls = _QBTKJServiceDetailsClass();
  if (!cls || !rz::isKindOf(object, cls->objectClass())) return nullptr;
  return static_cast<const _TKJServiceDetails*>(static_cast<const RZObject*>(object));
}

kr::Ref<KRArrayRef> emptyArray() { return kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks)); }

kr::Ref<KRArrayRef> arrayOf(const std::vector<kr::Ref<_QBTethercredAppLink>>& links) {
  std::vector<const void*> values;
  for (const auto& link : links) values.push_back(static_cast<const kr::Object*>(link.get()));
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}

// The two settings this code writes. Removing settings passes this set, so a new key must be added
// here or it would be left behind.
kr::Ref<KRSetRef> bothKeys() {
  const void* keys[] = {Quaybell::Tethercred::enabledKey(), Quaybell::Tethercred::browserSettingsKey()};
  return kr::adopt(KRSetCreate(nullptr, keys, 2, &kKRTypeSetCallBacks));
}

}  // namespace

namespace Quaybell::Tethercred {

// The key names are part of the stored settings: with a changed string, values saved earlier would
// no longer be found.
KRStringRef enabledKey() { return KRSTR("com.orvane.Quaybell.enabled"); }
KRStringRef browserSettingsKey() { return KRSTR("com.orvane.Quaybell.browserSettings"); }

// Accepts a bundle in one of two ways: its team ID equals the specifier's prefix, or the
// application identifier in its entitlements equals the specifier's in full. A web browser is
// refused before either test. With prefix "ABCDE12345", a bundle of team "ABCDE12345" passes at
// once, while one of another team must still match by entitlement.
bool bundleMayTakeLinks(QBContext* context, const QBBinding& binding, const TKJServiceSpecifier& specifier) {
  const QBBundleData* data = binding.bundleData;
  if (!context || !context->db || !data) return false;
  if (data->moreFlags & kQBBundleMoreFlagIsWebBrowser) return false;
  kr::Ref<KRStringRef> prefix = specifier.applicationIdentifierPrefix();
  if (prefix && data->base.teamID) {
    kr::Ref<KRStringRef> team = kr::adopt(_VXStringCopyKRString(context->db->store(), data->base.teamID));
    // A different team doesn't refuse the bundle; it just moves on to the entitlements.
    if (team && KREqual(team.get(), prefix.get())) return true;
  }
  if (!specifier.applicationIdentifier || !data->base.entitlements) return false;
  // The data is owned (over the store's bytes, no copy).
  kr::Ref<KRDataRef> bytes = kr::adopt(_QBPlistGet(context->db.get(), data->base.entitlements));
  if (!bytes) return false;
  kr::Ref<const QBPropertyList> entitlements = QBPropertyList::propertyListWithData(bytes.get());
  kr::Ref<KRStringRef> identifier = entitlements ? entitlements->_applicationIdentifier() : nullptr;
  // Entitlements that can't be read, or that have no identifier, lead to a refusal.
  return identifier && KREqual(identifier.get(), specifier.applicationIdentifier.get());
}

// The bodies of the base class's forwarded settings operations.
bool removeAllSettings(kr::Ref<const RZError>* error) { return _QBTethercredAppLink::removeAllSettingsReturningError(error); }
int64_t settingsSwitchState(KRStringRef applicationIdentifier) {
  return _QBTethercredAppLink::settingsSwitchStateForApplicationIdentifier(applicationIdentifier);
}
bool setSettingsSwitchState(int64_t state, KRStringRef applicationIdentifier, kr::Ref<const RZError>* error) {
  return _QBTethercredAppLink::setSettingsSwitchState(state, applicationIdentifier, error);
}

}  // namespace Quaybell::Tethercred

namespace Quaybell {

// The entry holds a factory, so the plug-in is created when it is asked for. The factory gives
// null if the framework is not available.
std::vector<_QBAppLinkPlugIn::PlugInClass> webCredentialsPlugInClasses() {
  return {{"_QBTethercredAppLinkPlugIn", []() -> kr::Ref<_QBAppLinkPlugIn> {
             kr::Ref<_QBTethercredAppLinkPlugIn> plugIn = _QBTethercredAppLinkPlugIn::make();
             return kr::Ref<_QBAppLinkPlugIn>(plugIn.get());
           }}};
}

}  // namespace Quaybell

// ---- Links ----

kr::Ref<_QBTethercredAppLink> _QBTethercredAppLink::_appLinkWithURL(KRURLRef url, const QBApplicationRecord* record) {
  QB_REQUIRE_PARAMETER(url != nullptr, "aURL != nil", kFile);
  QB_REQUIRE_PARAMETER(record != nullptr, "appRecord != nil", kFile);
  _QBIsTKJAvailable();  // what the class's first use loads
  kr::Ref<_QBTethercredAppLink> link = kr::Ref<_QBTethercredAppLink>::adopt(new _QBTethercredAppLink);
  link->setURL(url);
  link->setTargetApplicationRecord(record);
  return link;
}

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// binding.
QBBinding _QBTethercredAppLink::binding() const {
  std::lock_guard<std::mutex> guard(bindingLock_);
  return binding_;
}

void _QBTethercredAppLink::setBinding(const QBBinding& binding) {
  std::lock_guard<std::mutex> guard(bindingLock_);
  binding_ = binding;
}

kr::Ref<const _TKJServiceDetails> _QBTethercredAppLink::serviceDetails() const { return serviceDetails_; }
void _QBTethercredAppLink::setServiceDetails(const _TKJServiceDetails* details) {
  serviceDetails_ = kr::Ref<const _TKJServiceDetails>(details);
}

// The string is borrowed from the service details and is valid as long as the link keeps them. A
// link without details has no identifier.
KRStringRef _QBTethercredAppLink::applicationIdentifier() const {
  return serviceDetails_ ? serviceDetails_->serviceSpecifier.applicationIdentifier.get() : nullptr;
}

// The base class writes its part first, and initWithCoder reads in the same order. The binding is
// not written here, so a decoded link starts with a default one.
void _QBTethercredAppLink::encodeWithCoder(RZCoder& coder) const {
  QBAppLink::encodeWithCoder(coder);
  coder.encodeObject(serviceDetails_.get(), KRSTR("serviceDetails"));
}

kr::Ref<const _QBTethercredAppLink> _QBTethercredAppLink::initWithCoder(RZCoder& coder) {
  kr::Ref<const QBAppLink> base = QBAppLink::initWithCoder(coder);
  if (!base) return nullptr;
  const TKJServiceDetailsClass* cls = _QBTKJServiceDetailsClass();
  kr::Ref<const kr::Object> details =
      cls ? qb_decodeObjectOfClass(coder, cls->objectClass(), KRSTR("serviceDetails")) : nullptr;
  // Missing details alone are no failure, and the link is then built without them. An error
  // recorded by the coder does reject the whole link.
  if (coder.error()) return nullptr;
  kr::Ref<_QBTethercredAppLink> link = _appLinkWithURL(base->URL().get(), base->targetApplicationRecord().get());
  if (details) link->setServiceDetails(static_cast<const _TKJServiceDetails*>(static_cast<const RZObject*>(details.get())));
  return kr::Ref<const _QBTethercredAppLink>(link.get());
}

// ---- Settings ----

TKJServiceSpecifier _QBTethercredAppLink::_TKJSpecifierForSettingsWithApplicationIdentifier(
    KRStringRef applicationIdentifier) {
  const TKJServiceSpecifierClass* cls = _QBTKJServiceSpecifierClass();
  if (!cls) return {};
  // The host is null because settings belong to an application, not to one of its sites.
  return cls->make(_QBTKJServiceTypeAppLinks(), applicationIdentifier, nullptr);
}

TKJServiceSpecifier _QBTethercredAppLink::_TKJSpecifierForSettings() const {
  return _TKJSpecifierForSettingsWithApplicationIdentifier(applicationIdentifier());
}

kr::Ref<_TKJServiceSettings> _QBTethercredAppLink::_TKJSettingsWithApplicationIdentifier(
    KRStringRef applicationIdentifier, kr::Ref<const RZError>* error) {
  const TKJServiceSettingsClass* cls = _QBTKJServiceSettingsClass();
  if (!cls) {
    store(error, QB_STATUS_ERROR(kQBUnimplementedErr));
    return nullptr;
  }
  const TKJServiceSpecifier specifier = _TKJSpecifierForSettingsWithApplicationIdentifier(applicationIdentifier);
  return kr::Ref<_TKJServiceSettings>::adopt(cls->copySettingsForSpecifier(&specifier, error));
}

kr::Ref<_TKJServiceSettings> _QBTethercredAppLink::_TKJSettingsReturningError(kr::Ref<const RZError>* error) const {
  return _TKJSettingsWithApplicationIdentifier(applicationIdentifier(), error);
}

// Changes one key by reading the settings, setting the value and committing. If another writer
// commits in between, the commit fails as stale, and the next pass reads the new settings and sets
// the key again, so the other writer's change to a different key is kept. Any other failure ends
// the loop and is reported.
bool _QBTethercredAppLink::_setTKJSetting(KRTypeRef value, KRStringRef key, KRStringRef applicationIdentifier,
                                          kr::Ref<const RZError>* error) {
  for (;;) {
    kr::Ref<const RZError> readError;
    kr::Ref<_TKJServiceSettings> settings = _TKJSettingsWithApplicationIdentifier(applicationIdentifier, &readError);
    if (!settings) {
      store(error, readError);
      return false;
    }
    settings->setObject(value, key);
    kr::Ref<const RZError> commitError;
    if (settings->commit(&commitError)) return true;
    // The domain may be unavailable. The commit error is then reported instead of retried, since
    // the code number means nothing without its domain.
    KRStringRef domain = _QBTKJErrorDomain();
    // Another writer came first: start over from what it wrote.
    if (commitError && domain && KREqual(commitError->domain(), domain) &&
        commitError->code() == kTKJErrorStaleSettings)
      continue;
    store(error, commitError);
    return false;
  }
}

bool _QBTethercredAppLink::_setTKJSetting(KRTypeRef value, KRStringRef key, kr::Ref<const RZError>* error) const {
  return _setTKJSetting(value, key, applicationIdentifier(), error);
}

bool _QBTethercredAppLink::isAlwaysEnabled() const { return serviceDetails_ && serviceDetails_->isAlwaysEnabled; }

// Decides in a fixed order: details marked as always enabled, then the stored setting, then the
// default in the details, then the class default. The settings are read at most once per filled
// cache, so details that share a cache must belong to the same application. Null details without
// cached settings go straight to the class default.
bool _QBTethercredAppLink::_areAppLinksEnabledForServiceDetails(const _TKJServiceDetails* details,
                                                                kr::Ref<_TKJServiceSettings>* cachedSettings) {
  if (details && details->isAlwaysEnabled) return true;
  kr::Ref<_TKJServiceSettings> local;
  kr::Ref<_TKJServiceSettings>& settings = cachedSettings ? *cachedSettings : local;
  // A failed read leaves the cache empty, so the next details sharing it will try again.
  if (!settings && details)
    settings = _TKJSettingsWithApplicationIdentifier(details->serviceSpecifier.applicationIdentifier.get(), nullptr);
  if (settings) {
    // Passes 0 instead of a type ID because both a boolean and a number are accepted below. A
    // value of another type is ignored and the defaults decide.
    kr::Ref<KRTypeRef> value = settings->objectForKey(Quaybell::Tethercred::enabledKey(), 0);
    if (value && KRGetTypeID(value.get()) == KRBooleanGetTypeID())
      return KRBooleanGetValue(static_cast<KRBooleanRef>(value.get()));
    if (value && KRGetTypeID(value.get()) == KRNumberGetTypeID()) {
      int64_t number = 0;
      KRNumberGetValue(static_cast<KRNumberRef>(value.get()), kKRNumberSInt64Type, &number);
      // A stored 0 means off and another number, such as 1, means on.
      return number != 0;
    }
  }
  // The default in the details is optional: an explicit false is used as it is, and an absent one
  // leaves the choice to the class.
  if (details && details->isEnabledByDefault) return *details->isEnabledByDefault;
  return areEnabledByDefault();
}

bool _QBTethercredAppLink::isEnabled() const {
  kr::Ref<_TKJServiceSettings> cache;
  return _areAppLinksEnabledForServiceDetails(serviceDetails_.get(), &cache);
}

// The setting is stored for the application identifier, so this switches the other links of the
// same application too.
bool _QBTethercredAppLink::setEnabled(bool enabled, kr::Ref<const RZError>* error) {
  return _setTKJSetting(enabled ? kKRBooleanTrue : kKRBooleanFalse, Quaybell::Tethercred::enabledKey(), error);
}

// Settings that can't be read and a value that isn't a dictionary are treated alike: the caller
// gets the base class's settings instead of an error.
kr::Ref<KRDictionaryRef> _QBTethercredAppLink::browserSettings() const {
  kr::Ref<_TKJServiceSettings> settings = _TKJSettingsReturningError(nullptr);
  kr::Ref<KRTypeRef> value =
      settings ? settings->objectForKey(Quaybell::Tethercred::browserSettingsKey(), KRDictionaryGetTypeID()) : nullptr;
  if (value) return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(value.get()));
  return QBAppLink::browserSettings();  // empty
}

bool _QBTethercredAppLink::setBrowserSettings(KRDictionaryRef settings, kr::Ref<const RZError>* error) {
  return _setTKJSetting(settings, Quaybell::Tethercred::browserSettingsKey(), error);
}

// Removes both keys for this link's application, which returns it to the defaults. Other
// applications keep their settings.
bool _QBTethercredAppLink::removeSettingsReturningError(kr::Ref<const RZError>* error) {
  const TKJServiceSettingsClass* cls = _QBTKJServiceSettingsClass();
  if (!cls) {
    store(error, QB_STATUS_ERROR(kQBUnimplementedErr));
    return false;
  }
  const TKJServiceSpecifier specifier = _TKJSpecifierForSettings();
  return cls->removeKeysForSpecifier(bothKeys().get(), &specifier, error);
}

// Works on the whole app links service type instead of one specifier, so it resets the settings of
// all applications at once.
bool _QBTethercredAppLink::removeAllSettingsReturningError(kr::Ref<const RZError>* error) {
  const TKJServiceSettingsClass* cls = _QBTKJServiceSettingsClass();
  if (!cls) {
    store(error, QB_STATUS_ERROR(kQBUnimplementedErr));
    return false;
  }
  return cls->removeKeysForServiceType(bothKeys().get(), _QBTKJServiceTypeAppLinks(), error);
}

// Sums up the application's services as one switch. Those that are always enabled are taken out of
// the total, because a switch can't change them. With three services, one always enabled, one on
// and one off, the total is 2 and one is enabled, which gives Mixed.
QBAppLinkSettingsSwitchState _QBTethercredAppLink::settingsSwitchStateForApplicationIdentifier(
    KRStringRef applicationIdentifier) {
  const TKJServiceDetailsClass* cls = _QBTKJServiceDetailsClass();
  if (!cls) return QBAppLinkSettingsSwitchStateNone;
  const TKJServiceSpecifier specifier = _TKJSpecifierForSettingsWithApplicationIdentifier(applicationIdentifier);
  kr::Ref<KRArrayRef> all = kr::adopt(cls->copyDetailsForSpecifier(&specifier, nullptr));
  const KRIndex count = all ? KRArrayGetCount(all.get()) : 0;
  KRIndex total = count, enabled = 0;
  // Sharing one cache is valid here because the details were all asked for by the same application
  // identifier.
  kr::Ref<_TKJServiceSettings> cache;
  for (KRIndex i = 0; i < count; ++i) {
    const _TKJServiceDetails* details = detailsAt(all.get(), i);
    if (!details) {
      --total;
      continue;
    }
    if (details->isAlwaysEnabled) --total;
    else if (_areAppLinksEnabledForServiceDetails(details, &cache)) ++enabled;
  }
  // Must come before the next test: with nothing to switch, enabled and total are both 0 and would
  // otherwise count as On.
  if (total == 0) return QBAppLinkSettingsSwitchStateNone;
  if (enabled == total) return QBAppLinkSettingsSwitchStateOn;
  if (enabled == 0) return QBAppLinkSettingsSwitchStateOff;
  return QBAppLinkSettingsSwitchStateMixed;
}

bool _QBTethercredAppLink::setSettingsSwitchState(int64_t state, KRStringRef applicationIdentifier,
                                                  kr::Ref<const RZError>* error) {
  // None and Mixed describe a result and can't be stored, so they are refused with a parameter
  // error.
  if (state != QBAppLinkSettingsSwitchStateOff && state != QBAppLinkSettingsSwitchStateOn) {
    store(error, QB_STATUS_ERROR(kQBParamErr, "state"));
    return false;
  }
  return _setTKJSetting(state == QBAppLinkSettingsSwitchStateOn ? kKRBooleanTrue : kKRBooleanFalse,
                        Quaybell::Tethercred::enabledKey(), applicationIdentifier, error);
}

// ---- Waiting for approvals ----

void _QBTethercredAppLink::afterAppLinksBecomeAvailableForURL(KRURLRef url, size_t limit, LinksHandler block) {
  // The work runs after this method has returned, so it holds its own reference to the URL.
  // Failures are also reported through the block, not by the method.
  kr::Ref<KRURLRef> kept(url);
  Quaybell::appLinksQueue().async([kept, limit, block] {
    const QBAppLinkURLComponents components = QBAppLinkURLComponents::fromURL(kept.get());
    if (components.host.empty()) return block(nullptr, QB_STATUS_ERROR(kQBParamErr, "aURL"));
    const TKJServiceDetailsClass* cls = _QBTKJServiceDetailsClass();
    const TKJServiceSpecifierClass* specifiers = _QBTKJServiceSpecifierClass();
    if (!cls || !specifiers) return block(nullptr, QB_STATUS_ERROR(kQBUnimplementedErr));
    kr::Ref<KRStringRef> host = kr::makeString(components.host);
    // The application identifier is null, so the question covers the applications of this host
    // rather than a single one.
    const TKJServiceSpecifier specifier = specifiers->make(_QBTKJServiceTypeAppLinks(), nullptr, host.get());
    kr::Ref<const RZError> error;
    kr::Ref<KRArrayRef> all = kr::adopt(cls->copyDetailsForSpecifier(&specifier, &error));
    if (!all) return block(nullptr, error);
    // Looks the links up again instead of using the details fetched above, because the approvals
    // may have changed which links exist.
    auto finish = [kept, limit, block] {
      kr::Ref<const RZError> lookupError;
      kr::Ref<KRArrayRef> links = QBAppLink::appLinksWithURL(kept.get(), limit, &lookupError);
      block(links, lookupError);
    };
    const KRIndex count = KRArrayGetCount(all.get());
    // With a single service, its error is the answer and goes to the caller. With several,
    // failures are only logged and the look-up runs anyway, so that one bad site doesn't hide the
    // others.
    if (count == 1 && detailsAt(all.get(), 0)) {
      cls->waitForSiteApproval(detailsAt(all.get(), 0),
                               [finish, block](kr::Ref<const _TKJServiceDetails> updated, kr::Ref<const RZError> e) {
                                 // The look-up is sent to the links queue instead of running
                                 // inside the framework's callback.
                                 if (updated) return Quaybell::appLinksQueue().async(finish);
                                 block(nullptr, e);
                               });
      return;
    }
    dispatch::Group group = dispatch::Group::create();
    for (KRIndex i = 0; i < count; ++i) {
      const _TKJServiceDetails* details = detailsAt(all.get(), i);
      if (!details) continue;
      // Entered before the wait begins, so a callback that comes at once can't leave a group it
      // hasn't entered.
      group.enter();
      // The callback may run after the array is gone, and it still needs the details for its log
      // message.
      kr::Ref<const _TKJServiceDetails> keptDetails(details);
      cls->waitForSiteApproval(details, [group, keptDetails](kr::Ref<const _TKJServiceDetails> updated,
                                                             kr::Ref<const RZError> e) {
        if (!updated)
          QB_LOG_ERROR(defaultLog(),
                       "Error getting updated TKJ service details for %@ (ignoring due to batch operation): %@",
                       keptDetails->serviceSpecifier.applicationIdentifier.get(), e.get());
        // Reached on success and on failure alike. A missed leave would keep the group from
        // finishing, and the block would not be called.
        group.leave();
      });
    }
    // Set up after the loop, when the group has been entered for each wait. If there was nothing
    // to wait for, the group is empty and finish is queued right away.
    group.notify(Quaybell::appLinksQueue(), finish);
  });
}

// ---- The plug-in ----

kr::Ref<_QBTethercredAppLinkPlugIn> _QBTethercredAppLinkPlugIn::make() {
  if (!_QBIsTKJAvailable()) return nullptr;
  return kr::Ref<_QBTethercredAppLinkPlugIn>::adopt(new _QBTethercredAppLinkPlugIn);
}

// Null means the caller is unknown, and then no application is left out as the caller.
kr::Ref<KRStringRef> _QBTethercredAppLinkPlugIn::callingBundleIdentifier() const {
  kr::Ref<const _QBAppLinkOpenState> openState = state();
  if (!openState || !openState->auditToken()) return nullptr;
  return kr::adopt(_QBCopyBundleIdentifierForAuditToken(openState->auditToken(), true));
}

std::optional<QBBinding> _QBTethercredAppLinkPlugIn::bindingWithContext(QBContext* context,
                                                                        const _TKJServiceDetails* details,
                                                                        KRStringRef callingBundleIdentifier) {
  QB_REQUIRE_PARAMETER(context != nullptr, "ctx != NULL", kFile);
  QB_REQUIRE_PARAMETER(details != nullptr, "serviceDetails != nil", kFile);
  if (!details->isApproved) return std::nullopt;
  const TKJServiceSpecifier specifier = details->serviceSpecifier;
  kr::Ref<KRStringRef> bundleIdentifier = specifier.bundleIdentifier();
  if (!bundleIdentifier) return std::nullopt;
  // An application is not offered a link to itself. The comparison ignores case, so
  // "com.Example.App" is taken as the same application as "com.example.app".
  if (callingBundleIdentifier &&
      KRStringCompare(callingBundleIdentifier, bundleIdentifier.get(), kKRCompareCaseInsensitive) == kKRCompareEqualTo)
    return std::nullopt;
  return bestBinding(context, bundleIdentifier.get(), specifier);
}

// A bundle identifier alone doesn't prove that a bundle belongs to the approved team. The filter
// therefore narrows the candidates with bundleMayTakeLinks, and the best one is picked from those
// that pass.
std::optional<QBBinding> _QBTethercredAppLinkPlugIn::bestBinding(QBContext* context, KRStringRef bundleIdentifier,
                                                                 const TKJServiceSpecifier& specifier) {
  Quaybell::BindingEvaluator evaluator =
      Quaybell::BindingEvaluator::CreateWithBundleInfo(bundleIdentifier, nullptr, 0, QBVersionNumber{}, 1);
  // The specifier is captured by value, so the filter doesn't depend on the caller's copy.
  evaluator.setFilter_NoIO(KRSTR("universal links"), [specifier](QBContext* ctx, const QBBinding& binding) {
    return Quaybell::Tethercred::bundleMayTakeLinks(ctx, binding, specifier);
  });
  return Quaybell::BindingEvaluation::getBestBinding(context, evaluator, nullptr);
}

void _QBTethercredAppLinkPlugIn::enumerateBindingsWithContext(
    QBContext* context, KRArrayRef results,
    const std::function<void(const QBBinding&, const _TKJServiceDetails*)>& block) {
  QB_REQUIRE_PARAMETER(results != nullptr, "serviceDetails != nil", kFile);
  kr::Ref<const _QBAppLinkOpenState> openState = state();
  // When the open state asks for the calling application's links too, the identifier stays null,
  // which switches off the exclusion in bindingWithContext.
  kr::Ref<KRStringRef> calling =
      openState && openState->includeLinksForCallingApplication ? nullptr : callingBundleIdentifier();
  std::set<QBBundleID> reported;
  size_t count = 0;
  for (KRIndex i = 0; i < KRArrayGetCount(results); ++i) {
    const _TKJServiceDetails* details = detailsAt(results, i);
    if (!details) continue;
    std::optional<QBBinding> binding = bindingWithContext(context, details, calling.get());
    if (binding) {
      // A second service of the same application ends the enumeration.
      if (!reported.insert(binding->bundle).second) return;
      block(*binding, details);
      ++count;
    }
    // Only reported bindings count toward the limit. Details that are not approved or have no
    // matching bundle don't use it up.
    if (count >= limit) return;
  }
}

kr::Ref<KRArrayRef> _QBTethercredAppLinkPlugIn::appLinksWithContext(QBContext* context, KRArrayRef results) {
  std::vector<kr::Ref<_QBTethercredAppLink>> links;
  // Holds the records until their properties are resolved together at the end.
  std::vector<kr::Ref<const QBApplicationRecord>> records;
  const QBAppLinkURLComponents components = URLComponents();
  enumerateBindingsWithContext(context, results, [&](const QBBinding& binding, const _TKJServiceDetails* details) {
    kr::Ref<QBApplicationRecord> record =
        QBApplicationRecord::_initWithContext(context, binding.bundle, binding.bundleData, nullptr);
    // Without a record or a parsed URL the link can't be built, so the binding is passed over.
    if (!record || !components.url) return;
    kr::Ref<_QBTethercredAppLink> link = _QBTethercredAppLink::_appLinkWithURL(components.url.get(), record.get());
    link->setBinding(binding);
    link->setServiceDetails(details);
    links.push_back(link);
    records.emplace_back(record.get());
  });
  // With a limit and at least two links, enabled links move to the front and the order within both
  // groups stays. For limit 3 and links A off, B on, C off, the result is B, A, C. Without a limit
  // the order found is kept, and the settings are not read here.
  if (limit != SIZE_MAX && links.size() >= 2) {
    std::vector<kr::Ref<_QBTethercredAppLink>> enabled, disabled;
    for (auto& link : links) (link->isEnabled() ? enabled : disabled).push_back(link);
    if (enabled.size() < limit) enabled.insert(enabled.end(), disabled.begin(), disabled.end());
    links = std::move(enabled);
  }
  std::vector<const QBRecord*> plain;
  for (const auto& record : records) plain.push_back(record.get());
  // Done before returning, while the context is still open, because the caller may close it as
  // soon as it has the links.
  if (!plain.empty()) QBRecord::resolveAllPropertiesOfRecords(plain.data(), plain.size(), nullptr);
  return arrayOf(links);
}

// Gives an array in every case, empty when something is missing or fails. The error is cleared at
// the start and not set afterwards, so an empty array is the one sign that no link was found.
kr::Ref<KRArrayRef> _QBTethercredAppLinkPlugIn::appLinksWithContext(QBContext* given, kr::Ref<const RZError>* error) {
  store(error, nullptr);
  kr::Ref<KRArrayRef> result = emptyArray();
  const TKJServiceDetailsClass* cls = _QBTKJServiceDetailsClass();
  const TKJServiceSpecifierClass* specifiers = _QBTKJServiceSpecifierClass();
  const QBAppLinkURLComponents components = URLComponents();
  if (!cls || !specifiers || components.host.empty()) return result;
  kr::Ref<KRStringRef> host = kr::makeString(components.host);
  const TKJServiceSpecifier specifier = specifiers->make(_QBTKJServiceTypeAppLinks(), nullptr, host.get());
  kr::Ref<const _QBAppLinkOpenState> openState = state();
  kr::Ref<KRArrayRef> answer;
  // The framework's call that takes an audit token is optional, so it is tested before use.
  // Without it, or without a token, the plain question is asked.
  if (openState && openState->auditToken() && cls->copyDetailsForURLWithAuditToken)
    answer = kr::adopt(cls->copyDetailsForURLWithAuditToken(&specifier, host.get(), limit, openState->auditToken(), nullptr));
  else
    answer = kr::adopt(cls->copyDetailsForURL(&specifier, host.get(), limit, nullptr));
  if (!answer || KRArrayGetCount(answer.get()) == 0) return result;
  // Uses the given context if there is one and opens its own otherwise. Just the one opened here
  // is destroyed, since the given one belongs to the caller. If opening fails, the result stays
  // the empty array.
  auto build = [&] {
    QBContext opened{};
    QBContext* context = given;
    bool mine = false;
    if (!context) {
      if (!_QBContextInitReturningError(&opened, nullptr)) return;
      context = &opened;
      mine = true;
    }
    if (context->db) {
      kr::Ref<KRArrayRef> links = appLinksWithContext(context, answer.get());
      result = links ? links : emptyArray();
    }
    if (mine) _QBContextDestroy(&opened);
  };
  // On the server, the database is read inside the shared execution context. The calling thread
  // must not already be active in it, which the assertion checks before the synchronous read.
  if (__QBDefaultsGetSharedInstance()->isServer()) {
    QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
    if (!execution) return result;
    execution->assertNotActiveForThisThread();
    // The read is synchronous, so the result is set before this method returns and the locals
    // captured by reference are still alive.
    execution->syncRead([&](QBDBExecutionContext*, const RZError*) { build(); });
  } else {
    build();
  }
  return result;
}
