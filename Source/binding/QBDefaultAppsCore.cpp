// Default-application candidacy, the synthesized claim, the claim filter,
// and the daemon's changes of a category's handler preferences.
#include "binding/QBDefaultAppsCore.h"

#include <vector>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/binding/QBDefaultHandlerPermission.h"
#include "Quaybell/binding/QBServerHandlerPrefs.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingLookupFunctions.h"
#include "binding/QBDefaultAppServerServices.h"
#include "binding/QBHandlerPref.h"
#include "registration/QBRegistrationBindingServices.h"
#include "tables/QBBindingServices.h"
#include "binding/QBBodies.h"

namespace {

using kr::Ref;

const Log::Handle& log() { return *_QBDefaultLog(); }

// A null object is of no kind, so the result of a dictionary lookup can be passed in without a
// test of its own.
bool isKind(KRTypeRef object, KRTypeID type) { return object && KRGetTypeID(object) == type; }

// Callers give either a scheme or a type and null for the other. The question is put for the open
// role, the same role under which the category setters and the migration work.
bool canHandle(_QBDatabase* db, QBBundleID unit, KRStringRef scheme, KRStringRef type) {
  QBContext context{Ref<_QBDatabase>(db)};
  return _QBCanBundleHandleNodeOrSchemeOrJWX(&context, unit, nullptr, scheme, type, kQBOpenRoleMask);
}

// The table holds C strings while the preference calls take string objects, so each call makes a
// new string that the returned Ref owns.
Ref<KRStringRef> claimValue(const QBDefaultAppSubordinateClaim& claim) {
  return kr::adopt(KRStringCreateWithCString(nullptr, claim.value, kKRStringEncodingUTF8));
}

// Shared by targetsOf and the migration, so that both skip the same rows of the claim list. A new
// kind has to be admitted here before either of them sees it.
bool knownKind(const QBDefaultAppSubordinateClaim& claim) {
  return claim.kind == kQBDefaultAppSubordinateClaimURLScheme || claim.kind == kQBDefaultAppSubordinateClaimContentType;
}

// One handler preference a category change touches: the category type
// identifier, or one of its subordinate claims.
struct Target {
  Ref<KRStringRef> value;
  // True for a URL scheme, false for a content type, which includes the category's own type
  // identifier. It selects both the check and the setter or remover that is used.
  bool scheme;
};

// Lists what a change of the category must touch. The secondary flag is not consulted, so
// secondary claims are changed along with the others. For example, a row with one scheme claim,
// one content-type claim and one claim of kind 7 gives three targets: the category type, the
// scheme and the content type.
std::vector<Target> targetsOf(const QBDefaultAppCategoryInfo& row) {
  std::vector<Target> targets;
  // The category type goes first; _QBServer_QBRemoveDefaultApp relies on index 0 being it when it
  // picks its log message.
  targets.push_back({Ref<KRStringRef>(row.typeIdentifier), false});
  for (uint64_t i = 0; i < row.subordinateClaimCount; ++i) {
    const QBDefaultAppSubordinateClaim& claim = row.subordinateClaims[i];
    if (knownKind(claim)) targets.push_back({claimValue(claim), claim.kind == kQBDefaultAppSubordinateClaimURLScheme});
  }
  return targets;
}

// The status the setter of the target would refuse with, checked before
// anything changes; 0 when every setter will accept.
QB_NODISCARD OSStatus checkSet(_QBDatabase* db, const Target& target, KRStringRef handler) {
  // A missing handler is refused before any lookup, and with a different status from a handler
  // that fails validation.
  if (!handler) return kQBDataErr;
  if (target.scheme)
    return QBHandlerPref::ValidateHandler(db, KRSTR("public.url-scheme"), target.value.get(), handler) ? 0
                                                                                                     : kQBPermissionErr;
  // The handler is judged before the identifier, so when both are bad the caller gets
  // kQBPermissionErr and not kQBParamErr.
  if (!QBHandlerPref::ValidateHandler(db, KRSTR("com.orvane.uniform-type-identifier"), target.value.get(), handler))
    return kQBPermissionErr;
  return _JWTypeIdentifierIsValid(target.value.get()) ? 0 : kQBParamErr;
}

QB_NODISCARD OSStatus checkRemove(_QBDatabase* db, const Target& target) {
  // A scheme passes only if its string is found in the database; otherwise the whole removal is
  // refused with kQBDataErr.
  if (target.scheme) return _QBDatabaseGetStringForKRString(db, target.value.get(), true) ? 0 : kQBDataErr;
  // The lookup needs somewhere to put the map, but only whether a tag was found matters here.
  QBBindingMapID map = kQBBindingMapNotFound;
  return QBHandlerPref::GetTagForContentType(db, target.value.get(), &map) ? 0 : kQBParamErr;
}

// Runs check over every target with the calling thread's database; the
// first refusal is logged with `message` and returned.
template <typename Check>
QB_NODISCARD OSStatus checkAll(const std::vector<Target>& targets, const char* message, Check check) {
  // The message must take an object and then a long, in that order, because it is used as the
  // format for the target's value and the status.
  QBContext context;
  // A context that fails to initialise returns at once, without a log line and without reaching
  // the destroy call below.
  if (OSStatus status = _QBContextInit(&context)) return status;
  // A missing database becomes the starting result, which also keeps the loop from running, so
  // check is never handed a null database.
  OSStatus result = context.db ? 0 : kQBDataUnavailableErr;
  for (size_t i = 0; result == 0 && i < targets.size(); ++i) {
    result = check(context.db.get(), targets[i]);
    if (result) QB_LOG_ERROR(log(), message, targets[i].value.get(), long(result));
  }
  // Every path after a successful initialisation comes through here, which is why the loop ends by
  // its condition and not by a return.
  _QBContextDestroy(&context);
  return result;
}

}  // namespace

