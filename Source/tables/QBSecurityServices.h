// QBSecurityServices.h — what the tables ask of security assessments, whose
// subsystem (security) sits above them and installs these bodies when it
// loads (Quaybell::Hooks<SecurityServices>::install). Until then each entry
// is absent: a failure with an error.
//
// Entries:
//   _QBIsNodeTranslocatedMountPoint (volume node, out translocated, out
//     error) → Boolean success; out translocated tells whether the volume is
//     the mount point of an application translocation.
//   _QBGetFileTypeRiskLevel (type identifier or none, filename extension) →
//     the risk level of downloads of that type. Absent: the highest level, so
//     that nothing counts as safe before it is assessed.
//   _QBSetNodeQuarantineProperties (node, has value, quarantine property
//     dictionary or none) → OSStatus: writes the item's quarantine
//     properties, or removes them without a value.
//   _QBSetIgnoreQuarantine (ignore): this process ignores quarantine from
//     now on. Absent: nothing changes.
#pragma once

#include <climits>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "tables/QBHooks.h"

class FSNode;

namespace Quaybell {

struct SecurityServices {
  Boolean (*_QBIsNodeTranslocatedMountPoint)(const FSNode* volumeNode, Boolean* outTranslocated,
                                             kr::Ref<const RZError>* outError) =
      // Until translocation is installed no volume is a translocation
      // mount: the absent answer is "not translocated", so that containers
      // (and the bundles on them) can be registered meanwhile.
      [](const FSNode*, Boolean* outTranslocated, kr::Ref<const RZError>* outError) -> Boolean {
    if (outTranslocated) *outTranslocated = false;
    if (outError) *outError = nullptr;
    return true;
  };
  int32_t (*_QBGetFileTypeRiskLevel)(KRStringRef type, KRStringRef extension) = [](KRStringRef, KRStringRef) {
    return int32_t(INT32_MAX);
  };
  OSStatus (*_QBSetNodeQuarantineProperties)(const FSNode* node, Boolean hasValue, KRDictionaryRef properties) =
      [](const FSNode*, Boolean, KRDictionaryRef) { return kHookAbsentStatus; };
  void (*_QBSetIgnoreQuarantine)(Boolean ignore) = [](Boolean) {};
};

inline const SecurityServices& securityServices() noexcept { return Hooks<SecurityServices>::get(); }

}  // namespace Quaybell
