// The database dump's output: table selection and order, text and JSON from
// a database or an archive, the archive itself, and _QBDisplayData, which
// picks the source and the form.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZJSONSerialization.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBAssertions.h"
#include "base/QBErrors.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "database/QBDatabaseVisualization.h"
#include "database/QBDatabaseVisualizationHooks.h"
#include "database/QBMapDBDomain.h"

namespace Quaybell::DatabaseVisualization {
namespace {

// Writes a dump of a database as text, JSON or an archive, and turns an archive back into text or
// JSON. _QBDisplayData picks the source and form, then calls one of three display functions. Those
// working on a database check the names and validate the store before they read units; the archive
// reader first loads all wanted descriptions into its delegate. Both readable forms send each unit
// through writeUnitDescription, sharing the comma flag and the set of matched keys across tables.
// A null name or key set means no filter, and "*" selects all tables.
const KRStringRef kOptionsKey = KRSTR("Options");
constexpr uint32_t kHighlightBackground = 0xFFCF00;

kr::Ref<KRNumberRef> unsignedNumber(uint64_t value) { return kr::adopt(_KRNumberCreateWithUInt64(nullptr, value)); }

void writeText(FILE* out, const char* text) { std::fputs(text, out); }

kr::Ref<const RZError> statusError(OSStatus status) {
  kr::Ref<const RZError> error;
  _QBGetRZErrorFromOSStatus(status, &error);
  return error;
}

// The visualizer of a dump, with its options stored.
kr::Ref<_VXVisualizer> dumpVisualizer(QBContext* context, _QBDisplayDataOptions options) {
  // Raw tables get a plain store visualizer without the registered table hooks; other dumps use
  // the context's visualizer, which has them.
  kr::Ref<_VXVisualizer> visualizer =
      (options & kQBDisplayDataRawTables)
          ? _VXVisualizer::initWithStore(_QBDatabaseGetStore(context->db.get()), false)
          : _QBContextCreateVisualizer(context);
  // The callers use the result without a null check, so a missing visualizer is stopped here.
  if (!visualizer)
    raiseAssertionFailure("_QBDisplayHumanReadableData", "QBDatabaseVisualizationOutput",
                          "Failed to create database visualizer.");
  // The options travel in the visualizer's userInfo, where code that is handed only the visualizer
  // can read them.
  KRDictionarySetValue(visualizer->userInfo(), kOptionsKey, unsignedNumber(options).get());
  return visualizer;
}

// Whether the store may be read: validated whole before any unit is.
bool storeIsSound(QBContext* context) { return _VXStoreValidate(_QBDatabaseGetStore(context->db.get()), 3); }

// How titles compare depends on the set's callbacks. _QBDisplayData builds the keys with
// case-insensitive ones, so a key "name" finds the title "Name".
bool keysContain(KRSetRef keys, KRStringRef title) { return KRSetContainsValue(keys, title); }

// The error of a name the dump was asked for that names nothing.
kr::Ref<const RZError> unknownNameError(const char* what, KRStringRef name) {
  // A request for Foo reads: no table named "Foo".
  const std::string text = std::string("no ") + what + " named \"" + std::string(kr::utf8(name)) + "\"";
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBStoreMissingErr, __PRETTY_FUNCTION__,
                                                   __LINE__, text);
}

// The first of the names (other than "*") for which has() is false, or null.
KRStringRef firstNameWithout(KRSetRef names, const std::function<bool(KRStringRef)>& has) {
  if (!names) return nullptr;
  const KRIndex count = KRSetGetCount(names);
  std::vector<const void*> values(static_cast<size_t>(count));
  KRSetGetValues(names, values.data());
  KRStringRef missing = nullptr;
  for (const void* value : values) {
    // The cast is unchecked, so the set must hold strings only; setOf guarantees this by dropping
    // other values.
    const auto name = static_cast<KRStringRef>(value);
    if (KREqual(name, KRSTR("*")) || has(name)) continue;
    // The least name, so that the error does not depend on the set's order.
    if (!missing || KRStringCompare(name, missing, 0) == kKRCompareLessThan) missing = name;
  }
  return missing;
}

// A table name of the request that the store has no table of.
KRStringRef unknownTableName(QBContext* context, KRSetRef names) {
  VXStoreRef store = _QBDatabaseGetStore(context->db.get());
  return firstNameWithout(names, [&](KRStringRef name) {
    bool found = false;
    _VXStoreEnumerateTables(store, [&](VXStoreTableID table, const char*, bool* stop) {
      kr::Ref<KRStringRef> tableName = kr::adopt(_VXStoreCopyTableName(store, table));
      // Table names must match exactly, case included, unlike keys. The walk ends at the first
      // match.
      if (tableName && KREqual(tableName.get(), name)) found = *stop = true;
    });
    return found;
  });
}

// After the units: a key of the request that no written unit had a field of.
QB_NODISCARD bool keysWereFound(KRSetRef keys, KRSetRef matched, bool anyWritten, _QBDisplayDataOptions options,
                   kr::Ref<const RZError>* error) {
  // If no unit was written, there were no fields to compare with, so an empty dump is not blamed
  // on the keys.
  if (!(options & kQBDisplayDataRefuseUnknownNames) || !keys || !anyWritten) return true;
  KRStringRef missing = firstNameWithout(keys, [&](KRStringRef key) { return KRSetContainsValue(matched, key); });
  if (!missing) return true;
  if (error) *error = unknownNameError("field", missing);
  return false;
}

kr::Ref<KRMutableSetRef> matchedKeySet() {
  // These callbacks match those of the requested keys, so a title recorded as "Name" also
  // satisfies a request for "name".
  return kr::adopt(KRSetCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringSetCallBacks));
}

}  // namespace

