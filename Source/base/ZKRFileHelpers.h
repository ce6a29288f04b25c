// ZKRFileHelpers.h — helpers over folders and file URLs: the bundles directly
// inside a folder, a URL's path relative to a base, a walk of a folder with
// error reporting, and the names in a folder that end with a suffix.
//
// Paths are compared as text after both URLs are made absolute; nothing here
// resolves links. The functions keep no state and may be called from any
// thread; a walk's block runs on the calling thread.
#pragma once

#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLEnumerator.h"

#include <functional>

// A new mutable array of the bundles (QBBundleObjects.h) that are direct items
// of the folder: folders, whose name has the extension (ignoring case) when
// one is given, for which a bundle with an identifier can be made. Items that
// do not qualify are skipped (logged at debug level); errors of the walk are
// logged and the walk goes on.
KRMutableArrayRef ZKRBundleCreateBundlesFromDirectory(KRAllocatorRef allocator, KRURLRef directoryURL,
                                                      KRStringRef extension);

// The URL's path relative to the base's: the rest of the URL's path after the
// base's, without the "/" that follows it; with a "/" at the end for a
// directory URL. The base must be the URL's path itself or end where one of
// its components ends ("/a/bc" is not inside "/a/b"). Null when either has no
// file-system path or the URL is not inside the base. The URL itself gives ""
// ("/" for a directory URL).
KRStringRef ZKRURLCopyRelativeFileSystemPath(KRURLRef baseURL, KRURLRef url, KRURLPathStyle pathStyle);

// Called with each URL the walk yields (error null), or with each error (URL
// null). Setting *stop ends the walk.
using ZKRURLEnumerateBlock =
    std::function<void(KRURLEnumeratorRef enumerator, KRURLRef url, KRErrorRef error, bool* stop)>;
// Walks the folder with the URL enumerator (options and keys as it takes
// them). Errors are logged and passed on; a folder's second, post-order
// visit is not. A null URL or block is an assertion failure ("inURL != nil",
// "inBlock != nil").
void ZKRURLEnumerate(KRURLRef directoryURL, KRURLEnumeratorOptions options, KRArrayRef propertyKeys,
                     const ZKRURLEnumerateBlock& block);

// The names of the folder's items that end with suffix (".strings" in the
// system's use), without the suffix when removeSuffix is set; a new mutable
// array, or null when no name matched.
KRMutableArrayRef ZKRURLCopyNamesWithSuffix(KRURLRef directoryURL, KRStringRef suffix, bool removeSuffix);
