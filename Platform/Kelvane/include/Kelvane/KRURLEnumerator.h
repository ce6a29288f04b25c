// KRURLEnumerator.h — walking the items of a folder.
//
// What an enumerator guarantees:
// - It yields the items below a folder, each once, as URLs built on the
//   folder's URL (directory URLs for folders), in byte order of the names
//   within each folder; a folder comes before its contents (pre-order) and,
//   with kKRURLEnumeratorIncludeDirectoriesPostOrder, once more after them.
//   It never follows a symbolic link into a folder and never leaves the
//   folder's volume.
// - Without kKRURLEnumeratorDescendRecursively only the folder's direct
//   items are yielded. kKRURLEnumeratorSkipDescendents, called right after a
//   folder was yielded, keeps the walk out of it.
// - The resource keys given are fetched for every item before it is yielded,
//   so reading them afterwards costs no I/O (they live in the URL's cache).
// - A folder that cannot be read, or an item whose keys cannot be fetched,
//   gives one kKRURLEnumeratorError result (with the error; the URL is the
//   item's) and the walk goes on with the next item.
// - Each folder's names are read whole and the folder closed before its items
//   are yielded, so a walk holds no descriptor between calls and a deep tree
//   cannot exhaust them. An enumerator is used from one thread at a time.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

typedef const struct __KRURLEnumerator* KRURLEnumeratorRef;

typedef KROptionFlags KRURLEnumeratorOptions;
enum : KRURLEnumeratorOptions {
  kKRURLEnumeratorDefaultBehavior = 0,
  kKRURLEnumeratorDescendRecursively = 1,
  kKRURLEnumeratorSkipInvisibles = 2,           // items whose kKRURLIsHiddenKey is true
  kKRURLEnumeratorSkipPackageContents = 8,      // no descent into folders whose kKRURLIsPackageKey is true
  kKRURLEnumeratorIncludeDirectoriesPostOrder = 0x20,
};

typedef KRIndex KRURLEnumeratorResult;
enum : KRURLEnumeratorResult {
  kKRURLEnumeratorSuccess = 1,
  kKRURLEnumeratorEnd = 2,
  kKRURLEnumeratorError = 3,
  kKRURLEnumeratorDirectoryPostOrderSuccess = 4,
};

KR_EXPORT KRTypeID KRURLEnumeratorGetTypeID(void);
// NULL for a URL that is not a local file URL. propertyKeys may be NULL.
KR_EXPORT KRURLEnumeratorRef KRURLEnumeratorCreateForDirectoryURL(KRAllocatorRef allocator, KRURLRef directoryURL,
                                                                  KRURLEnumeratorOptions options,
                                                                  KRArrayRef propertyKeys);
// *url and *error (either may be NULL) are borrowed: valid until the next
// call. After kKRURLEnumeratorEnd every call answers it again.
KR_EXPORT KRURLEnumeratorResult KRURLEnumeratorGetNextURL(KRURLEnumeratorRef enumerator, KRURLRef* url,
                                                          KRErrorRef* error);
KR_EXPORT void KRURLEnumeratorSkipDescendents(KRURLEnumeratorRef enumerator);
// The depth of the last item yielded: 1 for the folder's direct items.
KR_EXPORT KRIndex KRURLEnumeratorGetDescendentLevel(KRURLEnumeratorRef enumerator);

KR_EXTERN_C_END
