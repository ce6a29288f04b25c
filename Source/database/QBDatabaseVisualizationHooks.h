// QBDatabaseVisualizationHooks.h — the registry of the database dump's table
// hooks: per table the one-line summary, the description and the icon binding
// of a unit, as the layers that own the tables provide them.
//
// The visualizer lives here, below the tables, types and binding that own the
// units' layouts and the dump writer; those layers register their tables'
// hooks with their bodies (their QBBodies.h), and the visualizer reads the
// registry when it is built.
//
// What the registry guarantees:
// - Hooks are found by table name (the store's name of the table). The 15
//   binding-map tables share one set, registered once
//   (registerBindingMapHooks); their units have no id line.
// - A table with no registered hooks has none: the visualizer gives it no
//   functions and the store library's fallback describes it.
// - The writer handed to a display hook is the one the registered writer
//   factory made over the database and the description's text (the tables
//   layer registers the factory of its dump writer). Without a factory the
//   writer is the store library's base writer over the database's store.
// - Registering again under a name replaces the earlier hooks. Registration
//   and lookup may run on any thread; a lookup answers a copy.
#pragma once

#include <memory>
#include <optional>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "VXStore/VXAttributedStringWriter.h"
#include "VXStore/VXStoreBase.h"

struct QBContext;
class _QBDatabase;

namespace Quaybell::DatabaseVisualization {

// The hooks of one table; each may be null.
struct TableHooks {
  // A one-line summary of the unit (a name): a new string (owned), or null.
  KRStringRef (*getSummary)(QBContext* context, VXStoreTableID table, VXStoreUnitID unit) = nullptr;
  // Writes the unit's fields through writer (made by the writer factory);
  // false when the unit does not exist.
  bool (*display)(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                  VXStore2::AttributedStringWriter& writer) = nullptr;
  // The unit's icon binding: a new binding object (owned), or null.
  KRTypeRef (*copyBindingForVisualization)(QBContext* context, VXStoreTableID table, VXStoreUnitID unit) = nullptr;
};

// Makes the writer through which display hooks write: over the database's
// store and text, appending to text.
using WriterFactory = std::unique_ptr<VXStore2::AttributedStringWriter> (*)(_QBDatabase* database,
                                                                           RZMutableAttributedString* text);

// Makes the image of a unit's icon binding (the icons layer's); null when the
// binding has no icon.
using IconImageFactory = kr::Ref<const kr::Object> (*)(KRTypeRef binding);

QB_EXPORT void registerTableHooks(const char* tableName, const TableHooks& hooks);
QB_EXPORT void registerBindingMapHooks(const TableHooks& hooks);
QB_EXPORT void registerWriterFactory(WriterFactory factory);
QB_EXPORT void registerIconImageFactory(IconImageFactory factory);

// The hooks registered under the table's name; none when nothing is.
QB_EXPORT std::optional<TableHooks> hooksForTable(KRStringRef tableName);
QB_EXPORT std::optional<TableHooks> bindingMapHooks();
// A writer from the registered factory, or the base writer without one.
QB_EXPORT std::unique_ptr<VXStore2::AttributedStringWriter> makeWriter(_QBDatabase* database,
                                                                      RZMutableAttributedString* text);
// The image from the registered factory; null without one.
QB_EXPORT kr::Ref<const kr::Object> iconImage(KRTypeRef binding);

}  // namespace Quaybell::DatabaseVisualization
