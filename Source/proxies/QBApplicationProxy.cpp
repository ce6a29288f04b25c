// Application proxies: the factories and initialisers over application
// records, the values computed from the record, claims and plug-ins, names,
// coding, and the hook through which application records make their proxies.
#include "Quaybell/proxies/QBApplicationProxy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/security/QBApplicationRestrictionsManager.h"
#include "Quaybell/security/QBYBRSupport.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "VXStore/VXString.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabase.h"
#include "proxies/QBPluginProxyFactories.h"
#include "proxies/QBProxySupport.h"
#include "records/QBApplicationProxyServices.h"
#include "urlproperties/QBStringLocalizer.h"
#include "proxies/QBBodies.h"

// Builds application proxies and answers their questions, for the most part by asking the
// application record each one holds. The factories resolve an identifier, URL, item number or unit
// to a bundle unit in a database context; the unit is made into a record, and fill copies the
// record's basic values into the bundle-level part of the proxy. Later getters go through
// forwardingTarget, which puts one shared invalid record in place of a missing one, so they need
// no null check. A record is resolved before it is detached. The plug-in list and the uninstall
// mark share pluginLock_.
RZ_REGISTER_CLASS(QBApplicationProxy, QBBundleProxy);

const KRStringRef QBUserApplicationType = KRSTR("User");

using Quaybell::Proxies::number;

namespace {

// Every value of a set or an array, in its order.
std::vector<const void*> valuesOf(KRTypeRef collection) {
  // The pointers are borrowed, not retained, so something else must keep the values alive while
  // the vector is in use. Null, or an object that is neither a set nor an array, gives an empty
  // vector.
  std::vector<const void*> values;
  if (!collection) return values;
  if (KRGetTypeID(collection) == KRSetGetTypeID()) {
    // KRSetGetValues fills the buffer it is handed, so the vector gets its full size first.
    values.resize(size_t(KRSetGetCount(static_cast<KRSetRef>(collection))));
    KRSetGetValues(static_cast<KRSetRef>(collection), values.data());
  } else if (KRGetTypeID(collection) == KRArrayGetTypeID()) {
    const auto array = static_cast<KRArrayRef>(collection);
    values.resize(size_t(KRArrayGetCount(array)));
    KRArrayGetValues(array, KRRangeMake(0, KRIndex(values.size())), values.data());
  }
  return values;
}

kr::Ref<KRSetRef> setOf(const std::vector<const void*>& values) {
  // A set holds equal values once, so a type named by two claims ends up as one entry.
  return kr::adopt(KRSetCreate(nullptr, const_cast<const void**>(values.data()), KRIndex(values.size()), &kKRTypeSetCallBacks));
}

// The shared invalid record, made once.
const QBApplicationRecord* sharedInvalidRecord() {
  // A function-local static is initialised once even when threads race for it. The reference is
  // leaked on purpose, so the pointer handed out stays valid until the process ends.
  static const QBApplicationRecord* record = QBApplicationRecord::_initInvalid().leak();
  return record;
}

}  // namespace

QBApplicationProxy::~QBApplicationProxy() = default;

// ---- Factories ------------------------------------------------------------------------------------

QBApplicationProxy::Ref QBApplicationProxy::applicationProxyWithBundleUnitID(VXStoreUnitID unit, QBContext* context) {
  // Null context, missing database, unit 0 and a unit with no bundle data all give null here. The
  // identifier factory below differs: it returns a proxy without a record on a miss.
  if (!context || !context->db || unit == 0) return nullptr;
  const QBBundleData* data = _QBBundleGet(context->db.get(), unit);
  if (!data) return nullptr;
  // The identifier from the bundle table is a fallback for the case that the record cannot be made
  // or has no identifier of its own; fill prefers the record's.
  kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(context->db->store(), data->base.exactIdentifier));
  return _initWithBundleUnit(unit, context, identifier.get());
}

QBApplicationProxy::Ref QBApplicationProxy::applicationProxyForIdentifier(KRStringRef identifier, QBContext* context) {
  // Without a context the unit is 0, and the proxy then carries the identifier but no record.
  const QBBundleID unit = context ? _QBFindBundleWithInfo(context, QBBundleTypeAnyApplication, identifier, false,
                                                          nullptr, 0, nullptr)
                                  : 0;
  return _initWithBundleUnit(unit, context, identifier);
}

