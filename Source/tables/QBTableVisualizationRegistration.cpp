// Registers the dump writer as the writer of every unit description, and the
// dump hooks of the tables of this layer whose descriptions are complete here:
// aliases, property lists, services, containers, extension points, plug-ins,
// localized and canonical strings.
#include <memory>

#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPluginData.h"
#include "tables/QBCanonicalString.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBService.h"
#include "tables/QBVisualizationHookAdapters.h"
#include "tables/QBBodies.h"

namespace Quaybell::DatabaseVisualization {
namespace {

std::unique_ptr<VXStore2::AttributedStringWriter> makeDumpWriter(_QBDatabase* database,
                                                                 RZMutableAttributedString* text) {
  return std::make_unique<DumpWriter>(database, text);
}

void installBodies() {
  registerWriterFactory(&makeDumpWriter);
  registerTableHooks("Alias", visualizationHooksFrom<&_QBAliasGetVisualizationFunctions>());
  registerTableHooks("PropertyList", visualizationHooksFrom<&_QBPlistGetVisualizationFunctions>());
  registerTableHooks("Service", visualizationHooksFrom<&Service::GetVisualizationFunctions>());
  registerTableHooks("Container", visualizationHooksFrom<&_QBContainerGetVisualizationFunctions>());
  registerTableHooks("ExtensionPoint", visualizationHooksFrom<&_QBExtensionPointGetVisualizationFunctions>());
  registerTableHooks("Plugin", visualizationHooksFrom<&_QBPluginGetVisualizationFunctions>());
  registerTableHooks("LocalizedString", visualizationHooksFrom<&LocalizedString::GetVisualizationFunctions>());
  registerTableHooks("CanonicalString", visualizationHooksFrom<&CanonicalString::GetVisualizationFunctions>());
}

}  // namespace
}  // namespace Quaybell::DatabaseVisualization

void Quaybell::Installation::installTableVisualizationRegistration() {
  Quaybell::DatabaseVisualization::installBodies();
}
