// QBBodies.h — what the bundlereading subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installBundleReadingBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installBundleReadingBodies();

void installBundleObjects();  // QBBundleObjects.cpp
void installExecutableFormat();  // QBExecutableFormat.cpp
void installInfoDictionaryUtilities();  // QBInfoDictionaryUtilities.cpp
void installInstallDictionary();  // QBInstallDictionary.cpp
void installNormalizePluginDictionary();  // QBNormalizePluginDictionary.cpp
void installRecordBuilderServices();  // QBRecordBuilderServices.cpp
void installRegistrationData();  // QBRegistrationData.cpp
void installServerBundleRegistration();  // QBServerBundleRegistration.cpp

}  // namespace Quaybell::Installation
