// QBClaimBindingConfiguration.h — a claim-binding request of the icon
// subsystem: a type identifier with the roles and bundle classes it is bound
// for, and whether a claimless answer is replaced by a claim of the same
// bundle.
//
// What it guarantees: the type identifier is copied when made and never
// changes; the other fields start at NO, 14 (Viewer, Editor and Shell) and
// 4 (applications). Of the bundle class mask only bit 4 (class 2,
// applications) and bit 0x800 (class 11, the built-in types bundle) are
// read; a mask with neither admits every class. A plain value: one thread
// at a time.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"

class QBClaimBindingConfiguration {
 public:
  // initWithTypeIdentifier:
  explicit QBClaimBindingConfiguration(KRStringRef typeIdentifier)
      : typeIdentifier_(typeIdentifier ? kr::adopt(KRStringCreateCopy(nullptr, typeIdentifier)) : nullptr) {}

  KRStringRef typeIdentifier() const noexcept { return typeIdentifier_.get(); }
  bool addClaimRecordIfMissing() const noexcept { return addClaimRecordIfMissing_; }
  void setAddClaimRecordIfMissing(bool add) noexcept { addClaimRecordIfMissing_ = add; }
  uint32_t rolesMask() const noexcept { return rolesMask_; }
  void setRolesMask(uint32_t roles) noexcept { rolesMask_ = roles; }
  uint64_t bundleClassMask() const noexcept { return bundleClassMask_; }
  void setBundleClassMask(uint64_t mask) noexcept { bundleClassMask_ = mask; }

 private:
  bool addClaimRecordIfMissing_ = false;
  uint32_t rolesMask_ = 14;
  kr::Ref<KRStringRef> typeIdentifier_;
  uint64_t bundleClassMask_ = 4;
};
