// Arbitrary unit bytes in every table of the tables subsystem, read through
// each table's getters, readers and display hooks, then removed through its
// removal. A unit from a store on disk or a peer may have any length and
// name any string, array or unit: nothing may read outside a unit, trap, or
// take a unit of another size for a record.
//
// Input: byte 0 picks the preferred localizations; then a run of units,
// each a byte naming the table (low 4 bits: the table's index in
// tablestest::tableHooks, modulo their number; bit 7: the unit's first
// 32-bit fields name entries of a pool of real strings and arrays, by their
// low byte), a 16-bit little-endian length and that many bytes. Every unit
// is stored as given; then every unit of every table is read, described and
// removed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "NotifyFolderFuzzing.h"
#include "Ostrabase/RZMutableAttributedString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBClaimedTypes.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "Source/tables/TableHooks.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "tables/QBBundleTable.h"
#include "tables/QBPlist.h"
#include "tables/QBPlistHint.h"
#include "FuzzCheck.h"

namespace {

using kr::Ref;

// Removals commit the database, which posts a notification: into a folder
// of the fuzzer's own.
QB_FUZZ_PRIVATE_NOTIFY_FOLDER("tables");

// Builds an array of strings in which a null text becomes kKRNull, so {"Hello", nullptr,
// "Default"} gives three items with the null in the middle. The vector of references owns the
// strings only until the return; from then on the array's own callbacks must keep them alive.
Ref<KRArrayRef> strings(std::initializer_list<const char*> texts) {
  std::vector<Ref<KRStringRef>> held;
  std::vector<const void*> items;
  for (const char* t : texts) {
    held.push_back(t ? kr::makeString(t) : Ref<KRStringRef>());
    // The pointer taken is the string object's, not the address of the reference in the vector, so
    // it stays valid when the vector grows.
    items.push_back(t ? static_cast<const void*>(held.back().get()) : kKRNull);
  }
  return kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
}

// Built on first use and kept until the process ends, so the entry point can borrow an array from
// it without holding a reference. Index 3 is the empty list, which covers a caller with no
// preferences.
const std::vector<Ref<KRArrayRef>>& preferences() {
  static const auto* lists = new std::vector<Ref<KRArrayRef>>{
      strings({"fr"}), strings({"de-AT", "en"}), strings({"zh-TW"}), strings({}), strings({"QBDefaultLocalizedValue"})};
  return *lists;
}

// A database per input (removal may free the pool's strings) with a pool
// of real strings and string arrays that mapped references name.
struct World {
  Ref<_QBDatabase> db;
  QBContext context;
  // Fourteen unit IDs: 0 to 10 are strings and 11 to 13 are string arrays. They share one pool, so
  // a mapped field can name an array where its reader expects a string, and the reverse.
  std::vector<uint32_t> pool;

  World() {
    Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(nullptr));
    db = kr::adopt(_QBDatabaseCreate(nullptr, QBSessionKey{501, false}, store.get(), nullptr));
    check(bool(db));
    context.db = db;
    for (const char* text : {"en", "fr", "de-CH", "QBDefaultLocalizedValue", "Hello", "", "/Applications/Tool.app",
                             "com.example.tool", "public.filename-extension", "txt", "Contents/Library"})
      pool.push_back(_QBDatabaseCreateStringForKRString(db.get(), kr::makeString(text).get(), false));
    Boolean problem = false;
    pool.push_back(_QBDatabaseCreateStringArray(db.get(), strings({"en", "fr", "QBDefaultLocalizedValue"}).get(), false,
                                                &problem));
    // The null in the middle gives readers an array that has a slot without a string.
    pool.push_back(_QBDatabaseCreateStringArrayWithNullValues(db.get(), strings({"Hello", nullptr, "Default"}).get(),
                                                              false, &problem));
    pool.push_back(_QBDatabaseCreateStringArray(db.get(), strings({}).get(), false, &problem));
  }

  // Rewrites in place each whole 32-bit word whose top bit is set. With the 14 pool entries,
  // 0x8000001D has the low byte 29, and 29 % 14 is 1, so the word becomes the ID of "fr". Words
  // with the top bit clear stay as given, and so do one to three bytes left at the end.
  void mapReferences(std::vector<uint8_t>& bytes) const {
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      uint32_t raw;
      // A byte vector promises no alignment for 32-bit access, so the word is copied out and back.
      std::memcpy(&raw, bytes.data() + at, 4);
      if (raw & 0x80000000u) raw = pool[(raw & 0xFF) % pool.size()];
      std::memcpy(bytes.data() + at, &raw, 4);
    }
  }
};

