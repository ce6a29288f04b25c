// QBRegistrationServices.h — what the tables ask of registration, whose
// subsystem sits above them and installs these bodies from its QBBodies.h
// (Quaybell::Hooks<RegistrationServices>::install). Until then each entry is
// absent: statuses kHookAbsentStatus, Booleans NO with an error, nothing
// registered or unregistered, no queue.
//
// Entries:
//   _QBFindOrRegisterBundleNode (context, node, container unit, options,
//     extra, out bundle unit, out bundle data) → OSStatus: the unit
//     registered at the node, registering it when missing or outdated; the
//     tables pass container 0, no extra and options 0x2000000 (bring the
//     context up to date after a registration) or 0x0A000000 (with the
//     public-interface bit 0x8000000).
//   _QBRegisterBundleNode (context or none, node, options, flags, out error)
//     → Boolean: registers the bundle at the node again (the node checks
//     pass no context, options 1, flags 0).
//   _QBUnregisterBundle (context or none, unit, options) → OSStatus.
//   _QBNodeHasChanged (node, database, unit, bundle data, out exists) →
//     Boolean: whether the node's content modification date differs from the
//     unit's or cannot be read; out exists, whether it could. Absent: NO with
//     exists YES ("no change seen"), so that nothing is re-registered.
//   _QBRegisterDocumentTypes (database, bundle unit, bundle data being
//     changed, declarations, extra dictionary, claim flags) → OSStatus: adds
//     the declarations' claims to the data's claim array.
//   _QBUpdateContainerState (database, container unit, out container data) →
//     OSStatus: determines the mount state anew and writes the unit.
//   _QBServer_GetIOQueue () → the daemon's serial registration I/O queue.
//   _QBProfileValidationStateGetVisualizationDescription (state) → the dump
//     word of a provisioning-profile validation state (borrowed), or none.
//   _QBSetDatabaseIsSeeded (flag) → OSStatus: asks the daemon's modify
//     service to mark its database seeded or not; the reply's status.
#pragma once

#include "Dispatch/Queue.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "tables/QBHooks.h"

class FSNode;
class _QBDatabase;
struct QBContext;

namespace Quaybell {

struct RegistrationServices {
  OSStatus (*_QBFindOrRegisterBundleNode)(QBContext* context, FSNode* node, QBContainerID container,
                                          uint32_t options, KRDictionaryRef extra, QBBundleID* outUnit,
                                          const QBBundleData** outData) =
      [](QBContext*, FSNode*, QBContainerID, uint32_t, KRDictionaryRef, QBBundleID*, const QBBundleData**) {
        return kHookAbsentStatus;
      };
  Boolean (*_QBRegisterBundleNode)(QBContext* context, FSNode* node, uint32_t options, uint32_t flags,
                                   kr::Ref<const RZError>* outError) =
      [](QBContext*, FSNode*, uint32_t, uint32_t, kr::Ref<const RZError>* outError) -> Boolean {
    setHookAbsentError(outError, "_QBRegisterBundleNode");
    return false;
  };
  OSStatus (*_QBUnregisterBundle)(QBContext* context, QBBundleID unit, uint32_t options) =
      [](QBContext*, QBBundleID, uint32_t) { return kHookAbsentStatus; };
  Boolean (*_QBNodeHasChanged)(const FSNode* node, _QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                               Boolean* outExists) =
      [](const FSNode*, _QBDatabase*, QBBundleID, const QBBundleData*, Boolean* outExists) -> Boolean {
    if (outExists) *outExists = true;
    return false;
  };
  OSStatus (*_QBRegisterDocumentTypes)(_QBDatabase* db, QBBundleID unit, QBBundleData* data, KRArrayRef declarations,
                                       KRDictionaryRef extra, QBClaimFlags claimFlags) =
      [](_QBDatabase*, QBBundleID, QBBundleData*, KRArrayRef, KRDictionaryRef, QBClaimFlags) {
        return kHookAbsentStatus;
      };
  OSStatus (*_QBUpdateContainerState)(_QBDatabase* db, QBContainerID unit, QBContainerData* outData) =
      [](_QBDatabase*, QBContainerID, QBContainerData*) { return kHookAbsentStatus; };
  dispatch::Queue (*_QBServer_GetIOQueue)() = []() { return dispatch::Queue(); };
  KRStringRef (*_QBProfileValidationStateGetVisualizationDescription)(uint8_t state) =
      [](uint8_t) -> KRStringRef { return nullptr; };
  OSStatus (*_QBSetDatabaseIsSeeded)(Boolean seeded) = [](Boolean) { return kHookAbsentStatus; };
};

inline const RegistrationServices& registrationServices() noexcept { return Hooks<RegistrationServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::RegistrationServices, _QBFindOrRegisterBundleNode, _QBRegisterBundleNode,
    _QBUnregisterBundle, _QBNodeHasChanged, _QBRegisterDocumentTypes, _QBUpdateContainerState, _QBServer_GetIOQueue,
    _QBProfileValidationStateGetVisualizationDescription, _QBSetDatabaseIsSeeded);
