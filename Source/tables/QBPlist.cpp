// QBPlist.cpp — the stored property-list format (compaction with the common
// strings, the marker) and the operations of the "PropertyList" table.
#include "tables/QBPlist.h"

#include <cstring>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "VXStore/VXStoreTable.h"
#include "tables/QBPlistCommonStrings.h"
#include "tables/QBPlistHint.h"

namespace {

bool isString(const void* value) noexcept { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

KRStringRef escapeAlone() {
  static const KRStringRef escape = kr::constantString("\b");
  return escape;
}

// The transform of one string: the same object when nothing changes.
kr::Ref<KRStringRef> transformed(KRStringRef string, QBPlistTransform transform, bool* changed) {
  // Only compaction reports through changed; restoring leaves the flag alone.
  return transform == QBPlistTransform::compact ? _QBPlistCompactString(string, changed) : _QBPlistRestoreString(string);
}

// A value at a transformed position: strings change, anything else stays.
kr::Ref<KRTypeRef> transformedLeaf(const void* value, QBPlistTransform transform, bool* changed) {
  // Numbers, data, dates and containers nested at this depth are passed through with just a new
  // reference.
  if (!isString(value)) return kr::Ref<KRTypeRef>(value);
  kr::Ref<KRStringRef> s = transformed(static_cast<KRStringRef>(value), transform, changed);
  // The new Ref retains the string before s releases its own reference at the end of the function.
  return kr::Ref<KRTypeRef>(s.get());
}

bool leafChanges(const void* value, QBPlistTransform transform) {
  bool ignored = false;
  // Compares pointers, not text. It depends on both string functions returning the very same
  // object when they leave a string alone; returning an equal copy would make each container look
  // changed and be rebuilt.
  return isString(value) && transformed(static_cast<KRStringRef>(value), transform, &ignored).get() != value;
}

// The string elements of a top-level array, transformed; the array itself
// when none changes.
kr::Ref<KRTypeRef> transformedArray(KRArrayRef array, QBPlistTransform transform, bool* changed) {
  const KRIndex count = KRArrayGetCount(array);
  KRIndex first = 0;
  while (first < count && !leafChanges(KRArrayGetValueAtIndex(array, first), transform)) ++first;
  // Returning the original saves a copy, and the caller's flag stays unset because the search
  // above reports into a throwaway flag.
  if (first == count) return kr::Ref<KRTypeRef>(array);
  std::vector<kr::Ref<KRTypeRef>> values;
  values.reserve(size_t(count));
  for (KRIndex i = 0; i < count; ++i) {
    const void* value = KRArrayGetValueAtIndex(array, i);
    // Elements before first are known to stay the same and skip the transform. If only the third
    // of four strings changes, first is 2: elements 0 and 1 are reused, and 2 and 3 go through
    // transformedLeaf, which also sets the flag.
    values.push_back(i < first ? kr::Ref<KRTypeRef>(value) : transformedLeaf(value, transform, changed));
  }
  // The raw pointers are borrowed from values, which must live until KRArrayCreate has retained
  // them through the type callbacks.
  std::vector<const void*> raw(values.size());
  for (size_t i = 0; i < values.size(); ++i) raw[i] = values[i].get();
  return kr::Ref<KRTypeRef>::adopt(KRArrayCreate(nullptr, raw.data(), count, &kKRTypeArrayCallBacks));
}

// Keys and values share an index. The pointers are borrowed, so the dictionary must outlive this
// object and must not be changed meanwhile.
struct Pairs {
  std::vector<const void*> keys, values;
  explicit Pairs(KRDictionaryRef dictionary) {
    const KRIndex count = KRDictionaryGetCount(dictionary);
    keys.resize(size_t(count));
    values.resize(size_t(count));
    if (count) KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  }
};

kr::Ref<KRDictionaryRef> dictionaryOf(const std::vector<kr::Ref<KRTypeRef>>& keys,
                                      const std::vector<kr::Ref<KRTypeRef>>& values) {
  // Both vectors must have the same length, as the values are read at the indexes of the keys.
  std::vector<const void*> k(keys.size()), v(values.size());
  for (size_t i = 0; i < keys.size(); ++i) k[i] = keys[i].get(), v[i] = values[i].get();
  return kr::adopt(KRDictionaryCreate(nullptr, k.data(), v.data(), KRIndex(k.size()), &kKRTypeDictionaryKeyCallBacks,
                                      &kKRTypeDictionaryValueCallBacks));
}

// The keys and string values of a top-level dictionary, transformed; the
// dictionary itself when none changes.
kr::Ref<KRTypeRef> transformedInnerDictionary(KRDictionaryRef dictionary, QBPlistTransform transform, bool* changed) {
  const Pairs pairs(dictionary);
  size_t first = 0;
  // A change in either a key or a value is enough to stop. Values that are containers never count
  // as a change, so anything nested deeper is stored as it is.
  while (first < pairs.keys.size() && !leafChanges(pairs.keys[first], transform) &&
         !leafChanges(pairs.values[first], transform))
    ++first;
  if (first == pairs.keys.size()) return kr::Ref<KRTypeRef>(dictionary);
  std::vector<kr::Ref<KRTypeRef>> keys, values;
  keys.reserve(pairs.keys.size());
  values.reserve(pairs.keys.size());
  for (size_t i = 0; i < pairs.keys.size(); ++i) {
    keys.push_back(transformedLeaf(pairs.keys[i], transform, changed));
    values.push_back(transformedLeaf(pairs.values[i], transform, changed));
  }
  return kr::Ref<KRTypeRef>(dictionaryOf(keys, values).get());
}

// The marker and the binary header after it.
constexpr char kCompactedPrefix[kQBPlistCompactedTestLength] = {'z', 'o', 'v', 'p', 'b', 'p', 'l', 'i', 's', 't'};

}  // namespace

kr::Ref<KRStringRef> _QBPlistCompactString(KRStringRef string, bool* changed) {
  if (!string) return nullptr;
  const std::string_view text = kr::utf8(string);
  bool ignored = false;
  bool& flag = changed ? *changed : ignored;
  // An empty string is stored as the escape alone. Restoring strips the first character and so
  // gets the empty string back.
  if (text.empty()) {
    flag = true;
    return kr::Ref<KRStringRef>(escapeAlone());
  }
  // A string that starts with the escape or equals a token would be misread on restoring, so it
  // gets one more escape in front: the escape followed by "x" is stored as two escapes and "x".
  // This test has to precede the lookup of common strings, which hands out those same tokens.
  if (text[0] == kQBPlistEscape || _QBPlistLookUpIndexOfCompactedString(string) != kKRNotFound) {
    flag = true;
    std::string escaped(1, kQBPlistEscape);
    escaped.append(text);
    return kr::makeString(escaped);
  }
  const KRIndex position = KROrderedSetGetIndexOfValue(_QBPlistGetCommonStrings(), string);
  // Only positions that have a token can be replaced; a common string at or past
  // kQBPlistTokenCount is stored in full.
  if (position != kKRNotFound && position < KRIndex(kQBPlistTokenCount)) {
    flag = true;
    return kr::Ref<KRStringRef>(_QBPlistLookUpCompactedStringByIndex(position));
  }
  return kr::Ref<KRStringRef>(string);
}

// Inverse of _QBPlistCompactString for the strings it produced. Plain strings come back as the
// same object, which leafChanges relies on.
kr::Ref<KRStringRef> _QBPlistRestoreString(KRStringRef string) {
  const std::string_view text = kr::utf8(string);
  if (text.empty()) return kr::Ref<KRStringRef>(string);
  // The escape is tested before the token lookup, so that an escaped token gives back its own text
  // and not the common string it would otherwise stand for. Just one escape is removed.
  if (text[0] == kQBPlistEscape) return kr::makeString(text.substr(1));
  const KRIndex position = _QBPlistLookUpIndexOfCompactedString(string);
  KROrderedSetRef common = _QBPlistGetCommonStrings();
  // A token beyond the table (an empty table) stays the token's text.
  if (position != kKRNotFound && position < KROrderedSetGetCount(common))
    return kr::Ref<KRStringRef>(static_cast<KRStringRef>(KROrderedSetGetValueAtIndex(common, position)));
  return kr::Ref<KRStringRef>(string);
}

// Reaches one level into the arrays and dictionaries found as values of the stored dictionary. A
// string that is itself such a value is returned untouched in both directions. Compacting and
// restoring must visit the same positions: restoring a string that was never compacted could turn
// plain text that equals a token into a common string.
kr::Ref<KRTypeRef> _QBPlistTransformTopLevelValue(KRTypeRef value, QBPlistTransform transform, bool* changed) {
  bool ignored = false;
  bool* flag = changed ? changed : &ignored;
  const KRTypeID type = value ? KRGetTypeID(value) : 0;
  if (value && type == KRArrayGetTypeID()) return transformedArray(static_cast<KRArrayRef>(value), transform, flag);
  if (value && type == KRDictionaryGetTypeID())
    return transformedInnerDictionary(static_cast<KRDictionaryRef>(value), transform, flag);
  return kr::Ref<KRTypeRef>(value);
}

// A new dictionary is built even when nothing changes, so callers learn about a change from the
// flag and not by comparing pointers. The dictionary must not be null.
kr::Ref<KRDictionaryRef> _QBPlistCreateTransformed(KRDictionaryRef dictionary, QBPlistTransform transform,
                                                   bool* changed) {
  bool ignored = false;
  bool* flag = changed ? changed : &ignored;
  const Pairs pairs(dictionary);
  std::vector<kr::Ref<KRTypeRef>> keys, values;
  keys.reserve(pairs.keys.size());
  values.reserve(pairs.keys.size());
  for (size_t i = 0; i < pairs.keys.size(); ++i) {
    keys.push_back(transformedLeaf(pairs.keys[i], transform, flag));
    values.push_back(_QBPlistTransformTopLevelValue(pairs.values[i], transform, flag));
  }
  return dictionaryOf(keys, values);
}

bool _QBPlistDataIsBinary(KRDataRef data) noexcept {
  // Anything shorter than marker and header together counts as not compacted, which also keeps the
  // comparison below within the data.
  if (!data || KRDataGetLength(data) < KRIndex(kQBPlistCompactedTestLength)) return false;
  // A plain binary property list begins with "bplist" and so fails at the first byte; only data
  // with the marker in front of that header matches.
  return std::memcmp(KRDataGetBytePtr(data), kCompactedPrefix, sizeof kCompactedPrefix) == 0;
}

kr::Ref<KRDataRef> _QBPlistGetSubdataForFCF(KRDataRef data) {
  if (!data) return nullptr;
  const KRIndex length = KRDataGetLength(data);
  // Data too short to hold the marker gives empty data, not null, which keeps null for a missing
  // argument.
  if (length < KRIndex(sizeof kQBPlistCompactedMarker)) return kr::adopt(KRDataCreate(nullptr, nullptr, 0));
  // The result points into the bytes of data and, with the null allocator, never frees them. The
  // caller must keep data alive and unchanged for as long as it uses the result.
  return kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, KRDataGetBytePtr(data) + sizeof kQBPlistCompactedMarker,
                                               length - KRIndex(sizeof kQBPlistCompactedMarker), kKRAllocatorNull));
}