// Runs each lookup with the mark off and on. The values are dropped because arbitrary IDs have no
// right answer; the calls only have to return.
void readLocalizedString(_QBDatabase* db, const Quaybell::LocalizedString& unit, KRArrayRef preferred) {
  for (bool mark : {false, true}) {
    Ref<KRStringRef> value = unit.localizeUnsafely(db, preferred, mark);
    Ref<KRStringRef> fallback = unit.getDefaultValueUnsafely(db, mark);
    bool defaultOnly = false, allEqual = false;
    Ref<KRDictionaryRef> all = unit.getAllUnsafeLocalizations(db, KRSTR("?"), &defaultOnly, &allEqual, mark);
  }
  Ref<KRArrayRef> locs = unit.getBundleLocs(db);
}

void readBundle(World& w, QBBundleID unit, uint32_t length) {
  _QBDatabase* db = w.db.get();
  const QBBundleData* data = _QBBundleGet(db, unit);
  // The length the store reports is the measure here: the getter must give a record exactly when
  // the unit has the record's size, and null for anything shorter or longer.
  check((data != nullptr) == (length == sizeof(QBBundleData)));
  if (!data) return;
  // Working on a copy keeps the fields readable whatever the later calls do to the store's memory.
  const QBBundleData copy = *data;
  (void)_QBBundleDataGetModTime(&copy);
  (void)_QBBundleDataGetRegTime(&copy);
  (void)_QBBundleDataGetExecutableModTime(&copy);
  (void)_QBBaseBundleHasSlice(&copy.base, 0x0100000C);
  // The class value is raw input, so even a value that matches no known class must yield a name.
  Ref<KRStringRef> className = kr::adopt(_QBBundleClassGetName(copy._clas));
  check(bool(className));
  Ref<KRDictionaryRef> payload = kr::adopt(_QBBundleCreateRegistrationNotificationPayload(db, unit, 1));
  check(bool(payload));
  (void)_QBCanAccessBundleFromSandbox(db, unit);
  Ref<FSNode> node;
  (void)_QBBundleGetCachedNode(db, unit, true, &node);
}

