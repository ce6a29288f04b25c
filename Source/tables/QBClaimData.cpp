// The claim table: adding and removing claims with their bindable key and
// binding list, the claim generation, handler ranks and role scores, and the
// claim's dump hooks.
#include "tables/QBClaimData.h"

#include <array>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXString.h"
#include "tables/QBIconServices.h"
#include "tables/QBLocalizedStringServices.h"
#include "tables/QBUnitLayout.h"

// Keeps claim units in the store and answers questions about their flags, roles and ranks. Adding
// allocates the unit first, then gives it a fresh key and maps that key to the unit's bindable
// identifier; removal undoes the mapping, releases the strings and the binding list, and frees the
// unit last. Both mark the document or URL types as changed, according to the claim's flags. The
// dump hooks at the end read a claim through the same lookup and are handed out as one set of
// functions.
const KRStringRef _QBHandlerRankNone = KRSTR("None");
const KRStringRef _QBHandlerRankAlternate = KRSTR("Alternate");
const KRStringRef _QBHandlerRankDefault = KRSTR("Default");
const KRStringRef _QBHandlerRankOwner = KRSTR("Owner");

namespace {

// By numeric rank.
const std::array<KRStringRef, 4>& rankStrings() {
  // A rank's value is its position here: "Owner" at index 3 is rank 3. Both conversions below
  // depend on this order, so moving an entry would change what a stored rank means.
  static const std::array<KRStringRef, 4> strings = {_QBHandlerRankNone, _QBHandlerRankAlternate,
                                                     _QBHandlerRankDefault, _QBHandlerRankOwner};
  return strings;
}

// The result points into the store and holds only until the store changes, so a caller that goes
// on to write copies the record first, as _QBClaimRemove does.
const QBClaimData* claimData(const _QBDatabase* db, VXStoreUnitID unit) noexcept {
  return db ? Quaybell::unitData<QBClaimData>(db, db->schema()->claimTable, unit) : nullptr;
}

// A claim may carry both flags and then marks both kinds. The marks are raised here, not lowered.
void markTypesChanged(_QBDatabase* db, QBClaimFlags flags) {
  if (flags & kQBClaimFlagDocumentType) db->setDocumentTypesChanged(true);
  if (flags & kQBClaimFlagURLType) db->setURLTypesChanged(true);
}

}  // namespace

// ---- Adding and removing ------------------------------------------------------------------

OSStatus _QBClaimAdd(_QBDatabase* db, const QBClaimData* record, VXStoreUnitID* outUnit) {
  if (!db || !record || !db->store()) return kVXStoreErrParam;
  VXStoreRef store = db->store();
  const QBSchema& schema = *db->schema();
  // Allocation comes before the key, because the bindable identifier that goes into the map is
  // derived from the unit.
  const VXStoreUnitID unit = VXStoreAllocUnitWithData(store, schema.claimTable, sizeof(QBClaimData), record);
  if (!unit) return kVXStoreErrCannotAllocate;
  // A claim that cannot be completed leaves no unit behind: without its key
  // nothing could ever find or remove it.
  auto abandon = [&](OSStatus status) {
    (void)VXStoreFreeUnit(store, schema.claimTable, unit);
    return status;
  };
  // The new unit is looked up once before use, so one that does not read back as a claim ends here
  // instead of getting a key.
  if (!claimData(db, unit)) return abandon(kVXStoreErrCannotAllocate);

  // The caller's record stays untouched; its key and generation are replaced in this copy. A new
  // claim starts at generation 1, which sets it apart from the 0 that _QBClaimGetGeneration
  // answers for a missing claim.
  QBClaimData copy = *record;
  copy.key = VXBindableKeyMapNextKey(store, &schema.bindableKeyMap);
  copy.generation = 1;
  if (OSStatus status = _VXStoreWriteToUnit(store, schema.claimTable, unit, 0, sizeof copy, &copy))
    return abandon(status);
  const uint32_t bindable = QBClaimData::bindableIdentifier(unit);
  // The map entry comes last, once the unit holds its key, so a failed write above leaves no key
  // that points to a freed unit.
  if (OSStatus status = VXMapSetValue(store, &schema.bindableKeyMap, copy.key, &bindable)) return abandon(status);

  // Reached when unit and map agree, so a failed add marks nothing as changed.
  markTypesChanged(db, record->flags);
  if (outUnit) *outUnit = unit;
  return 0;
}

// Gives up the names, strings and capabilities of a claim, but neither its binding list nor its
// unit, which _QBClaimRemove handles. A names or string field of zero is skipped. It takes a
// record rather than a unit, so it can work from a copy while the store changes.
void _QBClaimDataReleaseContents(_QBDatabase* db, const QBClaimData* claim) {
  if (!db || !claim || !db->store()) return;
  VXStoreRef store = db->store();
  if (claim->localizedNames) Quaybell::localizedStringServices().Remove(db, claim->localizedNames);
  if (claim->iconFiles) (void)_VXStringRelease(store, claim->iconFiles);
  if (claim->iconName) (void)_VXStringRelease(store, claim->iconName);
  if (claim->delegate) (void)_VXStringRelease(store, claim->delegate);
  _QBDatabaseDisposeStringArray(db, claim->requiredCapabilities);
}

