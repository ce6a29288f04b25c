// The container table: units, mount states and their staleness, recording
// mounts, checking states, removal with the bundles and plug-ins of a
// container, and the dump hooks.
#include "tables/QBContainerData.h"
#include "tables/QBUnitLayout.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/tables/QBBundleData.h"
#include "VXStore/VXStoreTable.h"
#include "tables/QBBundleTable.h"
#include "tables/QBIconServices.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRegistrationServices.h"

namespace Quaybell::Containers {

namespace {

// Stores containers as fixed-size records and answers whether each is mounted. Reads go through
// read or forEach, which hand out copies; a state that has grown too old is sent to the
// registration services by _QBContainerCheckState before it is answered. _QBContainerSetMounted
// records a mount and demotes older records of the same path, while _QBContainerRemove takes a
// container away together with its bundles, plug-ins and aliases. Ages are measured by one clock
// shared by the whole process.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

double systemClock() { return KRAbsoluteTimeGetCurrent(); }

// Never null: setClock puts the system clock in place of null, and now calls the pointer without a
// test. Relaxed order is enough because no other data is published along with the pointer.
std::atomic<Clock> gClock{&systemClock};

VXStoreTableID containerTable(const _QBDatabase* db) { return db->schema()->containerTable; }

// Replaces the whole record, so callers start from a copy of the present one; otherwise the
// aliases and flags would be lost.
bool write(_QBDatabase* db, QBContainerID unit, const QBContainerData& data) {
  return _VXStoreWriteToUnit(db->store(), containerTable(db), unit, 0, sizeof data, &data) == 0;
}

// The bundle and plug-in units whose head names the container, collected
// before any of them is removed. Each is read as its table reads it: a unit
// of another length is no bundle or plug-in.
std::vector<VXStoreUnitID> unitsInContainer(_QBDatabase* db, VXStoreTableID table, QBContainerID container) {
  std::vector<VXStoreUnitID> units;
  if (!table) return units;
  // Any table other than the bundle table is read as plug-ins, so only those two may be passed.
  const bool bundles = table == db->schema()->bundleTable;
  _VXStoreEnumerateUnits(db->store(), table, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    const void* record = bundles ? static_cast<const void*>(bundleUnit(db, unit)) : pluginServices()._QBGetPlugin(db, unit);
    if (record && static_cast<const QBBundleBaseData*>(record)->container == container) units.push_back(unit);
  });
  return units;
}

kr::Ref<KRNumberRef> numberOf(uint64_t value) {
  return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
}

}  // namespace

// On false *out is left untouched, so callers must test the answer before using the record.
bool read(_QBDatabase* db, QBContainerID unit, QBContainerData* out) {
  const QBContainerData* data = _QBContainerGet(db, unit);
  if (!data) return false;
  *out = *data;
  return true;
}

void forEach(_QBDatabase* db, const std::function<void(QBContainerID, const QBContainerData&, bool*)>& visit) {
  if (!db || !db->store()) return;
  std::vector<std::pair<QBContainerID, QBContainerData>> units;
  _VXStoreEnumerateUnits(db->store(), containerTable(db), [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
    // The same size rule as in _QBContainerGet, so a unit that reads as missing is not visited
    // either.
    if (length != sizeof(QBContainerData)) return;
    units.emplace_back(unit, *static_cast<const QBContainerData*>(bytes));
  });
  bool stop = false;
  // Visits see the records as they were when collected. A unit that an earlier visit changed or
  // removed still comes up with its old contents, so a visitor that depends on such changes must
  // read the unit again.
  for (const auto& [unit, data] : units) {
    visit(unit, data, &stop);
    if (stop) return;
  }
}

double now() { return gClock.load(std::memory_order_relaxed)(); }

Clock setClock(Clock clock) { return gClock.exchange(clock ? clock : &systemClock, std::memory_order_relaxed); }

// ---- Aliases -------------------------------------------------------------------------

QBAliasID aliasAdd(_QBDatabase* db, KRDataRef bookmark, kr::Ref<const RZError>* outError) {
  return _QBAliasAdd(db, bookmark, outError);
}

OSStatus aliasRemove(_QBDatabase* db, QBAliasID alias) {
  return _QBAliasRemove(db, alias);
}

// The reference that _QBAliasGetPath answers is taken over here and released by the Ref. The
// result may be null, which callers have to test.
kr::Ref<KRStringRef> aliasPath(_QBDatabase* db, QBAliasID alias) {
  return kr::adopt(_QBAliasGetPath(db, alias));
}

