// KRBookmark.h — bookmark data: durable references to file-system items, and
// alias files that hold them.
//
// The format (ours): the four bytes "book", a little-endian 32-bit version
// (1), the little-endian 32-bit length of what follows, then a binary
// property list: a dictionary from resource-key names to the values recorded
// when the bookmark was made. Its first byte is never "/", so it is never
// taken for a path. Every bookmark records the path, name, file identifier,
// volume identifier, mount point, whether the volume keeps persistent file
// identifiers, the creation date, whether the item is a folder and the
// volume's UUID when it has one; further keys are recorded when asked for
// (values that a property list cannot hold are left out). A bookmark made
// relative to a URL also records the path relative to it.
//
// Reading never trusts the data: data longer than kKRBookmarkMaxLength, with a
// wrong header, length or version, or whose property list is not a dictionary
// in the binary form, is refused (RZMochrelErrorDomain 259 where an error is
// reported, NULL otherwise); values of an unexpected type count as absent.
//
// Resolution finds the item by its identity first (the volume, found by its
// UUID when recorded, its file identifier and its creation date, so that a
// reused inode number is not taken for the item): at the recorded path, then
// by a bounded search of the folders around that path on the same volume
// (so renames and moves within the nearby folders are followed). Identities
// are trusted only on volumes that keep persistent file identifiers. Failing
// that it takes the item at the recorded path. The bookmark is stale when the
// item was found elsewhere than at the recorded path, or at that path with a
// different identity. The resolution options (no user interaction, no
// mounting) are accepted: resolution here never asks the user and never
// mounts. Nothing is found: RZMochrelErrorDomain 4.
//
// Alias files (ours): the four bytes "KRAL", a little-endian 32-bit version
// (1), then bookmark data; the file carries the alias bit (0x8000) of its
// Pathwick record, which makes it an alias file (kKRURLIsAliasFileKey).
//
// Every function is thread-safe.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

enum { kKRBookmarkMaxLength = 65536 };

typedef KROptionFlags KRURLBookmarkCreationOptions;
enum : KRURLBookmarkCreationOptions {
  kKRURLBookmarkCreationMinimalBookmarkMask = 0x200,       // only the values every bookmark records
  kKRURLBookmarkCreationSuitableForBookmarkFile = 0x400,
  kKRURLBookmarkCreationWithoutImplicitSecurityScope = 0x20000000,
};

typedef KROptionFlags KRURLBookmarkResolutionOptions;
enum : KRURLBookmarkResolutionOptions {
  kKRURLBookmarkResolutionWithoutUIMask = 0x100,
  kKRURLBookmarkResolutionWithoutMountingMask = 0x200,
  kKRURLBookmarkResolutionWithoutImplicitStartAccessing = 0x4000,
};

// Results of _KRURLBookmarkDataCompare.
typedef uint32_t KRURLBookmarkComparisonResult;
enum : KRURLBookmarkComparisonResult {
  kKRURLBookmarkComparisonDifferent = 0,
  kKRURLBookmarkComparisonUndecided = 0x4000,    // the identities cannot be compared
  kKRURLBookmarkComparisonSameFileID = 0x8000,   // same volume and file identifier, no creation dates to compare
  kKRURLBookmarkComparisonSameItem = 0xF000,     // same volume, file identifier and creation date
};

// Bookmark data of the item at a file URL (it must exist). keys lists further
// resource keys to record (may be NULL).
KR_EXPORT KRDataRef KRURLCreateBookmarkData(KRAllocatorRef allocator, KRURLRef url,
                                            KRURLBookmarkCreationOptions options, KRArrayRef keys,
                                            KRURLRef relativeToURL, KRErrorRef* error);
// The URL of the item (a directory URL for a folder); *isStale (when not NULL)
// tells whether the bookmark should be made again. keys is accepted and not
// used.
KR_EXPORT KRURLRef KRURLCreateByResolvingBookmarkData(KRAllocatorRef allocator, KRDataRef bookmark,
                                                      KRURLBookmarkResolutionOptions options, KRURLRef relativeToURL,
                                                      KRArrayRef keys, Boolean* isStale, KRErrorRef* error);
// The recorded values of the keys that the bookmark has (a new dictionary), or
// NULL for data that is not a bookmark.
KR_EXPORT KRDictionaryRef KRURLCreateResourcePropertiesForKeysFromBookmarkData(KRAllocatorRef allocator,
                                                                               KRArrayRef keys, KRDataRef bookmark);
// One recorded value (owned), or NULL.
KR_EXPORT KRTypeRef KRURLCreateResourcePropertyForKeyFromBookmarkData(KRAllocatorRef allocator, KRStringRef key,
                                                                       KRDataRef bookmark);
KR_EXPORT KRURLBookmarkComparisonResult _KRURLBookmarkDataCompare(KRDataRef bookmark1, KRDataRef bookmark2);
// A readable account of the recorded values, one per line, keys in order; NULL
// for data that is not a bookmark.
KR_EXPORT KRStringRef _KRURLBookmarkCopyDescription(KRDataRef bookmark);

// ---- Alias files ------------------------------------------------------------------
// Writes an alias file holding the bookmark (replacing the file atomically).
// options is accepted and not used.
KR_EXPORT Boolean KRURLWriteBookmarkDataToFile(KRDataRef bookmark, KRURLRef fileURL, KROptionFlags options,
                                               KRErrorRef* error);
// The bookmark data held by an alias file.
KR_EXPORT KRDataRef KRURLCreateBookmarkDataFromFile(KRAllocatorRef allocator, KRURLRef fileURL, KRErrorRef* error);
// The URL an alias file or symbolic link leads to (links and alias files in a
// chain are followed, at most 16); any other item's URL is answered itself.
KR_EXPORT KRURLRef _KRURLCreateByResolvingAliasFile(KRAllocatorRef allocator, KRURLRef url,
                                                    KRURLBookmarkResolutionOptions options, KRErrorRef* error);

KR_EXTERN_C_END
