// The plug-in proxy: made from a plug-in unit or from notification values,
// found by identifier, UUID or URL, its Info-dictionary lookups, extension
// point and coding; the VPN plug-in proxy; the hook through which extension
// records make their compatibility objects.
#include "Quaybell/proxies/QBHookwellProxy.h"

#include <cstring>

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/proxies/QBPlugInQuery.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "VXStore/VXString.h"
#include "base/QBSecureCoding.h"
#include "filesystem/FSNode.h"
#include "proxies/QBProxyContext.h"
#include "records/QBHookwellProxyServices.h"
#include "tables/QBLazyPropertyList.h"
#include "urlproperties/QBStringLocalizer.h"
#include "proxies/QBBodies.h"

// Builds proxies that describe plug-ins, either from a database unit, from values carried by a
// notification, or from a coder. Lookups by identifier, UUID or URL run a plug-in query in the
// default query context and choose among its results. The unit path, which extension records also
// reach through an installed hook, gathers the unit's values first and then fills the proxy in one
// pass. Afterwards the stored property list answers key lookups, the extension record answers
// names and containers, and the containing bundle's proxy answers team and personas. VPN plug-in
// proxies carry base bundle state only.
RZ_REGISTER_CLASS(QBHookwellProxy, QBBundleProxy);
RZ_REGISTER_CLASS(QBVPNPluginProxy, QBBundleProxy);

namespace {

// The kind of bundle a VPN plug-in is registered as.
constexpr QBBundleType kVPNPluginBundleType = 5;

// Changes the static type without checking the object, so the caller must have settled the type
// first: dictionaryOf compares type IDs, and initWithCoder names the expected class when it
// decodes.
template <class T>
kr::Ref<T> as(const kr::Object* object) {
  return kr::Ref<T>(static_cast<T>(static_cast<const void*>(object)));
}

// A zero string ID means the unit has no such string and gives null without asking the store.
kr::Ref<KRStringRef> stringOf(_QBDatabase* db, VXStringID string) {
  return string ? kr::adopt(_VXStringCopyKRString(_QBDatabaseGetStore(db), string)) : nullptr;
}

// Copying keeps the proxy's strings independent of the caller's, which could be mutable; null
// stays null.
kr::Ref<KRStringRef> copyOf(KRStringRef string) {
  return string ? kr::adopt(KRStringCreateCopy(nullptr, string)) : nullptr;
}

// Values out of a property list can be of another type than the key suggests, so the type ID is
// compared before the cast and a mismatch reads as absent.
kr::Ref<KRDictionaryRef> dictionaryOf(const kr::Object* object) {
  if (!object || object->typeID() != KRDictionaryGetTypeID()) return nullptr;
  return as<KRDictionaryRef>(object);
}

// The executable UUIDs of the unit: the strings up to the first null one,
// each made a UUID, invalid ones logged and skipped; none without a valid one.
kr::Ref<KRArrayRef> executableUUIDs(_QBDatabase* db, VXArrayID array, KRStringRef bundleIdentifier) {
  if (!array) return nullptr;
  std::vector<kr::Ref<KRStringRef>> texts;
  Boolean hadNull = false;
  _QBDatabaseGetStringArrayWithNullValues(db, array, &texts, &hadNull);
  kr::Ref<KRMutableArrayRef> uuids;
  for (const kr::Ref<KRStringRef>& text : texts) {
    // A null ends the list while an invalid string is only skipped: valid, invalid, valid, null,
    // valid gives two UUIDs, the first and the third.
    if (!text) break;
    kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, text.get()));
    if (!uuid) {
      QB_LOG_DEFAULT(_QBDefaultLog(), "Quaybell: Failed to create a UUID for %@ from invalid string %@",
                     bundleIdentifier, text.get());
      continue;
    }
    // Made on the first valid UUID, so that a list without one returns null and not an empty
    // array.
    if (!uuids) uuids = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    KRArrayAppendValue(uuids.get(), uuid.get());
  }
  return uuids ? kr::adopt(KRArrayCreateCopy(nullptr, uuids.get())) : nullptr;
}