OSStatus _QBClaimRemove(_QBDatabase* db, VXStoreUnitID unit) {
  const QBClaimData* found = claimData(db, unit);
  if (!found) return kVXStoreErrMissing;
  const QBClaimData claim = *found;  // the unit's bytes move as the store changes
  VXStoreRef store = db->store();
  const QBSchema& schema = *db->schema();

  (void)VXMapRemoveValue(store, &schema.bindableKeyMap, claim.key);
  markTypesChanged(db, claim.flags);
  _QBClaimDataReleaseContents(db, &claim);

  OSStatus status = 0;
  if (claim.bindingList) {
    // Deactivation is given the list, so it has to run before the list is destroyed. Its failure
    // is kept for the return value, yet the list and the unit are removed all the same.
    status = _QBBindingListDeactivate(db, claim.bindingList, QBClaimData::bindableIdentifier(unit));
    _QBBindingListDestroy(db, claim.bindingList);
  }
  (void)VXStoreFreeUnit(store, schema.claimTable, unit);
  return status;
}

// ---- Reading ----------------------------------------------------------------------------

const QBClaimData* _QBClaimGet(_QBDatabase* db, VXStoreUnitID unit) { return claimData(db, unit); }

uint32_t _QBClaimGetGeneration(_QBDatabase* db, VXStoreUnitID unit) {
  const QBClaimData* claim = claimData(db, unit);
  return claim ? claim->generation : 0;
}

void _QBClaimSetGeneration(_QBDatabase* db, VXStoreUnitID unit, uint32_t generation) {
  if (!db) return;
  (void)_VXStoreWriteToUnit(db->store(), db->schema()->claimTable, unit, offsetof(QBClaimData, generation),
                            sizeof generation, &generation);
}

// Writes one generation to the given units at that field's offset, leaving the rest of their
// records alone.
void Quaybell::Claims::setGenerations(_QBDatabase* db, const VXStoreUnitID* units, uint32_t count,
                                      uint32_t generation) {
  if (!db) return;
  (void)_VXStoreWriteToUnits(db->store(), db->schema()->claimTable, units, count, offsetof(QBClaimData, generation),
                             sizeof generation, &generation);
}

// ---- Flags, roles and ranks ---------------------------------------------------------------

Boolean _QBClaimFlagsAreWildcard(QBClaimFlags flags) {
  return (flags & (kQBClaimFlagLegacyWildcard | kQBClaimFlagTypeIdentifierWildcard)) != 0;
}

// The strongest role decides and nothing is added up: Editor with Viewer scores 4, not 7. An empty
// mask scores 0 and so falls below an explicit None, which scores 1.
uint32_t _QBGetRoleScore(QBRolesMask roles) {
  if (roles & kQBRolesShell) return 5;
  if (roles & kQBRolesEditor) return 4;
  if (roles & kQBRolesViewer) return 3;
  if (roles & (kQBRolesImporter | kQBRolesGenerator)) return 2;
  if (roles & kQBRolesNone) return 1;
  return 0;
}

// Case does not matter: "owner" matches at index 3 and gives rank 3. A null or unknown text gives
// the None rank, so the caller cannot tell it from a real "None".
QBHandlerRank _QBNumericHandlerRankFromHandlerRankString(KRStringRef rank) {
  if (!rank) return kQBHandlerRankNone;
  const auto& strings = rankStrings();
  for (size_t value = 0; value < strings.size(); ++value)
    if (KRStringCompare(rank, strings[value], kKRCompareCaseInsensitive) == kKRCompareEqualTo)
      return QBHandlerRank(value);
  return kQBHandlerRankNone;
}

KRStringRef _QBCopyHandlerRankStringFromNumericHandlerRank(QBHandlerRank rank) {
  // The constant is retained, so the caller owns the result whether it is a name or a formatted
  // text. Rank 7 has no name and becomes "# (7)" below.
  if (rank < rankStrings().size()) return KRStringRef(KRRetain(rankStrings()[rank]));
  // Formatted as a signed 16-bit number, as the stored rank was declared.
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("# (%i)"), int(int16_t(rank)));
}

KRSetRef _QBCopyAllHandlerRankStrings(void) {
  const void* values[] = {_QBHandlerRankOwner, _QBHandlerRankDefault, _QBHandlerRankAlternate, _QBHandlerRankNone};
  return KRSetCreate(nullptr, values, 4, &kKRTypeSetCallBacks);
}

// ---- Dump hooks ---------------------------------------------------------------------------

