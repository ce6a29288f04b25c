// QBBodies.h — what the tables subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installTablesBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installTablesBodies();

void installApplicationCategories();  // QBApplicationCategories.cpp
void installBindable();  // QBBindable.cpp
void installBundleDump();  // QBBundleDump.cpp
void installBundleLookup();  // QBBundleLookup.cpp
void installBundleViability();  // QBBundleViability.cpp
void installContainerCleanup();  // QBContainerCleanup.cpp
void installQBDModifyServiceClient();  // QBDModifyServiceClient.cpp
void installDeveloperTools();  // QBDeveloperTools.cpp
void installExtensionPointData();  // QBExtensionPointData.cpp
void installLocalizedString();  // QBLocalizedString.cpp
void installPackageExtensions();  // QBPackageExtensions.cpp
void installPluginData();  // QBPluginData.cpp
void installTableDumpsVisualizationRegistration();  // QBTableDumpsVisualizationRegistration.cpp
void installTableVisualizationRegistration();  // QBTableVisualizationRegistration.cpp

}  // namespace Quaybell::Installation
