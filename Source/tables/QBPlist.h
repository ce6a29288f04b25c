// QBPlist.h — the engine's side of stored property lists: compaction and
// restoration of single strings and of a dictionary's transformable
// positions, the reader's test for compacted data, and the conveniences the
// other tables read whole dictionaries with (Quaybell/tables/QBPlist.h).
//
// What the transforms guarantee:
// - Compacting then restoring gives back every string: a common string at
//   a transformed position becomes its token, a string that could be taken
//   for a token (or begins with the escape U+0008) is escaped.
// - Exactly these positions are transformed, the same in both directions:
//   top-level keys; string elements of a top-level array; keys and string
//   values of a top-level dictionary. Everything deeper, and top-level
//   string values, stay as they are.
// - A transform shares every value it does not change: an array or
//   dictionary is copied only when one of its strings changes.
// - Every function is thread-safe and keeps no state.
#pragma once

#include "Quaybell/tables/QBPlist.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

struct QBContext;

namespace Quaybell {
class DumpWriter;
}

// The escape that marks a string stored literally after it.
inline constexpr char kQBPlistEscape = '\b';

// One string's stored form; *changed is set (never cleared) when the result
// is a new string. NULL stays NULL.
kr::Ref<KRStringRef> _QBPlistCompactString(KRStringRef string, bool* changed);
// One stored string's plain form. NULL stays NULL.
kr::Ref<KRStringRef> _QBPlistRestoreString(KRStringRef string);

enum class QBPlistTransform { compact, restore };
// A new immutable dictionary with the transform applied at the positions
// above; *changed (when given) is set when a key or string changed.
kr::Ref<KRDictionaryRef> _QBPlistCreateTransformed(KRDictionaryRef dictionary, QBPlistTransform transform,
                                                   bool* changed);

// The transform of one value of the dictionary's top level: the strings of
// an array, the keys and strings of a dictionary; anything else is the value
// itself. *changed as above.
kr::Ref<KRTypeRef> _QBPlistTransformTopLevelValue(KRTypeRef value, QBPlistTransform transform, bool* changed);

// The reader's test: at least 10 bytes, the marker and then "bplist".
bool _QBPlistDataIsBinary(KRDataRef data) noexcept;
// The bytes after the marker, without a copy (valid while data lives).
kr::Ref<KRDataRef> _QBPlistGetSubdataForFCF(KRDataRef data);

// The whole dictionary of a property-list unit (no hint), or NULL.
kr::Ref<KRDictionaryRef> _QBPlistGetDictionary(_QBDatabase* db, QBPlistID unit);

namespace Quaybell::PropertyLists {

// The display hook of the "PropertyList" table.
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);

}  // namespace Quaybell::PropertyLists