// The tests run in a fixed order and stop at the first failure, so the log names one reason even
// when several apply: a placeholder that is also not an application is logged as a placeholder.
// Null data is refused without a log line.
bool QBBundleMeetsBasicDefaultAppRequirements(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) {
  if (!data) return false;
  // Widened once to match the %llx in the messages.
  const unsigned long long id = unit;
  if (data->_bundleFlags & kQBBundleFlagPlaceholder) {
    QB_LOG_INFO(log(), "Bundle 0x%llx is a placeholder, so it cannot be a default app.", id);
    return false;
  }
  if (data->_clas != kQBBundleClassApplication) {
    QB_LOG_INFO(log(), "Bundle 0x%llx is not an application, so it cannot be a default app.", id);
    return false;
  }
  if (_QBBundleDataIsInUnsupportedLocation(db, data)) {
    QB_LOG_INFO(log(), "Bundle 0x%llx is in an unsupported location, so it cannot be a default app.", id);
    return false;
  }
  if (_QBBundleDataGetUnsupportedFormatFlag(db, data)) {
    QB_LOG_INFO(log(), "Bundle 0x%llx has an unsupported format, so it cannot be a default app.", id);
    return false;
  }
  return true;
}

// All three answers must be yes, and the first no ends the test. An application that opens https
// and http but not public.html is no candidate. Data, entitlements and flag are there only to fit
// the table's function type.
bool BundleIsWebBrowserCandidate(_QBDatabase* db, QBBundleID unit, const QBBundleData*, KRDictionaryRef, int8_t) {
  return canHandle(db, unit, KRSTR("https"), nullptr) && canHandle(db, unit, KRSTR("http"), nullptr) &&
         canHandle(db, unit, nullptr, KRSTR("public.html"));
}

bool BundleIsMailClientCandidate(_QBDatabase* db, QBBundleID unit, const QBBundleData*, KRDictionaryRef, int8_t) {
  return canHandle(db, unit, KRSTR("mailto"), nullptr);
}

// Builds a claim dictionary from the candidate tests instead of from anything the bundle declares.
// The result is null when the basic requirements fail or no category accepts the bundle. A bundle
// that passes only the mail test gets a claim whose type list holds just the mail category's
// identifier.
Ref<KRDictionaryRef> QBCopyDefaultAppsClaimForBundle(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                                     KRDictionaryRef entitlements) {
  if (!QBBundleMeetsBasicDefaultAppRequirements(db, unit, data)) return nullptr;
  Ref<KRMutableArrayRef> types = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  QBEnumerateDefaultAppCategories([&](const QBDefaultAppCategoryInfo* row, bool*) {
    // The test is reached through the row, so this code needs no change when a row's test does.
    // Identifiers are appended in table order.
    if (row->candidateTest(db, unit, data, entitlements, 1)) KRArrayAppendValue(types.get(), row->typeIdentifier);
  });
  // No category means no claim at all, never a claim with an empty type list.
  if (KRArrayGetCount(types.get()) == 0) return nullptr;
  Ref<KRMutableDictionaryRef> claim = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 3, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // This is the same key that the claim filter further down reads, so a claim built here would be
  // dropped if it were passed through that filter.
  KRDictionarySetValue(claim.get(), KRSTR("QBItemContentTypes"), types.get());
  KRDictionarySetValue(claim.get(), KRSTR("KRBundleTypeRole"), KRSTR("Viewer"));
  KRDictionarySetValue(claim.get(), KRSTR("KRBundleTypeName"), KRSTR("Default Apps Claim"));
  return Ref<KRDictionaryRef>(claim.get());
}