// Whether the URL lies on the root volume; false without a URL or a volume.
bool isOnRootVolume(KRURLRef url) {
  if (!url) return false;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, nullptr);
  // Each step may come back null, for instance when the URL has no node, and the final test then
  // answers false.
  kr::Ref<FSNode> volume = node ? node->volumeNodeWithFlags(0, nullptr) : nullptr;
  const FSNode* root = FSNode::rootVolumeNode();
  return volume && root && KREqual(volume.get(), root);
}

}  // namespace

// The single place where a database unit becomes a plug-in proxy; both hookwellProxyForPlugin
// overloads and the record hook end here.
struct HookwellProxyMaker {
  // Returns null when the unit has no data, its bookmark does not resolve, its node is in the
  // trash, or it has no exact identifier. A given record becomes the proxy's own; with a null one
  // a record is made from the unit.
  static kr::Ref<const QBHookwellProxy> fromUnit(QBPluginID unit, QBContext* context,
                                                 const QBApplicationExtensionRecord* record, bool resolveAndDetach) {
    _QBDatabase* db = context ? context->db.get() : nullptr;
    const QBPluginData* data = _QBGetPlugin(db, unit);
    if (!data) return nullptr;

    kr::Ref<KRURLRef> bundleURL;
    if (data->base.bookmark) {
      // Only a unit that has a bookmark must resolve to a node outside the trash. A unit without
      // one goes on with a null bundle URL.
      kr::Ref<FSNode> node = kr::adopt(_QBAliasCopyResolvedNode(db, data->base.bookmark, nullptr, nullptr, nullptr));
      if (!node || node->isInTrash()) return nullptr;
      bundleURL = kr::Ref<KRURLRef>(node->URL());
    }
    // The exact identifier is mandatory, as the base initialiser and the log messages below use
    // it.
    kr::Ref<KRStringRef> bundleIdentifier = stringOf(db, data->base.exactIdentifier);
    if (!bundleIdentifier) return nullptr;

    bool systemManaged = false;
    // No container leaves this false. The value ends up in onSystemPartition_, so for a unit it is
    // the container's flag that decides, not the volume of the URL.
    if (const QBContainerData* container = data->base.container ? _QBContainerGet(db, data->base.container) : nullptr)
      systemManaged = (container->flags & kQBContainerFlagSystemManaged) != 0;

    kr::Ref<KRStringRef> identifier = stringOf(db, data->identifier);
    // With the override flag the proxy answers to the effective identifier but remembers its own:
    // identifier A with effective identifier B gives pluginIdentifier_ B and originalIdentifier_
    // A. Without the flag both are A. hookwellProxyForIdentifier recognises an override by this
    // difference.
    kr::Ref<KRStringRef> answering =
        (data->pluginFlags & kQBPluginFlagIsOverride) ? stringOf(db, data->effectiveIdentifier) : identifier;
    kr::Ref<KRStringRef> version = kr::adopt(_QBVersionNumberCopyStringRepresentation(data->base.version));
    kr::Ref<KRStringRef> uuidText = stringOf(db, data->uuid);
    // The data container is handed to the bundle proxy's initialiser, which
    // keeps none; the proxy answers the record's.
    kr::Ref<KRArrayRef> hxoUUIDs = executableUUIDs(db, data->base.hxoUUIDs, bundleIdentifier.get());

    _QBLazyPropertyList::ListRef entitlements =
        _QBLazyPropertyList::lazyPropertyListWithContext(context, data->base.entitlements);
    _QBLazyPropertyList::ListRef info = _QBLazyPropertyList::lazyPropertyListWithContext(context, data->base.infoDictionary);
    // A zero unit skips the lazy list, which leaves sdk null. That is logged below but does not
    // stop the build.
    const QBPlistID sdkUnit = _QBPluginGetSDKDictionaryDataUnit(db, unit, data);
    _QBLazyPropertyList::ListRef sdk = sdkUnit ? _QBLazyPropertyList::lazyPropertyListWithContext(context, sdkUnit) : nullptr;
    if (!sdk)
      QB_LOG_ERROR(_QBDefaultLog(), "Invalid overlay plist for extension %@ (%@): %@", answering.get(),
                   bundleURL.get(), KRSTR(""));
    // The merged list, not the plain Info dictionary, is what _setInfoDictionary receives, so
    // every later key lookup on the proxy goes through it.
    kr::Ref<const _QBLazyPropertyList> merged(_QBPlugInPropertyList::initWithInfoPlistSDKPlist(info.get(), sdk.get()).get());
    kr::Ref<KRStringRef> sdkVersion;
    // Compared byte by byte with the null version, so that an unset SDK version stays null and is
    // not turned into a version string.
    if (std::memcmp(&data->base.execSDKVersion, &_kQBVersionNumberNull, sizeof(QBVersionNumber)) != 0)
      sdkVersion = kr::adopt(_QBVersionNumberCopyStringRepresentation(data->base.execSDKVersion));

    auto proxy = kr::Ref<QBHookwellProxy>::adopt(new QBHookwellProxy());
    // The bundle unit is 0 because unit is a plug-in ID, not a bundle ID; the identifier, URL and
    // version are therefore handed over explicitly.
    proxy->initWithBundleUnit(0, context, QBBundleTypeHookwellPlugin, bundleIdentifier.get(), nullptr, nullptr,
                              bundleURL.get(), version.get());
    // Reusing the caller's record ties the proxy to the very record that asked for it and avoids
    // making a second one for the same unit.
    if (record) {
      proxy->appexRecord_ = kr::Ref<const QBApplicationExtensionRecord>(record);
    } else {
      proxy->appexRecord_ = kr::Ref<const QBApplicationExtensionRecord>(
          QBApplicationExtensionRecord::_initWithContext(context, unit, data, nullptr).get());
    }
    // The containing bundle's proxy is reached through the record, so without a record, or without
    // a containing bundle, containingBundle_ stays null and the methods that forward to it use
    // their fallbacks.
    kr::Ref<QBBundleRecord> containing =
        proxy->appexRecord_ ? proxy->appexRecord_->containingBundleRecord() : nullptr;
    if (containing) {
      kr::Ref<const kr::Object> object = containing->compatibilityObject();
      proxy->containingBundle_ = kr::Ref<const QBBundleProxy>(rz::cast<QBBundleProxy>(object.get()));
    }
    proxy->pluginFlags_ = data->pluginFlags;
    proxy->pluginIdentifier_ = answering;
    proxy->originalIdentifier_ = identifier;
    proxy->protocol_ = stringOf(db, data->extensionPointName);
    proxy->extensionPointID_ = stringOf(db, data->rawExtensionPointIdentifier);
    proxy->platform_ = data->base.platform;
    proxy->registrationDate_ = kr::adopt(KRDateCreate(nullptr, KRAbsoluteTime(data->base.registrationTime)));
    // Text that is no valid UUID leaves pluginUUID_ null; the proxy is still returned.
    if (uuidText) proxy->pluginUUID_ = kr::adopt(KRUUIDCreateFromString(nullptr, uuidText.get()));
    proxy->onSystemPartition_ = systemManaged;
    proxy->_setInfoDictionary(merged.get());
    proxy->setHXOUUIDs(hxoUUIDs.get());
    proxy->setSDKVersion(sdkVersion.get());
    proxy->_setEntitlements(entitlements.get());

    // Happens only if the caller asks for it, the global setting is on and there is a record.
    // Resolving has to come before detaching, as in detach(). The containing record is resolved
    // too, but only the extension record is detached here.
    if (resolveAndDetach && _QBDatabaseContextGetDetachProxyObjects() && proxy->appexRecord_) {
      proxy->appexRecord_->_resolveAllProperties();
      if (containing) containing->_resolveAllProperties();
      proxy->appexRecord_->detach();
    }
    return kr::Ref<const QBHookwellProxy>(proxy.get());
  }
};

