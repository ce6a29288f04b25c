// QBBodies.h — what the open subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installOpenBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installOpenBodies();

void installAppLink();  // QBAppLink.cpp
void installAppLinkMenuHooks();  // QBAppLinkMenuHooks.cpp
void installHandlerOpenCalls();  // QBHandlerOpenCalls.cpp
void installInitialEventCalls();  // QBInitialEventCalls.cpp
void installOVSupport();  // QBOVSupport.cpp
void installOpenCompletionHandlers();  // QBOpenCompletionHandlers.cpp
void installOrvaneEventServices();  // QBOrvaneEventServices.cpp
void installRecentItemsFunctions();  // QBRecentItemsFunctions.cpp
void installURLOverride();  // QBURLOverride.cpp
void installURLOverrideLookup();  // QBURLOverrideLookup.cpp

}  // namespace Quaybell::Installation
