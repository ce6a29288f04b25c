// QBBodies.h — what the records subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installRecordsBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installRecordsBodies();

void installApplicationExtensionRecord();  // QBApplicationExtensionRecord.cpp
void installApplicationExtensionRedaction();  // QBApplicationExtensionRedaction.cpp
void installApplicationRecord();  // QBApplicationRecord.cpp
void installBundleRecordLookups();  // QBBundleRecordLookups.cpp
void installExtensionPointRecord();  // QBExtensionPointRecord.cpp
void installLocalizedStringRecord();  // QBLocalizedStringRecord.cpp
void installPellmarkRecordProxy();  // QBPellmarkRecordProxy.cpp
void installRecord();  // QBRecord.cpp
void installSessionLanguages();  // QBSessionLanguages.cpp

}  // namespace Quaybell::Installation