bool shouldDumpTable(QBContext* context, KRSetRef names, VXStoreTableID table, _QBDisplayDataOptions options) {
  _QBDatabase* db = context->db.get();
  VXStoreRef store = _QBDatabaseGetStore(db);
  // An explicit request overrides the default selection below: naming the string table dumps it
  // although it is normally left out.
  if (names) {
    if (KRSetContainsValue(names, KRSTR("*"))) return true;
    kr::Ref<KRStringRef> name = kr::adopt(_VXStoreCopyTableName(store, table));
    return name && KRSetContainsValue(names, name.get());
  }
  // Without names, these tables are left out of the dump.
  const QBSchema* schema = db->schema();
  if (table == _VXStoreGetStringTable(store) || table == schema->bindingListTable ||
      table == schema->bindableKeyMap.table || table == _VXStoreGetArrayTable(store) ||
      table == schema->propertyListTable || table == schema->localizedStringTable ||
      table == schema->canonicalStringTable)
    return false;
  // Aliases appear by default only when the machine-readable option is set.
  if (table == schema->aliasTable) return options & kQBDisplayDataMachineReadable;
  // A map with table 0 has no table and must not match anything, hence the test before the
  // comparison.
  for (const VXStringBindingStore& map : schema->bindingMaps)
    if (map.map.table && table == map.map.table) return false;
  return true;
}

// Five main tables come first in a fixed order, and the rest follow in the store's own order. The
// archive is written in this order too, and its reader keeps it, so both routes list tables alike.
std::vector<VXStoreTableID> getTablesToDisplay(QBContext* context, KRSetRef names, _QBDisplayDataOptions options) {
  const QBSchema* schema = context->db->schema();
  std::vector<VXStoreTableID> tables;
  for (VXStoreTableID first : {schema->bundleTable, schema->containerTable, schema->pluginTable,
                               schema->extensionPointTable, schema->handlerPrefTable})
    if (first && shouldDumpTable(context, names, first, options)) tables.push_back(first);
  _VXStoreEnumerateTables(_QBDatabaseGetStore(context->db.get()), [&](VXStoreTableID table, const char*, bool*) {
    // The search keeps the tables placed in front from being listed a second time.
    if (std::find(tables.begin(), tables.end(), table) == tables.end() &&
        shouldDumpTable(context, names, table, options))
      tables.push_back(table);
  });
  return tables;
}

