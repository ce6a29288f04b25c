// QBSystemContentDatabase.cpp — the sanitised system-content copy.
#include "Quaybell/tables/QBSystemContentDatabase.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseSnapshot.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBPlist.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDatabase.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleLookupServices.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Writes a copy of a database from which what belongs to single users has been taken out. The save
// function makes a snapshot, has sanitise strip it, marks it seeded and writes its store to the
// system-content file. Sanitise changes whatever database it is given, so it must get the snapshot
// and not the live one. Its steps run in order: whole bundles in home directories, handler
// preferences, then the per-user fields of the remaining units, and last the aliases and property
// lists those fields named.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

constexpr uint32_t kSystemContentFileMode = 0644;
constexpr uint32_t kWriteOptions = 0x1 | kVXStoreWriteOptionAtomic;

bool isHomeClass(QBDirectoryClass cls) {
  return cls == kQBDirectoryClassUserApplications || cls == kQBDirectoryClassUserLibrary ||
         cls == kQBDirectoryClassUserHome;
}

// Copies the four bytes out instead of casting the pointer, since a field's offset in a unit need
// not be aligned for a uint32_t.
uint32_t field(const void* unit, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, static_cast<const char*>(unit) + offset, sizeof value);
  return value;
}

// Zeroes the per-user fields of the table's units, collecting what they
// named.
QB_NODISCARD OSStatus clearFields(_QBDatabase* db, VXStoreTableID table, std::initializer_list<std::pair<size_t, bool>> fields,
                     std::vector<QBAliasID>& aliases, std::vector<QBPlistID>& plists) {
  struct Write {
    VXStoreUnitID unit;
    size_t offset;
  };
  std::vector<Write> writes;
  _VXStoreEnumerateUnits(db->store(), table, [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
    for (const auto& [offset, isAlias] : fields) {
      if (offset + 4 > length) continue;
      const uint32_t named = field(bytes, offset);
      if (!named) continue;
      (isAlias ? aliases : plists).push_back(named);
      writes.push_back({unit, offset});
    }
  });
  const uint32_t zero = 0;
  for (const Write& w : writes)
    if (const OSStatus status = _VXStoreWriteToUnit(db->store(), table, w.unit, uint32_t(w.offset), 4, &zero);
        status != 0)
      return status;
  return 0;
}

}  // namespace

OSStatus Quaybell::SystemContent::sanitise(_QBDatabase* db) {
  if (!db || !db->store()) return kQBParamErr;
  const QBSchema* schema = db->schema();

  // Bundles in a user's home go first, with everything they own.
  std::vector<QBBundleID> homeBundles;
  _VXStoreEnumerateUnits(db->store(), schema->bundleTable, [&](VXStoreUnitID unit, const void* bytes, uint32_t length,
                                                              bool*) {
    // A unit shorter than the full record is passed over, so the class is never read beyond the
    // unit's end.
    if (length < sizeof(QBBundleData)) return;
    QBDirectoryClass cls{};
    std::memcpy(&cls, static_cast<const char*>(bytes) + offsetof(QBBundleBaseData, containingDirectoryClass),
                sizeof cls);
    if (isHomeClass(cls)) homeBundles.push_back(unit);
  });
  // Removal starts only after the walk has ended, as it changes the table being walked. The first
  // failure ends sanitising with its status.
  for (QBBundleID unit : homeBundles)
    if (const OSStatus status = bundleLookupServices()._QBBundleRemove(db, unit, false); status != 0) return status;

  // Handler preferences are the user's choices.
  std::vector<VXStoreUnitID> preferences;
  _VXStoreEnumerateUnits(db->store(), schema->handlerPrefTable,
                         [&](VXStoreUnitID unit, const void*, uint32_t, bool*) { preferences.push_back(unit); });
  for (VXStoreUnitID unit : preferences)
    if (const OSStatus status = bindingServices().QBHandlerPref_Remove(db, unit); status != 0) return status;

  std::vector<QBAliasID> aliases;
  std::vector<QBPlistID> plists;
  const size_t alias = offsetof(QBBundleBaseData, dataContainerAlias);
  const size_t groups = offsetof(QBBundleBaseData, groupContainers);
  const size_t environment = offsetof(QBBundleData, sandboxEnvironmentVariables);
  if (const OSStatus status =
          clearFields(db, schema->bundleTable, {{alias, true}, {groups, false}, {environment, false}}, aliases, plists))
    return status;
  // The same two offsets serve plug-in units because they begin with the same base data as
  // bundles; the environment variables lie outside that base and are cleared for bundles only.
  if (const OSStatus status = clearFields(db, schema->pluginTable, {{alias, true}, {groups, false}}, aliases, plists))
    return status;
  // The collected units go only now that the fields naming them are zero, so no cleared field
  // refers to a removed unit at any point.
  for (QBAliasID unit : aliases)
    if (const OSStatus status = _QBAliasRemove(db, unit); status != 0) return status;
  for (QBPlistID unit : plists) _QBPlistRemove(db, unit);
  return 0;
}

Boolean _QBDatabaseSaveSystemContentDatabase(_QBDatabase* db, kr::Ref<const RZError>* outError) {
  kr::Ref<_QBDatabase> snapshot = kr::adopt(_QBDatabaseCreateSnapshotAgainstAccessContext(db, nullptr, outError));
  if (!snapshot) return false;
  // On failure the half-stripped snapshot is dropped before any write, so the file on disk stays
  // as it was.
  if (const OSStatus status = Quaybell::SystemContent::sanitise(snapshot.get()); status != 0) {
    QB_LOG_ERROR(log(), "The system-content database was not written: sanitising failed with %d", int(status));
    if (outError) *outError = Quaybell::makeRZError(RZOSStatusErrorDomain, status, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  snapshot->setSeeded(true);
  kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->systemContentDatabaseStoreFileURL();
  // Without a file URL nothing is written, and the missing URL is reported as a parameter error
  // through the same path as a failed write.
  const OSStatus status = url ? _VXStoreWriteToURL(snapshot->store(), url.get(), kSystemContentFileMode, kWriteOptions)
                              : kQBParamErr;
  if (status != 0) {
    if (outError) *outError = Quaybell::makeRZError(RZOSStatusErrorDomain, status, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  return true;
}
