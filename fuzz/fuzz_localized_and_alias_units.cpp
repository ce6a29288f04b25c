// Units of the localized-string, canonical-string and alias tables from
// outside: any bytes stored as a unit of one of them and read through every
// getter, reader and dump hook of that table.
// A unit from another process's store may name any string or array, so the
// readers must answer nil or skip what they cannot read, never crash.
//
// Input: byte 0 picks the table (localized strings, canonical strings,
// aliases), byte 1 the preferred localizations, the rest is the unit. In the
// string tables a 32-bit reference with its top bit set names the entry of a
// pool of real strings and arrays (its low byte, modulo the pool's size), so
// that damaged units reach real texts as often as missing ones.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZMutableAttributedString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "VXStore/VXStoreTable.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "tables/QBAlias.h"
#include "tables/QBCanonicalString.h"
#include "tables/QBLocalizedString.h"

namespace {

using kr::Ref;

Ref<KRArrayRef> strings(std::initializer_list<const char*> texts) {
  std::vector<Ref<KRStringRef>> held;
  std::vector<const void*> items;
  for (const char* t : texts) {
    held.push_back(t ? kr::makeString(t) : Ref<KRStringRef>());
    items.push_back(t ? static_cast<const void*>(held.back().get()) : kKRNull);
  }
  return kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
}

struct World {
  Ref<_QBDatabase> db;
  QBContext context;
  std::vector<uint32_t> pool;
  std::vector<Ref<KRArrayRef>> preferences;
  Ref<FSNode> node;

  World() {
    Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(nullptr));
    db = kr::adopt(_QBDatabaseCreate(nullptr, QBSessionKey{501, false}, store.get(), nullptr));
    if (!db) __builtin_trap();
    context.db = db;
    for (const char* text : {"en", "fr", "de-CH", "zh-Hant", "QBDefaultLocalizedValue", "Hello", "", "Bonjour"})
      pool.push_back(_QBDatabaseCreateStringForKRString(db.get(), kr::makeString(text).get(), false));
    Boolean problem = false;
    pool.push_back(_QBDatabaseCreateStringArray(db.get(), strings({"en", "fr", "QBDefaultLocalizedValue"}).get(), false,
                                                &problem));
    pool.push_back(_QBDatabaseCreateStringArrayWithNullValues(db.get(), strings({"Hello", nullptr, "Default"}).get(),
                                                              false, &problem));
    pool.push_back(_QBDatabaseCreateStringArray(db.get(), strings({"Hello"}).get(), false, &problem));
    pool.push_back(_QBDatabaseCreateStringArray(db.get(), strings({}).get(), false, &problem));
    for (auto list : {strings({"fr"}), strings({"de-AT", "en"}), strings({"zh-TW"}), strings({}),
                      strings({"QBDefaultLocalizedValue"})})
      preferences.push_back(list);
    node = FSNode::nodeWithFileSystemRepresentation("/", 0, nullptr);
  }

  uint32_t reference(uint32_t raw) const { return raw & 0x80000000u ? pool[(raw & 0xFF) % pool.size()] : raw; }
  // The first count 32-bit fields of the unit, through the pool.
  void mapReferences(std::vector<uint8_t>& bytes, size_t count) const {
    for (size_t at = 0; at + 4 <= bytes.size() && at < 4 * count; at += 4) {
      uint32_t raw;
      std::memcpy(&raw, bytes.data() + at, 4);
      raw = reference(raw);
      std::memcpy(bytes.data() + at, &raw, 4);
    }
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void dump(World& w, const _QBDatabaseTableVisualizationFunctions& hooks, VXStoreTableID table, VXStoreUnitID unit) {
  Ref<RZMutableAttributedString> out = RZMutableAttributedString::create();
  Quaybell::DumpWriter writer(w.db.get(), out.get());
  (void)hooks.display(&w.context, table, unit, writer);
  Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&w.context, table, unit));
  if (hooks.copyBindingForVisualization) Ref<KRTypeRef> binding = kr::adopt(hooks.copyBindingForVisualization(&w.context, table, unit));
}

void readLocalizedString(World& w, const Quaybell::LocalizedString& unit, KRArrayRef preferred) {
  _QBDatabase* db = w.db.get();
  for (bool mark : {false, true}) {
    Ref<KRStringRef> value = unit.localizeUnsafely(db, preferred, mark);
    Ref<KRStringRef> fallback = unit.getDefaultValueUnsafely(db, mark);
    bool defaultOnly = false, allEqual = false;
    Ref<KRDictionaryRef> all = unit.getAllUnsafeLocalizations(db, KRSTR("?"), &defaultOnly, &allEqual, mark);
  }
  Ref<KRArrayRef> locs = unit.getBundleLocs(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = world();
  _QBDatabase* db = w.db.get();
  const QBSchema& schema = *db->schema();
  KRArrayRef preferred = w.preferences[data[1] % w.preferences.size()].get();
  std::vector<uint8_t> bytes(data + 2, data + size);

  VXStoreTableID table = 0;
  _QBDatabaseTableVisualizationFunctions hooks{};
  switch (data[0] % 3) {
    case 0:
      table = schema.localizedStringTable;
      hooks = Quaybell::LocalizedString::GetVisualizationFunctions();
      w.mapReferences(bytes, 8 / 4);
      break;
    case 1:
      table = schema.canonicalStringTable;
      hooks = Quaybell::CanonicalString::GetVisualizationFunctions();
      w.mapReferences(bytes, 12 / 4);
      break;
    default:
      table = schema.aliasTable;
      hooks = _QBAliasGetVisualizationFunctions();
      break;
  }
  const VXStoreUnitID unit = VXStoreAllocUnitWithData(db->store(), table, uint32_t(bytes.size()), bytes.data());
  if (!unit) return 0;

  if (table == schema.localizedStringTable) {
    if (const Quaybell::LocalizedString* s = Quaybell::LocalizedString::Get(db, unit)) readLocalizedString(w, *s, preferred);
  } else if (table == schema.canonicalStringTable) {
    if (const Quaybell::CanonicalString* s = Quaybell::CanonicalString::Get(db, unit))
      readLocalizedString(w, s->getLocalizedString(), preferred);
    (void)Quaybell::CanonicalString::Find(db, KRSTR("Hello"));
  } else {
    Ref<KRDataRef> alias = kr::adopt(_QBAliasGet(db, unit));
    Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(db, unit));
    Ref<KRStringRef> name = kr::adopt(_QBAliasGetName(db, unit));
    for (QBAliasPathMatchType type : {kQBAliasPathMatchEqual, kQBAliasPathMatchPathAtOrBelowAlias,
                                      kQBAliasPathMatchAliasAtOrBelowPath})
      (void)_QBAliasMatchesPath_NoIO(db, unit, KRSTR("/Applications/Tool.app"), type);
    // Facts that cannot be read never make a match.
    if (w.node && _QBAliasCompareToNode(db, unit, 0, 0, w.node.get()) && !path) {
      uint64_t identifier = 0;
      if (!FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, alias.get(), nullptr)) __builtin_trap();
    }
  }
  dump(w, hooks, table, unit);
  (void)VXStoreFreeUnit(db->store(), table, unit);
  return 0;
}