QBApplicationProxy::Ref QBApplicationProxy::applicationProxyForBundleType(QBProxyBundleType type, KRStringRef identifier,
                                                                          bool isCompanion, KRURLRef url,
                                                                          KRNumberRef itemID, VXStoreUnitID* outUnit) {
  // Most public factories end here. The context lives only for this call: it is set up, used for
  // the search and for making the record, and then destroyed. A miss still returns a proxy, so a
  // caller that must tell a hit from a miss has to look at outUnit.
  QBBundleID unit = 0;
  Ref proxy;
  QBContext context;
  if (_QBContextInit(&context) != 0) {
    proxy = applicationProxyForIdentifier(identifier, nullptr);
  } else {
    uint64_t item = 0;
    // Without an itemID the search is given item 0.
    if (itemID) (void)_KRNumberGetUInt64Value(itemID, &item);
    unit = _QBFindBundleWithInfo(&context, QBBundleType(type), identifier, isCompanion, url, item, nullptr);
    // In a companion search the identifier names the companion, not the application being looked
    // for, so it must not become the proxy's own identifier; the record supplies that.
    proxy = _initWithBundleUnit(unit, &context, isCompanion ? nullptr : identifier);
    _QBContextDestroy(&context);
    if (!proxy) proxy = applicationProxyForIdentifier(identifier, nullptr);
  }
  // Written on both paths; it is 0 if no context could be set up.
  if (outUnit) *outUnit = unit;
  return proxy;
}

QBApplicationProxy::Ref QBApplicationProxy::applicationProxyForIdentifier(KRStringRef identifier) {
  return applicationProxyForBundleType(QBBundleTypeAnyApplication, identifier, false, nullptr, nullptr, nullptr);
}

QBApplicationProxy::Ref QBApplicationProxy::applicationProxyForIdentifier(KRStringRef identifier, bool placeholder) {
  // The flag picks exactly one bundle type to search, while the overload without it searches
  // QBBundleTypeAnyApplication.
  return applicationProxyForBundleType(placeholder ? QBBundleTypePlaceholderApplication : QBBundleTypeApplication,
                                       identifier, false, nullptr, nullptr, nullptr);
}

QBApplicationProxy::Ref QBApplicationProxy::applicationProxyForBundleURL(KRURLRef url) {
  // There is no identifier to fall back on, so a URL that matches nothing gives a proxy with
  // neither record nor identifier, not null.
  return applicationProxyForBundleType(QBBundleTypeAnyApplication, nullptr, false, url, nullptr, nullptr);
}

QBApplicationProxy::Ref QBApplicationProxy::applicationProxyForCompanionIdentifier(KRStringRef identifier) {
  VXStoreUnitID unit = 0;
  Ref proxy = applicationProxyForBundleType(QBBundleTypeAnyApplication, identifier, true, nullptr, nullptr, &unit);
  // The shared factory hands back a proxy even on a miss, so the unit decides: with 0 the empty
  // proxy is dropped and the caller gets null.
  return unit ? proxy : nullptr;
}

QBApplicationProxy::Ref QBApplicationProxy::applicationProxyForItemID(KRNumberRef itemID) {
  VXStoreUnitID unit = 0;
  Ref proxy = applicationProxyForBundleType(QBBundleTypeApplication, nullptr, false, nullptr, itemID, &unit);
  // As for companions, the unit tells whether the item was found; the proxy alone would not.
  return unit ? proxy : nullptr;
}

