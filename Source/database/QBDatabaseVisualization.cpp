// The database's visualizer: every table of the store gets the hooks its
// layer registered (the catalog table the table description below), an id
// line for units of unit tables, and the exported constructors over a
// database file.
#include "database/QBDatabaseVisualization.h"

#include <unistd.h>

#include <cctype>
#include <string>
#include <unordered_map>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDatabase.h"
#include "base/QBInvalidParameter.h"
#include "database/QBDatabaseVisualizationHooks.h"
#include "filesystem/FSNode.h"
#include "VXStore/VXStoreStatistics.h"
#include "VXStore/VXStoreTable.h"

using Quaybell::DatabaseVisualization::TableHooks;

namespace Quaybell::DatabaseVisualization {
namespace {

const KRStringRef kContextKey = KRSTR("Context");
// Read from the visualizer's userInfo at each description, so options set after the visualizer was
// made still take effect.
const KRStringRef kOptionsKey = KRSTR("Options");

// The catalog table's hooks: a display hook alone.
bool displayTable(QBContext* context, VXStoreTableID catalog, VXStoreUnitID table,
                  VXStore2::AttributedStringWriter& writer) {
  return writeTableDescription(context, catalog, table, writer);
}

bool isFileURL(KRURLRef url) {
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
  // An exact, case-sensitive comparison; a URL without a scheme fails.
  return scheme && kr::utf8(scheme.get()) == "file";
}

uint64_t optionsOf(_VXVisualizer* visualizer) {
  const void* value = KRDictionaryGetValue(visualizer->userInfo(), kOptionsKey);
  uint64_t options = 0;
  // The type is checked before the cast. A missing entry or one of another type leaves the options
  // at 0, which means empty values are elided.
  if (value && KRGetTypeID(value) == KRNumberGetTypeID()) _KRNumberGetUInt64Value(static_cast<KRNumberRef>(value), &options);
  return options;
}

// The hook map: by table ID, the catalog first (getAllHandlers).
std::unordered_map<VXStoreTableID, TableHooks> getAllHandlers(_QBDatabase* db) {
  // 128 is the initial bucket count, not a limit on the number of tables.
  std::unordered_map<VXStoreTableID, TableHooks> handlers(128);
  VXStoreRef store = _QBDatabaseGetStore(db);
  const QBSchema* schema = db->schema();
  TableHooks catalog;
  catalog.display = &displayTable;
  handlers[_VXStoreGetCatalogTable(store)] = catalog;
  // All binding maps share one set of hooks. _QBContextCreateVisualizer relies on this when it
  // recognizes such tables by their display function.
  if (std::optional<TableHooks> maps = bindingMapHooks()) {
    for (const VXStringBindingStore& map : schema->bindingMaps)
      if (map.map.table) handlers[map.map.table] = *maps;
  }
  // The names are the keys for hooksForTable and the IDs come from this database's schema. A name
  // must match its registration exactly, or the table ends up without hooks.
  const std::pair<const char*, VXStoreTableID> unitTables[] = {
      {"Bundle", schema->bundleTable},
      {"Alias", schema->aliasTable},
      {"Type", schema->utypeTable},
      {"PropertyList", schema->propertyListTable},
      {"Claim", schema->claimTable},
      {"Service", schema->serviceTable},
      {"HandlerPref", schema->handlerPrefTable},
      {"Container", schema->containerTable},
      {"ExtensionPoint", schema->extensionPointTable},
      {"Plugin", schema->pluginTable},
      {"BindingList", schema->bindingListTable},
      {"LocalizedString", schema->localizedStringTable},
      {"CanonicalString", schema->canonicalStringTable},
  };
  for (const auto& [name, table] : unitTables) {
    // An ID of 0 means the schema has no such table; without this test the hooks would be filed
    // under key 0.
    if (!table) continue;
    kr::Ref<KRStringRef> text = kr::makeString(name);
    if (std::optional<TableHooks> hooks = hooksForTable(text.get())) handlers[table] = *hooks;
  }
  return handlers;
}

}  // namespace
}  // namespace Quaybell::DatabaseVisualization

