// QBBodies.h — what the launch subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installLaunchBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installLaunchBodies();

void installLaunchArchitectures();  // QBLaunchArchitectures.cpp
void installLaunchCompletion();  // QBLaunchCompletion.cpp
void installLaunchSupportChecks();  // QBLaunchSupportChecks.cpp

}  // namespace Quaybell::Installation