// Picks the typed readers by comparing the table with the schema's, then runs the display hooks
// for every table. A table with no branch of its own is still covered by the hooks at the end.
void readUnit(World& w, const tablestest::TableHooks& table, VXStoreUnitID unit, uint32_t length,
              KRArrayRef preferred) {
  _QBDatabase* db = w.db.get();
  const QBSchema& schema = *db->schema();
  if (table.table == schema.bundleTable) {
    readBundle(w, unit, length);
  } else if (table.table == schema.claimTable) {
    const QBClaimData* claim = _QBClaimGet(db, unit);
    check((claim != nullptr) == (length == sizeof(QBClaimData)));
    if (claim) {
      const QBClaimData copy = *claim;
      (void)_QBClaimGetGeneration(db, unit);
      _QBEnumerateClaimedTypes(&w.context, &copy, [](KRStringRef type) { check(type != nullptr); });
      _QBEnumerateClaimedSchemes(&w.context, &copy, [](KRStringRef scheme) { check(scheme != nullptr); });
    }
  } else if (table.table == schema.serviceTable) {
    check((Quaybell::Service::Get(db, unit) != nullptr) == (length == sizeof(Quaybell::Service)));
  } else if (table.table == schema.containerTable) {
    const QBContainerData* data = _QBContainerGet(db, unit);
    check((data != nullptr) == (length == sizeof(QBContainerData)));
    if (data) {
      const QBContainerData copy = *data;
      // The state is also raw input, and any bit pattern must get a description.
      Ref<KRStringRef> state = kr::adopt(_QBContainerStateGetDescription(copy.state));
      check(bool(state));
      (void)_QBContainerDataNeedsUpdate(&copy);
      (void)_QBContainerDataCanBeRemovedFromDatabase(&copy);
      QBContainerState checked = 0;
      uint64_t volume = 0;
      (void)_QBContainerCheckState(db, unit, nullptr, &checked, &volume);
      _QBContainerSetMounted(db, unit, unit);
    }
  } else if (table.table == schema.aliasTable) {
    Ref<KRDataRef> alias = kr::adopt(_QBAliasGet(db, unit));
    Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(db, unit));
    Ref<KRStringRef> name = kr::adopt(_QBAliasGetName(db, unit));
    for (QBAliasPathMatchType type : {kQBAliasPathMatchEqual, kQBAliasPathMatchPathAtOrBelowAlias,
                                      kQBAliasPathMatchAliasAtOrBelowPath})
      (void)_QBAliasMatchesPath_NoIO(db, unit, KRSTR("/Applications/Tool.app"), type);
    // Facts that cannot be read never make a match.
    static const Ref<FSNode> root = FSNode::nodeWithFileSystemRepresentation("/", 0, nullptr);
    // A match without a readable path is accepted only if the alias data itself yields a file
    // identifier. Without either fact, nothing could support the match.
    if (root && _QBAliasCompareToNode(db, unit, 0, 0, root.get()) && !path) {
      uint64_t identifier = 0;
      check(FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, alias.get(), nullptr));
    }
  } else if (table.table == schema.bindingListTable) {
    const char* reason = nullptr;
    (void)_QBBindingListValidate(db, unit, &reason);
    const uint32_t count = _QBBindingListGetEntryCount(db, unit);
    // The bound is inclusive on purpose: a count of 3 asks for indexes 0 to 3, the last being one
    // past the end. The limit of 64 bounds the work when the unit claims a huge count.
    for (uint32_t i = 0; i <= count && i < 64; ++i) (void)_QBBindingListGetEntryAtIndex(db, unit, i);
    _QBBindingListEnumerate(db, unit, [](VXStringID, VXStringID, bool*) {});
    _QBEnumerateTypesInBindingList(&w.context, unit, nullptr, [](KRStringRef type) { check(type != nullptr); });
  } else if (table.table == schema.propertyListTable) {
    Ref<KRDataRef> bytes = kr::adopt(_QBPlistGet(db, unit));
    Ref<KRDictionaryRef> all = _QBPlistGetDictionary(db, unit);
    Ref<KRTypeRef> value = _QBPlistGetValueForKey(db, unit, KRSTR("KRBundleIdentifier"));
  } else if (table.table == schema.localizedStringTable) {
    const Quaybell::LocalizedString* s = Quaybell::LocalizedString::Get(db, unit);
    check((s != nullptr) == (length == sizeof(Quaybell::LocalizedString)));
    if (s) readLocalizedString(db, *s, preferred);
  } else if (table.table == schema.canonicalStringTable) {
    const Quaybell::CanonicalString* s = Quaybell::CanonicalString::Get(db, unit);
    check((s != nullptr) == (length == sizeof(Quaybell::CanonicalString)));
    // A canonical string contains a localized string, so the same reads apply to the inner one.
    if (s) readLocalizedString(db, s->getLocalizedString(), preferred);
    (void)Quaybell::CanonicalString::Find(db, KRSTR("Hello"));
  } else if (table.table == schema.pluginTable) {
    const QBPluginData* plugin = _QBGetPlugin(db, unit);
    check((plugin != nullptr) == (length == sizeof(QBPluginData)));
    kr::Ref<KRStringRef> reason;
    check(_QBPluginIsValid(db, unit, plugin, {}, 0, &reason) == !reason);
    (void)_QBPluginCheckExtensionPoint(db, unit, plugin, nullptr);
    (void)_QBPluginGetSDKDictionaryDataUnit(db, unit, nullptr);
    (void)_QBPluginComparePriority_BindableComparitor(db, unit, unit + 1);
    Ref<KRMutableDictionaryRef> payload = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    QBPluginAddInfoToPayloadDict(db, payload.get(), unit, false, true);
    // Only this lookup reads a field of the record, so only it needs the guard; the calls above
    // also run for a unit of the wrong size, where plugin is null.
    if (plugin) {
      Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), plugin->identifier));
      QBPluginID found = 0;
      (void)_QBPluginFindWithInfo(db, nullptr, identifier.get(), kQBPluginFindAcceptOverrides | kQBPluginFindValid |
                                                                     kQBPluginFindRegisteredExtensionPoint,
                                  nullptr, &found, nullptr);
    }
  } else if (table.table == schema.extensionPointTable) {
    const QBExtensionPointData* point = _QBGetExtensionPointData(db, unit);
    check((point != nullptr) == (length == sizeof(QBExtensionPointData)));
    if (point) {
      const QBExtensionPointData copy = *point;
      // A record compared with itself must tie, or the priority order would contradict itself.
      check(_QBExtensionPointComparePriority(db, &copy, &copy) == 0);
      (void)_QBExtensionPointFindWithStringID(db, copy.identifier, copy.platform, 0, nullptr, nullptr);
      (void)_QBExtensionPointFindWithStringID(db, copy.name, copy.platform, copy.parent, nullptr, nullptr);
    }
    // This walks the whole table, not just this unit, so units of other sizes stored beside it
    // must never surface as a null record.
    _QBEnumerateExtensionPoints(db, [](QBExtensionPointID, const QBExtensionPointData* data, bool*) { check(data); });
  }

  Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  Quaybell::DumpWriter writer(db, text.get());
  (void)table.hooks.display(&w.context, table.table, unit, writer);
  // The summary and binding hooks are optional and tested first. The display hook is called
  // without a test, so every entry in the table list must set it.
  if (table.hooks.getSummary) Ref<KRStringRef> summary = kr::adopt(table.hooks.getSummary(&w.context, table.table, unit));
  if (table.hooks.copyBindingForVisualization)
    Ref<KRTypeRef> binding = kr::adopt(table.hooks.copyBindingForVisualization(&w.context, table.table, unit));
}