QBApplicationProxy::Ref QBApplicationProxy::_initWithBundleUnit(VXStoreUnitID unit, QBContext* context,
                                                                KRStringRef bundleIdentifier) {
  // A unit number means something only within a database, so a nonzero unit without a context is a
  // caller's mistake and raises. Unit 0 without a context is allowed and leads to a proxy without
  // a record.
  if (unit != 0 && !context)
    Quaybell::Proxies::raiseInvalidParameter(__PRETTY_FUNCTION__, "QBApplicationProxy",
                                             "bundleUnit == kVXStoreNullID || context != NULL");
  kr::Ref<QBApplicationRecord> record;
  if (unit != 0) {
    kr::Ref<const RZError> error;
    // If the record cannot be made, the proxy is still created, with the bundle identifier alone;
    // the error goes no further than this block.
    record = QBApplicationRecord::_initWithContext(context, unit, nullptr, &error);
  } else if (context && context->db) {
    // The GUID and sequence number in the message identify the database, and the state of it, in
    // which the search failed.
    kr::Ref<KRUUIDRef> guid = kr::adopt(_QBDatabaseCopyCacheGUID(context->db.get()));
    kr::Ref<KRNumberRef> sequence = number(_QBDatabaseGetSequenceNumber(context->db.get()));
    QB_LOG_DEBUG(_QBDefaultLog(), "Quaybell: failed to find bundle record for %@ {%@ %@}", bundleIdentifier,
                 guid.get(), sequence.get());
  }
  return _initWithContext(context, unit, record.get(), bundleIdentifier, true);
}

QBApplicationProxy::Ref QBApplicationProxy::_initWithContext(QBContext*, VXStoreUnitID, const QBApplicationRecord* record,
                                                             KRStringRef bundleID, bool resolveAndDetach) {
  kr::Ref<QBApplicationProxy> proxy = kr::Ref<QBApplicationProxy>::adopt(new QBApplicationProxy());
  proxy->record_ = kr::Ref<const QBApplicationRecord>(record);
  proxy->fill(record, bundleID);
  if (record && resolveAndDetach && _QBDatabaseContextGetDetachProxyObjects()) {
    record->_resolveAllProperties();
    // A client of the daemon maps its store, and a database object of that
    // store never sees it change: the claims keep it and read their
    // properties when first asked, except the icon resource URL, which needs
    // the bundle record they reach only weakly. The daemon, and a process
    // without one, change their store in place: there the claims are
    // resolved now and detached with the record.
    const bool claimsStayAttached = __QBDefaultsGetSharedInstance()->hasServer();
    for (const void* claim : valuesOf(record->claimRecords().get()))
      if (const auto* claimRecord = rz::cast<QBClaimRecord>(static_cast<const kr::Object*>(claim))) {
        if (claimsStayAttached)
          (void)claimRecord->iconResourceBundleURL();
        else
          claimRecord->_resolveAllProperties();
      }
    if (claimsStayAttached)
      record->_detachLeavingClaimsAttached();
    else
      record->detach();
  }
  return proxy;
}

void QBApplicationProxy::fill(const QBApplicationRecord* record, KRStringRef bundleID) {
  // The database and the unit are the record's, not the caller's.
  QBContext context;
  // The block writes to these locals by reference, so it has to be finished when
  // _performBlockWithContext returns. Without a record the unit stays 0 and the database stays
  // unset.
  VXStoreUnitID unit = 0;
  if (record)
    record->_performBlockWithContext([&](QBContext* recordContext, VXStoreTableID, VXStoreUnitID recordUnit,
                                         const void*) {
      if (recordContext) context.db = recordContext->db;
      unit = recordUnit;
    });
  bool placeholder = false;
  // The caller's identifier is only the fallback. Given "a.b" and a record that says "A.b", the
  // proxy is named "A.b"; without a record it is named "a.b".
  KRStringRef identifier = bundleID;
  kr::Ref<KRURLRef> containerURL, url;
  kr::Ref<KRStringRef> version;
  if (record) {
    placeholder = record->isPlaceholder();
    if (record->bundleIdentifier()) identifier = record->bundleIdentifier();
    // The Refs keep these objects alive until initWithBundleUnit, which takes plain pointers, has
    // returned.
    containerURL = record->bundleContainerURL();
    url = record->URL();
    version = record->exactBundleVersion();
  }
  // Unit and context are passed together or not at all. If the record reports unit 12 but no
  // database, the call gets unit 0 and a null context.
  initWithBundleUnit(context.db ? unit : 0, context.db ? &context : nullptr,
                     placeholder ? QBBundleTypePlaceholderApplication : QBBundleTypeApplication, identifier, nullptr,
                     containerURL.get(), url.get(), version.get());
}