using namespace Quaybell::DatabaseVisualization;

// Gathers the tables, finds the hooks for each and wraps them in closures that the visualizer
// calls later, once per unit. Nothing is rendered here. Tables without hooks are logged and left
// without functions.
kr::Ref<_VXVisualizer> _QBContextCreateVisualizer(QBContext* context) {
  if (!context || !context->db) return nullptr;
  // The closures below capture this reference by value and not the context, since callers destroy
  // their context or let it go out of scope right after this call.
  kr::Ref<_QBDatabase> db = context->db;
  VXStoreRef store = _QBDatabaseGetStore(db.get());
  kr::Ref<_VXVisualizer> visualizer = _VXVisualizer::initWithStore(store);
  if (!visualizer) return nullptr;
  KRDictionarySetValue(visualizer->userInfo(), kContextKey, db.get());

  const VXStoreTableID catalog = _VXStoreGetCatalogTable(store);
  std::vector<std::pair<VXStoreTableID, std::string>> tables{{catalog, std::string()}};
  _VXStoreEnumerateTables(store, [&](VXStoreTableID table, const char* name, bool*) {
    tables.emplace_back(table, name ? name : "");
  });

  // Built once for all tables; the hooks are copied out of it, as the map is gone when the
  // closures run.
  const std::unordered_map<VXStoreTableID, TableHooks> handlers = getAllHandlers(db.get());
  const Log::Handle& log = *_QBDefaultLog();
  // The level is tested first so that the pass over the tables is skipped when its messages would
  // be dropped.
  if (log.enabled(Log::Level::Debug)) {
    for (const auto& [table, name] : tables)
      if (table != catalog && !handlers.count(table))
        QB_LOG_DEBUG(log, "Table %{public}@ has no handler functions and will not display well in VXStore Viewer.",
                     kr::makeString(name));
  }

  const std::optional<TableHooks> maps = bindingMapHooks();
  for (const auto& [table, name] : tables) {
    auto found = handlers.find(table);
    if (found == handlers.end()) {
      QB_LOG_DEBUG(log, "No functions for table %{public}@", kr::makeString(name));
      continue;
    }
    const TableHooks hooks = found->second;
    // Units of unit tables begin with their own ID as a reference.
    kr::Ref<KRStringRef> idTitle;
    // Binding map tables are told apart by their shared display function. They and the catalog get
    // no ID line.
    const bool bindingMap = maps && hooks.display == maps->display && table != catalog;
    if (table != catalog && !bindingMap) {
      // "Bundle" becomes the title "bundle id", and a table without a name gets plain "id". The
      // cast to unsigned char is needed because std::tolower is undefined for negative values.
      std::string lower = name;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      idTitle = kr::makeString(name.empty() ? std::string("id") : lower + " id");
    }

    _VXVisualizerTableFunctions functions;
    if (hooks.getSummary) {
      functions.setGetSummary([db, hooks](_VXVisualizer*, VXStoreTableID t, VXStoreUnitID u) {
        // Hooks expect a context, so each call builds a short-lived one around the captured
        // database. A hook must not keep the pointer after it returns.
        QBContext unitContext{db};
        return kr::adopt(hooks.getSummary(&unitContext, t, u));
      });
    }
    if (hooks.display) {
      functions.setGetDescription([db, hooks, idTitle](_VXVisualizer* v, VXStoreTableID t,
                                                       VXStoreUnitID u) -> kr::Ref<RZMutableAttributedString> {
        QBContext unitContext{db};
        kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
        std::unique_ptr<VXStore2::AttributedStringWriter> writer = makeWriter(db.get(), text.get());
        writer->setVisualizer(v);
        // The option bit asks to show empty values while the writer's switch hides them, hence the
        // negation.
        writer->setElidesEmptyValues(!(optionsOf(v) & kQBDisplayDataShowEmptyValues));
        // Written before the hook runs, so that the ID is the first line of the description.
        if (idTitle) writer->string(idTitle.get(), writer->link(t, u, nullptr).get());
        // When the hook declines the unit, the text is discarded together with the ID line already
        // in it.
        if (!hooks.display(&unitContext, t, u, *writer)) return nullptr;
        return text;
      });
    }
    if (hooks.copyBindingForVisualization) {
      functions.setGetIcon([db, hooks](_VXVisualizer*, VXStoreTableID t, VXStoreUnitID u) -> kr::Ref<const kr::Object> {
        QBContext unitContext{db};
        kr::Ref<KRTypeRef> binding = kr::adopt(hooks.copyBindingForVisualization(&unitContext, t, u));
        // A unit without a binding has no icon; that is not treated as an error.
        return binding ? iconImage(binding.get()) : nullptr;
      });
    }
    visualizer->setFunctionsForTable(functions, table);
  }
  return visualizer;
}

