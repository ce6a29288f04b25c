// QBSchema.h — the engine's side of the schema: the catalogues of tables and
// binding maps that binding a schema to a store goes through. They are
// constant data that live for the whole process.
#pragma once

#include <array>

#include "Quaybell/database/QBSchema.h"

namespace Quaybell::Schema {

// One row of the table catalogue: the table's name in the store and the
// schema field that receives its identifier.
struct TableInfo {
  const char* name;
  VXStoreTableID QBSchema::*field;
};
// One row of the binding-map catalogue.
struct BindingInfo {
  const char* tableName;   // "JWXBinding" …
  const char* debugName;   // the table name without "Binding"
  const char* tagClass;    // null when the map has none
  bool caseInsensitive;
  VXStoreTableID QBSchema::*target;  // the table whose units the values name; null for bindables
};

inline constexpr const char* kHeaderTableName = "DB Header";
inline constexpr const char* kBindableKeyMapName = "BindableKeyMap";

// The 13 tables, in catalogue order, and the 15 binding maps, by index.
extern const std::array<TableInfo, 13> kQBTableInfo;
extern const std::array<BindingInfo, kQBBindingMapCount> kQBBindingInfo;

}  // namespace Quaybell::Schema
