// QBRegistrationSecurityServices.h — what registration asks of security
// assessments, whose subsystem (security) sits above it and installs its
// bodies from its QBBodies.h (Quaybell::Hooks<RegistrationSecurityServices>::install).
// Until then each entry has its least form on this platform, over System's
// quarantine records (System/Quarantine.h); there is no translocation and no
// answer of trust by signature.
//
// Entries and their least forms:
//   _QBCopyNodeQuarantineProperties (node, out quarantined, out properties or
//     null) → OSStatus: 0 with *quarantined telling whether the node's item
//     carries a quarantine record (a malformed record counts as one: it may
//     not be ignored); properties {kQBQuarantineAgentNameKey: the record's
//     agent} when it names one. A path that cannot be read gives its status.
//   _QBIgnoreQuarantine (node) → NO: quarantine is never ignored.
//   _QBSetProcessQuarantineProperties (1, properties) → OSStatus: this
//     process's record takes the agent name as its identifier, the agent's
//     bundle identifier as its metadata and "QBQuarantineExcludedPathExpression"
//     as its path exclusion pattern (refused, -50, when longer than the record
//     holds); every value must be a string.
//   _QBGetUntranslocatedNodeForNode (node, out error) → the node itself.
//   _QBIsNodeTranslocated (node, out translocated, out error) → YES with NO:
//     nothing is translocated; -50 for a missing argument.
//   _QBServer_IsURLKnownTrusted (URL, out error) → null: no answer.
//   _QBTrustRegisteredBundleURL (URL, failed) → asks, without waiting, that
//     the bundle at the URL be trusted (what a registration with the trusted
//     bit follows up with); `failed` hears the error when that does not
//     succeed. Least form: `failed` at once with the absent error.
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "tables/QBHooks.h"

class FSNode;

// The keys of quarantine properties.
inline constexpr const char* kQBQuarantineAgentNameKey = "QBQuarantineAgentName";
inline constexpr const char* kQBQuarantineAgentBundleIdentifierKey = "QBQuarantineAgentBundleIdentifier";
inline constexpr const char* kQBQuarantineExcludedPathExpressionKey = "QBQuarantineExcludedPathExpression";

namespace Quaybell {

namespace LeastSecurity {
QB_NODISCARD OSStatus copyNodeQuarantineProperties(const FSNode* node, Boolean* outQuarantined, kr::Ref<KRDictionaryRef>* outProperties);
QB_NODISCARD OSStatus setProcessQuarantineProperties(int which, KRDictionaryRef properties);
kr::Ref<const FSNode> untranslocatedNode(const FSNode* node, kr::Ref<const RZError>* outError);
QB_NODISCARD Boolean isNodeTranslocated(const FSNode* node, Boolean* outTranslocated, kr::Ref<const RZError>* outError);
}  // namespace LeastSecurity

struct RegistrationSecurityServices {
  OSStatus (*_QBCopyNodeQuarantineProperties)(const FSNode* node, Boolean* outQuarantined,
                                              kr::Ref<KRDictionaryRef>* outProperties) =
      &LeastSecurity::copyNodeQuarantineProperties;
  Boolean (*_QBIgnoreQuarantine)(const FSNode* node) = [](const FSNode*) -> Boolean { return false; };
  OSStatus (*_QBSetProcessQuarantineProperties)(int which, KRDictionaryRef properties) =
      &LeastSecurity::setProcessQuarantineProperties;
  kr::Ref<const FSNode> (*_QBGetUntranslocatedNodeForNode)(const FSNode* node, kr::Ref<const RZError>* outError) =
      &LeastSecurity::untranslocatedNode;
  Boolean (*_QBIsNodeTranslocated)(const FSNode* node, Boolean* outTranslocated, kr::Ref<const RZError>* outError) =
      &LeastSecurity::isNodeTranslocated;
  kr::Ref<const kr::Object> (*_QBServer_IsURLKnownTrusted)(KRURLRef url, kr::Ref<const RZError>* outError) =
      [](KRURLRef, kr::Ref<const RZError>*) -> kr::Ref<const kr::Object> { return nullptr; };
  void (*_QBTrustRegisteredBundleURL)(KRURLRef url, void (*failed)(KRURLRef url, const RZError* error)) =
      [](KRURLRef url, void (*failed)(KRURLRef, const RZError*)) {
        kr::Ref<const RZError> absent;
        setHookAbsentError(&absent, "_QBTrustRegisteredBundleURL");
        if (failed) failed(url, absent.get());
      };
};

inline const RegistrationSecurityServices& registrationSecurityServices() noexcept {
  return Hooks<RegistrationSecurityServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::RegistrationSecurityServices, _QBCopyNodeQuarantineProperties, _QBIgnoreQuarantine,
    _QBSetProcessQuarantineProperties, _QBGetUntranslocatedNodeForNode, _QBIsNodeTranslocated,
    _QBServer_IsURLKnownTrusted, _QBTrustRegisteredBundleURL);