void addQueryHighlightsToAttributedString(const RZPredicate* predicate, RZMutableAttributedString* text) {
  // The attributes are added to the given text itself, so callers pass a copy they may alter.
  for (const KRRange& range : vx_rangesMatchingPredicate(text, predicate)) {
    text->addAttribute(_VXVisualizerForegroundColorAttributeName, unsignedNumber(0).get(), range);
    text->addAttribute(_VXVisualizerBackgroundColorAttributeName, unsignedNumber(kHighlightBackground).get(), range);
  }
}

// The result tells whether the unit passed the predicate and was written, not whether it had a
// requested field. With keys that match nothing, the text form still writes its separator and JSON
// still writes an object with the two IDs.
bool writeUnitDescription(FILE* out, VXStoreTableID table, VXStoreUnitID unit,
                          const RZMutableAttributedString* description, KRSetRef keys, const RZPredicate* predicate,
                          _QBDisplayDataOptions options, int8_t* first, KRMutableSetRef matchedKeys) {
  if (!description) return false;
  if (predicate) {
    // The predicate sees the whole plain text, whatever the keys. It runs before any output or key
    // matching, so a rejected unit leaves no trace in either.
    kr::Ref<KRStringRef> plain = description->string();
    if (!predicate->evaluateWithObject(plain.get())) return false;
  }
  // This pass goes through all titles and comes before the two forms part, so keys are recorded
  // alike for JSON and text. The passes below may stop early.
  if (matchedKeys && keys)
    _VXVisualizer::enumerateValuesForTitlesInDescription(
        description, [&](KRStringRef title, KRRange, KRStringRef, KRRange, bool*) {
          if (keysContain(keys, title)) KRSetAddValue(matchedKeys, title);
        });
  const KRIndex keyCount = keys ? KRSetGetCount(keys) : 0;
  if (options & kQBDisplayDataJSON) {
    kr::Ref<KRMutableDictionaryRef> object = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    _VXVisualizer::enumerateValuesForTitlesInDescription(
        description, [&](KRStringRef title, KRRange, KRStringRef value, KRRange, bool* stop) {
          if (keys && !keysContain(keys, title)) return;
          // JSON keys are unique, so a title that occurs twice keeps the value set last.
          KRDictionarySetValue(object.get(), title, value);
          // With two keys the walk ends once two distinct titles are stored. Without keys it runs
          // to the end.
          if (keys && KRDictionaryGetCount(object.get()) >= keyCount) *stop = true;
        });
    // The IDs are added after the walk so that they do not count towards keyCount. They also
    // replace a field that has the same title.
    KRDictionarySetValue(object.get(), KRSTR("tableID"), unsignedNumber(table).get());
    KRDictionarySetValue(object.get(), KRSTR("unitID"), unsignedNumber(unit).get());
    kr::Ref<KRDataRef> data = RZJSONSerialization::dataWithJSONObject(
        static_cast<const kr::Object*>(static_cast<KRTypeRef>(object.get())), 0, nullptr);
    // Returning before the comma is written keeps the JSON array well formed when a unit cannot be
    // encoded.
    if (!data) return false;
    // The caller starts the flag at 1 and passes it for each unit, so the first object gets no
    // comma and later ones are preceded by one.
    if (!*first) writeText(out, ",");
    *first = 0;
    // The data carries its own length and has no closing null byte, so writeText would not do
    // here.
    std::fwrite(KRDataGetBytePtr(data.get()), 1, size_t(KRDataGetLength(data.get())), out);
    return true;
  }
  vx_writeToFileHandle(VXStore2::AttributedStringWriter::Separator('-', nullptr).get(), out);
  writeText(out, "\n");
  kr::Ref<RZMutableAttributedString> text;
  // The description is const and belongs to the caller, so the highlights go on a full copy. It is
  // declared outside this block because description points to it until the end.
  if (predicate) {
    text = vx_attributedSubstring(description, KRRangeMake(0, description->length()));
    addQueryHighlightsToAttributedString(predicate, text.get());
    description = text.get();
  }
  if (!keys) {
    vx_writeToFileHandle(description, out);
    writeText(out, "\n");
    return true;
  }
  std::vector<KRRange> pieces;
  _VXVisualizer::enumerateValuesForTitlesInDescription(
      description, [&](KRStringRef title, KRRange titleRange, KRStringRef, KRRange valueRange, bool* stop) {
        if (!keysContain(keys, title)) return;
        // A piece runs from the start of the title to the end of the value, including what lies
        // between. A title at 10 and a value at 20 of length 6 give end 26 and a piece of length
        // 16.
        const KRIndex end = valueRange.location + valueRange.length;
        pieces.push_back(KRRangeMake(titleRange.location, end - titleRange.location));
        // A single key stops at its first match; with several keys the whole description is
        // searched, so a repeated title is written each time.
        if (keyCount == 1) *stop = true;
      });
  // Pieces come out in the order of the description, not in that of the request.
  for (const KRRange& piece : pieces) {
    vx_writeToFileHandle(vx_attributedSubstring(description, piece).get(), out);
    writeText(out, "\n");
  }
  return true;
}

}  // namespace Quaybell::DatabaseVisualization