VXStoreUnitID QBGetDefaultAppsClaimUnitIDForBundle(_QBDatabase* db, QBBundleID unit) {
  // A null database or unit 0 is treated like a bundle that is not found, and the answer is 0.
  const QBBundleData* data = db && unit ? _QBBundleGet(db, unit) : nullptr;
  if (!data || !data->claims) return 0;
  VXStoreUnitID found = 0;
  // The claims are walked until the first one flagged as the default-apps claim. Units that give
  // no claim data are passed over, and found stays 0 when none is flagged.
  _VXArrayEnumerateAllValues(db->store(), data->claims, [&](uint32_t, uint32_t claimUnit, bool* stop) {
    const QBClaimData* claim = _QBClaimGet(db, claimUnit);
    if (claim && (claim->flags & kQBClaimFlagDefaultAppsClaim)) {
      found = claimUnit;
      *stop = true;
    }
  });
  return found;
}

// Returns a new array with the remaining claims in their original order; the input is left as it
// was.
Ref<KRMutableArrayRef> QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(KRArrayRef claims) {
  Ref<KRMutableArrayRef> kept = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // Null or an object that is not an array counts as an empty list, so the result is then an empty
  // array and not null.
  const KRIndex count = isKind(claims, KRArrayGetTypeID()) ? KRArrayGetCount(claims) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(claims, i);
    // Elements that are not dictionaries are dropped silently, whereas a dictionary without a type
    // array is kept, since it cannot name a category.
    if (!isKind(element, KRDictionaryGetTypeID())) continue;
    KRTypeRef types = KRDictionaryGetValue(static_cast<KRDictionaryRef>(element), KRSTR("QBItemContentTypes"));
    bool claimsCategory = false;
    if (isKind(types, KRArrayGetTypeID())) {
      KRArrayRef list = static_cast<KRArrayRef>(types);
      // The search ends at the first match, so a dropped claim is logged once even if it names
      // both categories.
      for (KRIndex k = 0, n = KRArrayGetCount(list); k < n && !claimsCategory; ++k) {
        KRTypeRef type = KRArrayGetValueAtIndex(list, k);
        if (!isKind(type, KRStringGetTypeID()) || !QBIdentifierIsDefaultAppTypeIdentifier(static_cast<KRStringRef>(type)))
          continue;
        QB_LOG_ERROR(log(), "claim for %@, which is a default app type. Ignoring this entire claim", type);
        claimsCategory = true;
      }
    }
    // One matching type costs the whole claim: with public.html and the mail category's identifier
    // in one list, the claim for public.html goes too.
    if (!claimsCategory) KRArrayAppendValue(kept.get(), element);
  }
  return kept;
}

// Reached only after every setter of a category has succeeded. Its body does nothing beyond
// asserting that it runs in the server.
void _QBServer_NotePreferenceSetForCategory(QBDefaultAppCategory) {
  _QBAssertRunningInServer("_QBServer_NotePreferenceSetForCategory");
}

// Works in two passes, first checking all targets and then setting them, so that a refusal which
// can be foreseen leaves every preference unchanged.
OSStatus _QBServer_QBSetDefaultAppByTypeIdentifier(QBDefaultAppCategory category, KRStringRef bundleIdentifier,
                                                   QBVersionNumber version) {
  _QBAssertRunningInServer("_QBServer_QBSetDefaultAppByTypeIdentifier");
  // A category outside the table ends in the assertion failure here, so callers must have checked
  // the number.
  const QBDefaultAppCategoryInfo* row = QBGetDefaultAppCategoryInfoForCategory(category);
  const std::vector<Target> targets = targetsOf(*row);
  if (OSStatus status = checkAll(targets, "Couldn't set handler for %@: %ld",
                                 [&](_QBDatabase* db, const Target& t) { return checkSet(db, t, bundleIdentifier); }))
    return status;
  // A setter can still fail after the checks. The loop then stops with that status, and targets
  // already handled keep the new handler: if the third fails, the first two stay set.
  for (const Target& target : targets) {
    // Only the content-type setter takes a role mask; a scheme has one handler without a choice of
    // role here.
    const OSStatus status =
        target.scheme ? _QBServer_SetSchemeHandler(target.value.get(), bundleIdentifier, version)
                      : _QBServer_SetContentTypeHandler(target.value.get(), kQBOpenRoleMask, bundleIdentifier, version);
    if (status) {
      QB_LOG_ERROR(log(), "Couldn't set handler for %@: %ld", target.value.get(), long(status));
      return status;
    }
  }
  _QBServer_NotePreferenceSetForCategory(category);
  return 0;
}