KRDataRef _QBPlistCompact(KRDictionaryRef dictionary) {
  if (!dictionary || KRGetTypeID(dictionary) != KRDictionaryGetTypeID()) return nullptr;
  bool changed = false;
  kr::Ref<KRDictionaryRef> compacted = _QBPlistCreateTransformed(dictionary, QBPlistTransform::compact, &changed);
  kr::Ref<KRDataRef> serialised =
      kr::adopt(KRPropertyListCreateData(nullptr, rz::object(compacted.get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!serialised) return nullptr;
  // Without a change the plain property list is stored with no marker, and _QBPlistRestore then
  // skips the transform. That is sound because a string at a transformed position that looks like
  // a token or an escape would have been escaped and would have set the flag.
  if (!changed) return serialised.leak();
  const KRIndex length = KRDataGetLength(serialised.get());
  // The capacity is the exact final size: the marker followed by the serialised bytes. The caller
  // owns the result.
  KRMutableDataRef stored = KRDataCreateMutable(nullptr, length + KRIndex(sizeof kQBPlistCompactedMarker));
  KRDataAppendBytes(stored, reinterpret_cast<const uint8_t*>(kQBPlistCompactedMarker), sizeof kQBPlistCompactedMarker);
  KRDataAppendBytes(stored, KRDataGetBytePtr(serialised.get()), length);
  return stored;
}

KRDictionaryRef _QBPlistRestore(KRDataRef data) {
  if (!data) return nullptr;
  const bool compacted = _QBPlistDataIsBinary(data);
  // In the compacted case bytes borrows from data, which the caller holds for the length of this
  // call.
  kr::Ref<KRDataRef> bytes = compacted ? _QBPlistGetSubdataForFCF(data) : kr::Ref<KRDataRef>(data);
  kr::Ref<KRPropertyListRef> parsed =
      kr::adopt(KRPropertyListCreateWithData(nullptr, bytes.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // A property list may have another type at its root; that is treated like data that cannot be
  // parsed, and gives null.
  if (!parsed || KRGetTypeID(parsed.get()) != KRDictionaryGetTypeID()) return nullptr;
  auto* dictionary = rz::handle<KRDictionaryRef>(parsed.get());
  // Data without the marker was stored untransformed, so the parsed dictionary itself is handed
  // over. Running the restore on it could alter strings that merely look like tokens.
  if (!compacted) return rz::handle<KRDictionaryRef>(parsed.leak());
  return _QBPlistCreateTransformed(dictionary, QBPlistTransform::restore, nullptr).leak();
}

// Returns the ID of the new unit. Zero means that nothing was added, be it for a missing database,
// a wrong type or a dictionary that cannot be serialised, and the functions below accept that zero
// as "no unit".
QBPlistID _QBPlistAdd(_QBDatabase* db, KRDictionaryRef dictionary) {
  if (!db || !dictionary || KRGetTypeID(dictionary) != KRDictionaryGetTypeID()) return 0;
  kr::Ref<KRDataRef> stored = kr::adopt(_QBPlistCompact(dictionary));
  if (!stored) return 0;
  return VXStoreAllocUnitWithData(db->store(), db->schema()->propertyListTable,
                                  uint32_t(KRDataGetLength(stored.get())), KRDataGetBytePtr(stored.get()));
}

void _QBPlistRemove(_QBDatabase* db, QBPlistID unit) {
  if (!db || !unit) return;
  // A unit that is already gone leaves nothing to free.
  (void)VXStoreFreeUnit(db->store(), db->schema()->propertyListTable, unit);
}

// The caller owns the returned data and must release it; a null database or a zero unit gives
// null.
KRDataRef _QBPlistGet(_QBDatabase* db, QBPlistID unit) {
  if (!db || !unit) return nullptr;
  KRDataRef data = _VXStoreCreateDataWithUnitNoCopy(db->store(), db->schema()->propertyListTable, unit);
  QB_LOG_DEBUG(_QBDefaultLog(), "Got plist data %p for unit %llx from database %p", static_cast<const void*>(data),
               static_cast<unsigned long long>(unit), static_cast<const void*>(db));
  return data;
}

KRDictionaryRef _QBPlistDataGetDictionary(KRDataRef data, _QBPlistHint* hint) {
  // A dictionary already kept in the hint is returned without looking at data at all. It is
  // retained, so the caller owns the result on this path just as on the one below.
  if (KRDictionaryRef complete = hint ? hint->completeDictionary() : nullptr) return static_cast<KRDictionaryRef>(KRRetain(complete));
  KRDictionaryRef dictionary = _QBPlistRestore(data);
  // The result is passed to the hint even when it is null; a null one does not satisfy the check
  // above, so a later call tries the data again.
  if (hint) hint->setCompleteDictionary(dictionary);
  return dictionary;
}

kr::Ref<KRDictionaryRef> _QBPlistGetDictionary(_QBDatabase* db, QBPlistID unit) {
  // A zero unit or null database needs no check here: _QBPlistGet gives null data, and
  // _QBPlistRestore turns that into a null dictionary.
  kr::Ref<KRDataRef> data = kr::adopt(_QBPlistGet(db, unit));
  return kr::adopt(_QBPlistDataGetDictionary(data.get(), nullptr));
}

_QBDatabaseTableVisualizationFunctions _QBPlistGetVisualizationFunctions(void) {
  return {nullptr, &Quaybell::PropertyLists::display, nullptr};
}

namespace Quaybell::PropertyLists {

bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  // A null database passes through as a null dictionary, so a missing context ends in false with
  // nothing written.
  kr::Ref<KRDictionaryRef> dictionary = _QBPlistGetDictionary(db, unit);
  if (!dictionary) return false;
  // The entry is removed from a mutable copy, so the stored list is not affected. The count
  // printed below leaves it out as well: a dictionary of five values that includes
  // KRBundleDocumentTypes is shown as four.
  kr::Ref<KRMutableDictionaryRef> shown = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, dictionary.get()));
  KRDictionaryRemoveValue(shown.get(), KRSTR("KRBundleDocumentTypes"));
  kr::Ref<RZMutableAttributedString> link = writer.link(table, unit, nullptr);
  writer.format(nullptr, KRSTR("%lu values (%@)"), static_cast<unsigned long>(KRDictionaryGetCount(shown.get())),
                static_cast<KRTypeRef>(link.get()));
  kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(shown.get()));
  writer.string(description.get());
  return true;
}

}  // namespace Quaybell::PropertyLists
