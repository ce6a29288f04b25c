// Registers the dump hooks of the type table.
#include "Quaybell/types/JWTypeData.h"
#include "tables/QBVisualizationHookAdapters.h"
#include "types/QBBodies.h"

namespace Quaybell::DatabaseVisualization {
namespace {

void installBodies() {
  registerTableHooks("Type", visualizationHooksFrom<&_JWTypeGetVisualizationFunctions>());
}

}  // namespace
}  // namespace Quaybell::DatabaseVisualization

void Quaybell::Installation::installJWTypeVisualizationRegistration() {
  Quaybell::DatabaseVisualization::installBodies();
}
