// QBRecordServices.h — what the data-container personality asks of records,
// whose subsystem (records) sits above the tables and installs these bodies
// when the library installs its bodies (Quaybell::Hooks<RecordServices>::install). Until then each
// entry is absent: no record, no value.
//
// Entries (records are objects of the records subsystem, held here as
// RZObjects):
//   QBApplicationRecord_init (context, bundle unit, bundle data, out error) →
//     the record of a bundle (owned), or none with an error
//     (_initWithContext:bundleID:bundleData:error:).
//   QBApplicationExtensionRecord_init (context, plug-in unit, plug-in data) →
//     the record of a plug-in (owned), or none
//     (_initWithContext:pluginID:pluginData:error:).
//   QBRecord_persistentIdentifier (record) → its persistent identifier
//     (owned data), or none.
//   QBRecord_URL (record) → its bundle URL (owned), or none.
//   QBRecord_performBlockWithContext (record, block(context, unit, unit data)):
//     runs the block with the record's database context and unit.
#pragma once

#include <functional>

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct RecordServices {
  using Block = std::function<void(QBContext* context, VXStoreUnitID unit, const void* unitData)>;

  const RZObject* (*QBApplicationRecord_init)(QBContext* context, QBBundleID unit, const QBBundleData* data,
                                              kr::Ref<const RZError>* outError) =
      [](QBContext*, QBBundleID, const QBBundleData*, kr::Ref<const RZError>* outError) -> const RZObject* {
    setHookAbsentError(outError, "QBApplicationRecord _initWithContext:bundleID:bundleData:error:");
    return nullptr;
  };
  const RZObject* (*QBApplicationExtensionRecord_init)(QBContext* context, VXStoreUnitID plugin,
                                                       const void* pluginData) =
      [](QBContext*, VXStoreUnitID, const void*) -> const RZObject* { return nullptr; };
  KRDataRef (*QBRecord_persistentIdentifier)(const RZObject* record) = [](const RZObject*) -> KRDataRef {
    return nullptr;
  };
  KRURLRef (*QBRecord_URL)(const RZObject* record) = [](const RZObject*) -> KRURLRef { return nullptr; };
  void (*QBRecord_performBlockWithContext)(const RZObject* record, const Block& block) = [](const RZObject*,
                                                                                             const Block&) {};
};

inline const RecordServices& recordServices() noexcept { return Hooks<RecordServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::RecordServices, QBApplicationRecord_init, QBApplicationExtensionRecord_init,
    QBRecord_persistentIdentifier, QBRecord_URL, QBRecord_performBlockWithContext);
