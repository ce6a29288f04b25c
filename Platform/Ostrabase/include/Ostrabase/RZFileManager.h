// RZFileManager.h — standard folders, folder contents and the relationships
// of items.
//
// Guarantees:
// - Standard folders come from the one search-path table of Kelvane
//   (Kelvane/KRPlaces.h): under the platform root, user folders under the
//   current user's home, returned as directory URLs in domain order user,
//   local, network, system.
// - Paths are resolved (symbolic links of the existing part) before they are
//   compared: "directory contains item" is decided on resolved paths, by whole
//   components, and "same" by file identity.
// - Failures are RZError objects of the POSIX domain in the platform's
//   numbering, with the URL and path in the user info.
// - A file manager has no state of its own: the shared manager and new ones
//   behave alike, and every method may be called from any thread.
#pragma once

#include "Kelvane/KRPlaces.h"
#include "Ostrabase/RZDirectoryEnumerator.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

#include <functional>

KR_EXTERN_C_BEGIN
// The attribute of createDirectoryAtURL: the permission bits, a number.
KR_EXPORT extern const KRStringRef RZFilePosixPermissions;  // "RZFilePosixPermissions"
KR_EXTERN_C_END

enum class RZURLRelationship : int64_t {
  contains = 0,  // the folder holds the item somewhere below it
  same = 1,      // they are one item
  other = 2,
};

class KR_EXPORT RZFileManager final : public RZObject {
  RZ_DECLARE_CLASS(RZFileManager);

  // A new manager (plain initialiser).
  static kr::Ref<RZFileManager> make();
  // The shared manager; it lives for the process.
  static RZFileManager* defaultManager();

  // The folders of a kind in the domains of the mask (an array of directory
  // URLs, possibly empty).
  kr::Ref<KRArrayRef> URLsForDirectory(KRSearchPathDirectory directory, KRSearchPathDomainMask domains) const;
  // The first folder of the kind in the domain, created (with intermediate
  // folders) when asked. kKRItemReplacementDirectory instead makes, always, a
  // new private folder (mode 0700) for building an item that will replace
  // the one at appropriateForURL: on the same volume (the temporary folder
  // when it is on that volume, else the user's own folder "uid-<euid>" in the
  // volume's ".TemporaryItems", else the item's own folder), so that a rename
  // can move the result into place. Another user can neither reach nor
  // replace it: ".TemporaryItems" counts only when it is root's and sticky
  // (only root makes it, mode 01777), and the user's folder in it only when
  // it is the user's own with mode 0700, both checked without following
  // links.
  kr::Ref<KRURLRef> URLForDirectory(KRSearchPathDirectory directory, KRSearchPathDomainMask domain,
                                    KRURLRef appropriateForURL, bool create, kr::Ref<const RZError>* error) const;

  // Makes the folder; with intermediates, also the missing folders above it,
  // and an existing folder is success. attributes may hold
  // RZFilePosixPermissions, applied exactly to the new folder (not through
  // the umask).
  bool createDirectoryAtURL(KRURLRef url, bool withIntermediateDirectories, KRDictionaryRef attributes,
                            kr::Ref<const RZError>* error) const;
  // The folder's direct items (URLs, names in byte order), their keys
  // prefetched; options may hold RZDirectoryEnumerationSkipsHiddenFiles.
  kr::Ref<KRArrayRef> contentsOfDirectoryAtURL(KRURLRef url, KRArrayRef keys, RZDirectoryEnumerationOptions options,
                                               kr::Ref<const RZError>* error) const;
  // How the item relates to the folder. Fails when either does not exist.
  bool getRelationship(RZURLRelationship* outRelationship, KRURLRef directoryURL, KRURLRef otherURL,
                       kr::Ref<const RZError>* error) const;
  // Removes the item and, for a folder, everything in it; links are removed,
  // never followed.
  bool removeItemAtURL(KRURLRef url, kr::Ref<const RZError>* error) const;
  // The temporary folder (a directory URL; it is not checked or made).
  kr::Ref<KRURLRef> temporaryDirectory() const;
  // A path of bytes as a string; null when they are not UTF-8 or hold a NUL.
  kr::Ref<KRStringRef> stringWithFileSystemRepresentation(const char* path, size_t length) const;

  // A walk of everything below the folder (RZDirectoryEnumerator.h). The
  // handler, which may be empty, is called for each error and answers
  // whether to go on.
  kr::Ref<RZDirectoryEnumerator> enumeratorAtURL(KRURLRef url, KRArrayRef keys, RZDirectoryEnumerationOptions options,
                                                 RZDirectoryEnumerator::ErrorHandler errorHandler) const;

 private:
  RZFileManager() noexcept = default;
};
