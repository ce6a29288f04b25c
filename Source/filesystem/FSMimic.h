// FSMimic.h — a node's facts captured in one process and answered in
// another, without touching the file system.
//
// A client that may read an item fills a mimic with exactly the facts an
// engine will ask for (FSMimicPopulator.h) and sends it to the daemon, which
// runs the engine on the mimic as on the node. What a mimic guarantees:
// - It answers FSNodePropertyProviding from what was captured and nothing
//   else; canIssueIO() is false. A question about a fact that was not
//   captured is the preparing code's mistake: it is logged at fault level
//   ("asked for missing selector %s", "asked for missing resource key %@")
//   and answered as if the fact were absent (NO, or POSIX error 5).
// - Its facts are its sender's claims. A mimic decoded from another process
//   says what that process says about an item, nothing the receiver has
//   checked: the daemon may answer questions from it (types, bindings,
//   display names), but never decides access or writes anything by it.
// - It is filled on one thread, then encoded, decoded and only read; it has
//   no lock.
// - Decoding takes the declared classes only: the URL, dictionaries with
//   string keys whose values are URL-property classes or RZNull, a set of
//   strings, integers and Booleans; anything else refuses the archive (4864).
#pragma once

#include "Quaybell/base/QBBase.h"
#include "filesystem/FSMimicSelector.h"
#include "filesystem/FSNodePropertyProviding.h"

#include "Ostrabase/RZCoder.h"

#include <cstdint>

namespace Quaybell {

// How resource values are coded for the trip between processes, which the
// URL-properties subsystem installs: the classes allowed in URL property
// values, and the replacement of values that cannot travel (type objects)
// by ones that can (type records) and back. Until it installs them the
// classes are the property-list classes, sets, URLs and UUIDs, and nothing
// is replaced.
struct URLPropertyCoding {
  // A new set of RZClass objects (owned).
  KRSetRef (*copyClasses)() = nullptr;
  // A new dictionary with the values replaced, or the same one retained
  // (owned either way).
  KRDictionaryRef (*encode)(KRDictionaryRef dictionary) = nullptr;
  KRDictionaryRef (*decode)(KRDictionaryRef dictionary) = nullptr;
};
// Installs the coding (before any mimic is coded: the allowed classes are
// taken once).
void setURLPropertyCoding(const URLPropertyCoding& coding);
URLPropertyCoding urlPropertyCoding();

}  // namespace Quaybell

class FSMimic final : public FSNodePropertyProviding {
  RZ_DECLARE_CLASS(FSMimic);

  static kr::Ref<FSMimic> initWithURL(KRURLRef url);