namespace {

// Records make their compatibility objects through this hook.
void installHook() {
  Quaybell::HookwellProxyServices services;
  services.hookwellProxyForPlugin = [](VXStoreUnitID plugin, QBContext* context,
                                       const QBApplicationExtensionRecord* record,
                                       bool resolveAndDetach) -> kr::Ref<const kr::Object> {
    kr::Ref<const QBHookwellProxy> proxy =
        QBHookwellProxy::hookwellProxyForPlugin(QBPluginID(plugin), context, record, resolveAndDetach);
    return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(proxy.get()));
  };
  Quaybell::Hooks<Quaybell::HookwellProxyServices>::install(services);
}

}  // namespace

// ---- Makers ------------------------------------------------------------------------------------------------

kr::Ref<const QBHookwellProxy> QBHookwellProxy::hookwellProxyForPlugin(QBPluginID unit, QBContext* context) {
  // Without a record of the caller's, one is made from the unit, and it may be resolved and
  // detached at once.
  return hookwellProxyForPlugin(unit, context, nullptr, true);
}

kr::Ref<const QBHookwellProxy> QBHookwellProxy::hookwellProxyForPlugin(QBPluginID unit, QBContext* context,
                                                                       const QBApplicationExtensionRecord* record,
                                                                       bool resolveAndDetach) {
  return HookwellProxyMaker::fromUnit(unit, context, record, resolveAndDetach);
}

