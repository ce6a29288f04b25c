// The bundle unit and the units registered for it, each through its table's
// dump hooks.
#include "Quaybell/bundlereading/QBRegisteredUnitsDump.h"

#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/types/JWTypeData.h"
#include "tables/QBBundleTable.h"
#include "tables/QBService.h"

namespace {

// One child unit: a separator titled "<kind> <summary>", then its fields.
void displayChild(QBContext* context, Quaybell::DumpWriter& writer, const char* kind,
                  const _QBDatabaseTableVisualizationFunctions& hooks, VXStoreTableID table, uint32_t unit) {
  // Without a summary hook, or when the hook answers none, the title falls back to the unit
  // number: claim 28 is headed "Claim 0x1c".
  kr::Ref<KRStringRef> summary = kr::adopt(hooks.getSummary ? hooks.getSummary(context, table, unit) : nullptr);
  kr::Ref<KRStringRef> title =
      summary ? kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%s %@"), kind, summary.get()))
              : kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%s 0x%x"), kind, unit));
  // Written before the unit is read, so a unit that cannot be shown still has its title above the
  // warning.
  writer.separator('-', title.get());
  if (!hooks.display || !hooks.display(context, table, unit, writer))
    writer.withWarningColors([&] {
      writer.format(KRSTR("missing"), KRSTR("%s 0x%x is not in the database"), kind, unit);
    });
}

}  // namespace

bool _QBBundleDisplayWithRegisteredUnits(QBContext* context, uint32_t unit, Quaybell::DumpWriter& writer) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBBundleData* found = db ? _QBBundleGet(db, unit) : nullptr;
  if (!found) return false;
  // Copied: the displays below may read the store while this one is shown.
  const QBBundleData bundle = *found;
  const QBSchema& schema = *db->schema();
  // If the bundle's own fields cannot be shown, the function stops here and no child unit is
  // listed.
  if (!_QBBundleGetVisualizationFunctions().display(context, schema.bundleTable, unit, writer)) return false;

  // These two tables fill a structure passed by pointer while the other two return theirs, so they
  // are prepared before the array that gathers all four.
  _QBDatabaseTableVisualizationFunctions types{}, services{};
  _JWTypeGetVisualizationFunctions(&types);
  Quaybell::Service::GetVisualizationFunctions(&services);
  // Hooks and table in a row have to belong together, because displayChild passes that table and a
  // unit number to those hooks. The units field is just an array's identifier; its contents are
  // read from the store in the loop below.
  const struct {
    const char* kind;
    VXArrayID units;
    _QBDatabaseTableVisualizationFunctions hooks;
    VXStoreTableID table;
  } groups[] = {
      {"Plugin", bundle.plugins, _QBPluginGetVisualizationFunctions(), schema.pluginTable},
      {"Type", bundle.types, types, schema.utypeTable},
      {"Claim", bundle.claims, _QBClaimGetVisualizationFunctions(), schema.claimTable},
      {"Service", bundle.services, services, schema.serviceTable},
  };
  for (const auto& group : groups)
    for (uint32_t child : Quaybell::arrayValues(db->store(), group.units))
      displayChild(context, writer, group.kind, group.hooks, group.table, child);
  // True even when some children were missing; those show up as warnings in the output.
  return true;
}