using namespace Quaybell::DatabaseVisualization;

// Names are checked first, then the store, then units are written. An unknown table is thus
// refused before any output, while an unknown key is found only after the units are out.
Boolean _QBDisplayHumanReadableData(QBContext* context, FILE* out, KRSetRef names, KRSetRef keys,
                                    const RZPredicate* predicate, _QBDisplayDataOptions options,
                                    kr::Ref<const RZError>* error) {
  if (options & kQBDisplayDataRefuseUnknownNames)
    if (KRStringRef missing = unknownTableName(context, names)) {
      if (error) *error = unknownNameError("table", missing);
      return false;
    }
  _QBDatabase* db = context->db.get();
  VXStoreRef store = _QBDatabaseGetStore(db);
  // The header section stands for the catalog table, so a request for other tables alone drops it.
  // A predicate, raw tables or JSON also suppress it, the last because plain text would break the
  // array.
  const bool header = shouldDumpTable(context, names, _VXStoreGetCatalogTable(store), options) && !predicate &&
                      !(options & (kQBDisplayDataRawTables | kQBDisplayDataJSON));
  bool sound = true;
  if (header) {
    kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
    std::unique_ptr<VXStore2::AttributedStringWriter> writer = makeWriter(db, text.get());
    // Writing the header runs the validation as well and reports it through sound, so the store is
    // not validated separately on this path.
    _QBDatabaseDisplayHeader(*writer, db, &sound);
    // The header is written even when validation failed, so the reader sees what it found before
    // the call returns false.
    vx_writeToFileHandle(text.get(), out);
    writeText(out, "\n");
  } else {
    // Without the header section the store is still checked before any unit
    // reader runs over it.
    sound = storeIsSound(context);
  }
  if (!sound) {
    if (error) *error = statusError(kQBDisplayDataValidationFailedErr);
    return false;
  }
  kr::Ref<_VXVisualizer> visualizer = dumpVisualizer(context, options);
  int8_t first = 1;
  kr::Ref<KRMutableSetRef> matched = matchedKeySet();
  bool anyWritten = false;
  // The bracket comes after the checks, so a refused JSON dump writes nothing.
  if (options & kQBDisplayDataJSON) writeText(out, "[");
  for (VXStoreTableID table : getTablesToDisplay(context, names, options)) {
    _VXStoreEnumerateUnits(store, table, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
      kr::Ref<RZMutableAttributedString> description = visualizer->descriptionOfUnit(unit, table);
      if (!description) return;
      // The |= operator evaluates its right side each time; a short-circuiting || would stop
      // writing after the first unit.
      anyWritten |= writeUnitDescription(out, table, unit, description.get(), keys, predicate, options, &first,
                                         matched.get());
    });
  }
  if (options & kQBDisplayDataJSON) writeText(out, "]");
  // False here does not mean that nothing was written: the units are already out when a missing
  // key is reported.
  return keysWereFound(keys, matched.get(), anyWritten, options, error);
}