// The base part and the record both come from the archive; fill is not run. A base that does not
// decode, or an error in the coder, makes the whole decoding fail with null.
kr::Ref<const QBApplicationProxy> QBApplicationProxy::initWithCoder(RZCoder& coder) {
  kr::Ref<QBApplicationProxy> proxy = kr::Ref<QBApplicationProxy>::adopt(new QBApplicationProxy());
  if (!decodeBundleProxyBase(coder, *proxy)) return nullptr;
  kr::Ref<const kr::Object> record = qb_decodeObjectOfClass(coder, QBApplicationRecord::staticClass(), KRSTR("record"));
  // The coder's error is tested and not the record, because a proxy without a record can be
  // archived too. It comes back without one and answers through the shared invalid record.
  if (coder.error()) return nullptr;
  proxy->record_ = kr::Ref<const QBApplicationRecord>(rz::cast<QBApplicationRecord>(record.get()));
  return proxy;
}

void QBApplicationProxy::encodeWithCoder(RZCoder& coder) const {
  QBBundleProxy::encodeWithCoder(coder);
  // The key has to match the one initWithCoder reads.
  coder.encodeObject(record_.get(), KRSTR("record"));
}

// ---- State ------------------------------------------------------------------------------------------

const QBApplicationRecord* QBApplicationProxy::forwardingTarget() const {
  // The getters dereference this result unchecked. It is borrowed: a held record lives as long as
  // the proxy keeps it, the shared one as long as the process.
  return record_ ? record_.get() : sharedInvalidRecord();
}

kr::Ref<const _QBApplicationState> QBApplicationProxy::appState() const {
  if (kr::Ref<const _QBApplicationState> state = forwardingTarget()->applicationState()) return state;
  // A record without a state still yields an object, made from the identifier alone with zeros for
  // the rest.
  return _QBApplicationState::initWithBundleIdentifier(bundleIdentifier(), 0, 0, 0);
}

kr::Ref<const RZProgress> QBApplicationProxy::installProgress() const {
  // The result is null either way; the test only keeps the error message to placeholders.
  if (!isPlaceholder()) return nullptr;
  QB_LOG_ERROR(_QBProgressLog(), "Install progresses are not supported on this platform; returning nil from %{public}s",
               "installProgressForBundleID:makeSynchronous:");
  return nullptr;
}

kr::Ref<const RZProgress> QBApplicationProxy::installProgressSync() const { return installProgress(); }

KRStringRef QBApplicationProxy::bundleType() const {
  // The record's own type wins. Without one, an installed application counts as "User", and one
  // that is not installed has no type.
  if (KRStringRef type = forwardingTarget()->typeForInstallMachinery()) return type;
  return isInstalled() ? QBUserApplicationType : nullptr;
}

// These getters each test one bit of the record's flags. The mask must be 64 bits wide, since bits
// 40 and 56 used below lie beyond a 32-bit integer.
bool QBApplicationProxy::isGazettaApp() const { return forwardingTarget()->_rawBundleFlags() & (1ULL << 16); }
bool QBApplicationProxy::isDeletableIgnoringRestrictions() const {
  return forwardingTarget()->_rawBundleFlags() & (1ULL << 40);
}
bool QBApplicationProxy::_usesSystemPersona() const { return forwardingTarget()->_rawBundleFlags() & (1ULL << 56); }

// ---- Store metadata ----------------------------------------------------------------------------------