kr::Ref<KRDataRef> aliasData(_QBDatabase* db, QBAliasID alias) {
  return kr::adopt(_QBAliasGet(db, alias));
}

bool aliasDesignates(_QBDatabase* db, QBAliasID alias, uint64_t volumeID, uint64_t inode,
                     const FSNodePropertyProviding* node) {
  return _QBAliasCompareToNode(db, alias, volumeID, inode, node);
}

// ---- Mount states ----------------------------------------------------------------------

bool MountedOnVolume::operator()(QBContainerID container) {
  for (size_t i = 0; i < count_; ++i)
    if (answers_[i].container == container) return answers_[i].mounted;
  // A missing container or a failed check counts as not mounted, and that answer is remembered
  // like any other.
  bool mounted = false;
  QBContainerData data;
  if (read(db_, container, &data)) {
    QBContainerState state = kQBContainerStateUnknown;
    uint64_t mountedVolume = 0;
    // Being mounted is not enough, the volume must be the one asked about: with volumeID_ 5, a
    // container mounted as volume 7 answers false.
    mounted = _QBContainerCheckState(db_, container, &data, &state, &mountedVolume) == 0 &&
              state == kQBContainerStateMounted && mountedVolume == volumeID_;
  }
  // The test also keeps the write inside the array: the sixteenth container fills slot 15, and
  // later ones are answered without being stored.
  if (count_ < kRemembered) answers_[count_++] = {container, mounted};
  return mounted;
}

// ---- Dump hooks ------------------------------------------------------------------------

KRStringRef getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  QBContainerData data;
  // A context without a database ends here too, since _QBContainerGet answers null for a null
  // database.
  if (!context || !read(context->db.get(), unit, &data)) return nullptr;
  return aliasPath(context->db.get(), data.pathAlias).leak();
}

bool display(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  QBContainerData data;
  if (!context || !read(context->db.get(), unit, &data)) return false;
  // The successful read above shows that the database is not null, so it can be used directly from
  // here on.
  const VXStoreTableID aliases = context->db->schema()->aliasTable;
  writer.string(KRSTR("path"), writer.link(aliases, data.pathAlias, nullptr).get());
  if (data.diskImageAlias) writer.string(KRSTR("disk image"), writer.link(aliases, data.diskImageAlias, nullptr).get());
  writer.beginFlags(KRSTR("flags"), data.flags);
  writer.flag(kQBContainerFlagLocal, KRSTR("local"));
  writer.missingFlag(kQBContainerFlagLocal, KRSTR("remote"), 0x666666);
  writer.flag(kQBContainerFlagRoot, KRSTR("root"));
  writer.flag(kQBContainerFlagDiskImage, KRSTR("disk-image"));
  writer.flag(kQBContainerFlagTranslocationMount, KRSTR("translocation-mount"), 0xFF7F00);
  writer.flag(kQBContainerFlagSystemManaged, KRSTR("sys-managed"));
  writer.flag(kQBContainerFlagBackupSnapshot, KRSTR("ebb-snapshot"), 0xFF7F00);
  writer.endFlags();
  kr::Ref<KRStringRef> state = kr::adopt(_QBContainerStateGetDescription(data.state));
  writer.string(KRSTR("state"), state.get());
  // The volume ID has a meaning only while the container is mounted; a record demoted by
  // _QBContainerSetMounted holds 0 there.
  if (data.state != kQBContainerStateMounted) {
    writer.string(KRSTR("volume"), KRSTR(""));
  } else {
    writer.timestamp(KRSTR("last checked"), data.lastChecked);
    writer.number(KRSTR("volume"), numberOf(data.volumeID).get());
  }
  return true;
}

KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  QBContainerData data;
  if (!context || !read(context->db.get(), unit, &data)) return nullptr;
  kr::Ref<KRDataRef> bookmark = aliasData(context->db.get(), data.pathAlias);
  return bookmark ? iconServices()._QBBindingCreateWithBookmarkData(nullptr, bookmark.get()) : nullptr;
}

}  // namespace Quaybell::Containers

using namespace Quaybell;
using namespace Quaybell::Containers;

// Answers the record itself, not a copy. Code that goes on to change the store should use read
// instead.
const QBContainerData* _QBContainerGet(_QBDatabase* db, QBContainerID unit) {
  if (!db || !db->store()) return nullptr;
  // A unit of another size is not a container record: it reads as missing.
  return unitData<QBContainerData>(db, containerTable(db), unit);
}

