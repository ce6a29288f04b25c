// QBQuarantine.h — quarantine properties of files, mounted volumes and the
// calling process, and the quarantine events history.
//
// A quarantine property dictionary names the agent that brought an item in,
// when, how (a quarantine type), where from, and the event identifier that
// joins the item's quarantine record to its full event in the user's events
// database. Setting a quarantine on a file or volume records the event;
// reading one merges the stored event back in.
//
// Every function may be called from any thread. Dictionaries returned through
// out-parameters are new (the caller releases them).
#pragma once

#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"

class FSNode;

QB_EXTERN_C_BEGIN

// Keys of the quarantine property dictionary.
QB_EXPORT extern const KRStringRef kQBQuarantineAgentNameKey;              // "QBQuarantineAgentName"
QB_EXPORT extern const KRStringRef kQBQuarantineAgentBundleIdentifierKey;  // "QBQuarantineAgentBundleIdentifier"
QB_EXPORT extern const KRStringRef kQBQuarantineTimeStampKey;              // "QBQuarantineTimeStamp"
QB_EXPORT extern const KRStringRef kQBQuarantineTypeKey;                   // "QBQuarantineType"
QB_EXPORT extern const KRStringRef kQBQuarantineOriginURLKey;              // "QBQuarantineOriginURL"
QB_EXPORT extern const KRStringRef kQBQuarantineDataURLKey;                // "QBQuarantineDataURL"

// Quarantine types (values of kQBQuarantineTypeKey).
QB_EXPORT extern const KRStringRef kQBQuarantineTypeWebDownload;
QB_EXPORT extern const KRStringRef kQBQuarantineTypeOtherDownload;
QB_EXPORT extern const KRStringRef kQBQuarantineTypeEmailAttachment;
QB_EXPORT extern const KRStringRef kQBQuarantineTypeInstantMessageAttachment;
QB_EXPORT extern const KRStringRef kQBQuarantineTypeCalendarEventAttachment;
QB_EXPORT extern const KRStringRef kQBQuarantineTypeOtherAttachment;

// With `quarantined`, quarantines the node's item with the properties
// (missing agent, bundle identifier, time and event identifier are filled
// in) and records the event; without, removes its quarantine.
QB_NODISCARD QB_EXPORT OSStatus _QBSetNodeQuarantineProperties(const FSNode* node, Boolean quarantined, KRDictionaryRef properties);
// Reads the node's quarantine; either out-pointer may be NULL. Not
// quarantined: an empty dictionary.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyNodeQuarantineProperties(const FSNode* node, Boolean* outQuarantined,
                                                   KRDictionaryRef* outProperties);
// The same for a mounted volume, by its mount point's path.
QB_NODISCARD QB_EXPORT OSStatus _QBSetMountPointQuarantineProperties(KRStringRef mountPointPath, Boolean quarantined,
                                                        KRDictionaryRef properties);
QB_NODISCARD QB_EXPORT OSStatus _QBCopyMountPointQuarantineProperties(KRStringRef mountPointPath, Boolean* outQuarantined,
                                                         KRDictionaryRef* outProperties);
// The same for the calling process (agent name, event identifier and the
// excluded path expression only). A failure to build the record is returned,
// and the process's quarantine is then left as it was.
QB_NODISCARD QB_EXPORT OSStatus _QBSetProcessQuarantineProperties(Boolean quarantined, KRDictionaryRef properties);
QB_NODISCARD QB_EXPORT OSStatus _QBCopyProcessQuarantineProperties(Boolean* outQuarantined, KRDictionaryRef* outProperties);

// The properties as a binary property list (owned), and back: a dictionary
// (owned) only when the bytes hold a property list whose root is one.
QB_EXPORT KRDataRef _QBQuarantinePropertiesCreateData(KRAllocatorRef allocator, KRDictionaryRef properties);
QB_EXPORT KRDictionaryRef _QBQuarantinePropertiesCreateWithBytes(KRAllocatorRef allocator, const void* bytes,
                                                                 KRIndex length);

// Whether quarantine is ignored for the node: always when the user's
// "QBQuarantine" preference is the false boolean (read once per process),
// else for root-owned items of the root volume.
QB_EXPORT Boolean _QBIgnoreQuarantine(const FSNode* node);
// Makes this process ignore quarantine or not; only the UI agent may.
QB_EXPORT void _QBSetIgnoreQuarantine(Boolean ignore);

// Deletions from the events history; every argument may be NULL.
QB_EXPORT void _QBDeleteQuarantineHistoryInDateRange(KRStringRef agentBundleIdentifier, KRDateRef start, KRDateRef end);
QB_EXPORT void _QBDeleteAllQuarantineHistory(KRStringRef agentBundleIdentifier);
QB_EXPORT void _QBDeleteQuarantineHistoryForFileURL(KRURLRef url);

QB_EXTERN_C_END
