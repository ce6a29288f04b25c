// Registers the dump hooks of the handler-preference table.
#include "binding/QBHandlerPref.h"
#include "tables/QBVisualizationHookAdapters.h"
#include "binding/QBBodies.h"

namespace Quaybell::DatabaseVisualization {
namespace {

void installBodies() {
  registerTableHooks("HandlerPref", visualizationHooksFrom<&QBHandlerPref::GetVisualizationFunctions>());
}

}  // namespace
}  // namespace Quaybell::DatabaseVisualization

void Quaybell::Installation::installHandlerPrefVisualizationRegistration() {
  Quaybell::DatabaseVisualization::installBodies();
}
