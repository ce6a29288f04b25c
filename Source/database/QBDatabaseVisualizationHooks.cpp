// The registry of the dump's table hooks: a map by table name under a lock.
#include "database/QBDatabaseVisualizationHooks.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "Quaybell/database/QBDatabase.h"

namespace Quaybell::DatabaseVisualization {
namespace {

struct Registry {
  std::mutex lock;  // guards the fields below; nothing nests inside (hooks run after it is let go)
  std::unordered_map<std::string, TableHooks> tables;
  std::optional<TableHooks> bindingMaps;
  WriterFactory factory = nullptr;
  IconImageFactory icons = nullptr;
};

// Never destroyed: static objects of other files register from their
// constructors and may look up from their destructors.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

void registerTableHooks(const char* tableName, const TableHooks& hooks) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.tables[tableName] = hooks;
}

void registerBindingMapHooks(const TableHooks& hooks) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Until this has run the optional stays empty, so bindingMapHooks answers nullopt and not a set
  // of null pointers.
  r.bindingMaps = hooks;
}

void registerWriterFactory(WriterFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.factory = factory;
}

void registerIconImageFactory(IconImageFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.icons = factory;
}

kr::Ref<const kr::Object> iconImage(KRTypeRef binding) {
  IconImageFactory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    factory = r.icons;
  }
  // A missing factory and a null binding both give null, so a registered factory is not called
  // with a null binding.
  return factory && binding ? factory(binding) : nullptr;
}

std::optional<TableHooks> hooksForTable(KRStringRef tableName) {
  if (!tableName) return std::nullopt;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto found = r.tables.find(std::string(kr::utf8(tableName)));
  if (found == r.tables.end()) return std::nullopt;
  return found->second;
}

std::optional<TableHooks> bindingMapHooks() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.bindingMaps;
}

std::unique_ptr<VXStore2::AttributedStringWriter> makeWriter(_QBDatabase* database, RZMutableAttributedString* text) {
  WriterFactory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    factory = r.factory;
  }
  if (factory) return factory(database, text);
  // A null database is passed on as a null store.
  return std::make_unique<VXStore2::AttributedStringWriter>(database ? _QBDatabaseGetStore(database) : nullptr, text);
}

}  // namespace Quaybell::DatabaseVisualization
