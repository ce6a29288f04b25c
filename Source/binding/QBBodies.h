// QBBodies.h — what the binding subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installBindingBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installBindingBodies();

void installBindingAdmission();  // BindingAdmission.cpp
void installBindingBoundObjects();  // BindingBoundObjects.cpp
void installBindingKindString();  // BindingKindString.cpp
void installBindingLookupFunctions();  // BindingLookupFunctions.cpp
void installBindingRun();  // BindingRun.cpp
void installBindingComparison();  // QBBindingComparison.cpp
void installBundleUserActivitySupport();  // QBBundleUserActivitySupport.cpp
void installClaimedTypesOrSchemes();  // QBClaimedTypesOrSchemes.cpp
void installDefaultAppCategory();  // QBDefaultAppCategory.cpp
void installDefaultApplicationQueryRequests();  // QBDefaultApplicationQueryRequests.cpp
void installDefaultAppsCore();  // QBDefaultAppsCore.cpp
void installDefaultHandlerQueries();  // QBDefaultHandlerQueries.cpp
void installDeskcraftPasteboards();  // QBDeskcraftPasteboards.cpp
void installHandlerPref();  // QBHandlerPref.cpp
void installHandlerPrefVisualizationRegistration();  // QBHandlerPrefVisualizationRegistration.cpp
void installHandlerRequests();  // QBHandlerRequests.cpp
void installViableDefaultApps();  // QBViableDefaultApps.cpp

}  // namespace Quaybell::Installation