Boolean _QBDisplayMachineReadableData(QBContext* context, FILE* out, KRSetRef names, const RZPredicate* predicate,
                                      _QBDisplayDataOptions options, kr::Ref<const RZError>* error) {
  if (options & kQBDisplayDataRefuseUnknownNames)
    if (KRStringRef missing = unknownTableName(context, names)) {
      if (error) *error = unknownNameError("table", missing);
      return false;
    }
  // The archive has no header section to do the check, so it is done here, before the archiver is
  // made and can write to out.
  if (!storeIsSound(context)) {
    if (error) *error = statusError(kQBDisplayDataValidationFailedErr);
    return false;
  }
  kr::Ref<_VXVisualizer> visualizer = dumpVisualizer(context, options);
  std::unique_ptr<_VXVisualizationArchiver> archiver =
      _VXVisualizationArchiver::initWithVisualizer(visualizer.get(), out, false, error);
  if (!archiver) return false;
  // Set before the units are written, so that the archiver applies it to them.
  archiver->setUnitDescriptionPredicate(predicate);
  for (VXStoreTableID table : getTablesToDisplay(context, names, options)) archiver->writeAllUnitsInTable(table, nullptr);
  return archiver->finishWriting(error);
}

bool _QBMachineReadableVisualizationUnarchiverDelegate::visualizationUnarchiverDidReadCatalog(VXStoreTableID catalog) {
  // Kept so that the unit callback can tell catalog units, which name tables, from the units of
  // those tables.
  catalogID_ = catalog;
  return true;
}

// Returning true in all cases skips an unwanted unit without ending the read. Catalog units must
// arrive before the units of the tables they name, or those are dropped.
bool _QBMachineReadableVisualizationUnarchiverDelegate::visualizationUnarchiverDidReadUnit(
    VXStoreUnitID unit, VXStoreTableID table, KRStringRef summary, const RZMutableAttributedString* description) {
  if (table == catalogID_) {
    if (!summary) return true;
    const std::string name(kr::utf8(summary));
    // A catalog unit's ID is the ID of the table it describes: unit 5 with the summary Foo files
    // later units of table 5 under Foo.
    tableNames_[unit] = name;
    if (name == _QBDatabaseGetHeaderTableName() && description)
      unitDescs_[name][0] = vx_attributedSubstring(description, KRRangeMake(0, description->length()));
    return true;
  }
  auto found = tableNames_.find(table);
  if (found == tableNames_.end() || !description) return true;
  // The filter holds names while the archive gives IDs, so the name learnt from the catalog is
  // what is compared.
  if (tableNamesToMatch_ && !KRSetContainsValue(tableNamesToMatch_.get(), KRSTR("*"))) {
    kr::Ref<KRStringRef> name = kr::makeString(found->second);
    if (!name || !KRSetContainsValue(tableNamesToMatch_.get(), name.get())) return true;
  }
  auto& units = unitDescs_[found->second];
  // The table is noted when its first unit is kept. This must precede the insertion below, after
  // which the map is no longer empty.
  if (units.empty()) tableOrder_.push_back(table);
  // A copy is stored because the description is needed until the whole archive has been read.
  units[unit] = vx_attributedSubstring(description, KRRangeMake(0, description->length()));
  return true;
}

