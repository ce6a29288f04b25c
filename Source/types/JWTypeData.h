// JWTypeData.h — the engine's side of type units: reading one unit in
// place, the declaring units it names, and the type table's dump hooks.
#pragma once

#include "Quaybell/tables/QBDumpWriter.h"
#include "Quaybell/types/JWTypeData.h"

struct QBContext;

#include <string_view>

// The two foreign namespaces whose identifiers are invalid redeclarations
// when a bundle declares them: another vendor's applications declare that
// vendor's types there as if they were their own. Settings of this
// implementation (docs/subsystems/types.md), compared without case.
inline constexpr std::string_view kJWTypeForeignTypesPrefix = "net.othervendor.foreign-types.";
inline constexpr std::string_view kJWTypeFileTransferPrefix = "net.othervendor.messenger.filetransfer.";

namespace Quaybell::Types {

// The unit's bytes, or null for a missing unit, a unit of another length, a
// missing database or unit 0. One store lookup, no allocation.
const _JWTypeData* typeData(const _QBDatabase* db, JWTypeID unit) noexcept;
// The text of a store string (owned), or null.
kr::Ref<KRStringRef> stringText(const _QBDatabase* db, VXStringID string);
// The text with the ASCII letters lower-cased, as the store keeps
// identifiers (a new string); null for null.
kr::Ref<KRStringRef> lowerCasedText(KRStringRef text);

// The bundle unit's bytes, or null.
const QBBundleData* bundleData(const _QBDatabase* db, QBBundleID unit) noexcept;
// The plug-in unit's common bundle base and its parent bundle unit; null (and
// parent 0) for a missing plug-in unit.
const QBBundleBaseData* pluginBaseData(_QBDatabase* db, VXStoreUnitID plugin, QBBundleID* outParent) noexcept;

}  // namespace Quaybell::Types

namespace Quaybell::JWXs {

// The identifier string; null for a missing unit.
KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
// The unit's fields; false for a missing unit.
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
// The icon binding of the identifier; null for a missing unit.
KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);

}  // namespace Quaybell::JWXs
