// QBTallyfile.h — the shared file-list facility that keeps the user's recent
// items: recent documents, applications and servers. A library of its own,
// installed at
// "<root>/System/Library/Frameworks/Stratabase.framework/Frameworks/Tallyfile.framework/Tallyfile"
// and opened at run time by its callers; nothing links it.
//
// What it guarantees:
// - Recent documents are the desktop's recently-used bookmark file,
//   "$XDG_DATA_HOME/recently-used.xbel", which other desktop programs share:
//   an insertion keeps every element it does not own, moves the item's
//   bookmark to the front (one bookmark per URL), stamps it modified and
//   visited now and counts this program among its applications. Recent
//   applications and servers are binary property lists in the user's data
//   folder ("com.orvane.Tallyfile/RecentApplications.plist",
//   "RecentServers.plist"): arrays of {"URL", "Name"}, newest first, one item
//   per URL, at most the list's maximum amount.
// - Every file is replaced atomically (mode 0600). A file that cannot be read
//   back (malformed, too big, wrong shape) is never overwritten: the
//   insertion fails and the file stays as it was.
// - Reading is bounded: files of at most 4 MiB, at most 4,096 items, URLs and
//   names of at most 4,096 bytes; a malformed item is skipped.
// - List handles live for the process; any thread (one lock per list; two
//   processes writing at once: the last write wins).
#pragma once

#include <cstdint>
#include <string_view>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

#define QB_TALLYFILE_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef struct __QBTallyfile* QBTallyfileRef;
// An item: a dictionary {"URL" (string), "Name" (string, may be absent)}.
typedef KRDictionaryRef QBTallyfileItemRef;

QB_TALLYFILE_EXPORT extern const KRStringRef kQBTallyfileRecentApplicationItems;
QB_TALLYFILE_EXPORT extern const KRStringRef kQBTallyfileRecentDocumentItems;
QB_TALLYFILE_EXPORT extern const KRStringRef kQBTallyfileRecentServerItems;
// The maximum number of items a list shows (a number).
QB_TALLYFILE_EXPORT extern const KRStringRef kQBTallyfileRecentItemsMaxAmount;
// Insert position: before the first item.
QB_TALLYFILE_EXPORT extern const QBTallyfileItemRef kQBTallyfileItemBeforeFirst;

// The list of a kind (one of the three above), or null for another kind.
QB_TALLYFILE_EXPORT QBTallyfileRef QBTallyfileCreate(KRAllocatorRef allocator, KRStringRef listKind, KRTypeRef options);
// An owned property value, or null.
QB_TALLYFILE_EXPORT KRTypeRef QBTallyfileCopyProperty(QBTallyfileRef list, KRStringRef propertyName);
// Inserts the URL (before the first item: the only position this facility
// offers) and answers the new item (owned), or null when the list's file
// cannot be read back or written.
QB_TALLYFILE_EXPORT QBTallyfileItemRef QBTallyfileInsertItemURL(QBTallyfileRef list, QBTallyfileItemRef insertAfter,
                                                                KRStringRef displayName, KRTypeRef icon, KRURLRef url,
                                                                KRDictionaryRef propertiesToSet,
                                                                KRArrayRef propertiesToClear);
// The items, newest first (owned), and the list's seed (changed by every
// insertion of this process).
QB_TALLYFILE_EXPORT KRArrayRef QBTallyfileCopySnapshot(QBTallyfileRef list, uint32_t* outSeed);

// The readers of the two file forms (also for the fuzz target): the items of
// the bytes, newest first, or null when the bytes are not of the form.
QB_TALLYFILE_EXPORT KRArrayRef _QBTallyfileCopyItemsOfBookmarkFile(const uint8_t* bytes, size_t length);
QB_TALLYFILE_EXPORT KRArrayRef _QBTallyfileCopyItemsOfListFile(const uint8_t* bytes, size_t length);

// The list's seed now.
QB_TALLYFILE_EXPORT uint32_t QBTallyfileGetSeedValue(QBTallyfileRef list);
// Empties the list (the bookmark file keeps every element but its
// bookmarks): 0, -50 without a list, -36 when its file cannot be read back
// or written (it stays as it was). Changes the seed.
QB_TALLYFILE_EXPORT OSStatus QBTallyfileRemoveAllItems(QBTallyfileRef list);
// Sets the maximum amount (a number, at least 0) for this process's later
// insertions: 0, or -50 for another property or value.
QB_TALLYFILE_EXPORT OSStatus QBTallyfileSetProperty(QBTallyfileRef list, KRStringRef propertyName, KRTypeRef value);
// An item's display name (its name, else its URL's last path component),
// alias data (none on this platform), bookmark data (a file's bookmark while
// the file exists; for another URL its text) and binding (none); owned, or
// null.
QB_TALLYFILE_EXPORT KRStringRef QBTallyfileItemCopyDisplayName(QBTallyfileItemRef item);
QB_TALLYFILE_EXPORT KRDataRef QBTallyfileItemCopyAliasData(QBTallyfileItemRef item);
QB_TALLYFILE_EXPORT KRDataRef QBTallyfileItemCopyBookmarkData(QBTallyfileItemRef item);
QB_TALLYFILE_EXPORT KRTypeRef _QBTallyfileItemCopyBinding(QBTallyfileItemRef item);
}