  // ---- FSNodePropertyProviding ------------------------------------------------
  KRURLRef URL() const override { return url_.get(); }
  QB_NODISCARD bool getResourceValue(kr::Ref<const kr::Object>* value, KRStringRef key,
                                     FSNodeResourceValueOptions options, ErrorOut error) const override;
  QB_NODISCARD bool getCachedResourceValueIfPresent(kr::Ref<const kr::Object>* value, KRStringRef key,
                                                    ErrorOut error) const override;
  // The captured path in the buffer; one that does not fit: -2110.
  QB_NODISCARD bool getFileSystemRepresentation(FSNodeFileSystemRepresentation& buffer, ErrorOut error) const override;
  kr::Ref<KRStringRef> pathWithError(ErrorOut error) const override;
  kr::Ref<KRStringRef> canonicalPathWithError(ErrorOut error) const override;
  kr::Ref<KRStringRef> nameWithError(ErrorOut error) const override;
  kr::Ref<KRStringRef> extensionWithError(ErrorOut error) const override;
  QB_NODISCARD bool getVolumeIdentifier(uint64_t* volumeIdentifier, ErrorOut error) const override;
  QB_NODISCARD bool getCreationDate(double* seconds, ErrorOut error) const override;
  QB_NODISCARD bool getContentModificationDate(double* seconds, ErrorOut error) const override;
  QB_NODISCARD bool getLength(uint64_t* length, ErrorOut error) const override;
  // Captured codes; codes captured as unavailable: -10813; none captured:
  // POSIX error 5 (no fault).
  QB_NODISCARD bool getHFSType(uint32_t* type, uint32_t* creator, ErrorOut error) const override;
  QB_NODISCARD bool getDeviceNumber(int32_t* deviceNumber, ErrorOut error) const override;
  QB_NODISCARD bool getDeviceRefNum(uint64_t* deviceRefNum, ErrorOut error) const override;
  QB_NODISCARD bool getInodeNumber(uint64_t* inodeNumber, ErrorOut error) const override;
  QB_NODISCARD bool getFileIdentifier(uint64_t* fileIdentifier, ErrorOut error) const override;
  QB_NODISCARD bool getOwnerUID(uint32_t* uid, ErrorOut error) const override;
  // Whether the path was noted as existing (no fault for one never asked about).
  bool childNodeWithRelativePathExists(KRStringRef relativePath) const override;
  kr::Ref<KRDictionaryRef> sideFaultResourceValuesWithError(ErrorOut error) const override;
  bool canIssueIO() const override { return false; }
  bool isDirectory() const override { return boolean(FSNodeSelector::isDirectory); }
  bool isBusyDirectory() const override { return boolean(FSNodeSelector::isBusyDirectory); }
  bool isExecutableModeFile() const override { return boolean(FSNodeSelector::isExecutableModeFile); }
  bool isExecutable() const override { return boolean(FSNodeSelector::isExecutable); }
  bool isResolvable() const override { return boolean(FSNodeSelector::isResolvable); }
  bool isSymbolicLink() const override { return boolean(FSNodeSelector::isSymbolicLink); }
  bool isAliasFile() const override { return boolean(FSNodeSelector::isAliasFile); }
  bool isSideFault() const override { return boolean(FSNodeSelector::isSideFault); }
  bool hasPackageBit() const override { return boolean(FSNodeSelector::hasPackageBit); }
  bool isRegularFile() const override { return boolean(FSNodeSelector::isRegularFile); }
  bool isHidden() const override { return boolean(FSNodeSelector::isHidden); }
  bool hasHiddenExtension() const override { return boolean(FSNodeSelector::hasHiddenExtension); }
  bool isDataContainer() const override { return boolean(FSNodeSelector::isDataContainer); }
  bool isVolume() const override { return boolean(FSNodeSelector::isVolume); }
  bool isMountTrigger() const override { return boolean(FSNodeSelector::isMountTrigger); }
  bool isSecuredSystemContent() const override { return boolean(FSNodeSelector::isSecuredSystemContent); }
  bool isOnDiskImage() const override { return boolean(FSNodeSelector::isOnDiskImage); }
  bool isOnLocalVolume() const override { return boolean(FSNodeSelector::isOnLocalVolume); }
  bool isOnEbbvaultVolume() const override { return boolean(FSNodeSelector::isOnEbbvaultVolume); }
  bool isInTrash() const override { return boolean(FSNodeSelector::isInTrash); }
  bool isTrashFolder() const override { return boolean(FSNodeSelector::isTrashFolder); }
  bool isAVCHDCollection() const override { return boolean(FSNodeSelector::isAVCHDCollection); }

  // The captured answer of any Boolean operation (those outside the
  // protocol too), with the fault when it is missing.
  bool boolean(FSNodeSelector selector) const;
  // The captured object of an object operation, with the fault and POSIX
  // error 5 (debug description `what`) when it is missing or of another
  // class than `typeID`.
  kr::Ref<const kr::Object> object(FSNodeSelector selector, KRTypeID typeID, const char* what, ErrorOut error) const;

  // ---- Capturing (the populator's) ----------------------------------------------
  void setObjectValue(const kr::Object* value, FSNodeSelector selector);
  bool hasObjectValueForSelector(FSNodeSelector selector) const;
  // value is not null (RZNull stands for a captured nil).
  void setResourceValue(const kr::Object* value, KRStringRef key);
  bool hasResourceValueForKey(KRStringRef key) const;
  void noteExtantChildNodeWithRelativePath(KRStringRef relativePath);
  void setHFSType(uint32_t type, uint32_t creator);
  void setHFSTypesUnavailable();

  // ---- Faults ------------------------------------------------------------------
  void askedForMissingSelector(FSNodeSelector selector) const;
  void askedForMissingResourceKey(KRStringRef key) const;

  // ---- Coding -------------------------------------------------------------------
  // The URL-property classes and RZNull (made once; borrowed).
  static KRSetRef resourceValueClassesWithNull();
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const FSMimic> initWithCoder(RZCoder& coder);

  // The captured values, for tests and diagnostics (borrowed).
  KRDictionaryRef baseProperties() const noexcept { return baseProperties_.get(); }
  KRDictionaryRef resourceValues() const noexcept { return resourceValues_.get(); }

 private:
  FSMimic() noexcept;
  ~FSMimic() override;
  template <class T>
  QB_NODISCARD bool number(FSNodeSelector selector, T* out, ErrorOut error) const;
  kr::Ref<KRStringRef> string(FSNodeSelector selector, const char* what, ErrorOut error) const;

  kr::Ref<KRURLRef> url_;
  kr::Ref<KRMutableDictionaryRef> baseProperties_;
  kr::Ref<KRMutableDictionaryRef> resourceValues_;
  kr::Ref<KRMutableSetRef> relativePathsThatExist_;
  uint32_t hfsType_ = 0;
  uint32_t creator_ = 0;
  bool hfsTypesSet_ = false;
  bool hfsTypesUnavailable_ = false;
};
