// Registers the dump hooks of the bundle, claim and binding-list tables and
// the one set that every binding-map table shares.
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "tables/QBVisualizationHookAdapters.h"

namespace Quaybell::DatabaseVisualization {
namespace {

const bool gRegistered = [] {
  registerTableHooks("Bundle", visualizationHooksFrom<&_QBBundleGetVisualizationFunctions>());
  registerTableHooks("Claim", visualizationHooksFrom<&_QBClaimGetVisualizationFunctions>());
  registerTableHooks("BindingList", visualizationHooksFrom<&_QBBindingListGetVisualizationFunctions>());
  registerBindingMapHooks(visualizationHooksFrom<&_QBBindingMapGetVisualizationFunctions>());
  return true;
}();

}  // namespace
}  // namespace Quaybell::DatabaseVisualization
