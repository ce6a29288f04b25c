// QBSecurityServices.h — what the tables ask of security assessments, whose
// subsystem (security) sits above them and installs these bodies from its
// QBBodies.h (Quaybell::Hooks<SecurityServices>::install). Until then each entry
// is absent: a failure with an error.
//
// Entries:
//   _QBIsNodeTranslocatedMountPoint (volume node, out translocated, out
//     error) → Boolean success; out translocated tells whether the volume is
//     the mount point of an application translocation.
//   _QBGetUntranslocatedNodeForNode (node, out error) → for a node inside an
//     application-translocation mount, the node at its place before
//     translocation; otherwise the node itself; null with an error when the
//     place before translocation cannot be found. Absent: the node itself
//     (nothing is translocated until security is installed).
//   QBApplicationRestrictionsManager_isRatingAllowed (content rating rank),
//   QBApplicationRestrictionsManager_isApplicationRestricted (bundle
//     identifier, bundle flags), QBApplicationRestrictionsManager_
//     isAppExtensionRestricted (bundle identifier) → Boolean: the
//     process-wide restrictions manager's answers. Absent: the platform's
//     fixed answers, every rating allowed and nothing restricted.
//   QBApplicationRestrictionsManager_maximumRating () → the highest content
//     rating rank the manager allows. Absent: 1000, the platform's maximum.
//   _QBGetFileTypeRiskLevel (type identifier or none, filename extension) →
//     the risk level of downloads of that type. Absent: the highest level, so
//     that nothing counts as safe before it is assessed.
//   _QBSetNodeQuarantineProperties (node, has value, quarantine property
//     dictionary or none) → OSStatus: writes the item's quarantine
//     properties, or removes them without a value.
//   _QBSetIgnoreQuarantine (ignore): this process ignores quarantine from
//     now on. Absent: nothing changes.
//   _QBGetYBRPolicyWithCompletionHandler (bundle identifier, completion):
//     asks the device-management policy of the application and calls the
//     completion once with it, on whatever queue answers. Absent: policy 0,
//     at once on the caller's thread.
//   _QBTargetGenericTranslocationURLForNode (node, error out) → the URL
//     (owned) a wrapper's generic translocation runs it from; none with an
//     error. Absent: none, with an error of status -4.
//   QBApplicationRestrictionsManager_forceUpdateRestrictionKnowledge (out
//     error) → Boolean: makes the restrictions manager read its restriction
//     knowledge again. Absent: false with an error of status -4 (this
//     platform's manager cannot).
#pragma once

#include <climits>
#include <functional>

#include "Kelvane/KRURL.h"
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
  kr::Ref<const FSNode> (*_QBGetUntranslocatedNodeForNode)(const FSNode* node, kr::Ref<const RZError>* outError) =
      [](const FSNode* node, kr::Ref<const RZError>* outError) {
        if (outError) *outError = nullptr;
        return kr::Ref<const FSNode>(node);
      };
  Boolean (*QBApplicationRestrictionsManager_isRatingAllowed)(uint64_t rating) = [](uint64_t) -> Boolean {
    return true;
  };
  Boolean (*QBApplicationRestrictionsManager_isApplicationRestricted)(KRStringRef identifier, uint64_t flags) =
      [](KRStringRef, uint64_t) -> Boolean { return false; };
  Boolean (*QBApplicationRestrictionsManager_isAppExtensionRestricted)(KRStringRef identifier) =
      [](KRStringRef) -> Boolean { return false; };
  int32_t (*QBApplicationRestrictionsManager_maximumRating)() = [] { return int32_t(1000); };
  int32_t (*_QBGetFileTypeRiskLevel)(KRStringRef type, KRStringRef extension) = [](KRStringRef, KRStringRef) {
    return int32_t(INT32_MAX);
  };
  OSStatus (*_QBSetNodeQuarantineProperties)(const FSNode* node, Boolean hasValue, KRDictionaryRef properties) =
      [](const FSNode*, Boolean, KRDictionaryRef) { return kHookAbsentStatus; };
  void (*_QBSetIgnoreQuarantine)(Boolean ignore) = [](Boolean) {};
  void (*_QBGetYBRPolicyWithCompletionHandler)(KRStringRef bundleIdentifier,
                                               std::function<void(uint64_t policy)> completion) =
      [](KRStringRef, std::function<void(uint64_t)> completion) { completion(0); };
  KRURLRef (*_QBTargetGenericTranslocationURLForNode)(const FSNode* node, kr::Ref<const RZError>* error) =
      [](const FSNode*, kr::Ref<const RZError>* error) -> KRURLRef {
    setHookAbsentError(error, "_QBTargetGenericTranslocationURLForNode");
    return nullptr;
  };
  Boolean (*QBApplicationRestrictionsManager_forceUpdateRestrictionKnowledge)(kr::Ref<const RZError>* error) =
      [](kr::Ref<const RZError>* error) -> Boolean {
    setHookAbsentError(error, "QBApplicationRestrictionsManager forceUpdateRestrictionKnowledgeWithError:");
    return false;
  };
};

inline const SecurityServices& securityServices() noexcept { return Hooks<SecurityServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::SecurityServices, _QBIsNodeTranslocatedMountPoint, _QBGetUntranslocatedNodeForNode,
    QBApplicationRestrictionsManager_isRatingAllowed, QBApplicationRestrictionsManager_isApplicationRestricted,
    QBApplicationRestrictionsManager_isAppExtensionRestricted, QBApplicationRestrictionsManager_maximumRating,
    _QBGetFileTypeRiskLevel, _QBSetNodeQuarantineProperties, _QBSetIgnoreQuarantine,
    _QBGetYBRPolicyWithCompletionHandler, _QBTargetGenericTranslocationURLForNode,
    QBApplicationRestrictionsManager_forceUpdateRestrictionKnowledge);
