// Registers the dump hooks of the bundle, claim and binding-list tables and
// the one set that every binding-map table shares.
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "tables/QBVisualizationHookAdapters.h"
#include "tables/QBBodies.h"

namespace Quaybell::DatabaseVisualization {
namespace {

void installBodies() {
  registerTableHooks("Bundle", visualizationHooksFrom<&_QBBundleGetVisualizationFunctions>());
  registerTableHooks("Claim", visualizationHooksFrom<&_QBClaimGetVisualizationFunctions>());
  registerTableHooks("BindingList", visualizationHooksFrom<&_QBBindingListGetVisualizationFunctions>());
  registerBindingMapHooks(visualizationHooksFrom<&_QBBindingMapGetVisualizationFunctions>());
}

}  // namespace
}  // namespace Quaybell::DatabaseVisualization

void Quaybell::Installation::installTableDumpsVisualizationRegistration() {
  Quaybell::DatabaseVisualization::installBodies();
}
