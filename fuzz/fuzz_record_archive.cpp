// Record archives from other processes: the input is decoded as each record
// class against a fixture store (applications, claims, services and
// extensions read every property, an application's extensions, store
// metadata and launch environment (never a loader variable) among them, bundle records the claims, services and
// types they carry), and as one of the bundle record, the localized-string
// record, store metadata, a record promise, the built-in types bundle's
// proxy, a desktop-search action, a claim binding, an application state and
// disk usage figures. Whatever is made must be of the class asked for,
// detached (or intentionally invalid), read every property without a crash
// from what travelled (names sanitized), answer its identifier and
// descriptions, copy, archive again and decode again, and be looked up again
// in the store only as a unit that exists there; nothing may be made from an
// archive that fails, and a promise never decodes from plain bytes.
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBApplicationState.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/records/QBDiskUsage.h"
#include "Quaybell/records/QBClaimBinding.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/records/QBExtensionPoint.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/records/QBLocalizedStringRecord.h"
#include "Quaybell/records/QBLumisiftAction.h"
#include "Quaybell/records/QBMelodeckMetadata.h"
#include "Quaybell/records/QBPellmarkRecordProxy.h"
#include "Quaybell/records/QBRecordPromise.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/tables/ScratchDatabase.h"
#include "System/YNStoreMetadataDistributor.h"
#include "VXStore/VXStoreTable.h"

