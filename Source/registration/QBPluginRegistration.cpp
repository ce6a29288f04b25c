// Plug-in units found by the path their bookmark records, and their removal.
#include "Quaybell/registration/QBPluginRegistration.h"

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/filesystem/QBAliasMatching.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDatabaseContext.h"
#include "database/QBDatabaseStore.h"

// Finds plug-in units by the path in their bookmark and unregisters those in a directory. The unit
// numbers are collected in full before the first removal, so the plug-in table is not changed
// while it is being enumerated. The caller owns the returned array, which is null, not empty, when
// nothing matches or an argument is missing.
KRArrayRef _QBCopyPluginsWithURL(QBContext* context, KRURLRef directory, uint32_t prefixMatch) {
  if (!context || !context->db || !directory) return nullptr;
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(directory, kKRURLPOSIXPathStyle));
  if (!path) return nullptr;
  _QBDatabase* db = context->db.get();
  const QBAliasPathMatchType match = prefixMatch ? kQBAliasPathMatchAliasAtOrBelowPath : kQBAliasPathMatchEqual;
  KRMutableArrayRef units = nullptr;
  _VXStoreEnumerateUnits(_QBDatabaseGetStore(db), db->schema()->pluginTable,
                         [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
                           // A record of another size cannot be read as QBPluginData, so it is
                           // skipped before the cast.
                           if (length != sizeof(QBPluginData)) return;
                           const auto* plugin = static_cast<const QBPluginData*>(bytes);
                           if (!plugin->base.bookmark ||
                               !_QBAliasMatchesPath_NoIO(db, plugin->base.bookmark, path.get(), match))
                             return;
                           if (!units) units = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
                           // Widened to 64 bits to suit the number type;
                           // _QBUnregisterPluginsInDirectory reads it back the same way and
                           // narrows it to a unit again.
                           const int64_t number = unit;
                           kr::Ref<KRNumberRef> value = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &number));
                           KRArrayAppendValue(units, value.get());
                         });
  return units;
}

OSStatus _QBUnregisterPlugin(QBContext* context, uint32_t unit) {
  return _QBUnregisterBundle(context, unit, kQBUnregisterPluginUnit);
}

OSStatus _QBUnregisterPluginsInDirectory(KRURLRef directory) {
  if (!directory) return 0;
  Quaybell::Database::Context context;
  QBContext* c = context;
  // The fallback keeps a missing context from being reported as 0, which would mean success.
  if (!c) return context.status() ? context.status() : kQBUnknownError;
  // The 1 asks for a prefix match, so a plug-in located at the directory itself is taken along
  // with those below it.
  kr::Ref<KRArrayRef> units = kr::adopt(_QBCopyPluginsWithURL(c, directory, 1));
  OSStatus status = 0;
  const KRIndex count = units ? KRArrayGetCount(units.get()) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    int64_t unit = 0;
    if (KRNumberGetValue(static_cast<KRNumberRef>(KRArrayGetValueAtIndex(units.get(), i)), kKRNumberSInt64Type, &unit))
      status = _QBUnregisterPlugin(c, static_cast<uint32_t>(unit));
  }
  return status;
}