// Works without a database: the base gets unit 0 and a null context, and no record or containing
// bundle is set. Names, containers and team ID therefore answer null, and extensionPoint() logs an
// error, since neither of its identifiers is filled in.
kr::Ref<const QBHookwellProxy> QBHookwellProxy::hookwellProxyForUUID(KRUUIDRef uuid, KRStringRef bundleIdentifier,
                                                                     KRStringRef pluginIdentifier,
                                                                     KRStringRef effectiveIdentifier,
                                                                     KRStringRef version, KRURLRef bundleURL) {
  auto proxy = kr::Ref<QBHookwellProxy>::adopt(new QBHookwellProxy());
  proxy->initWithBundleUnit(0, nullptr, QBBundleTypeHookwellPlugin, copyOf(bundleIdentifier).get(), nullptr, nullptr,
                            bundleURL, copyOf(version).get());
  // Mirrors the unit path: the effective identifier wins when there is one, and the plug-in's own
  // is kept as the original. Without an effective identifier both hold equal strings.
  proxy->pluginIdentifier_ = copyOf(effectiveIdentifier ? effectiveIdentifier : pluginIdentifier);
  proxy->originalIdentifier_ = copyOf(pluginIdentifier);
  proxy->pluginUUID_ = kr::Ref<KRUUIDRef>(uuid);
  // Values come from a notification, which anyone may post: the location
  // decides, by the volume it lies on, not the sender.
  proxy->onSystemPartition_ = isOnRootVolume(bundleURL);
  return kr::Ref<const QBHookwellProxy>(proxy.get());
}

// Several plug-ins can match one identifier. An overriding one is preferred wherever it stands in
// the results; otherwise the first match is returned, or null without matches.
kr::Ref<const QBHookwellProxy> QBHookwellProxy::hookwellProxyForIdentifier(KRStringRef identifier) {
  kr::Ref<const QBPlugInQuery> query = QBPlugInQuery::pluginQueryWithIdentifier(identifier);
  kr::Ref<const QBHookwellProxy> first, overriding;
  _QBQueryContext::defaultContext().enumerateResolvedResultsOfQuery(
      query.get(), [&](const _QBQueryResult* result, const RZError*, bool* stop) {
        const auto* proxy = rz::cast<QBHookwellProxy>(result);
        if (!proxy) return;
        if (!first) first = kr::Ref<const QBHookwellProxy>(proxy);
        // With both identifiers present their contents are compared. Otherwise the pointers are,
        // which differ exactly when one of the two is null; two nulls count as equal.
        const bool differs = proxy->pluginIdentifier() && proxy->originalIdentifier()
                                 ? !KREqual(proxy->pluginIdentifier(), proxy->originalIdentifier())
                                 : proxy->pluginIdentifier() != proxy->originalIdentifier();
        // An override settles the search, so the enumeration stops. A plain match must let it run
        // on, because an override may still follow.
        if (differs) {
          overriding = kr::Ref<const QBHookwellProxy>(proxy);
          *stop = true;
        }
      });
  return overriding ? overriding : first;
}

