// The batch lookup of extension records by UUID: each plug-in found once,
// handed out as the object its containing application lists when it lists
// one, so that callers holding the application see the same extension.
#include <unordered_map>
#include <utility>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXArray.h"
#include "database/QBDatabaseContext.h"
#include "records/QBRecordClassSupport.h"

namespace {

// The application's own extension records (made once by the record, each
// knowing the application as its container), as an array.
kr::Ref<KRArrayRef> extensionsOfApplication(const QBApplicationRecord& record) {
  // A null set counts as empty, so an application without extensions still gives an array and the
  // search over it needs no special case.
  kr::Ref<KRSetRef> set = record.applicationExtensionRecords();
  const KRIndex n = set ? KRSetGetCount(set.get()) : 0;
  std::vector<const void*> values(static_cast<size_t>(n));
  if (n) KRSetGetValues(set.get(), values.data());
  return kr::adopt(KRArrayCreate(nullptr, values.data(), n, &kKRTypeArrayCallBacks));
}

// Null matches nothing, not even another null, so an extension without a UUID is not taken for the
// one asked for.
bool sameUUID(KRUUIDRef a, KRUUIDRef b) { return a && b && KREqual(a, b); }

}  // namespace

// Works in two passes: the first turns UUIDs into plug-in units, the second turns units into
// records, preferring the object the application lists and making a fresh one otherwise. UUIDs
// without a plug-in are skipped, so the result can be shorter than uuids and positions need not
// line up. A UUID given twice is looked up twice and can give two entries.
kr::Ref<KRArrayRef> QBApplicationExtensionRecord::applicationExtensionRecordsForUUIDs(
    KRArrayRef uuids, kr::Ref<KRArrayRef>* outContainingBundleRecords, kr::Ref<const RZError>* outError) {
  Quaybell::Database::Context opening(_QBDatabaseContextGetCurrentContext());
  // The context that is already current is preferred, else the one opening converts to. opening
  // must stay in scope for as long as context is used.
  QBContext* context = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  if (!context || !context->db) {
    if (outError) *outError = kr::Ref<const RZError>(opening.error());
    return nullptr;
  }
  _QBDatabase* db = context->db.get();
  kr::Ref<const RZError> remembered;
  // The UUIDs are borrowed from the uuids array, which has to stay alive and unchanged until the
  // second pass ends.
  std::vector<std::pair<QBPluginID, KRUUIDRef>> found;
  for (KRIndex i = 0, n = uuids ? KRArrayGetCount(uuids) : 0; i < n; ++i) {
    const void* value = KRArrayGetValueAtIndex(uuids, i);
    if (!value || KRGetTypeID(value) != KRUUIDGetTypeID()) continue;  // only UUIDs name plug-ins
    const auto uuid = static_cast<KRUUIDRef>(value);
    kr::Ref<KRStringRef> text = kr::adopt(KRUUIDCreateString(nullptr, uuid));
    QBPluginID unit = 0;
    kr::Ref<const RZError> error;
    const QBPluginData* data = _QBPluginFindWithPlatformInfo(
        db, text.get(), nullptr, kQBPluginFindAcceptOverrides | kQBPluginFindRegisteredExtensionPoint, nullptr, 0,
        &unit, &error);
    remembered = error;
    if (data && unit) found.emplace_back(unit, uuid);
  }

  std::unordered_map<QBBundleID, kr::Ref<QBApplicationRecord>> applications;
  applications.max_load_factor(1.0f);
  std::unordered_map<QBBundleID, kr::Ref<KRArrayRef>> listed;  // each application's extensions, read once
  kr::Ref<KRMutableArrayRef> output = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& [unit, uuid] : found) {
    const QBPluginData* data = _QBGetPlugin(db, unit);
    if (!data) {
      QB_LOG_ERROR(_QBDefaultLog(), "unexpected error finding plugin with unit %lu", static_cast<unsigned long>(unit));
      kr::Ref<KRStringRef> why = kr::adopt(KRStringCreateWithFormat(
          nullptr, nullptr, KRSTR("Could not find plugin for unit %lu"), static_cast<unsigned long>(unit)));
      remembered = QB_RECORD_ERROR(kQBUnknownError, why.get());
      continue;
    }
    if (const QBBundleID parent = data->parent) {
      // The subscript puts a null entry in for a new parent. It is then either filled or erased
      // again, so no null is left for the container list below, and a later plug-in with the same
      // parent tries again.
      kr::Ref<QBApplicationRecord>& application = applications[parent];
      if (!application) {
        kr::Ref<const RZError> error;
        application = QBApplicationRecord::_initWithContext(context, parent, nullptr, &error);
        if (!application) {
          remembered = error;
          applications.erase(parent);
        }
      }
      // The entry is missing if the application could not be made. The plug-in then gets a record
      // of its own, as it also does when the application does not list it.
      if (auto it = applications.find(parent); it != applications.end()) {
        kr::Ref<KRArrayRef>& extensions = listed[parent];
        if (!extensions) extensions = extensionsOfApplication(*it->second);
        const void* match = nullptr;
        for (KRIndex i = 0, n = KRArrayGetCount(extensions.get()); i < n && !match; ++i) {
          const auto* extension =
              static_cast<const QBApplicationExtensionRecord*>(KRArrayGetValueAtIndex(extensions.get(), i));
          if (sameUUID(extension->uniqueIdentifier().get(), uuid)) match = extension;
        }
        if (match) {
          KRArrayAppendValue(output.get(), match);
          continue;
        }
      }
    }
    kr::Ref<const RZError> error;
    if (kr::Ref<QBApplicationExtensionRecord> record = _initWithContext(context, unit, data, &error))
      KRArrayAppendValue(output.get(), rz::object(record.get()));
    else
      remembered = error;
  }

  // Partial success counts as success: remembered errors reach the caller only when not a single
  // record was made.
  if (KRArrayGetCount(output.get()) == 0) {
    if (outError) *outError = remembered;
    return nullptr;
  }
  if (outContainingBundleRecords) {
    kr::Ref<KRMutableArrayRef> containers = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    // Lists each application once, in no fixed order because the map is unordered, including one
    // whose own list did not hold the plug-in.
    for (const auto& [parent, application] : applications)
      KRArrayAppendValue(containers.get(), rz::object(application.get()));
    *outContainingBundleRecords = kr::adopt(KRArrayCreateCopy(nullptr, containers.get()));
  }
  return kr::adopt(KRArrayCreateCopy(nullptr, output.get()));
}
