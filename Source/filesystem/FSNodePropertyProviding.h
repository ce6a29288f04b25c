// FSNodePropertyProviding.h — the facts about one file-system item that an
// engine may ask for, whether they come from the live item (FSNode) or were
// captured elsewhere and sent along (the node's mimic).
//
// Guarantees every implementation gives:
// - An operation with an error out-parameter stores an error (when one is
//   asked for) exactly when it fails, and writes its out-values only when it
//   succeeds.
// - The Boolean tests never report errors: a test whose facts cannot be read
//   answers false.
// - Times are seconds since the reference date (1 January 2001 00:00:00 UTC).
// - Operations are const: asking never changes what the item is. An
//   implementation may keep caches (FSNode does); those are safe to read from
//   several threads.
// canIssueIO() tells a live node (true) from captured facts (false); an engine
// that must not touch the file system for captured facts asks it first.
#pragma once

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

#include <cstddef>
#include <cstdint>

// Options of getResourceValue (unsigned 8-bit).
typedef uint8_t FSNodeResourceValueOptions;
enum : FSNodeResourceValueOptions {
  // Fetch through the file system when the value is not cached; without it
  // only the cache is read. Required for writing.
  kFSNodeResourceValueAllowIO = 0x01,
  // A missing (null) value is a success; for writing, a null value (removal)
  // is allowed.
  kFSNodeResourceValueAllowNil = 0x02,
};

// The size of the buffer of getFileSystemRepresentation, NUL included.
constexpr size_t kFSNodeFileSystemRepresentationSize = 1024;
using FSNodeFileSystemRepresentation = char[kFSNodeFileSystemRepresentationSize];

class FSNodePropertyProviding : public RZObject {
 public:
  using ErrorOut = kr::Ref<const RZError>*;

  // The item's file URL (borrowed; lives as long as the object).
  virtual KRURLRef URL() const = 0;
  // One resource value of the item under the options above; *value (when
  // given) receives it, possibly null with kFSNodeResourceValueAllowNil.
  QB_NODISCARD virtual bool getResourceValue(kr::Ref<const kr::Object>* value, KRStringRef key, FSNodeResourceValueOptions options,
                                ErrorOut error) const = 0;
  // A resource value only when it is already at hand (no file-system
  // access).
  QB_NODISCARD virtual bool getCachedResourceValueIfPresent(kr::Ref<const kr::Object>* value, KRStringRef key,
                                               ErrorOut error) const = 0;
  // The path as a NUL-terminated file-system string.
  QB_NODISCARD virtual bool getFileSystemRepresentation(FSNodeFileSystemRepresentation& buffer, ErrorOut error) const = 0;
  // Path, canonical path (links resolved), name, and lower-case extension
  // (empty when the name has none).
  virtual kr::Ref<KRStringRef> pathWithError(ErrorOut error) const = 0;
  virtual kr::Ref<KRStringRef> canonicalPathWithError(ErrorOut error) const = 0;
  virtual kr::Ref<KRStringRef> nameWithError(ErrorOut error) const = 0;
  virtual kr::Ref<KRStringRef> extensionWithError(ErrorOut error) const = 0;
  // Identifiers, times, size and legacy codes.
  QB_NODISCARD virtual bool getVolumeIdentifier(uint64_t* volumeIdentifier, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getCreationDate(double* seconds, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getContentModificationDate(double* seconds, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getLength(uint64_t* length, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getHFSType(uint32_t* type, uint32_t* creator, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getDeviceNumber(int32_t* deviceNumber, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getDeviceRefNum(uint64_t* deviceRefNum, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getInodeNumber(uint64_t* inodeNumber, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getFileIdentifier(uint64_t* fileIdentifier, ErrorOut error) const = 0;
  QB_NODISCARD virtual bool getOwnerUID(uint32_t* uid, ErrorOut error) const = 0;
  // Whether the item has that descendant.
  virtual bool childNodeWithRelativePathExists(KRStringRef relativePath) const = 0;
  // The stored properties of a placeholder item.
  virtual kr::Ref<KRDictionaryRef> sideFaultResourceValuesWithError(ErrorOut error) const = 0;
  // True for a live node, false for captured facts.
  virtual bool canIssueIO() const = 0;
  // The type and location tests.
  virtual bool isDirectory() const = 0;
  virtual bool isBusyDirectory() const = 0;
  virtual bool isExecutableModeFile() const = 0;
  virtual bool isExecutable() const = 0;
  virtual bool isResolvable() const = 0;
  virtual bool isSymbolicLink() const = 0;
  virtual bool isAliasFile() const = 0;
  virtual bool isSideFault() const = 0;
  virtual bool hasPackageBit() const = 0;
  virtual bool isRegularFile() const = 0;
  virtual bool isHidden() const = 0;
  virtual bool hasHiddenExtension() const = 0;
  virtual bool isDataContainer() const = 0;
  virtual bool isVolume() const = 0;
  virtual bool isMountTrigger() const = 0;
  virtual bool isSecuredSystemContent() const = 0;
  virtual bool isOnDiskImage() const = 0;
  virtual bool isOnLocalVolume() const = 0;
  virtual bool isOnEbbvaultVolume() const = 0;
  virtual bool isInTrash() const = 0;
  virtual bool isTrashFolder() const = 0;
  virtual bool isAVCHDCollection() const = 0;

 protected:
  FSNodePropertyProviding() noexcept = default;
  ~FSNodePropertyProviding() override = default;
};
