// The type table's dump hooks: a unit's summary, its fields and its icon
// binding.
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "VXStore/VXString.h"
#include "tables/QBIconServices.h"
#include "types/JWTypeData.h"

namespace Quaybell::JWXs {
namespace {

using FlagName = DumpWriter::FlagName;

// The flags without a label for their clear state, in the dump's order
// around the three pairs written apart.
constexpr FlagName kPublicToCore[] = {
    {kJWTypeFlagPublic, "public", std::nullopt},
    {kJWTypeFlagCore, "core", std::nullopt},
    {kJWTypeFlagOrvaneInternal, "orvane-internal", std::nullopt},
};
constexpr FlagName kIconToEnd[] = {
    {kJWTypeFlagRelativeIconPath, "rel-icon-path", std::nullopt},
    {kJWTypeFlagKEXTIcon, "KEXT-icon", std::nullopt},
    {kJWTypeFlagHasVersion, "has-version", std::nullopt},
    {kJWTypeFlagWildcard, "is-wildcard", std::nullopt},
    {kJWTypeFlagSynthesizedConformance, "synth-conformance", std::nullopt},
    {kJWTypeFlagOverridesPellmark, "overrides-pellmark", std::nullopt},
    {kJWTypeFlagInvalidRedeclaration, "invalid-redeclaration", std::nullopt},
    {kJWTypeFlagDeclaredByExtension, "declared-by-extension", std::nullopt},
};

// A flag that names both of its states.
void pair(DumpWriter& writer, JWTypeFlags mask, KRStringRef set, KRStringRef clear) {
  // Just one of the two labels is meant for any unit, so a dump shows the clear state in words and
  // not as a gap.
  writer.flag(mask, set);
  writer.missingFlag(mask, clear);
}

const _JWTypeData* unitOf(QBContext* context, VXStoreUnitID unit, _QBDatabase** outDB) {
  *outDB = context ? context->db.get() : nullptr;
  // outDB is set even when the result is null; callers use it only after they have checked the
  // data.
  return Types::typeData(*outDB, unit);
}

}  // namespace

KRStringRef getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = nullptr;
  const _JWTypeData* data = unitOf(context, unit, &db);
  // The string is a copy that the caller owns; a unit without type data gives null.
  return data ? _VXStringCopyKRString(db->store(), data->identifier) : nullptr;
}

bool display(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = nullptr;
  const _JWTypeData* found = unitOf(context, unit, &db);
  if (!found) return false;
  // Copied by value, so all the fields written below come from one snapshot of the unit.
  const _JWTypeData data = *found;
  const QBSchema& schema = *db->schema();

  // declaringUnit is a number in either the plugin or the bundle table, and this flag alone says
  // which. The label and the link must follow the same choice, or the link would name an unrelated
  // unit.
  const bool byExtension = data.flags & kJWTypeFlagDeclaredByExtension;
  writer.string(byExtension ? KRSTR("plugin") : KRSTR("bundle"),
                writer.link(byExtension ? schema.pluginTable : schema.bundleTable, data.declaringUnit, nullptr).get());
  writer.string(KRSTR("jwx"), data.identifier);
  // KRNumberCreate reads through a pointer, so the version goes into a variable of exactly the
  // 32-bit width that is named.
  const int32_t version = data.version;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &version));
  writer.number(KRSTR("version"), number.get());
  writer.childUnit(KRSTR("localizedDescription"), schema.localizedStringTable, data.localizedDescription);

  // The flag lines must stay between beginFlags and endFlags, and their order here is the order in
  // the dump.
  writer.beginFlags(KRSTR("flags"), data.flags);
  pair(writer, kJWTypeFlagExported, KRSTR("exported"), KRSTR("imported"));
  pair(writer, kJWTypeFlagActive, KRSTR("active"), KRSTR("inactive"));
  writer.flags(kPublicToCore);
  pair(writer, kJWTypeFlagTrusted, KRSTR("trusted"), KRSTR("untrusted"));
  writer.flags(kIconToEnd);
  writer.endFlags();

  // The type has at most one icon file but is shown as a list. The count of 0 keeps an unset file
  // from appearing as an entry.
  const VXStringID iconFile = data.iconFile;
  writer.stringArray(KRSTR("iconFiles"), &iconFile, iconFile ? 1 : 0);
  writer.string(KRSTR("iconName"), data.iconName);
  writer.string(KRSTR("glyphName"), data.glyphName);
  writer.childUnit(KRSTR("icons"), schema.propertyListTable, data.icons);
  writer.string(KRSTR("delegate"), data.libraryDelegate);
  writer.string(KRSTR("kextName"), data.kextIdentifier);
  // An unset URL writes no line. Text that parses becomes a link, text that does not is written as
  // it stands, and a string that cannot be read shows as "-nil-".
  if (data.referenceURL) {
    kr::Ref<KRStringRef> text = Types::stringText(db, data.referenceURL);
    kr::Ref<KRURLRef> url = text ? kr::adopt(KRURLCreateWithString(nullptr, text.get(), nullptr)) : nullptr;
    if (url)
      writer.string(KRSTR("reference URL"), writer.link(url.get(), text.get()).get());
    else
      writer.string(KRSTR("reference URL"), text ? text.get() : KRSTR("-nil-"));
  }
  writer.childUnit(KRSTR("conforms to"), schema.bindingListTable, data.conformsTo);
  writer.childUnit(KRSTR("tags"), schema.bindingListTable, data.tags);
  return true;
}

KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = nullptr;
  const _JWTypeData* data = unitOf(context, unit, &db);
  if (!data) return nullptr;
  kr::Ref<KRStringRef> identifier = Types::stringText(db, data->identifier);
  if (!identifier) return nullptr;
  // The caller owns the result on both paths: a binding made here is passed on as it is, while the
  // identifier below needs its own retain because the local reference releases it on return.
  if (KRTypeRef binding = iconServices()._QBBindingCreateWithJWX(nullptr, identifier.get())) return binding;
  // Without the icon code the binding is the identifier itself: a plain value
  // that names the type's icon.
  return KRRetain(identifier.get());
}

}  // namespace Quaybell::JWXs

void _JWTypeGetVisualizationFunctions(_QBDatabaseTableVisualizationFunctions* outFunctions) {
  // A null destination is accepted and nothing is written. Otherwise the three hooks go in as
  // summary, display and icon binding, in that order.
  if (!outFunctions) return;
  *outFunctions = {Quaybell::JWXs::getSummary, Quaybell::JWXs::display, Quaybell::JWXs::copyBindingForVisualization};
}
