// QBRecentItems.h — the user's recent-items lists, kept by the platform's
// shared file-list facility (Tallyfile), which Quaybell opens at run time
// from "<root>/System/Library/Frameworks/Stratabase.framework/Frameworks/Tallyfile.framework/Tallyfile".
//
// What these functions guarantee:
// - List types 1 (recent applications), 2 (recent documents) and 3 (recent
//   servers) have a list; any other type has none.
// - The facility, its functions and constants are resolved once per process
//   and kept; list handles are made on first use, one per type, and kept for
//   the process (two threads racing there agree on one handle). A missing
//   facility counts as a missing list.
// - Any thread; nothing here blocks except the facility's own file access.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"

class FSNode;
struct QBContext;
typedef struct __QBTallyfile* QBTallyfileRef;

typedef int16_t QBRecentItemListType;
enum : QBRecentItemListType {
  kQBRecentApplicationsList = 1,
  kQBRecentDocumentsList = 2,
  kQBRecentServersList = 3,
};

QB_EXTERN_C_BEGIN

// The list of the type, or null; with outSeed, also the address of the
// type's seed word (for snapshot readers), which lives for the process.
QB_EXPORT QBTallyfileRef _QBGetRecentItemsSharedList(QBRecentItemListType type, std::atomic<uint32_t>** outSeed);
// The maximum number of items the list keeps: 0, or -36 without a list or a
// numeric maximum.
QB_NODISCARD QB_EXPORT OSStatus _QBGetRecentItemCount(int16_t* count, QBRecentItemListType type);
// Adds the node at the front of the list when add is true: -50 for a null
// node or type 0; 0 without a list or with add false; the status of an error
// reading the node's localized name; -36 when the node has no URL or the
// facility does not take it. reserved is not read.
QB_NODISCARD QB_EXPORT OSStatus _QBAddRecentNode(QBContext* context, const FSNode* node, const void* reserved,
                                    QBRecentItemListType type, Boolean add);

// Makes the three lists that do not exist yet; with prime, takes and drops a
// snapshot of each (the seeds are not recorded).
QB_EXPORT void _QBRecentsInit(Boolean prime);
// Inserts the file at the path in front of the list: -50 without a path or
// with type 0; 0 and nothing added for a type without a list; -41 when the
// path makes no URL; -36 when the facility makes no item.
QB_NODISCARD QB_EXPORT OSStatus _QBAddRecentItem(const char* path, QBRecentItemListType type);
// Whether any of the three lists changed since it was last copied (a list
// never copied counts as changed once it has a nonzero seed).
QB_EXPORT Boolean _QBRecentItemsChanged(void);
// Empties the list: -36 without one.
QB_NODISCARD QB_EXPORT OSStatus _QBRemoveRecentItems(QBRecentItemListType type);
// A new array (owned by the caller) of the list's items that have a display
// name and bookmark or alias data, each {"Binding", "DisplayName",
// "Bookmark", "Alias"} as present; records the list's seed. -36 without a
// list or a snapshot; -4960 (out untouched) when the array cannot be made.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyRecentItems(QBRecentItemListType type, KRArrayRef* outItems);
// Sets the list's maximum count: -50 without a list.
QB_NODISCARD QB_EXPORT OSStatus _QBSetRecentItemCount(int16_t count, QBRecentItemListType type);
// After an open or a launch: applications (bundle class 2) and documents go
// to their lists when they would stay there (the last N of each, N the
// list's maximum; applications neither UI elements nor background-only and
// registered; folders only when packages); everything else is only marked as
// used. Nothing without a database context.
QB_EXPORT void _QBAddNodesToRecentsAfterOpening(KRArrayRef nodes);
// The same for URLs, through nodes of the reachable ones.
QB_EXPORT void _QBAddToRecentsAfterOpening(KRArrayRef urls);

QB_EXTERN_C_END