// The first plug-in proxy among the results ends the search; a miss is logged and returns null.
kr::Ref<const QBHookwellProxy> QBHookwellProxy::hookwellProxyForUUID(KRUUIDRef uuid) {
  kr::Ref<const QBPlugInQuery> query = QBPlugInQuery::pluginQueryWithUUID(uuid);
  kr::Ref<const QBHookwellProxy> found;
  _QBQueryContext::defaultContext().enumerateResolvedResultsOfQuery(
      query.get(), [&](const _QBQueryResult* result, const RZError*, bool* stop) {
        if (const auto* proxy = rz::cast<QBHookwellProxy>(result)) {
          found = kr::Ref<const QBHookwellProxy>(proxy);
          *stop = true;
        }
      });
  if (!found) QB_LOG_DEFAULT(_QBDefaultLog(), "Failed to find plugin with UUID %@", uuid);
  return found;
}

// The URL is resolved first, and the given one is used when resolving yields nothing. A miss
// returns null without a log entry, unlike the UUID lookup.
kr::Ref<const QBHookwellProxy> QBHookwellProxy::hookwellProxyForURL(KRURLRef url) {
  kr::Ref<KRURLRef> resolved = url ? kr::adopt(_QBCreateResolvedURL(url)) : nullptr;
  kr::Ref<const QBPlugInQuery> query = QBPlugInQuery::pluginQueryWithURL(resolved ? resolved.get() : url);
  kr::Ref<const QBHookwellProxy> found;
  _QBQueryContext::defaultContext().enumerateResolvedResultsOfQuery(
      query.get(), [&](const _QBQueryResult* result, const RZError*, bool* stop) {
        if (const auto* proxy = rz::cast<QBHookwellProxy>(result)) {
          found = kr::Ref<const QBHookwellProxy>(proxy);
          *stop = true;
        }
      });
  return found;
}

// ---- Answers -----------------------------------------------------------------------------------------------

kr::Ref<KRNumberRef> QBHookwellProxy::platform() const {
  // Platform 0 stands for none and answers null, not the number 0.
  return platform_ ? kr::adopt(_KRNumberCreateWithUInt64(nullptr, platform_)) : nullptr;
}

// Both the list and the dictionary type are checked, so a plug-in whose RZExtension value is
// missing or of another type answers null.
kr::Ref<KRDictionaryRef> QBHookwellProxy::hookwellDictionary() const {
  const QBPropertyList* info = _infoDictionary();
  return info ? dictionaryOf(info->objectForKey(KRSTR("RZExtension"), RZClass::dictionary()).get()) : nullptr;
}

// Builds the whole dictionary; for a single value objectForInfoDictionaryKey is the cheaper way.
kr::Ref<KRDictionaryRef> QBHookwellProxy::infoPlist() const {
  const QBPropertyList* info = _infoDictionary();
  return info ? info->_expensiveDictionaryRepresentation() : nullptr;
}

// The scope picks where to look: 0 takes the extension's attributes and then the top level, 1 only
// the RZExtension dictionary, 2 only the top level. Other scopes, a null key or a missing list
// give null.
kr::Ref<const kr::Object> QBHookwellProxy::objectForInfoDictionaryKey(KRStringRef key, const RZClass* cls,
                                                                      int64_t scope) const {
  const QBPropertyList* info = _infoDictionary();
  if (!info || !key) return nullptr;
  // A null class accepts a value of whatever type; otherwise a value of another class is answered
  // as null.
  auto ofClass = [&](const kr::Object* value) -> kr::Ref<const kr::Object> {
    if (!value || (cls && !rz::isKindOf(value, cls))) return nullptr;
    return kr::Ref<const kr::Object>(value);
  };
  switch (scope) {
    case 0: {
      kr::Ref<KRDictionaryRef> extension = hookwellDictionary();
      kr::Ref<KRDictionaryRef> attributes =
          extension ? dictionaryOf(static_cast<const kr::Object*>(KRDictionaryGetValue(extension.get(), KRSTR("RZExtensionAttributes"))))
                    : nullptr;
      // A key found in the attributes is final. If it holds a string there and a number is asked
      // for, the answer is null, even when the top level has a number under the same key.
      if (const void* value = attributes ? KRDictionaryGetValue(attributes.get(), key) : nullptr)
        return ofClass(static_cast<const kr::Object*>(value));
      return info->objectForKey(key, cls);
    }
    case 1: {
      kr::Ref<KRDictionaryRef> extension = hookwellDictionary();
      return extension ? ofClass(static_cast<const kr::Object*>(KRDictionaryGetValue(extension.get(), key))) : nullptr;
    }
    case 2:
      return info->objectForKey(key, cls);
    default:
      return nullptr;
  }
}

