// FSNodeBookmark.h — bookmark data of nodes: making it from a node, making a
// node from it, reading the facts it records without resolving it, and
// comparing two of them.
//
// Bookmark data comes in two forms, told apart by the first byte:
// - the full form, the platform's bookmark data (Kelvane/KRBookmark.h), whose
//   first byte is never "/";
// - the path form, the bytes of an absolute path without a terminating NUL,
//   shorter than 1024 bytes, whose first byte is "/". Empty data is handled as
//   an (empty) path form, which records no path.
// Path-form data is never handed to the platform's resolver.
//
// Guarantees:
// - The readers (everything but getVolumeIdentifierForBookmarkData and the
//   resolving operations) never touch the file system: they read only what the
//   data records. A reader that cannot read a fact fails; it never guesses.
// - File identifiers are trusted only when the bookmark records that its
//   volume keeps persistent identifiers.
// - Nothing here keeps state; every function may be called from any thread.
// - Errors (when asked for) are OSStatus-domain errors made by
//   _QBMakeRZErrorImpl; a debug description, where one is named, is the user
//   info's RZDebugDescriptionErrorKey. The platform's errors of making and
//   resolving pass through.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRBookmark.h"
#include "Ostrabase/RZError.h"

class FSNode;

// The result of compareBookmarkData.
typedef uint8_t FSNodeBookmarkComparison;
enum : FSNodeBookmarkComparison {
  kFSNodeBookmarkSameItem = 0,
  kFSNodeBookmarkDifferentItems = 1,
  kFSNodeBookmarkUndecided = 2,  // callers then compare the recorded paths
};

// The resolution options of the short resolving forms: no user interaction,
// no mounting, no implicit start of access.
constexpr uint64_t kFSNodeBookmarkDefaultResolutionOptions = 0x4300;
// The bookmark-creation option of bookmarkDataRelativeToNode.
constexpr uint64_t kFSNodeBookmarkDefaultCreationOptions = 0x20000000;
// The size of a path buffer (and the bound of the path form).
constexpr size_t kFSNodeBookmarkPathBufferSize = 1024;

class FSNodeBookmarks final {
 public:
  FSNodeBookmarks() = delete;

  // ---- Making and resolving (these touch the file system) ----------------------------
  // Bookmark data of the node in the full form, recording the values of
  // bookmarkDataPropertiesToInclude, relative to relativeTo's URL when given.
  // A node without a file-path URL fails with -50 ("invalid input
  // parameters"); the platform's failures pass its error through.
  static kr::Ref<KRDataRef> bookmarkDataWithOptions(const FSNode& node, uint64_t options, const FSNode* relativeTo,
                                                    kr::Ref<const RZError>* error);
  // The same with kFSNodeBookmarkDefaultCreationOptions.
  static kr::Ref<KRDataRef> bookmarkDataRelativeToNode(const FSNode& node, const FSNode* relativeTo,
                                                       kr::Ref<const RZError>* error);
  // A node for the item the data refers to. Null data or an unusable path
  // form fails with -50 ("bookmark"). The full form is resolved by the
  // platform (staleness is reported through isStale when given); the path
  // form makes a node for the path (without looking for the item), a
  // directory node when it ends in "/", and is never stale.
  static kr::Ref<FSNode> nodeByResolvingBookmarkData(KRDataRef data, uint64_t options, const FSNode* relativeTo,
                                                     bool* isStale, kr::Ref<const RZError>* error);
  // The same with kFSNodeBookmarkDefaultResolutionOptions.
  static kr::Ref<FSNode> nodeByResolvingBookmarkData(KRDataRef data, const FSNode* relativeTo, bool* isStale,
                                                     kr::Ref<const RZError>* error);

  // ---- Reading without resolving ---------------------------------------------------
  // The keys recorded in every full bookmark made here, in this order: path,
  // name, file identifier, persistent identifiers, creation date, volume UUID,
  // ejectable, local, automounted. Made once; borrowed.
  static KRArrayRef bookmarkDataPropertiesToInclude() noexcept;
  // Non-empty data whose first byte is not "/".
  static bool isBookmarkDataFull(KRDataRef data) noexcept;
  // The recorded path (read in place, FSNodeBookmarkRecord.h). Null data
  // fails with -50 ("bookmark"); data that records no path, or an empty one,
  // with -50 ("invalid input parameters").
  static kr::Ref<KRStringRef> pathForBookmarkData(KRDataRef data, kr::Ref<const RZError>* error);
  // The last component of the recorded path. Null data fails with -50
  // ("bookmark"), a path without components ("/") with -37.
  static kr::Ref<KRStringRef> nameForBookmarkData(KRDataRef data, kr::Ref<const RZError>* error);
  // The recorded file identifier. A null out-parameter or data fails with -50
  // ("invalid input parameters"); no trusted identifier with -10813. *out is
  // 0 on failure.
  QB_NODISCARD static bool getFileIdentifierForBookmarkData(uint64_t* out, KRDataRef data, kr::Ref<const RZError>* error);
  // Whether the recorded values (a dictionary of resource values) hold a
  // trusted file identifier: a true persistent-identifiers value and an
  // integer file identifier, stored in *out.
  static bool getFileIdentifierForBookmarkProperties(uint64_t* out, KRDictionaryRef properties) noexcept;
  // The recorded creation date in seconds since the reference date; 0.0 when
  // none is recorded (always succeeds for a non-null out-parameter).
  QB_NODISCARD static bool getCreationDateForBookmarkData(double* out, KRDataRef data, kr::Ref<const RZError>* error);
  // The recorded name, file identifier (0 when not trusted) and creation date
  // (0.0 when none) of a full bookmark. All three out-parameters are required
  // (-50). Fails with -10813 for the path form and for a bookmark that records
  // no name; the out-parameters are then left alone.
  QB_NODISCARD static bool getNameFileIdentifierCreationDateForBookmarkData(kr::Ref<KRStringRef>* name, uint64_t* fileIdentifier,
                                                               double* creationDate, KRDataRef data,
                                                               kr::Ref<const RZError>* error);
  // The volume identifier of the item the data refers to: this reader
  // resolves the data (kFSNodeBookmarkDefaultResolutionOptions) and asks the
  // node.
  QB_NODISCARD static bool getVolumeIdentifierForBookmarkData(uint64_t* out, KRDataRef data, kr::Ref<const RZError>* error);
  // The recorded path as a NUL-terminated string in buffer (which is zeroed
  // first; kFSNodeBookmarkPathBufferSize bytes). NO for a null buffer or data,
  // a path form of 1024 bytes or more, or a full form without a path that
  // fits.
  static bool getFileSystemRepresentationForBookmarkData(char* buffer, KRDataRef data);
  // Whether the recorded path contains "/.Trash".
  static bool isBookmarkDataInTrash(KRDataRef data);
  // Same item, different items, or undecided, by the platform's comparison.
  static FSNodeBookmarkComparison compareBookmarkData(KRDataRef a, KRDataRef b);
};