kr::Ref<KRNumberRef> QBApplicationProxy::purchaserZQID() const { return number(forwardingTarget()->applicationZQID()); }
kr::Ref<KRNumberRef> QBApplicationProxy::downloaderZQID() const {
  return number(forwardingTarget()->applicationDownloaderZQID());
}
kr::Ref<KRNumberRef> QBApplicationProxy::familyID() const { return number(forwardingTarget()->applicationFamilyID()); }
// The same record value that purchaserZQID boxes as a number, here as decimal text: 42 becomes
// "42", and 0 becomes "0", not null.
kr::Ref<KRStringRef> QBApplicationProxy::applicationZQID() const {
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%llu"),
                                            static_cast<unsigned long long>(forwardingTarget()->applicationZQID())));
}
kr::Ref<KRNumberRef> QBApplicationProxy::genreID() const {
  kr::Ref<const QBMelodeckMetadata> metadata = forwardingTarget()->MelodeckMetadata();
  // Missing metadata and an identifier of 0 give the same answer, so a caller cannot tell them
  // apart.
  return number(metadata ? metadata->genreIdentifier() : 0);
}
kr::Ref<KRNumberRef> QBApplicationProxy::betaExternalVersionIdentifier() const {
  kr::Ref<const QBMelodeckMetadata> metadata = forwardingTarget()->MelodeckMetadata();
  return number(metadata ? metadata->betaVersionIdentifier() : 0);
}
kr::Ref<KRNumberRef> QBApplicationProxy::installFailureReason() const {
  return number(forwardingTarget()->placeholderFailureReason());
}
kr::Ref<KRArrayRef> QBApplicationProxy::activityTypes() const {
  std::vector<const void*> values = valuesOf(forwardingTarget()->userActivityTypes().get());
  // The caller gets an array whichever collection the record uses, and an empty one if it has no
  // activity types.
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}
kr::Ref<KRStringRef> QBApplicationProxy::appIDPrefix() const {
  kr::Ref<KRStringRef> applicationIdentifier = forwardingTarget()->applicationIdentifier();
  if (!applicationIdentifier) return nullptr;
  kr::Ref<KRStringRef> team;
  // Only the first part of the split is asked for; the null argument leaves out the other.
  _QBSplitApplicationIdentifier(applicationIdentifier.get(), &team, nullptr);
  return team;
}
kr::Ref<KRNumberRef> QBApplicationProxy::platform() const {
  const uint32_t value = forwardingTarget()->platform();
  // Platform 0 is reported as null, not as a boxed zero.
  return value ? number(value) : nullptr;
}
bool QBApplicationProxy::isWhitelisted() const {
  QBApplicationRestrictionsManager* manager = QBApplicationRestrictionsManager::sharedInstance();
  // Without a restrictions manager nothing counts as restricted, so the answer is true.
  return !(manager && manager->isApplicationRestricted(bundleIdentifier()));
}
int64_t QBApplicationProxy::fleetwardPolicy() const {
  // A successful load is kept for the process; a failed one is tried again.
  static std::atomic<void*> library{nullptr};
  if (!library.load(std::memory_order_acquire)) {
    void* handle = ::dlopen("/System/Library/PrivateFrameworks/Fleetward.framework/Fleetward", RTLD_NOW);
    if (!handle) return 0;
    void* expected = nullptr;
    // Two threads can both find the pointer empty and load the framework. One exchange succeeds
    // and its handle is kept; the loser closes its own, which only takes back the extra reference
    // its dlopen added, so the framework stays loaded.
    if (!library.compare_exchange_strong(expected, handle)) ::dlclose(handle);
  }
  return _QBGetYBRPolicy(bundleIdentifier());
}
kr::Ref<KRNumberRef> QBApplicationProxy::staticDiskUsage() const { return number(0); }

// ---- Claims and plug-ins ----------------------------------------------------------------------------

namespace {
// Every value that member gives of every claim record of the record.
kr::Ref<KRSetRef> claimValues(const QBApplicationRecord& record, kr::Ref<KRArrayRef> (QBClaimRecord::*member)() const) {
  std::vector<const void*> values;
  // The value pointers collected here are borrowed from these arrays, so each array is held until
  // setOf has built the set. Claims listing A, B and B, C together give A, B and C.
  std::vector<kr::Ref<KRArrayRef>> keep;
  for (const void* claim : valuesOf(record.claimRecords().get()))
    if (const auto* claimRecord = rz::cast<QBClaimRecord>(static_cast<const kr::Object*>(claim))) {
      keep.push_back((claimRecord->*member)());
      for (const void* value : valuesOf(keep.back().get())) values.push_back(value);
    }
  return setOf(values);
}
}  // namespace

kr::Ref<KRSetRef> QBApplicationProxy::claimedDocumentContentTypes() const {
  return claimValues(*forwardingTarget(), &QBClaimRecord::typeIdentifiers);
}