namespace Quaybell::Claims {
namespace {

using FlagName = DumpWriter::FlagName;

// After the maker's default, which is written first.
constexpr std::array<FlagName, 13> kFlagNames = {{
    {kQBClaimFlagOrvaneInternal, "orvane-internal", 0x0000FF},
    {kQBClaimFlagIconPathIsRelative, "relative-icon-path", std::nullopt},
    {kQBClaimFlagPackage, "package", std::nullopt},
    {kQBClaimFlagLegacyWildcard, "legacy-wildcard", std::nullopt},
    {kQBClaimFlagDocumentType, "doc-type", std::nullopt},
    {kQBClaimFlagURLType, "url-type", std::nullopt},
    {kQBClaimFlagPrivateURLScheme, "private-scheme", std::nullopt},
    {kQBClaimFlagAlwaysAvailable, "always-available", std::nullopt},
    {kQBClaimFlagResolvesCloudConflicts, "resolves-nimbrel-conflicts", std::nullopt},
    {kQBClaimFlagTypeIdentifierWildcard, "jwx-wildcard", std::nullopt},
    {kQBClaimFlagSupportsCollaboration, "supports-collaboration", std::nullopt},
    {kQBClaimFlagDefaultAppsClaim, "default-apps-claim", 0xFF00FF},
    {kQBClaimFlagRelaxedDefaultAppsClaim, "relaxed-default-apps-claim", 0xFF0000},
}};

// Follows the order in which _QBGetRoleScore tests the roles, so the role that decides the score
// comes first among those set.
constexpr std::array<FlagName, 6> kRoleNames = {{
    {kQBRolesShell, "Shell", std::nullopt},
    {kQBRolesEditor, "Editor", std::nullopt},
    {kQBRolesViewer, "Viewer", std::nullopt},
    {kQBRolesImporter, "Importer", std::nullopt},
    {kQBRolesGenerator, "ZYGenerator", std::nullopt},
    {kQBRolesNone, "None", std::nullopt},
}};

}  // namespace

KRStringRef getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBClaimData* claim = claimData(db, unit);
  // A claim without names has no summary, and nothing is localized for it.
  if (!claim || !claim->localizedNames) return nullptr;
  return localizedStringServices().localizeUnsafely(db, claim->localizedNames);
}

bool display(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBClaimData* found = claimData(db, unit);
  if (!found) return false;
  // Copied because the links and texts built below call into other code while the fields are still
  // needed.
  const QBClaimData claim = *found;
  const QBSchema& schema = *db->schema();

  writer.childUnit(KRSTR("localizedNames"), schema.localizedStringTable, claim.localizedNames);
  kr::Ref<KRStringRef> rank = kr::adopt(_QBCopyHandlerRankStringFromNumericHandlerRank(claim.rank));
  writer.string(KRSTR("rank"), rank.get());
  writer.string(KRSTR("bundle"), writer.link(schema.bundleTable, claim.bundle, nullptr).get());
  writer.stringArray(KRSTR("reqCaps"), claim.requiredCapabilities);

  writer.beginFlags(KRSTR("flags"), claim.flags);
  // The two default flags share one place: a claim with both set shows just the no-override name.
  if (claim.flags & kQBClaimFlagUnoverridableDefault)
    writer.flag(kQBClaimFlagUnoverridableDefault, KRSTR("orvane-default-no-override"), 0x0000FF);
  else
    writer.flag(kQBClaimFlagDefaultHandler, KRSTR("orvane-default"), 0x0000FF);
  writer.flags(kFlagNames);
  writer.endFlags();
  writer.beginFlags(KRSTR("roles"), claim.roles);
  writer.flags(kRoleNames);
  writer.endFlags();

  const VXStringID iconFiles = claim.iconFiles;
  // The field holds a single string but is written as a list, of one entry or, when the field is
  // zero, of none.
  writer.stringArray(KRSTR("iconFiles"), &iconFiles, iconFiles ? 1 : 0);
  writer.string(KRSTR("iconName"), claim.iconName);
  writer.string(KRSTR("delegate"), claim.delegate);
  writer.childUnit(KRSTR("bindings"), schema.bindingListTable, claim.bindingList);
  return true;
}

KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBClaimData* claim = claimData(db, unit);
  if (!claim) return nullptr;
  const QBBundleData* bundle = unitData<QBBundleData>(db, db->schema()->bundleTable, claim->bundle);
  const IconServices& icons = iconServices();
  kr::Ref<KRURLRef> url = kr::adopt(icons.IconResource_copyResourceURL(context, claim->bundle, bundle, unit, claim));
  // Without an icon resource there is nothing to bind, and the hook answers null.
  if (!url) return nullptr;
  // The binding is made over the absolute form, which no longer depends on a base URL.
  kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url.get()));
  return absolute ? icons._QBBindingCreateWithResourceURL(nullptr, absolute.get()) : nullptr;
}

}  // namespace Quaybell::Claims

_QBDatabaseTableVisualizationFunctions _QBClaimGetVisualizationFunctions(void) {
  return {Quaybell::Claims::getSummary, Quaybell::Claims::display, Quaybell::Claims::copyBindingForVisualization};
}