// Follows the same pattern as setting: all targets are checked before the first removal, and a
// failure during the second pass returns at once without restoring those already removed.
OSStatus _QBServer_QBRemoveDefaultApp(QBDefaultAppCategory category) {
  _QBAssertRunningInServer("_QBServer_QBRemoveDefaultApp");
  const QBDefaultAppCategoryInfo* row = QBGetDefaultAppCategoryInfoForCategory(category);
  const std::vector<Target> targets = targetsOf(*row);
  if (OSStatus status = checkAll(targets, "Couldn't remove handler for subordinate claim %@: %ld", &checkRemove))
    return status;
  // Counted by index because target 0 is the category type itself and gets a message that does not
  // call it a subordinate claim.
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = targets[i];
    const OSStatus status = target.scheme ? _QBServer_RemoveSchemeHandler(target.value.get())
                                          : _QBServer_RemoveContentTypeHandler(target.value.get(), kQBOpenRoleMask);
    if (status) {
      QB_LOG_ERROR(log(), i == 0 ? "Couldn't remove handler for %@: %ld" : "Couldn't remove handler for subordinate claim %@: %ld",
                   target.value.get(), long(status));
      return status;
    }
  }
  return 0;
}

// Gives each category that has no preference yet the handler already chosen for one of its
// subordinate claims. The return value is always null; a context without a database only produces
// the two log lines.
const RZError* _QBServer_QBMigratePreferencesForDefaultApps(QBContext* context) {
  _QBAssertRunningInServer("_QBServer_QBMigratePreferencesForDefaultApps");
  QB_LOG_DEFAULT(log(), "Migrating preferences for default apps");
  _QBDatabase* db = context ? context->db.get() : nullptr;
  bool madeChanges = false;
  if (db) {
    // A return inside this block ends the work for one category only; the enumeration goes on to
    // the next.
    QBEnumerateDefaultAppCategories([&](const QBDefaultAppCategoryInfo* row, bool*) {
      VXStoreUnitID existing = 0;
      // A category that already has a preference is left alone, so a later run does not replace
      // the user's choice. If the identifier's string is not in the database, no preference can be
      // stored under it and the search goes on.
      if (const VXStringID type = _QBDatabaseGetStringForKRString(db, row->typeIdentifier, true))
        if (QBHandlerPref::GetHandlerPref(db, type, kQBBindingMapJWX, &existing)) return;
      VXStringID handler = 0;
      QBVersionNumber version = _kQBVersionNumberNull;
      // The first claim in table order that yields a handler decides, and later ones are not
      // looked at. If the first claim has no preference and the second and third name different
      // handlers, the second one's is taken.
      for (uint64_t i = 0; i < row->subordinateClaimCount && !handler; ++i) {
        const QBDefaultAppSubordinateClaim& claim = row->subordinateClaims[i];
        if (!knownKind(claim)) continue;
        Ref<KRStringRef> value = claimValue(claim);
        const VXStringID tag = _QBDatabaseGetStringForKRString(db, value.get(), true);
        // Without a stored string there is no tag to look a preference up by.
        if (!tag) continue;
        // Schemes and content types are kept in separate binding maps, so the lookup must use the
        // one that fits the claim's kind.
        const QBBindingMapID map =
            claim.kind == kQBDefaultAppSubordinateClaimURLScheme ? kQBBindingMapURLScheme : kQBBindingMapJWX;
        VXStoreUnitID unit = 0;
        const QBHandlerPrefData* pref = QBHandlerPref::GetHandlerPref(db, tag, map, &unit);
        if (!pref) continue;
        // Reset for each claim, so that a version read from a preference without an open-role
        // handler cannot be paired with the handler of a later claim.
        version = _kQBVersionNumberNull;
        handler = QBHandlerPref::roleHandler(pref, kQBOpenRoleMask, &version);
        if (!handler) continue;
        // The handler is a string unit of the store, and it is copied out only for the log line.
        Ref<KRStringRef> name = kr::adopt(_VXStringCopyKRString(db->store(), handler));
        QB_LOG_DEFAULT(log(), "found handler %@ for subordinate claim %@; will set handler for %@", name.get(),
                       value.get(), row->typeIdentifier);
      }
      // No claim had a handler, so the category stays without a preference.
      if (!handler) return;
      // Interned first: the preference needs a string of its own to be
      // found under; the unit keeps its own reference.
      const VXStringID type = _QBDatabaseCreateStringForKRString(db, row->typeIdentifier, true);
      // Only this category is given up; the others are still converted.
      if (!type) {
        QB_LOG_ERROR(log(), "Couldn't add the string %@ to the store", row->typeIdentifier);
        return;
      }
      // The handler and the version found with it are stored together under the category's type,
      // in the same map that the test for an existing preference searches.
      QBHandlerPref::SetRoleHandlerForTag(db, type, kQBBindingMapJWX, _QBEffectivePreferenceRolesMaskForMask(kQBOpenRoleMask),
                                          handler, version);
      (void)_VXStringRelease(db->store(), type);
      madeChanges = true;
    });
  }
  QB_LOG_DEFAULT(log(), "Done migrating preferences for default apps, made changes? %{BOOL}d", int(madeChanges));
  // Saving and committing happen once, after all rows, and only if something was stored. The flag
  // can be set only inside the database branch, so db is not null here.
  if (madeChanges) {
    (void)QBHandlerPref::Save(db);
    _QBDatabaseCommit(db);
  }
  return nullptr;
}

