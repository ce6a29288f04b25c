// Registers the dump hooks of the handler-preference table.
#include "binding/QBHandlerPref.h"
#include "tables/QBVisualizationHookAdapters.h"

namespace Quaybell::DatabaseVisualization {
namespace {

const bool gRegistered = [] {
  registerTableHooks("HandlerPref", visualizationHooksFrom<&QBHandlerPref::GetVisualizationFunctions>());
  return true;
}();

}  // namespace
}  // namespace Quaybell::DatabaseVisualization