Boolean _QBDisplayHumanReadableCopyOfMachineReadableData(FILE* in, FILE* out, KRSetRef names, KRSetRef keys,
                                                         const RZPredicate* predicate, _QBDisplayDataOptions options,
                                                         kr::Ref<const RZError>* error) {
  // An archive hands over finished descriptions, so raw tables cannot be made from it. This test
  // must stay first, because _QBDisplayData passes a null input in this case.
  if (options & kQBDisplayDataRawTables) {
    if (error) *error = statusError(kQBParamErr);
    return false;
  }
  _QBMachineReadableVisualizationUnarchiverDelegate delegate;
  // The filter must be in place before reading, since units are dropped as they arrive.
  delegate.setTableNamesToMatch(names);
  std::unique_ptr<_VXVisualizationUnarchiver> unarchiver =
      _VXVisualizationUnarchiver::initForReadingWithFileHandle(in, false, &delegate, error);
  // All reading ends before the first output, so a damaged archive leaves out untouched.
  if (!unarchiver || !unarchiver->readAllUnitsReturningError(error)) return false;

  if (options & kQBDisplayDataRefuseUnknownNames)
    if (KRStringRef missing = firstNameWithout(names, [&](KRStringRef name) {
          // The catalog's names are kept regardless of the filter, so a table that exists but has
          // no units is not called unknown.
          for (const auto& [table, tableName] : delegate.loadedTableNames())
            if (tableName == kr::utf8(name)) return true;
          return false;
        })) {
      if (error) *error = unknownNameError("table", missing);
      return false;
    }
  const std::string headerName = _QBDatabaseGetHeaderTableName();
  const auto& descriptions = delegate.loadedUnitDescriptions();
  if (!(options & kQBDisplayDataJSON)) {
    auto header = descriptions.find(headerName);
    if (header != descriptions.end() && header->second.count(0)) {
      // This is the delegate's own copy, so it can be highlighted in place.
      kr::Ref<RZMutableAttributedString> text = header->second.at(0);
      if (predicate) addQueryHighlightsToAttributedString(predicate, text.get());
      vx_writeToFileHandle(text.get(), out);
      writeText(out, "\n");
    }
  } else {
    writeText(out, "[");
  }
  int8_t first = 1;
  kr::Ref<KRMutableSetRef> matched = matchedKeySet();
  bool anyWritten = false;
  // The tables in the archive's order, so that the text is the one the
  // direct dump writes; units by ascending ID.
  for (const uint32_t table : delegate.loadedTableOrder()) {
    // at() finds the name because a table enters the order only after its name was found in this
    // map.
    const std::string& name = delegate.loadedTableNames().at(table);
    // The header was written above in the text form and has no object in the JSON form.
    if (name == headerName) continue;
    auto units = descriptions.find(name);
    if (units == descriptions.end()) continue;
    for (const auto& [unit, description] : units->second) {
      anyWritten |= writeUnitDescription(out, table, unit, description.get(), keys, predicate, options, &first,
                                         matched.get());
    }
  }
  if (options & kQBDisplayDataJSON) writeText(out, "]");
  return keysWereFound(keys, matched.get(), anyWritten, options, error);
}

namespace {

// A null array gives a null set, meaning no filter. An array without a single string gives an
// empty set, which matches nothing.
kr::Ref<KRSetRef> setOf(KRArrayRef values, const KRSetCallBacks* callbacks) {
  if (!values) return nullptr;
  const KRIndex count = KRArrayGetCount(values);
  std::vector<const void*> items;
  for (KRIndex i = 0; i < count; ++i) {
    const void* value = KRArrayGetValueAtIndex(values, i);
    // Other objects are dropped because later code casts the members to strings without a check.
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) items.push_back(value);
  }
  return kr::adopt(KRSetCreate(nullptr, items.data(), KRIndex(items.size()), callbacks));
}