kr::Ref<KRSetRef> QBApplicationProxy::claimedURLSchemes() const {
  return claimValues(*forwardingTarget(), &QBClaimRecord::URLSchemes);
}

kr::Ref<KRStringRef> QBApplicationProxy::handlerRankOfClaimForContentType(KRStringRef typeIdentifier) const {
  if (!typeIdentifier)
    Quaybell::Proxies::raiseInvalidParameter(__PRETTY_FUNCTION__, "QBApplicationProxy", "typeIdentifier != nil");
  // Starts at the lowest 16-bit value, so that the rank of the first matching claim can replace
  // it.
  int16_t best = INT16_MIN;
  for (const void* claim : valuesOf(forwardingTarget()->claimRecords().get())) {
    const auto* record = rz::cast<QBClaimRecord>(static_cast<const kr::Object*>(claim));
    if (!record) continue;
    kr::Ref<KRArrayRef> types = record->typeIdentifiers();
    for (const void* type : valuesOf(types.get())) {
      // The type is checked before the cast, so entries that are not strings are skipped. Case is
      // ignored: "Public.JPEG" matches "public.jpeg".
      if (KRGetTypeID(type) != KRStringGetTypeID() ||
          KRStringCompare(static_cast<KRStringRef>(type), typeIdentifier, kKRCompareCaseInsensitive) !=
              kKRCompareEqualTo)
        continue;
      kr::Ref<KRStringRef> rankText = record->handlerRank();
      const int16_t rank = int16_t(_QBNumericHandlerRankFromHandlerRankString(rankText.get()));
      if (rank > best) best = rank;
      // The rank belongs to the claim, so one matching type settles it. Only the inner loop ends;
      // later claims still compete, and matching claims with ranks 1, 3 and 2 give 3.
      break;
    }
  }
  return kr::adopt(_QBCopyHandlerRankStringFromNumericHandlerRank(QBHandlerRank(best)));
}

kr::Ref<KRArrayRef> QBApplicationProxy::hookwellPlugins() const {
  const QBApplicationRecord* record = forwardingTarget();
  // This only warns, and only when all three conditions hold; the plug-ins are then gathered as
  // usual.
  if ((record->_rawBundleFlags() & kQBBundleFlagLaunchDisabled) && ::geteuid() == 0 &&
      __QBDefaultsGetSharedInstance()->isOrvaneInternal()) {
    QB_LOG_ERROR(_QBDefaultLog(),
                 "WARNING: attempting to get app extensions for an untrusted application while running as root. Due "
                 "to security restrictions, this application's app extensions will never become active for the root "
                 "user.");
    QB_LOG_ERROR(_QBDefaultLog(), "Application is located at: %{private}@", bundleURL());
  }
  // Held for the whole construction, so that callers arriving together wait and share one list.
  // std::mutex is not recursive: nothing called below may come back to this method, or to the
  // uninstall mark, on the same proxy.
  std::lock_guard<std::mutex> guard(pluginLock_);
  if (!pluginsMade_) {
    kr::Ref<KRMutableArrayRef> plugins = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    __QBRECORD_IS_CONSTRUCTING_A_COMPATIBILITY_OBJECT__([&] {
      // An extension for which no plug-in proxy can be had is left out, so the list may be shorter
      // than the record's.
      for (const void* value : valuesOf(record->applicationExtensionRecords().get()))
        if (const auto* extension = rz::cast<QBApplicationExtensionRecord>(static_cast<const kr::Object*>(value)))
          if (kr::Ref<const QBBundleProxy> proxy =
                  Quaybell::PluginProxies::hookwellProxyForUUID(extension->uniqueIdentifier().get()))
            KRArrayAppendValue(plugins.get(), static_cast<const kr::Object*>(proxy.get()));
    });
    hookwellPlugins_ = kr::adopt(KRArrayCreateCopy(nullptr, plugins.get()));
    // A flag of its own lets an empty list count as made. The list is not built again, so
    // extensions added later do not show up in this proxy.
    pluginsMade_ = true;
  }
  return hookwellPlugins_;
}

// ---- Names ----------------------------------------------------------------------------------------

