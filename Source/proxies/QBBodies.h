// QBBodies.h — what the proxies subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installProxiesBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installProxiesBodies();

void installApplicationProxy();  // QBApplicationProxy.cpp
void installApplicationWorkspace();  // QBApplicationWorkspace.cpp
void installContainingBundleIdentifiers();  // QBContainingBundleIdentifiers.cpp
void installExecutableUUIDMapping();  // QBExecutableUUIDMapping.cpp
void installHookwellProxy();  // QBHookwellProxy.cpp
void installURLOverrideWorkspaceServices();  // QBURLOverrideWorkspaceServices.cpp
void installWorkspaceSystemMode();  // QBWorkspaceSystemMode.cpp

}  // namespace Quaybell::Installation