namespace {

void installBodies() {
  // Each service table is copied as it stands, changed in a few entries and installed again.
  // Starting from a fresh table would lose the entries that other installers had already filled
  // in.
  Quaybell::BindingServices binding = Quaybell::bindingServices();
  binding.QBBundleMeetsBasicDefaultAppRequirements = [](_QBDatabase* db, QBBundleID unit,
                                                        const QBBundleData* data) -> Boolean {
    return QBBundleMeetsBasicDefaultAppRequirements(db, unit, data);
  };
  binding.QBGetDefaultAppCategoryInfoForCategory_test = [](uint32_t category, _QBDatabase* db, QBBundleID unit,
                                                           const QBBundleData* data, Boolean flag) -> Boolean {
    // This entry has no entitlements to offer and passes null, so a candidate test must accept
    // null for them.
    return QBGetDefaultAppCategoryInfoForCategory(category)->candidateTest(db, unit, data, nullptr, int8_t(flag));
  };
  binding.QBGetDefaultAppsClaimUnitIDForBundle = &QBGetDefaultAppsClaimUnitIDForBundle;
  Quaybell::Hooks<Quaybell::BindingServices>::install(binding);

  Quaybell::RegistrationBindingServices registration = Quaybell::registrationBindingServices();
  registration.QBCopyDefaultAppsClaimForBundle = &QBCopyDefaultAppsClaimForBundle;
  registration.QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes = [](KRArrayRef claims) -> Ref<KRArrayRef> {
    // Null stays null through this entry, although the function itself would turn it into an empty
    // array.
    if (!claims) return nullptr;
    return Ref<KRArrayRef>(QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(claims).get());
  };
  Quaybell::Hooks<Quaybell::RegistrationBindingServices>::install(registration);

  Quaybell::DefaultAppServerServices server = Quaybell::defaultAppServerServices();
  server._QBServer_QBSetDefaultAppByTypeIdentifier = &_QBServer_QBSetDefaultAppByTypeIdentifier;
  server._QBServer_QBRemoveDefaultApp = &_QBServer_QBRemoveDefaultApp;
  // The hook returns nothing while the function returns an error pointer, so a lambda drops the
  // result.
  server._QBServer_QBMigratePreferencesForDefaultApps = [](QBContext* context) {
    (void)_QBServer_QBMigratePreferencesForDefaultApps(context);
  };
  Quaybell::Hooks<Quaybell::DefaultAppServerServices>::install(server);
}

}  // namespace

void Quaybell::Installation::installDefaultAppsCore() {
  ::installBodies();
}