kr::Ref<KRDictionaryRef> QBHookwellProxy::boundIconsDictionary() const {
  const QBPropertyList* info = _infoDictionary();
  return info ? dictionaryOf(info->objectForKey(KRSTR("KRBundleIcons"), RZClass::dictionary()).get()) : nullptr;
}

// The tests run in order, and the first two can only say yes: an empty protocol or no containing
// bundle is enough. Otherwise the containing bundle's identifier has to match the one named here.
bool QBHookwellProxy::pluginCanProvideIcon() const {
  // Only a protocol that is present and empty counts; a null one falls through to the next test.
  if (protocol_ && KRStringGetLength(protocol_.get()) == 0) return true;
  if (!containingBundle_) return true;
  KRStringRef containing = containingBundle_->bundleIdentifier();
  return containing && KREqual(containing, KRSTR("com.orvane.share"));
}

// The raw extension point identifier takes precedence over the protocol name. With neither, the
// failure is logged and null returned.
kr::Ref<const QBExtensionPoint> QBHookwellProxy::extensionPoint() const {
  KRStringRef identifier = extensionPointID_ ? extensionPointID_.get() : protocol_.get();
  if (!identifier) {
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to get the extension point ID of plugin %@", static_cast<const kr::Object*>(this));
    return nullptr;
  }
  // Legacy plug-ins get an extension point made from the identifier alone, before the platform
  // comes into play.
  if (pluginFlags_ & kQBPluginFlagIsLegacyPlugin) return QBExtensionPoint::_synthesizedExtensionPointWithIdentifier(identifier);
  // Platform 2 is looked up as 6 and other values pass unchanged, so 1 stays 1. The mapping is
  // local to this lookup: platform() still answers 2.
  const uint32_t platform = platform_ == 2 ? 6 : platform_;
  kr::Ref<KRNumberRef> number = kr::adopt(_KRNumberCreateWithUInt64(nullptr, platform));
  return QBExtensionPoint::extensionPointForIdentifier(identifier, number.get());
}

// Containers belong to the record, so a proxy without one, such as one made from notification
// values, answers null here and for the group containers.
kr::Ref<KRURLRef> QBHookwellProxy::dataContainerURL() const {
  return appexRecord_ ? appexRecord_->dataContainerURL() : nullptr;
}

kr::Ref<KRDictionaryRef> QBHookwellProxy::groupContainerURLs() const {
  return appexRecord_ ? appexRecord_->groupContainerURLs() : nullptr;
}

kr::Ref<KRStringRef> QBHookwellProxy::teamID() const {
  return containingBundle_ ? containingBundle_->teamID() : nullptr;
}

// The containing bundle decides when there is one. The fallback names the base class explicitly,
// because an unqualified call would come back to this override and recurse; the same holds for
// _usesSystemPersona.
kr::Ref<KRArrayRef> QBHookwellProxy::_managedPersonas() const {
  return containingBundle_ ? containingBundle_->_managedPersonas() : QBBundleProxy::_managedPersonas();
}

bool QBHookwellProxy::_usesSystemPersona() const {
  return containingBundle_ ? containingBundle_->_usesSystemPersona() : QBBundleProxy::_usesSystemPersona();
}

