// BindingBlueprint.h — what a binding is made from: the kind flags,
// extension, type code, type identifier and special-folder place of a file
// system item, read from its resource values (or from the values recorded
// in bookmark data, without touching the item), and a flattened binding the
// recorded values may already carry.
//
// - A blueprint lives for one call (BindingManager::CreateWithURL,
//   CreateWithBookmarkData) and is used by one thread.
// - The key arrays, the home folder path and the cloud drive folder path are
//   made once per process and only read afterwards. The home folder is the
//   user database's home of the process's user under the platform root; the
//   fixed folders ("/", "/System", "/Applications", "/OrvaneInternal") and
//   the data volume ("/System/Volumes/Data") lie under the platform root too.
// - A directory that the values say is not both readable and writable is, in
//   a sandboxed process, checked with the UI agent (cmd 5), which blocks the
//   thread until it replies; only a dictionary reply is used.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::Icons {

// Special folder types.
enum : uint64_t {
  kSpecialFolderNotComputed = 0,
  kSpecialFolderNone = 1,
  kSpecialFolderHome = 2,
  kSpecialFolderPublic = 4,
  kSpecialFolderSites = 8,
  kSpecialFolderMovies = 0x10,
  kSpecialFolderMusic = 0x20,
  kSpecialFolderPictures = 0x40,
  kSpecialFolderDocuments = 0x80,
  kSpecialFolderDownloads = 0x100,
  kSpecialFolderApplications = 0x200,
  kSpecialFolderDesktop = 0x400,
  kSpecialFolderLibrary = 0x800,
  kSpecialFolderSystem = 0x1000,
  kSpecialFolderUsers = 0x2000,
  kSpecialFolderDeveloper = 0x4000,
  kSpecialFolderUtilities = 0x8000,
};

class QB_EXPORT BindingBlueprint {
 public:
  explicit BindingBlueprint(KRURLRef url);
  explicit BindingBlueprint(KRDataRef bookmarkData);
  ~BindingBlueprint();
  BindingBlueprint(const BindingBlueprint&) = delete;
  BindingBlueprint& operator=(const BindingBlueprint&) = delete;

  // The fields (borrowed).
  KRDataRef bookmarkData() const { return bookmarkData_; }
  KRURLRef url() const { return url_; }
  KRStringRef typeIdentifier() const { return typeIdentifier_; }
  KRStringRef extension() const { return extension_; }
  uint64_t flags() const { return flags_; }
  uint64_t specialFolderType() const { return specialFolderType_; }
  OSType fileType() const { return fileType_; }
  KRDataRef flattenedBindingData() const { return flattenedBindingData_; }
  KRDictionaryRef volumeProperties() const { return volumeProperties_; }

  // The 15 resource values a blueprint reads of a URL (owned), or null.
  static KRDictionaryRef copyURLProperties(KRURLRef url);
  // For the root folder only (path "/"): the data volume's URL and values,
  // with the root's values under "com.orvane.Glyphworks.originalProperties"
  // (owned through the out-parameters); false, and nothing replaced, when
  // they cannot be read.
  static bool copySubstitutedURLAndProperties(KRDictionaryRef properties, KRURLRef* url, KRDictionaryRef* outProperties);
  // In a sandboxed process, replaces the readable (4) and writable (2) bits
  // by the UI agent's answer for the blueprint's URL.
  void checkUserAccessFlags(uint32_t* accessBits) const;

 private:
  void initialize(KRDictionaryRef properties);
  void initializeSpecialFolderType(KRURLRef url, KRDictionaryRef properties);
  void initialzeFileType(const uint8_t* fileInformation);
  void initializeSideFaultFile();

  kr::Ref<KRDataRef> bookmarkData_;
  kr::Ref<KRURLRef> url_;
  kr::Ref<KRStringRef> typeIdentifier_;
  kr::Ref<KRStringRef> extension_;
  uint64_t flags_ = 0;
  uint64_t specialFolderType_ = kSpecialFolderNotComputed;
  OSType fileType_ = 0;
  kr::Ref<KRDataRef> flattenedBindingData_;
  kr::Ref<KRDictionaryRef> volumeProperties_;
};

}  // namespace Quaybell::Icons
