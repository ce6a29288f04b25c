// QBPlist.h — stored property lists: the units of the "PropertyList" table
// that hold every dictionary a bundle, plug-in, extension point or type
// brings along, in the compacted Info-dictionary format.
//
// A property-list unit is variable in length and never changes once added;
// the unit that stores a QBPlistID owns it and removes it when it is itself
// removed. Its bytes are a binary property list (format 1.0) whose root is a
// dictionary, preceded by the marker "zovp" exactly when compaction changed
// a string. Data handed out by _QBPlistGet points into the store: valid
// until the store changes.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"

class _QBDatabase;
class _QBPlistHint;

// The unit identifier of a property-list unit; 0 is none.
typedef uint32_t QBPlistID;

// The stored format: data is compacted when it is at least this long and
// begins with the marker followed by the first bytes of the binary header.
inline constexpr char kQBPlistCompactedMarker[4] = {'z', 'o', 'v', 'p'};
inline constexpr char kQBPlistBinaryHeaderStart[6] = {'b', 'p', 'l', 'i', 's', 't'};
inline constexpr uint32_t kQBPlistCompactedTestLength = 10;

QB_EXTERN_C_BEGIN

// The operations of the property-list table and of the stored format.
QB_EXPORT QBPlistID _QBPlistAdd(_QBDatabase* db, KRDictionaryRef dictionary);
QB_EXPORT void _QBPlistRemove(_QBDatabase* db, QBPlistID unit);
// Data over the unit's bytes (no copy; owned), or NULL.
QB_EXPORT KRDataRef _QBPlistGet(_QBDatabase* db, QBPlistID unit);
// The stored form of a dictionary (owned), or NULL.
QB_EXPORT KRDataRef _QBPlistCompact(KRDictionaryRef dictionary);
// The dictionary stored data holds (owned), or NULL.
QB_EXPORT KRDictionaryRef _QBPlistRestore(KRDataRef data);
// The whole dictionary (owned): the hint's complete one when it has it, else
// the restored one, which a hint then keeps; NULL when the data holds none.
QB_EXPORT KRDictionaryRef _QBPlistDataGetDictionary(KRDataRef data, _QBPlistHint* hint);
QB_EXPORT _QBDatabaseTableVisualizationFunctions _QBPlistGetVisualizationFunctions(void);

QB_EXTERN_C_END
