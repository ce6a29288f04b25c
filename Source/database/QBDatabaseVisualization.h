// QBDatabaseVisualization.h — the engine's side of the database dump: the
// database's visualizer (its table hooks from the registry of
// QBDatabaseVisualizationHooks.h), the header section with its integrity
// checks, and the three output forms behind _QBDisplayData.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseVisualization.h"
#include "VXStore/VXAttributedStringWriter.h"
#include "VXStore/VXVisualizationArchive.h"

// A visualizer over the context's database with every table's hooks; the
// database stays alive as long as the visualizer (its "Context" entry).
kr::Ref<_VXVisualizer> _QBContextCreateVisualizer(QBContext* context);

// The header section: the integrity checks, the daemon's status and the
// header's fields. *ok (when given) is false exactly when the store failed
// validation; then only two lines are written.
void _QBDatabaseDisplayHeader(VXStore2::AttributedStringWriter& writer, _QBDatabase* database, bool* ok);

QB_NODISCARD Boolean _QBDisplayHumanReadableData(QBContext* context, FILE* out, KRSetRef tableNames, KRSetRef keys,
                                    const RZPredicate* predicate, _QBDisplayDataOptions options,
                                    kr::Ref<const RZError>* error);
QB_NODISCARD Boolean _QBDisplayMachineReadableData(QBContext* context, FILE* out, KRSetRef tableNames,
                                      const RZPredicate* predicate, _QBDisplayDataOptions options,
                                      kr::Ref<const RZError>* error);
QB_NODISCARD Boolean _QBDisplayHumanReadableCopyOfMachineReadableData(FILE* in, FILE* out, KRSetRef tableNames, KRSetRef keys,
                                                         const RZPredicate* predicate, _QBDisplayDataOptions options,
                                                         kr::Ref<const RZError>* error);

namespace Quaybell::DatabaseVisualization {

// The catalog table's display hook: the header table's unit is the header
// section, the bindable key map's and the binding maps' units their maps'
// descriptions; false for any other table.
bool writeTableDescription(QBContext* context, VXStoreTableID catalogTable, VXStoreTableID table,
                           VXStore2::AttributedStringWriter& writer);

bool shouldDumpTable(QBContext* context, KRSetRef tableNames, VXStoreTableID table, _QBDisplayDataOptions options);
std::vector<VXStoreTableID> getTablesToDisplay(QBContext* context, KRSetRef tableNames, _QBDisplayDataOptions options);
// first is set while no JSON object has been written. The keys a field of
// the unit was written for are added to matchedKeys when it is not null.
// Whether the unit was written (it satisfies the predicate).
bool writeUnitDescription(FILE* out, VXStoreTableID table, VXStoreUnitID unit,
                          const RZMutableAttributedString* description, KRSetRef keys, const RZPredicate* predicate,
                          _QBDisplayDataOptions options, int8_t* first, KRMutableSetRef matchedKeys = nullptr);
void addQueryHighlightsToAttributedString(const RZPredicate* predicate, RZMutableAttributedString* text);

}  // namespace Quaybell::DatabaseVisualization

// The archive reader's delegate: table names from the catalog's summaries,
// descriptions by table name and unit, the header's description apart.
class _QBMachineReadableVisualizationUnarchiverDelegate final : public _VXVisualizationUnarchiverDelegate {
 public:
  using TableNames = std::map<uint32_t, std::string>;
  using UnitDescriptions = std::map<std::string, std::map<uint32_t, kr::Ref<RZMutableAttributedString>>>;

  bool visualizationUnarchiverDidReadCatalog(VXStoreTableID catalog) override;
  bool visualizationUnarchiverDidReadUnit(VXStoreUnitID unit, VXStoreTableID table, KRStringRef summary,
                                          const RZMutableAttributedString* description) override;

  const TableNames& loadedTableNames() const noexcept { return tableNames_; }
  const UnitDescriptions& loadedUnitDescriptions() const noexcept { return unitDescs_; }
  // The tables whose units were kept, in the order the archive holds them
  // (the order of the dump that wrote it).
  const std::vector<uint32_t>& loadedTableOrder() const noexcept { return tableOrder_; }
  // The table-name filter ("*" for every table); null keeps every table.
  void setTableNamesToMatch(KRSetRef names) {
    tableNamesToMatch_ = names ? kr::adopt(KRSetCreateCopy(nullptr, names)) : nullptr;
  }

 private:
  uint32_t catalogID_ = 0;
  TableNames tableNames_;
  UnitDescriptions unitDescs_;
  std::vector<uint32_t> tableOrder_;
  kr::Ref<KRSetRef> tableNamesToMatch_;
};
