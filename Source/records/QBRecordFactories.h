// QBRecordFactories.h — how the type records make the records of the units
// that declare them and of their descriptions: bundle, application and
// application-extension records and localized-string records. Those classes
// come with the rest of the records subsystem, which installs these bodies
// when the library installs its bodies (Quaybell::Hooks<RecordFactories>::install); until
// then every entry is absent and answers null (a type's declaring bundle and
// description read as nil).
//
// Entries:
//   pellmarkBundleRecord () → the shared record of the built-in types bundle,
//     or none.
//   bundleRecord (context, bundle unit, its data) → a bundle record of a
//     system library, or none.
//   applicationRecord (context, bundle unit, its data) → the application
//     record of the unit, or none.
//   applicationExtensionRecord (context, plug-in unit, its data) → the
//     record of the plug-in unit, or none.
//   localizedStringRecord (context, localized-string unit) → its record, or
//     none for unit 0.
//   localizedStringValue (record) → the text for the preferred
//     localizations, or none; localizedStringDefaultValue (record) → the
//     default text, or none; localizedStringAllValues (record) → a
//     dictionary of every localization's text, or none.
//   bundleRecordURL (bundle record) → its URL, or none.
#pragma once

#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct RecordFactories {
  kr::Ref<QBRecord> (*pellmarkBundleRecord)() = []() -> kr::Ref<QBRecord> { return nullptr; };
  kr::Ref<QBRecord> (*bundleRecord)(QBContext* context, VXStoreUnitID bundle, const QBBundleData* data) =
      [](QBContext*, VXStoreUnitID, const QBBundleData*) -> kr::Ref<QBRecord> { return nullptr; };
  kr::Ref<QBRecord> (*applicationRecord)(QBContext* context, VXStoreUnitID bundle, const QBBundleData* data) =
      [](QBContext*, VXStoreUnitID, const QBBundleData*) -> kr::Ref<QBRecord> { return nullptr; };
  kr::Ref<QBRecord> (*applicationExtensionRecord)(QBContext* context, VXStoreUnitID plugin, const void* data) =
      [](QBContext*, VXStoreUnitID, const void*) -> kr::Ref<QBRecord> { return nullptr; };
  kr::Ref<QBRecord> (*localizedStringRecord)(QBContext* context, VXStoreUnitID unit) =
      [](QBContext*, VXStoreUnitID) -> kr::Ref<QBRecord> { return nullptr; };
  kr::Ref<KRStringRef> (*localizedStringValue)(const QBRecord* record) = [](const QBRecord*) -> kr::Ref<KRStringRef> {
    return nullptr;
  };
  kr::Ref<KRStringRef> (*localizedStringDefaultValue)(const QBRecord* record) =
      [](const QBRecord*) -> kr::Ref<KRStringRef> { return nullptr; };
  kr::Ref<KRURLRef> (*bundleRecordURL)(const QBRecord* record) = [](const QBRecord*) -> kr::Ref<KRURLRef> {
    return nullptr;
  };
  kr::Ref<KRDictionaryRef> (*localizedStringAllValues)(const QBRecord* record) =
      [](const QBRecord*) -> kr::Ref<KRDictionaryRef> { return nullptr; };
};

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::RecordFactories, pellmarkBundleRecord, bundleRecord, applicationRecord,
    applicationExtensionRecord, localizedStringRecord, localizedStringValue, localizedStringDefaultValue,
    bundleRecordURL, localizedStringAllValues);
