// QBContainerData.h — container units: one per volume (or translocation
// mount, backup snapshot, disk image) that holds registered bundles, with its
// mount state and when that state was last determined.
//
// A container unit of the "Container" table is a 24-byte store format
// (QBUnitLayout.h). It owns its two alias units; the bundle and plug-in
// units that name it do not own it (it is shared by all of them and removed
// with its volume). A pointer from _QBContainerGet stays valid until the
// store changes.
#pragma once

#include "Dispatch/Queue.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "Quaybell/tables/QBUnitLayout.h"

#include <functional>

class FSNode;
class FSNodePropertyProviding;
class _QBDatabase;
struct QBContext;

// The unit identifier of a container unit; 0 is none.
typedef uint32_t QBContainerID;

// Container flags.
typedef uint16_t QBContainerFlags;
enum : QBContainerFlags {
  kQBContainerFlagLocal = 0x1,                // absent: a remote volume
  kQBContainerFlagRoot = 0x2,                 // the root volume
  kQBContainerFlagDiskImage = 0x4,            // a volume from a disk image
  kQBContainerFlagTranslocationMount = 0x8,   // an application-translocation mount
  kQBContainerFlagSystemManaged = 0x10,       // the root or the preboot volume
  kQBContainerFlagBackupSnapshot = 0x20,      // a local snapshot of the backup feature
};

// Mount states.
typedef int8_t QBContainerState;
enum : QBContainerState {
  kQBContainerStateNotMounted = -1,
  kQBContainerStateUnknown = 0,  // not determined yet
  kQBContainerStateMounted = 1,
};

// How old a translocation mount's or snapshot's state may get (seconds).
inline constexpr double kQBContainerStateLifetime = 86400.0;

struct QB_UNIT_PACKED QBContainerData {
  QBContainerFlags flags;
  QBContainerState state;
  uint8_t _reserved;
  int32_t lastChecked;  // seconds since 1 January 2001 UTC; 0: never
  uint64_t volumeID;    // while mounted, else 0
  QBAliasID pathAlias;  // the volume's root
  QBAliasID diskImageAlias;  // the disk image it comes from, or 0

  bool isMounted() const noexcept { return state == kQBContainerStateMounted; }
  bool isRoot() const noexcept { return (flags & kQBContainerFlagRoot) != 0; }
  // Translocation mounts and snapshots come and go: they are re-checked and
  // cleaned up.
  bool isTransient() const noexcept {
    return (flags & (kQBContainerFlagTranslocationMount | kQBContainerFlagBackupSnapshot)) != 0;
  }
};
QB_ASSERT_UNIT_FIELD(QBContainerData, flags, 0, 2);
QB_ASSERT_UNIT_FIELD(QBContainerData, state, 2, 1);
QB_ASSERT_UNIT_FIELD(QBContainerData, _reserved, 3, 1);
QB_ASSERT_UNIT_FIELD(QBContainerData, lastChecked, 4, 4);
QB_ASSERT_UNIT_FIELD(QBContainerData, volumeID, 8, 8);
QB_ASSERT_UNIT_FIELD(QBContainerData, pathAlias, 16, 4);
QB_ASSERT_UNIT_FIELD(QBContainerData, diskImageAlias, 20, 4);
QB_ASSERT_UNIT_SIZE(QBContainerData, 24);

QB_EXTERN_C_BEGIN

// The operations of the container table.
QB_EXPORT const QBContainerData* _QBContainerGet(_QBDatabase* db, QBContainerID unit);
[[nodiscard]] QB_EXPORT OSStatus _QBContainerAdd(_QBDatabase* db, QBContainerID* outUnit, QBContainerData data);
QB_EXPORT Boolean _QBContainerSet(_QBDatabase* db, QBContainerID unit, const QBContainerData* data);
[[nodiscard]] QB_EXPORT OSStatus _QBContainerCheckState(_QBDatabase* db, QBContainerID unit,
                                                        const QBContainerData* data, QBContainerState* outState,
                                                        uint64_t* outVolumeID);
[[nodiscard]] QB_EXPORT OSStatus _QBCheckAllContainerStates(QBContext* context);
QB_EXPORT void _QBContainerSetMounted(_QBDatabase* db, QBContainerID unit, uint64_t volumeID);
QB_EXPORT Boolean _QBAliasAndInodeOnContainerMatchesNode(_QBDatabase* db, QBAliasID alias, uint64_t inode,
                                                         QBContainerID container,
                                                         const FSNodePropertyProviding* node, uint64_t volumeID);
QB_NODISCARD QB_EXPORT Boolean _QBContainerFindOrRegisterWithNode(QBContext* context, const FSNode* node, uint32_t options,
                                                     QBContainerID* outUnit, QBContainerData* outData,
                                                     kr::Ref<FSNode>* outVolumeNode, kr::Ref<const RZError>* outError);
// Calls completion exactly once, with the unit or with the error.
QB_EXPORT void _QBContainerAddWithNode(QBContext* context, const FSNode* node, Boolean synchronous,
                                       std::function<void(QBContainerID unit, const RZError* error)> completion);
[[nodiscard]] QB_EXPORT OSStatus _QBContainerRemove(QBContext* context, QBContainerID unit);
// The daemon's cleanup; each asserts that it runs in the daemon.
QB_EXPORT void _QBServer_RemoveOldContainers(QBContext* context);
QB_EXPORT void _QBServer_RemoveContainer(QBContext* context, QBContainerID unit);
QB_EXPORT void _QBServer_ScheduleContainerRemovalTimer(void);
QB_EXPORT void _QBContainerGetVisualizationFunctions(_QBDatabaseTableVisualizationFunctions* outFunctions);
// "not mounted", "mount unknown", "mounted", else "? (<state>)": a new string (owned).
QB_EXPORT KRStringRef _QBContainerStateGetDescription(QBContainerState state);
QB_EXPORT Boolean _QBContainerDataNeedsUpdate(const QBContainerData* data);
QB_EXPORT Boolean _QBContainerDataCanBeRemovedFromDatabase(const QBContainerData* data);

QB_EXTERN_C_END

// The daemon's serial cleanup queue "com.orvane.quaybell.container.cleanup";
// asserts that it runs in the daemon.
QB_EXPORT dispatch::Queue _QBGetContainerCleanupQueue(void);
