// QBVisualizationHookAdapters.h — turns a table's dump hook record
// (_QBDatabaseTableVisualizationFunctions, whose display hook takes the dump
// writer) into the registry's hooks (database/QBDatabaseVisualizationHooks.h,
// whose display hook takes the store library's base writer), so that a layer
// registers its tables with one line each:
//
//   registerTableHooks("Plugin", visualizationHooksFrom<&_QBPluginGetVisualizationFunctions>());
//
// Get is a table's GetVisualizationFunctions, of either form: answering the
// record, or filling the record it is given. The record is read once.
//
// The display adapter writes through the dump writer that the tables layer's
// writer factory made; given any other writer it writes nothing and answers
// false.
#pragma once

#include <type_traits>

#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "database/QBDatabaseVisualizationHooks.h"

namespace Quaybell::DatabaseVisualization {

template <auto Get>
const _QBDatabaseTableVisualizationFunctions& visualizationRecordOf() {
  static const _QBDatabaseTableVisualizationFunctions record = [] {
    _QBDatabaseTableVisualizationFunctions functions{};
    if constexpr (std::is_invocable_v<decltype(Get)>) {
      functions = Get();
    } else {
      Get(&functions);
    }
    return functions;
  }();
  return record;
}

template <auto Get>
TableHooks visualizationHooksFrom() {
  const _QBDatabaseTableVisualizationFunctions& record = visualizationRecordOf<Get>();
  TableHooks hooks;
  hooks.getSummary = record.getSummary;
  hooks.copyBindingForVisualization = record.copyBindingForVisualization;
  if (record.display) {
    hooks.display = [](QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                       VXStore2::AttributedStringWriter& writer) {
      auto* dumpWriter = dynamic_cast<DumpWriter*>(&writer);
      return dumpWriter && visualizationRecordOf<Get>().display(context, table, unit, *dumpWriter);
    };
  }
  return hooks;
}

}  // namespace Quaybell::DatabaseVisualization
