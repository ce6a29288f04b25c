// QBTypeRecordServices.h — what bundle records ask of the type records,
// whose subsystem (types) sits above them and installs these bodies from its
// QBBodies.h (Quaybell::Hooks<TypeRecordServices>::install). Until then
// each entry is absent: no record is made (a bundle's type record sets read
// as empty) and nothing is linked.
//
// Entries:
//   declaredTypeRecord (context, type unit, exported, declaring bundle
//     record) → the record of the type unit, attached, whose weak declaring
//     bundle record is the bundle given, when the unit is a type unit whose
//     exported flag equals exported; otherwise none.
//   setDeclaringBundleRecord (type record, bundle record) → whether the
//     object is a declared type record, which then has the bundle as its weak
//     declaring bundle record (a decoded bundle record re-links the type
//     records it carries).
#pragma once

#include "Quaybell/records/QBRecord.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct TypeRecordServices {
  kr::Ref<QBRecord> (*declaredTypeRecord)(QBContext* context, VXStoreUnitID type, bool exported,
                                          const QBRecord* declaringBundle) =
      [](QBContext*, VXStoreUnitID, bool, const QBRecord*) -> kr::Ref<QBRecord> { return nullptr; };
  bool (*setDeclaringBundleRecord)(const kr::Object* typeRecord, const QBRecord* bundle) =
      [](const kr::Object*, const QBRecord*) { return false; };
};

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::TypeRecordServices, declaredTypeRecord, setDeclaringBundleRecord);
