// Registers the dump hooks of the type table.
#include "Quaybell/types/JWTypeData.h"
#include "tables/QBVisualizationHookAdapters.h"

namespace Quaybell::DatabaseVisualization {
namespace {

const bool gRegistered = [] {
  registerTableHooks("Type", visualizationHooksFrom<&_JWTypeGetVisualizationFunctions>());
  return true;
}();

}  // namespace
}  // namespace Quaybell::DatabaseVisualization
