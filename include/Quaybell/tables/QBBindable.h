// QBBindable.h — entering units into the binding maps and taking them out:
// each map keeps, per string, an ordered list of 32-bit values with the
// preferred value first, each value at most once.
//
// Values of maps 0 to 7 are bindable identifiers (a type unit with kind 0 or
// a claim unit with kind 2 in the low 2 bits); values of maps 8 to 14 are
// unit identifiers of the map's target table (Quaybell/database/QBSchema.h).
// Activation and deactivation change the store: they run in the daemon's
// writes or in a process that owns its database.
//
// What activation guarantees: a list never holds a value twice. A value goes
// before the first value it outranks (the comparator answers 1), after every
// value it does not; a value already present stays where it is unless it
// outranks a value before it, and then moves there. Deactivation removes the
// value's one copy, and the string's list with its last value.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "VXStore/VXStoreBase.h"

class _QBDatabase;

// Ranks a new value against an existing one: 1 when the new value goes
// before it; any other answer, not.
typedef int8_t (*QBBindableComparator)(_QBDatabase* db, uint32_t newValue, uint32_t existingValue);

// Activation and deactivation flags.
enum : uint32_t {
  // Stamp every value already in the list with the store generation + 1.
  kQBBindableStampGeneration = 0x1,
};

QB_EXTERN_C_BEGIN

// 0; -50 for the value 0, a missing database or a map index past 14;
// otherwise the store's status of the first change that failed.
[[nodiscard]] QB_EXPORT OSStatus _QBBindableActivate(_QBDatabase* db, uint32_t value, QBBindingMapID mapID,
                                                     VXStringID string, QBBindableComparator comparator,
                                                     uint32_t flags);
// 0 when the value was removed or was not in the list; -50 as for
// activation; -9499 when the string has no list; otherwise the store's
// status.
[[nodiscard]] QB_EXPORT OSStatus _QBBindableDeactivate(_QBDatabase* db, uint32_t value, QBBindingMapID mapID,
                                                       VXStringID string, uint32_t flags);
// The comparator of bindable identifiers: type units before claims, types by
// their declarations' priority, claims never reordered.
QB_EXPORT int8_t _QBBindableComparePriority(_QBDatabase* db, uint32_t a, uint32_t b);
// Kind 0 in the type unit, kind 2 in the claim unit; any other kind nothing.
QB_EXPORT void _QBBindableSetGeneration(_QBDatabase* db, uint32_t bindable, uint32_t generation);

// The dump hooks of each binding map's table: every key of the map with its
// values.
QB_EXPORT _QBDatabaseTableVisualizationFunctions _QBBindingMapGetVisualizationFunctions(void);

QB_EXTERN_C_END
