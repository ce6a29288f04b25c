// TableHooks.h — the dump hooks of every table the tables subsystem builds,
// with the table each describes, for code that walks a whole store (the
// integration test's client, the fuzz target of table units). Free of
// GoogleTest.
#pragma once

#include <vector>

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPluginData.h"
#include "tables/QBCanonicalString.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBService.h"

namespace tablestest {

struct TableHooks {
  const char* name;
  VXStoreTableID table;
  _QBDatabaseTableVisualizationFunctions hooks;
};

inline std::vector<TableHooks> tableHooks(const QBSchema& schema) {
  _QBDatabaseTableVisualizationFunctions containers{}, services{};
  _QBContainerGetVisualizationFunctions(&containers);
  Quaybell::Service::GetVisualizationFunctions(&services);
  return {
      {"Bundle", schema.bundleTable, _QBBundleGetVisualizationFunctions()},
      {"Claim", schema.claimTable, _QBClaimGetVisualizationFunctions()},
      {"Service", schema.serviceTable, services},
      {"Container", schema.containerTable, containers},
      {"Alias", schema.aliasTable, _QBAliasGetVisualizationFunctions()},
      {"BindingList", schema.bindingListTable, _QBBindingListGetVisualizationFunctions()},
      {"PropertyList", schema.propertyListTable, _QBPlistGetVisualizationFunctions()},
      {"LocalizedString", schema.localizedStringTable, Quaybell::LocalizedString::GetVisualizationFunctions()},
      {"CanonicalString", schema.canonicalStringTable, Quaybell::CanonicalString::GetVisualizationFunctions()},
      {"Plugin", schema.pluginTable, _QBPluginGetVisualizationFunctions()},
      {"ExtensionPoint", schema.extensionPointTable, _QBExtensionPointGetVisualizationFunctions()},
  };
}

}  // namespace tablestest
