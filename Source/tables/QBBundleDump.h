// QBBundleDump.h — the dump hooks of the "Bundle" table: a bundle's summary,
// every stored field of its unit with the flag words by name, the types and
// schemes an application claims, and the unit's icon binding.
//
// The hooks read the unit through the getter, so a unit of another size
// displays nothing (false) and summarises as none. Every reference the unit
// holds is read through bounds-checked store calls: a string, array or unit
// that is missing is written as an empty value. Display may touch the disk
// only to make the bundle's node and read its modification date.
#pragma once

#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBDumpWriter.h"

namespace Quaybell::Bundles {

KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
// The flag group title over one capability byte: "capable", "explicit",
// "can-change", "default-enabled".
void displayCapabilityFlags(DumpWriter& writer, QBContext* context, KRStringRef title, QBBundleCapability value);

// The dump's words for a provisioning-profile validation state ("not
// validated" … "free profile validated", none past 3) and a persona type
// ("UnknownType" … "NoneType", "InvalidType(<n>)" past 4): new strings
// (owned), or none.
KRStringRef copyProfileValidationStateDescription(uint8_t state);
KRStringRef copyPersonaTypeDescription(uint64_t type);

}  // namespace Quaybell::Bundles