// Null localizations select the record's own default choice of name; a given array is passed on.
// Without a record there is no name.
kr::Ref<KRStringRef> QBHookwellProxy::_localizedNameWithPreferredLocalizations(KRArrayRef localizations,
                                                                               bool shortNameOnly) const {
  if (!appexRecord_) return nullptr;
  if (!localizations) return shortNameOnly ? appexRecord_->localizedShortName() : appexRecord_->localizedName();
  return shortNameOnly ? appexRecord_->localizedShortNameWithPreferredLocalizations(localizations)
                       : appexRecord_->localizedNameWithPreferredLocalizations(localizations);
}

// Platform and SDK version are taken from the record, not from the proxy's own fields. Without a
// record they are 0 and the null version, and the localizer is still made.
kr::Ref<const RZObject> QBHookwellProxy::_stringLocalizerForTable(KRStringRef table) const {
  const uint32_t platform = appexRecord_ ? appexRecord_->platform() : 0;
  kr::Ref<KRStringRef> sdk = appexRecord_ ? appexRecord_->SDKVersion() : nullptr;
  QBVersionNumber version = _kQBVersionNumberNull;
  if (sdk) (void)_QBVersionNumberMakeWithString(&version, sdk.get());
  // The choice of localization list depends on the platform together with the SDK version,
  // converted to the form the check takes.
  const bool legacy =
      _QBStringLocalizer::useLegacyLocalizationListForPlatform(platform, _QBMakeDYLDVersionFromVersionNumber(version));
  return kr::Ref<const RZObject>(_QBStringLocalizer::initWithBundleURL(bundleURL(), table, true, legacy).get());
}

KRStringRef QBHookwellProxy::bundleType() const noexcept { return KRSTR("HookwellPlugin"); }

// Resolves first, so that the values are read before the record is detached. Does nothing without
// a record.
void QBHookwellProxy::detach() const {
  if (!appexRecord_) return;
  appexRecord_->_resolveAllProperties();
  appexRecord_->detach();
}

// ---- Coding and description --------------------------------------------------------------------------------

void QBHookwellProxy::encodeWithCoder(RZCoder& coder) const {
  // The base state goes first, as initWithCoder reads it first. The keys below must match the ones
  // decoded there, or a value is lost on the way.
  QBBundleProxy::encodeWithCoder(coder);
  coder.encodeObject(pluginIdentifier_.get(), KRSTR("pluginIdentifier"));
  coder.encodeObject(originalIdentifier_.get(), KRSTR("originalIdentifier"));
  coder.encodeObject(protocol_.get(), KRSTR("protocol"));
  coder.encodeObject(extensionPointID_.get(), KRSTR("extensionPointID"));
  // The unsigned platform travels as a signed 32-bit integer and is cast back on decoding:
  // 0xFFFFFFFF is written as -1 and read as 0xFFFFFFFF again.
  coder.encodeInt32(int32_t(platform_), KRSTR("platform"));
  coder.encodeObject(rz::object(pluginUUID_.get()), KRSTR("pluginUUID"));
  coder.encodeObject(rz::object(registrationDate_.get()), KRSTR("registrationDate"));
  coder.encodeObject(containingBundle_.get(), KRSTR("containingBundle"));
  coder.encodeBool(onSystemPartition_, KRSTR("isOnSystemPartition"));
  coder.encodeObject(appexRecord_.get(), KRSTR("appexRecord"));
}

