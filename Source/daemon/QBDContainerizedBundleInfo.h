// QBDContainerizedBundleInfo.h — what one daemon knows of one containerized
// bundle identifier, the snapshot of all of them, and the comparison of a
// local snapshot with the system instance's.
//
// - _QBDContainerizedBundleInfo archives its five properties under their own
//   names; decoding reads the strings with the string class only and refuses
//   (RZCoderReadCorruptError) an archive without a valid bundle identifier.
// - A snapshot is a dictionary from bundle identifier to
//   _QBDContainerizedBundleInfo. _QBCopyContainerizedBundleSnapshot takes the
//   daemon's one in a synchronous read: every containerized bundle unit (its
//   app-container alias set) fills the entry of its identifier, a placeholder
//   the placeholder half, a full application the other half.
// - outOfDateBundleIDs compares a local snapshot with a remote one: local
//   identifiers (in the local snapshot's order) that the remote lacks or
//   whose full application or placeholder differs, then remote identifiers
//   the local lacks. A half differs when one of the two paths is there and
//   they are not equal, or, with equal (or two absent) paths, when the local
//   record time is older. It logs each decision on the dissemination log.
// - isValidBundleIdentifier: what the dissemination messages accept as an
//   identifier (1 to 255 bytes of UTF-8, no control characters, no '/').
#pragma once

#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

class _QBDContainerizedBundleInfo final : public RZObject {
  RZ_DECLARE_CLASS(_QBDContainerizedBundleInfo);

  // Copies the identifier; the rest is empty (0 and nil).
  static kr::Ref<_QBDContainerizedBundleInfo> initWithBundleID(KRStringRef bundleID);

  KRStringRef bundleID() const noexcept { return bundleID_.get(); }
  int32_t record_modtime() const noexcept { return recordModTime_; }
  KRStringRef path() const noexcept { return path_.get(); }
  int32_t placeholder_record_modtime() const noexcept { return placeholderRecordModTime_; }
  KRStringRef placeholder_path() const noexcept { return placeholderPath_.get(); }

  void setRecord_modtime(int32_t time) noexcept { recordModTime_ = time; }
  void setPath(KRStringRef path);
  void setPlaceholder_record_modtime(int32_t time) noexcept { placeholderRecordModTime_ = time; }
  void setPlaceholder_path(KRStringRef path);

  // "<%@@%p: %@ %@ %ld placeholder: %@ %ld>"
  KRStringRef copyDescription() const override;

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBDContainerizedBundleInfo> initWithCoder(RZCoder& coder);

 private:
  explicit _QBDContainerizedBundleInfo(kr::Ref<KRStringRef> bundleID) noexcept : bundleID_(std::move(bundleID)) {}
  const kr::Ref<KRStringRef> bundleID_;
  int32_t recordModTime_ = 0;
  kr::Ref<KRStringRef> path_;
  int32_t placeholderRecordModTime_ = 0;
  kr::Ref<KRStringRef> placeholderPath_;
};

// The daemon's snapshot, or null with *error (the context's opening error).
kr::Ref<KRDictionaryRef> _QBCopyContainerizedBundleSnapshot(kr::Ref<const RZError>* error);

namespace Quaybell::Dissemination {

bool isValidBundleIdentifier(KRStringRef identifier) noexcept;

// The out-of-date identifiers (see above). Entries of either snapshot that
// are not a _QBDContainerizedBundleInfo under a valid identifier are
// ignored.
std::vector<kr::Ref<KRStringRef>> outOfDateBundleIDs(KRDictionaryRef local, KRDictionaryRef remote);

}  // namespace Quaybell::Dissemination