bool isArchivePath(const char* path) {
  static constexpr char kExtension[] = ".vxstoredump";
  // sizeof counts the closing null byte, so e is 12. For dump.vxstoredump n is 16 and the
  // comparison starts at 4; the length test keeps that offset from going below the start. Case is
  // ignored.
  const size_t n = std::strlen(path), e = sizeof kExtension - 1;
  return n >= e && strcasecmp(path + n - e, kExtension) == 0;
}

}  // namespace

// A path with the archive extension is read as an archive, another path is opened as a database,
// and without a path the database comes from the service domain of uid or the default one. The
// machine-readable option is consulted only for a database.
Boolean _QBDisplayData(FILE* out, const char* path, const uint32_t* uid, KRArrayRef tableNames, KRArrayRef keys,
                       const RZPredicate* predicate, _QBDisplayDataOptions options, kr::Ref<const RZError>* outError) {
  kr::Ref<KRSetRef> names = setOf(tableNames, &kKRTypeSetCallBacks);
  kr::Ref<KRSetRef> keySet = setOf(keys, &_kZKRCaseInsensitiveStringSetCallBacks);
  kr::Ref<const RZError> error;
  Boolean ok = false;
  if (path && isArchivePath(path)) {
    if (options & kQBDisplayDataRawTables) {
      // Refused before the file is touched.
      ok = _QBDisplayHumanReadableCopyOfMachineReadableData(nullptr, out, names.get(), keySet.get(), predicate,
                                                              options, &error);
    } else if (FILE* in = std::fopen(path, "rb")) {
      ok = _QBDisplayHumanReadableCopyOfMachineReadableData(in, out, names.get(), keySet.get(), predicate, options,
                                                            &error);
      std::fclose(in);
    } else {
      // errno is read straight after the failed fopen, before another call can change it.
      error = RZError::errorWithDomain(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(errno), path);
    }
  } else {
    QBContext context{};
    bool ready;
    if (path) {
      kr::Ref<KRStringRef> pathString = kr::makeString(path);
      // The && keeps a path that cannot become a string from reaching the context; it is reported
      // as kQBParamErr instead.
      ready = pathString && _QBContextInitWithPath(&context, pathString.get(), &error);
      if (!pathString) error = statusError(kQBParamErr);
    } else {
      // Both branches must have one type, so the default domain is wrapped in a reference as well.
      kr::Ref<_QBDServiceDomain> domain =
          uid ? _QBDServiceDomain::initWithUID(*uid) : kr::Ref<_QBDServiceDomain>(_QBDServiceDomain::defaultServiceDomain());
      ready = _QBContextInitWithOptions(&context, domain.get(), 0, &error);
    }
    // The context is used and destroyed only after a successful start.
    if (ready) {
      // The archive form takes no keys, so a key filter has no effect on it.
      ok = (options & kQBDisplayDataMachineReadable)
               ? _QBDisplayMachineReadableData(&context, out, names.get(), predicate, options, &error)
               : _QBDisplayHumanReadableData(&context, out, names.get(), keySet.get(), predicate, options, &error);
      _QBContextDestroy(&context);
    }
  }
  // Flushed on failure too, so that what was written so far leaves the buffer before the message
  // goes to stderr.
  std::fflush(out);
  if (!ok) {
    // A failed call thus ends with an error even when the step that failed gave none, and the
    // message and outError can rely on it.
    if (!error) error = statusError(kQBParamErr);
    if (options & kQBDisplayDataReportFailure) {
      kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
      // The message needs nothing from a store, so the writer is made without one and also serves
      // when no database could be opened.
      VXStore2::AttributedStringWriter writer(nullptr, text.get());
      writer.withWarningColors(
          [&] { writer.format(nullptr, KRSTR("Failed to display Quaybell data: %@"), error.get()); });
      vx_writeToFileHandle(text.get(), stderr);
    }
    // outError is left untouched on success, so callers should go by the return value.
    if (outError) *outError = error;
  }
  return ok;
}