// Returns null when the base part fails to decode or the coder reports an error; otherwise a new
// proxy filled from the keys that encodeWithCoder writes.
kr::Ref<const QBHookwellProxy> QBHookwellProxy::initWithCoder(RZCoder& coder) {
  auto proxy = kr::Ref<QBHookwellProxy>::adopt(new QBHookwellProxy());
  if (!decodeBundleProxyBase(coder, *proxy)) return nullptr;
  // Naming the class in the decode call is what makes the unchecked cast in as() correct; the
  // class and the cast type must be changed together.
  proxy->pluginIdentifier_ = as<KRStringRef>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("pluginIdentifier")).get());
  proxy->originalIdentifier_ =
      as<KRStringRef>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("originalIdentifier")).get());
  proxy->protocol_ = as<KRStringRef>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("protocol")).get());
  proxy->extensionPointID_ = as<KRStringRef>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("extensionPointID")).get());
  proxy->platform_ = uint32_t(coder.decodeInt32ForKey(KRSTR("platform")));
  proxy->pluginUUID_ = as<KRUUIDRef>(qb_decodeObjectOfClass(coder, RZClass::uuid(), KRSTR("pluginUUID")).get());
  proxy->registrationDate_ = as<KRDateRef>(qb_decodeObjectOfClass(coder, RZClass::date(), KRSTR("registrationDate")).get());
  kr::Ref<const kr::Object> containing =
      qb_decodeObjectOfClass(coder, QBBundleProxy::staticClass(), KRSTR("containingBundle"));
  proxy->containingBundle_ = kr::Ref<const QBBundleProxy>(rz::cast<QBBundleProxy>(containing.get()));
  proxy->onSystemPartition_ = coder.decodeBoolForKey(KRSTR("isOnSystemPartition"));
  kr::Ref<const kr::Object> record =
      qb_decodeObjectOfClass(coder, QBApplicationExtensionRecord::staticClass(), KRSTR("appexRecord"));
  proxy->appexRecord_ = kr::Ref<const QBApplicationExtensionRecord>(rz::cast<QBApplicationExtensionRecord>(record.get()));
  // Checked once after the last key, so that an error from an earlier one also discards the
  // half-filled proxy.
  if (coder.error()) return nullptr;
  return kr::Ref<const QBHookwellProxy>(proxy.get());
}

// The caller owns the returned string. The base description is owned too, hence the adopt, which
// releases it once it has been formatted in.
KRStringRef QBHookwellProxy::copyDescription() const {
  kr::Ref<KRStringRef> base = kr::adopt(QBBundleProxy::copyDescription());
  kr::Ref<KRStringRef> uuid = pluginUUID_ ? kr::adopt(KRUUIDCreateString(nullptr, pluginUUID_.get())) : nullptr;
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@ pluginID=%@ UUID=%@ version=%@"), base.get(),
                                  pluginIdentifier_.get(), uuid.get(), bundleVersion());
}

// ---- The VPN plug-in proxy ---------------------------------------------------------------------------------

kr::Ref<const QBVPNPluginProxy> QBVPNPluginProxy::VPNPluginProxyForIdentifier(KRStringRef identifier) {
  // The opened context lives until this call returns, which covers both the lookup and the filling
  // of the proxy. If none can be opened the answer is null.
  Quaybell::Proxies::OpenedContext context;
  if (!context) return nullptr;
  return VPNPluginProxyForIdentifier(identifier, context.get());
}

// Returns a proxy even when no bundle is found, so a non-null result does not show that the
// plug-in is registered.
kr::Ref<const QBVPNPluginProxy> QBVPNPluginProxy::VPNPluginProxyForIdentifier(KRStringRef identifier,
                                                                              QBContext* context) {
  // A null identifier or context skips the search and leaves unit 0, the same value that stands
  // for no bundle.
  const QBBundleID unit = identifier && context
                              ? _QBFindBundleWithInfo(context, kVPNPluginBundleType, identifier, false, nullptr, 0, nullptr)
                              : 0;
  // The bundle proxy's initialiser fills it from the unit, or logs that no
  // bundle record was found and leaves only the identifier.
  auto proxy = kr::Ref<QBVPNPluginProxy>::adopt(new QBVPNPluginProxy());
  proxy->initWithBundleUnit(unit, context, QBBundleTypeVPNPlugin, copyOf(identifier).get(), nullptr, nullptr, nullptr,
                            nullptr);
  return kr::Ref<const QBVPNPluginProxy>(proxy.get());
}

// The class adds no coded fields, so the base decoding is all there is; its failure gives null.
kr::Ref<const QBVPNPluginProxy> QBVPNPluginProxy::initWithCoder(RZCoder& coder) {
  auto proxy = kr::Ref<QBVPNPluginProxy>::adopt(new QBVPNPluginProxy());
  if (!decodeBundleProxyBase(coder, *proxy)) return nullptr;
  return kr::Ref<const QBVPNPluginProxy>(proxy.get());
}

void Quaybell::Installation::installHookwellProxy() {
  ::installHook();
}