namespace {

// The fixture store behind the lookup in exercise(): it gets one application bundle unit and one
// claim unit, and every field not set here stays zero from the empty braces. The context points at
// the same database, so a record that a lookup returns can be checked directly against db.store().
struct World {
  tablestest::ScratchDatabase db;
  QBContext context;
  World() {
    context.db = kr::Ref<_QBDatabase>(db.get());
    QBBundleData bundle{};
    bundle._clas = kQBBundleClassApplication;
    (void)db.addUnit(db.schema().bundleTable, bundle);
    QBClaimData claim{};
    (void)db.addUnit(db.schema().claimTable, claim);
  }
};

// The store is built on the first call and kept for the life of the process. Being held by a
// pointer that is never deleted, it has no destructor run at exit, and every input meets the same
// World, so code added here must not leave changes in it that would make one input depend on an
// earlier one.
World& world() {
  static World* w = new World();
  return *w;
}

// Checks that hold for a record of any class, run after the class's own reader. The cls given must
// be the class the record was decoded as, because it serves both the kind test and the second
// decoding.
void exercise(World& w, const QBRecord& record, const RZClass* cls) {
  check(rz::isKindOf(&record, cls));
  check(!record.isAttached());
  (void)record.persistentIdentifier();
  (void)record.databaseUUID();
  check(kr::adopt(record.copyDebugDescription()));
  check(kr::adopt(record.copyDescription()));
  (void)record.compatibilityObject();
  // A detached record has no visualizer URL to offer, so the only accepted answer is null.
  check(!record.visualizerURL());
  // The copy must keep the intentionally invalid state in both directions: an invalid record may
  // not turn valid by being copied, nor a valid one invalid.
  kr::Ref<const RZObject> copy = record.copy();
  check(copy && static_cast<const QBRecord&>(*copy).isIntentionallyInvalid() == record.isIntentionallyInvalid());
  kr::Ref<const RZError> error;
  // The round trip asks only that archiving gives data and that this data decodes as the same
  // class. The two records are not compared, so a property lost on the way would not show here.
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(&record, true, &error);
  check(again);
  check(RZKeyedUnarchiver::unarchivedObjectOfClass(cls, again.get(), &error));
  // The lookup may find nothing, which is a normal result for most inputs. What it does find has
  // to be attached, unlike the record passed in.
  kr::Ref<QBRecord> found = QBRecord::_recordForReceivedRecord(&w.context, &record);
  if (found) {
    uint32_t length = 0;
    check(found->isAttached());
    // The table and unit identifiers come from the found record and are looked up in the store
    // itself, so a record made from identifiers that only the archive claimed would fail. The
    // length is just an output the call fills in; its value is not examined.
    check(VXStoreGetUnit(w.db.store(), found->tableID(), found->unitID(), &length));
  }
}

// A missing name counts as sanitized, so callers can pass an optional string without testing it
// first. Scanning UTF-8 byte by byte is sound, since bytes of multi-byte characters are 0x80 or
// above and cannot equal a newline, carriage return or NUL: "a\nb" fails, "é" passes.
bool isSanitized(KRStringRef text) {
  if (!text) return true;
  for (char c : kr::utf8(text))
    if (c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

void readLocalized(const _QBLocalizedStringRecord& record) {
  const void* french[] = {KRSTR("fr")};
  kr::Ref<KRArrayRef> preferences = kr::adopt(KRArrayCreate(nullptr, french, 1, &kKRTypeArrayCallBacks));
  // Asking for French takes the path that picks by preference, while the next check takes the
  // default value. Both results may be null, but neither may hold a line break or NUL.
  check(isSanitized(record.stringValueWithPreferredLocalizations(preferences.get()).get()));
  check(isSanitized(record.defaultStringValue().get()));
  kr::Ref<KRDictionaryRef> all = record.allStringValues();
  // The dictionary itself is required even if it has no entries.
  check(all);
  (void)record._missingBundleLocs();
}

void readClaim(const QBClaimRecord& claim) {
  (void)claim.typeIdentifiers();
  (void)claim.URLSchemes();
  (void)claim.handlerRank();
  (void)claim.role();
  (void)claim.defaultShareModeCollaboration();
  (void)claim.iconDictionary();
  (void)claim.iconResourceBundleURL();
  check(isSanitized(claim.localizedName().get()));
  // The claim may lack a bundle, but one that came with it must be detached too, or reading it
  // would answer from a store and not from the archive.
  if (kr::Ref<QBBundleRecord> bundle = claim.claimingBundleRecord()) check(!bundle->isAttached());
}

void readService(const QBServiceRecord& service) {
  (void)service.message();
  (void)service.portName();
  (void)service.localizedMenuItemTitle();
  (void)service.sendTypeIdentifiers();
  (void)service.returnTypeIdentifiers();
  // What travelled is the sender's: a key of any length, but never none.
  check(service.keyEquivalent());
  (void)service.keyEquivalentModifierMask();
  (void)service.userData();
  // Zero fails as well as a negative value, so a timeout missing from the archive must still come
  // out as something positive.
  check(service.timeout() > 0);
  (void)service.isRestricted();
  if (kr::Ref<QBBundleRecord> bundle = service.declaringBundleRecord()) check(!bundle->isAttached());
}

// Every member of a decoded record set is of its class and detached.
template <class T, class Read>
void readSet(KRSetRef set, Read&& read) {
  // A null set fails while an empty one passes: a record without claims or services has to answer
  // with an empty set.
  check(set);
  std::vector<const void*> members(size_t(KRSetGetCount(set)));
  // The vector was sized from the count, so the call fills it exactly; with no members there is
  // nothing to fetch and the loop below does nothing.
  if (!members.empty()) KRSetGetValues(set, members.data());
  for (const void* member : members) {
    // The cast gives null for a member of another class, so the next check covers class and
    // detachment together, before read() dereferences it.
    const auto* record = rz::cast<T>(static_cast<const kr::Object*>(member));
    check(record && !record->isAttached());
    read(*record);
  }
}

void readBundle(const QBBundleRecord& record) {
  check(!record.isAttached());
  // An audit token identifies a live process, and nothing that travelled in an archive may supply
  // one.
  check(record._auditToken() == nullptr);
  (void)record.teamIdentifier();
  (void)record.executableURL();
  (void)record.registrationDate();
  (void)record.bundleVersion();
  (void)record.SDKVersion();
  (void)record.platform();
  (void)record.hxoUUIDs();
  (void)record.isLinkEnabled();
  (void)record.developerType();
  (void)record.isProfileValidated();
  (void)record.infoDictionary();
  (void)record.entitlements();
  (void)record._rawGroupContainerURLs();
  (void)record.isRedacted();
  check(isSanitized(record.localizedName().get()));
  check(isSanitized(record.localizedShortName().get()));
  if (kr::Ref<_QBLocalizedStringRecord> name = record._localizedName()) readLocalized(*name);
  (void)record.localizedUsageDescriptionForFeature(kQBUsageDescriptionFeatureMicrophone);
  // The temporary reference returned by claimRecords() lives until the end of this whole
  // statement, so the raw set pointer stays valid while readSet walks it.
  readSet<QBClaimRecord>(record.claimRecords().get(), [&](const QBClaimRecord& claim) {
    // This compares addresses, not contents: a claim must lead back to the very record that
    // carried it, and an equal copy would fail. The services below follow the same rule.
    check(claim.claimingBundleRecord().get() == &record);
    readClaim(claim);
  });
  readSet<QBServiceRecord>(record.serviceRecords().get(), [&](const QBServiceRecord& service) {
    check(service.declaringBundleRecord().get() == &record);
    readService(service);
  });
  // The readers are empty because the class and detachment checks inside readSet are all that is
  // asked of type records here.
  readSet<QBRecord>(record.exportedTypeRecords().get(), [](const QBRecord&) {});
  readSet<QBRecord>(record.importedTypeRecords().get(), [](const QBRecord&) {});
  check(!record.personaIsApplicable(KRSTR("persona")));
  kr::Ref<KRStringRef> description = kr::adopt(record.copyDebugDescription());
  check(description);
}

void readMetadata(const QBMelodeckMetadata& metadata) {
  (void)metadata.storeItemIdentifier();
  (void)metadata.artistName();
  (void)metadata.subgenres();
  (void)metadata.distributorInfo();
  // Decryption is the daemon's, absent here: the cohort in the clear or an
  // error, never a crash.
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> cohort = metadata.storeCohortWithError(&error);
  check(cohort || error);
}

void readApplicationState(const _QBApplicationState& state) {
  (void)state.isRestricted();
  (void)state.isDowngraded();
  check(kr::adopt(state.copyDescription()));
}

void readDiskUsage(const _QBDiskUsage& usage) {
  (void)usage.staticUsage();
  (void)usage.dynamicUsage();
  (void)usage.onDemandResourcesUsage();
  (void)usage.sharedUsage();
  check(kr::adopt(usage.copyDebugDescription()));
}

// An application record's own properties, from what travelled only.
void readApplication(const QBApplicationRecord& record) {
  (void)record._rawBundleFlags();
  (void)record.isPlaceholder();
  (void)record.isWebBrowser();
  (void)record.supportsAlternateIconNames();
  (void)record.counterpartIdentifiers();
  (void)record.exactBundleVersion();
  (void)record.shortVersionString();
  (void)record.minimumSystemVersion();
  (void)record.userActivityTypes();
  (void)record.deviceFamilies();
  check(record.managementDomain());
  (void)record.VPNPlugins();
  (void)record.staticShortcutItems();
  (void)record.isWebApp();
  (void)record.supportsMultiwindow();
  (void)record.canHandleWebAuthentication();
  if (kr::Ref<const _QBApplicationState> state = record.applicationState()) readApplicationState(*state);
  if (kr::Ref<const _QBDiskUsage> usage = record.diskUsage()) readDiskUsage(*usage);
  (void)record.bundleContainerURL();
  (void)record.uniqueInstallIdentifier();
  (void)record.installSessionIdentifier();
  (void)record.wasRenamed();
  check(isSanitized(record.localizedNameWithContext(KRSTR("menu")).get()));
  if (kr::Ref<const QBMelodeckMetadata> metadata = record.MelodeckMetadata()) readMetadata(*metadata);
  // Whatever travelled, no variable that steers the loader is handed out.
  if (kr::Ref<KRDictionaryRef> environment = record.additionalEnvironmentVariables()) {
    std::vector<const void*> keys(size_t(KRDictionaryGetCount(environment.get())));
    // Null in place of the values buffer asks for the keys alone.
    if (!keys.empty()) KRDictionaryGetKeysAndValues(environment.get(), keys.data(), nullptr);
    for (const void* key : keys) {
      // A key that is not a string becomes empty text and passes, since it cannot name a variable.
      const bool isString = key && KRGetTypeID(key) == KRStringGetTypeID();
      const std::string text = isString ? std::string(kr::utf8(static_cast<KRStringRef>(key))) : std::string();
      // rfind with position 0 tests for a prefix: "LD_PRELOAD" gives 0 and fails, while
      // "MY_LD_PATH" gives npos and passes. GLIBC_TUNABLES is matched as a whole name.
      check(text.rfind("LD_", 0) != 0 && text != "GLIBC_TUNABLES");
    }
  }
  // The application's own extensions came with it, each detached and its
  // own once more.
  readSet<QBApplicationExtensionRecord>(record.applicationExtensionRecords().get(),
                                        [](const QBApplicationExtensionRecord&) {});
}

void readExtension(const QBApplicationExtensionRecord& extension) {
  // An implication: if the extension has a bundle identifier, it must have an effective one. With
  // neither, the check passes.
  check(extension.effectiveBundleIdentifier() || !extension.bundleIdentifier());
  (void)extension.uniqueIdentifier();
  if (kr::Ref<QBExtensionPointRecord> point = extension.extensionPointRecord()) check(!point->isAttached());
  if (kr::Ref<QBBundleRecord> containing = extension.containingBundleRecord()) check(!containing->isAttached());
  (void)extension.pluginFlags();
  check(extension.iconDictionary());
  check(extension.supportedIntents());
  (void)extension.managedPersonas();
  (void)extension.developerType();
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 65536 bytes are skipped before anything is decoded; exactly 65536 still runs.
  if (size > 64 * 1024) return 0;
  World& w = world();
  kr::Ref<KRDataRef> archive = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  const RZClass* classes[] = {QBApplicationRecord::staticClass(), QBApplicationExtensionRecord::staticClass(),
                              QBClaimRecord::staticClass(), QBServiceRecord::staticClass(),
                              QBExtensionPointRecord::staticClass(), _QBSynthesizedExtensionPointRecord::staticClass()};
  for (const RZClass* cls : classes) {
    // Declared inside the loop so that a failure for one class cannot trip the next check for
    // another.
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> object = RZKeyedUnarchiver::unarchivedObjectOfClass(cls, archive.get(), &error);
    // An object and an error together are refused: a decode that reports failure must hand nothing
    // out. Having neither is let through.
    check(!object || !error);
    if (!object) continue;
    // The static_cast to QBRecord at the end of the loop relies on this.
    check(rz::isKindOf(object.get(), QBRecord::staticClass()));
    // These are separate tests and not an else chain, so an object that is of more than one of
    // these classes goes through each matching reader.
    if (const auto* bundle = rz::cast<QBBundleRecord>(object.get())) readBundle(*bundle);
    if (const auto* application = rz::cast<QBApplicationRecord>(object.get())) readApplication(*application);
    if (const auto* extension = rz::cast<QBApplicationExtensionRecord>(object.get())) readExtension(*extension);
    if (const auto* claim = rz::cast<QBClaimRecord>(object.get())) readClaim(*claim);
    if (const auto* point = rz::cast<QBExtensionPointRecord>(object.get())) {
      (void)point->identifier();
      (void)point->version();
      (void)point->platform();
      (void)point->parentAppRecord();
      check(point->SDKDictionary());
    }
    if (const auto* service = rz::cast<QBServiceRecord>(object.get())) readService(*service);
    exercise(w, static_cast<const QBRecord&>(*object), cls);
  }

  // Built once and reused for every input. Decoding against the whole set lets the archive choose
  // which of these classes it becomes.
  static const kr::Ref<KRSetRef> bundleClasses = [] {
    const void* list[] = {QBBundleRecord::staticClass(), _QBLocalizedStringRecord::staticClass(),
                          QBMelodeckMetadata::staticClass(), QBRecordPromise::staticClass(),
                          _QBPellmarkRecordProxy::staticClass(), YNStoreMetadataDistributor::staticClass(),
                          _QBApplicationState::staticClass(), _QBDiskUsage::staticClass(),
                          QBLumisiftAction::staticClass(), QBClaimBinding::staticClass(),
                          QBExtensionPoint::staticClass()};
    return kr::adopt(KRSetCreate(nullptr, list, sizeof list / sizeof list[0], &kKRTypeSetCallBacks));
  }();
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClasses(bundleClasses.get(), archive.get(), &error);
  if (!decoded) return 0;
  // A promise never decodes from plain bytes: its store travels only in a
  // remote call.
  check(!rz::cast<QBRecordPromise>(decoded.get()));
  // From here only the first matching branch runs, so the order matters for an object that fits
  // more than one. The proxy is checked before any other call on it, to show that decoding alone
  // did not resolve it.
  if (const auto* proxy = rz::cast<_QBPellmarkRecordProxy>(decoded.get())) {
    check(!proxy->isResolved());
  } else if (const auto* bundle = rz::cast<QBBundleRecord>(decoded.get())) {
    readBundle(*bundle);
  } else if (const auto* localized = rz::cast<_QBLocalizedStringRecord>(decoded.get())) {
    check(!localized->isAttached());
    readLocalized(*localized);
  } else if (const auto* metadata = rz::cast<QBMelodeckMetadata>(decoded.get())) {
    readMetadata(*metadata);
  } else if (const auto* state = rz::cast<_QBApplicationState>(decoded.get())) {
    readApplicationState(*state);
  } else if (const auto* usage = rz::cast<_QBDiskUsage>(decoded.get())) {
    readDiskUsage(*usage);
  } else if (const auto* binding = rz::cast<QBClaimBinding>(decoded.get())) {
    if (binding->claimRecord()) readClaim(*binding->claimRecord());
    if (binding->bundleRecord()) readBundle(*binding->bundleRecord());
    // Detaching comes after the claim and bundle have been read, and the binding must still be
    // copyable afterwards.
    binding->detach();
    check(binding->copy());
  } else if (const auto* point = rz::cast<QBExtensionPoint>(decoded.get())) {
    // A decoded extension point always has a record to answer from.
    check(point->record());
    (void)point->identifier();
    (void)point->platform();
    check(point->sdkEntry());
    check(kr::adopt(point->copyDescription()));
  } else if (const auto* action = rz::cast<QBLumisiftAction>(decoded.get())) {
    check(action->equals(*action));
    check(kr::adopt(action->copyDescription()));
    (void)action->hash();
  }
  // Every branch above ends here, a detached binding included: whatever decoded must archive
  // again. Unlike in exercise(), the result is not decoded a second time.
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(decoded.get(), true, &error);
  check(again);
  return 0;
}
