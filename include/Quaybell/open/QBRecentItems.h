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
QB_EXPORT OSStatus _QBGetRecentItemCount(int16_t* count, QBRecentItemListType type);
// Adds the node at the front of the list when add is true: -50 for a null
// node or type 0; 0 without a list or with add false; the status of an error
// reading the node's localized name; -36 when the node has no URL or the
// facility does not take it. reserved is not read.
QB_EXPORT OSStatus _QBAddRecentNode(QBContext* context, const FSNode* node, const void* reserved,
                                    QBRecentItemListType type, Boolean add);

QB_EXTERN_C_END