kr::Ref<KRStringRef> QBApplicationProxy::localizedNameForContext(KRStringRef context, KRArrayRef localizations,
                                                                 bool useShortNameOnly) const {
  const QBApplicationRecord* record = forwardingTarget();
  if (context) {
    // Asking for the short name together with a context is logged as a fault, and the contextual
    // name is returned all the same. The fallback name further down does not apply on this path.
    if (useShortNameOnly) QB_LOG_FAULT(_QBDefaultLog(), "cannot ask for short name with context (%@)", context);
    return localizations ? record->localizedNameWithContext(context, localizations)
                         : record->localizedNameWithContext(context);
  }
  kr::Ref<KRStringRef> name;
  if (useShortNameOnly)
    name = localizations ? record->localizedShortNameWithPreferredLocalizations(localizations)
                         : record->localizedShortName();
  else
    name = localizations ? record->localizedNameWithPreferredLocalizations(localizations) : record->localizedName();
  // An empty string counts as no name, just as null does.
  if (!name || KRStringGetLength(name.get()) == 0) name = record->_fallbackLocalizedName();
  return name;
}

kr::Ref<KRStringRef> QBApplicationProxy::_localizedNameWithPreferredLocalizations(KRArrayRef localizations,
                                                                                  bool useShortNameOnly) const {
  return localizedNameForContext(nullptr, localizations, useShortNameOnly);
}

kr::Ref<const RZObject> QBApplicationProxy::_stringLocalizerForTable(KRStringRef table) const {
  const QBApplicationRecord* record = forwardingTarget();
  // Stays zeroed if the record has no SDK version; the choice of localization list is then made
  // from the platform and version zero.
  QBVersionNumber version{};
  kr::Ref<KRStringRef> sdk = record->SDKVersion();
  if (sdk) _QBVersionNumberMakeWithString(&version, sdk.get());
  const bool legacy =
      _QBStringLocalizer::useLegacyLocalizationListForPlatform(record->platform(), _QBMakeDYLDVersionFromVersionNumber(version));
  return kr::Ref<const RZObject>(_QBStringLocalizer::initWithBundleURL(bundleURL(), table, true, legacy).get());
}

// ---- Marks, detaching, description --------------------------------------------------------------------

bool QBApplicationProxy::userInitiatedUninstall() const {
  // The mark shares the plug-in list's lock, so a caller may wait here while another thread builds
  // that list.
  std::lock_guard<std::mutex> guard(pluginLock_);
  return userInitiatedUninstall_;
}
void QBApplicationProxy::setUserInitiatedUninstall(bool mark) const {
  std::lock_guard<std::mutex> guard(pluginLock_);
  userInitiatedUninstall_ = mark;
}

void QBApplicationProxy::detach() const {
  if (!record_) return;
  // Resolving comes first, while the record is still attached. The record may be shared, and every
  // holder of it then sees it detached.
  record_->_resolveAllProperties();
  record_->detach();
}

KRStringRef QBApplicationProxy::copyDescription() const {
  // The parts are released on return; the formatted string carries a reference that the caller
  // must release.
  kr::Ref<KRStringRef> base = kr::adopt(_QBQueryResult::copyDescription());
  kr::Ref<KRNumberRef> type = number(installType());
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@ %@ %@ <%@:%@>"), base.get(), bundleIdentifier(),
                                  bundleURL(), appState().get(), type.get());
}

// ---- The hook of application records ------------------------------------------------------------------

namespace {
void installBodies() {
  Quaybell::ApplicationProxyServices services;
  services.applicationProxyForUnit = [](QBContext* context, VXStoreUnitID unit) -> kr::Ref<const kr::Object> {
    return kr::Ref<const kr::Object>(QBApplicationProxy::applicationProxyWithBundleUnitID(unit, context).get());
  };
  services.applicationProxyForIdentifier = [](QBContext* context,
                                              KRStringRef identifier) -> kr::Ref<const kr::Object> {
    return kr::Ref<const kr::Object>(QBApplicationProxy::applicationProxyForIdentifier(identifier, context).get());
  };
  Quaybell::Hooks<Quaybell::ApplicationProxyServices>::install(services);
}
}  // namespace

void Quaybell::Installation::installApplicationProxy() {
  ::installBodies();
}