// In the catalog a unit's ID is the ID of the table it describes, so displayTable passes the unit
// as `table`. The catalog's own ID is not needed.
bool Quaybell::DatabaseVisualization::writeTableDescription(QBContext* context, VXStoreTableID, VXStoreTableID table,
                                                            VXStore2::AttributedStringWriter& writer) {
  if (!context || !context->db) return false;
  _QBDatabase* db = context->db.get();
  const QBSchema* schema = db->schema();
  VXStoreRef store = _QBDatabaseGetStore(db);
  if (table == schema->headerTable) {
    // The validation result is not asked for: the two lines written on failure still count as a
    // description, so the answer stays true.
    _QBDatabaseDisplayHeader(writer, db, nullptr);
    return true;
  }
  if (table == schema->bindableKeyMap.table) {
    writer.attributedString(_VXMapCopyDebugDescription(store, &schema->bindableKeyMap).get());
    return true;
  }
  for (const VXStringBindingStore& map : schema->bindingMaps) {
    // The test for 0 keeps a binding map that does not exist from matching a table ID of 0.
    if (map.map.table && table == map.map.table) {
      writer.attributedString(_VXMapCopyDebugDescription(store, &map.map).get());
      return true;
    }
  }
  return false;
}

kr::Ref<_VXVisualizer> _QBCreateVisualizerForDatabaseAtURL(KRURLRef url, kr::Ref<const RZError>* error) {
  QB_REQUIRE_PARAMETER(url != nullptr, "inURL != nil", "QBDatabaseVisualization");
  // Placed after the null check because isFileURL hands the URL on to KRURLCopyScheme.
  QB_REQUIRE_PARAMETER(isFileURL(url), "inURL.fileURL", "QBDatabaseVisualization");
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  QBContext context{};
  if (!_QBContextInitWithPath(&context, path.get(), error)) return nullptr;
  kr::Ref<_VXVisualizer> visualizer = _QBContextCreateVisualizer(&context);
  // The context can go at once, because the visualizer's closures and its "Context" entry hold the
  // database.
  _QBContextDestroy(&context);
  return visualizer;
}

kr::Ref<_VXVisualizer> _QBCreateVisualizerForDatabaseAtURLWithStore(KRURLRef url, VXStoreRef store,
                                                                    kr::Ref<const RZError>* error) {
  QB_REQUIRE_PARAMETER(url != nullptr, "inURL != nil", "QBDatabaseVisualization");
  QB_REQUIRE_PARAMETER(isFileURL(url), "inURL.fileURL", "QBDatabaseVisualization");
  QB_REQUIRE_PARAMETER(store != nullptr, "inStore != NULL", "QBDatabaseVisualization");
  kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(url, 0, error);
  if (!node) return nullptr;
  // Opens the database over the store the caller supplies, with a session key for the effective
  // user. The URL serves to make the node.
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(node.get(), QBSessionKey{static_cast<uint32_t>(geteuid()), false}, store, error));
  if (!db) return nullptr;
  QBContext context{db};
  return _QBContextCreateVisualizer(&context);
}

void _QBServer_BeginProvidingVisualizationArchives(void) {
  _QBAssertRunningInServer("_QBServer_BeginProvidingVisualizationArchives");
}