// Each table's removal; afterwards the unit reads as missing.
void removeUnit(World& w, const tablestest::TableHooks& table, VXStoreUnitID unit) {
  // Tables without a branch below, the canonical strings among them, reach the last else, which
  // frees the unit directly in the store.
  _QBDatabase* db = w.db.get();
  const QBSchema& schema = *db->schema();
  if (table.table == schema.bundleTable) {
    // Presence has to be read before the removal, since afterwards it can no longer be told. It is
    // asked anew rather than taken from the caller's list, because an earlier removal may have
    // taken this unit too. Removal must then succeed exactly when the unit was there.
    const bool present = Quaybell::bundleUnit(db, unit) != nullptr;
    check((_QBBundleRemove(db, unit, false) == 0) == present);
  } else if (table.table == schema.claimTable) {
    (void)_QBClaimRemove(db, unit);
  } else if (table.table == schema.serviceTable) {
    Quaybell::Service::Remove(db, unit);
  } else if (table.table == schema.containerTable) {
    const bool present = _QBContainerGet(db, unit) != nullptr;
    check((_QBContainerRemove(&w.context, unit) == 0) == present);
  } else if (table.table == schema.aliasTable) {
    (void)_QBAliasRemove(db, unit);
  } else if (table.table == schema.bindingListTable) {
    _QBBindingListDestroy(db, unit);
  } else if (table.table == schema.propertyListTable) {
    _QBPlistRemove(db, unit);
  } else if (table.table == schema.localizedStringTable) {
    Quaybell::LocalizedString::Remove(db, unit);
  } else if (table.table == schema.pluginTable) {
    _QBPluginRemove(db, unit);
    check(_QBGetPlugin(db, unit) == nullptr);
  } else if (table.table == schema.extensionPointTable) {
    _QBExtensionPointRemove(db, unit);
    check(_QBGetExtensionPointData(db, unit) == nullptr);
  } else {
    (void)VXStoreFreeUnit(db->store(), table.table, unit);
  }
}

}  // namespace

// Works in three passes: store all units, read all, remove all. Storing first lets a unit name one
// that comes later in the input, and removal waits until every table has been read, so no read
// sees a half-emptied database.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World w;
  _QBDatabase* db = w.db.get();
  const std::vector<tablestest::TableHooks> tables = tablestest::tableHooks(*db->schema());
  // Borrowed from the permanent lists; a first byte of 7 gives 7 % 5, which is 2, the "zh-TW"
  // list.
  KRArrayRef preferred = preferences()[data[0] % preferences().size()].get();

  // A unit needs its three header bytes. In an input of 8 bytes with a length of 4, the header
  // takes 1 to 3 and the content 4 to 7, and the loop ends at 8.
  for (size_t at = 1; at + 3 <= size;) {
    const uint8_t selector = data[at];
    // Low byte first: 0x10 then 0x01 gives 0x0110, or 272 bytes.
    const size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
    at += 3;
    // A length that runs past the input ends the run, and the units already stored are still
    // tested. The loop condition keeps at within size, so the subtraction cannot wrap.
    if (length > size - at) break;
    // Mapping rewrites the bytes, and the fuzzer's input is const, so it works on a copy.
    std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    if (selector & 0x80) w.mapReferences(bytes);
    // A selector of 0x8B asks for mapping and for index 11, reduced by the number of tables. Four
    // bits reach no more than sixteen tables.
    const tablestest::TableHooks& table = tables[(selector & 0x0F) % tables.size()];
    (void)VXStoreAllocUnitWithData(db->store(), table.table, uint32_t(bytes.size()), bytes.data());
  }

  for (const tablestest::TableHooks& table : tables) {
    // The units are listed before any is read, so calls that change the store do not run inside
    // its enumeration.
    std::vector<std::pair<VXStoreUnitID, uint32_t>> units;
    _VXStoreEnumerateUnits(db->store(), table.table, [&](VXStoreUnitID unit, const void*, uint32_t length, bool*) {
      units.emplace_back(unit, length);
    });
    for (const auto& [unit, length] : units) readUnit(w, table, unit, length, preferred);
  }
  for (const tablestest::TableHooks& table : tables) {
    // Listed again for each table just before its removals, so units that went with an earlier
    // table's removals are not in the list.
    std::vector<VXStoreUnitID> units;
    _VXStoreEnumerateUnits(db->store(), table.table,
                           [&](VXStoreUnitID unit, const void*, uint32_t, bool*) { units.push_back(unit); });
    for (VXStoreUnitID unit : units) removeUnit(w, table, unit);
  }
  return 0;
}