OSStatus _QBContainerAdd(_QBDatabase* db, QBContainerID* outUnit, QBContainerData data) {
  if (!db || !db->store()) return kQBParamErr;
  const QBContainerID unit = VXStoreAllocUnitWithData(db->store(), containerTable(db), sizeof data, &data);
  // A unit of 0 means that the store could not allocate. *outUnit is then left as it was.
  if (!unit) return kQBStoreCannotAllocateErr;
  if (outUnit) *outUnit = unit;
  return 0;
}

Boolean _QBContainerSet(_QBDatabase* db, QBContainerID unit, const QBContainerData* data) {
  if (!db || !db->store() || !data) return false;
  // A write the store refuses (a missing unit, a read-only store) is reported
  // as a failure, never as done.
  return write(db, unit, *data);
}

// Each branch makes a new string and gives up its reference, so the caller owns the result and
// must release it.
KRStringRef _QBContainerStateGetDescription(QBContainerState state) {
  switch (state) {
    case kQBContainerStateNotMounted:
      return kr::makeString("not mounted").leak();
    case kQBContainerStateUnknown:
      return kr::makeString("mount unknown").leak();
    case kQBContainerStateMounted:
      return kr::makeString("mounted").leak();
    default: {
      // Large enough for any value: three characters before the number, at most 20 digits, the
      // closing bracket and the final zero make 25.
      char text[32];
      std::snprintf(text, sizeof text, "? (%llu)", static_cast<unsigned long long>(state));
      return kr::makeString(text).leak();
    }
  }
}

Boolean _QBContainerDataNeedsUpdate(const QBContainerData* data) {
  if (!data) return false;
  // The order of the tests matters. An unknown state is due for a check whatever the container is,
  // while a known state of a container that is not transient never goes stale.
  if (data->state == kQBContainerStateUnknown) return true;
  if (!data->isTransient()) return false;
  // A time of 0 means never checked. With a lifetime of one day, 86400 seconds, a state checked at
  // 1000 still stands at 87399 and is due again at 87400.
  return data->lastChecked == 0 || now() - double(data->lastChecked) >= kQBContainerStateLifetime;
}

Boolean _QBContainerDataCanBeRemovedFromDatabase(const QBContainerData* data) {
  // The root test wins over the transient flags, so a root container that also carries one of them
  // stays. A null record answers false.
  return data && !data->isRoot() && data->isTransient();
}

OSStatus _QBContainerCheckState(_QBDatabase* db, QBContainerID unit, const QBContainerData* data,
                                QBContainerState* outState, uint64_t* outVolumeID) {
  if (!unit || !db) return kQBParamErr;
  QBContainerData current;
  if (data) {
    // A record from the caller saves the read and is used instead of the stored one, so an
    // outdated copy gives an outdated state unless it is old enough to be checked again.
    current = *data;
  } else if (!read(db, unit, &current)) {
    return kQBNoSuchVolumeErr;  // no such volume
  }
  if (_QBContainerDataNeedsUpdate(&current)) {
    QBContainerData fresh{};
    // A failure returns before the outputs are written, so callers give them starting values that
    // mean not known.
    if (OSStatus status = registrationServices()._QBUpdateContainerState(db, unit, &fresh)) return status;
    current = fresh;
  }
  // Both outputs are optional; _QBCheckAllContainerStates passes neither and wants only the
  // refresh.
  if (outState) *outState = current.state;
  if (outVolumeID) *outVolumeID = current.volumeID;
  return 0;
}

OSStatus _QBCheckAllContainerStates(QBContext* context) {
  if (!context || !context->db) return kQBParamErr;
  _QBDatabase* db = context->db.get();
  bool checked = false;
  forEach(db, [&](QBContainerID unit, const QBContainerData& data, bool*) {
    // Returning from the visitor only moves on to the next container; ending the walk would take
    // the stop flag.
    if (!_QBContainerDataNeedsUpdate(&data)) return;
    checked = true;
    // A container whose state cannot be determined keeps its old state; the
    // next lookup tries again.
    (void)_QBContainerCheckState(db, unit, &data, nullptr, nullptr);
  });
  // When no state was due, the context is not updated at all. The flag is set before the check, so
  // even a failed check leads to an update.
  if (!checked) return 0;
  kr::Ref<const RZError> error;
  return _QBContextUpdate(context, true, &error) ? 0 : _QBGetOSStatusFromRZError(error.get());
}

void _QBContainerSetMounted(_QBDatabase* db, QBContainerID unit, uint64_t volumeID) {
  QBContainerData data;
  if (!read(db, unit, &data)) return;
  kr::Ref<KRStringRef> path = aliasPath(db, data.pathAlias);
  // Rounded down to whole seconds, so the recorded time is never later than the clock: 800000000.7
  // is kept as 800000000. The same value goes into every record changed below.
  const int32_t checked = static_cast<int32_t>(std::floor(now()));
  data.state = kQBContainerStateMounted;
  data.lastChecked = checked;
  data.volumeID = volumeID;
  (void)write(db, unit, data);
  QB_LOG_INFO(log(), "Updating state of volume %llx %{private}@ to mounted with volume ID %llu",
              static_cast<unsigned long long>(unit), path.get(), static_cast<unsigned long long>(volumeID));
  // Without a path there is nothing to compare the other containers with, so they keep their
  // states.
  if (!path) return;
  // Only one container of a mount point is mounted: the others of the same
  // path are records of earlier mounts.
  bool changed = false;
  forEach(db, [&](QBContainerID other, const QBContainerData& otherData, bool*) {
    // If units 8 and 12 both have the path /Volumes/A and 12 is now mounted, 8 is demoted when it
    // was recorded as mounted. Records in another state are left alone.
    if (other == unit || otherData.state != kQBContainerStateMounted) return;
    kr::Ref<KRStringRef> otherPath = aliasPath(db, otherData.pathAlias);
    if (!otherPath || !KREqual(otherPath.get(), path.get())) return;
    QBContainerData unmounted = otherData;
    unmounted.state = kQBContainerStateNotMounted;
    // The time is set, not cleared: with 0, a transient container would count as never checked and
    // be looked up again at once.
    unmounted.lastChecked = checked;
    unmounted.volumeID = 0;
    (void)write(db, other, unmounted);
    QB_LOG_INFO(log(), "Updating state of volume %llx %{private}@ to unmounted", static_cast<unsigned long long>(other),
                path.get());
    changed = true;
  });
  if (changed) _QBDatabaseCommit(db);
}

Boolean _QBAliasAndInodeOnContainerMatchesNode(_QBDatabase* db, QBAliasID alias, uint64_t inode, QBContainerID container,
                                               const FSNodePropertyProviding* node, uint64_t volumeID) {
  // The alias is compared only when the container is mounted on that volume. The MountedOnVolume
  // object lasts for this one call and remembers nothing for the next, so a search over many units
  // should hold its own.
  return MountedOnVolume(db, volumeID)(container) && aliasDesignates(db, alias, volumeID, inode, node);
}

OSStatus _QBContainerRemove(QBContext* context, QBContainerID unit) {
  if (!context || !context->db) return kQBParamErr;
  _QBDatabase* db = context->db.get();
  if (VXStoreAccessContextRef access = db->accessContext()) _VXStoreAccessContextAssertWriting(access);
  QBContainerData data;
  // The record is copied before anything is removed, because its alias identifiers are needed
  // further down, after the store has changed.
  if (!unit || !read(db, unit, &data)) return kQBStoreMissingErr;  // nothing changes
  // The list is complete before the first bundle goes, so unregistering may change the table
  // during the loop. A bundle that fails is logged and the rest still follow.
  for (VXStoreUnitID bundle : unitsInContainer(db, db->schema()->bundleTable, unit))
    if (OSStatus status = registrationServices()._QBUnregisterBundle(context, bundle, 0))
      QB_LOG_ERROR(log(), "Could not unregister bundle %llu of container %llu: %d", static_cast<unsigned long long>(bundle),
                   static_cast<unsigned long long>(unit), int(status));
  // Collected only after the bundles are done, so a plug-in that went with its bundle is not in
  // the list.
  for (VXStoreUnitID plugin : unitsInContainer(db, db->schema()->pluginTable, unit))
    pluginServices()._QBPluginRemove(db, plugin);
  // The aliases are the container's own; a missing one is already gone.
  (void)aliasRemove(db, data.pathAlias);
  if (data.diskImageAlias) (void)aliasRemove(db, data.diskImageAlias);
  // The container's own unit goes last, after the units that name it have been dealt with. The
  // status tells only about this step.
  return VXStoreFreeUnit(db->store(), containerTable(db), unit);
}

void _QBContainerGetVisualizationFunctions(_QBDatabaseTableVisualizationFunctions* outFunctions) {
  // Only the three hooks below are set; whatever else the caller's structure holds stays as it
  // was.
  if (!outFunctions) return;
  outFunctions->getSummary = &Containers::getSummary;
  outFunctions->display = &Containers::display;
  outFunctions->copyBindingForVisualization = &Containers::copyBindingForVisualization;
}
