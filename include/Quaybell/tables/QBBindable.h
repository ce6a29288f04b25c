// QBBindable.h — entering units into the binding maps and taking them out:
// each map keeps, per string, an ordered list of 32-bit values with the
// preferred value first, each value at most once.
//
// Values of maps 0 to 7 are bindable identifiers (a type unit with kind 0 or
// a claim unit with kind 2 in the low 2 bits); values of maps 8 to 14 are
// unit identifiers of the map's target table (Quaybell/database/QBSchema.h).
// Activation and deactivation change the store: they run in the daemon's
// writes or in a process that owns its database.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBSchema.h"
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

[[nodiscard]] QB_EXPORT OSStatus _QBBindableActivate(_QBDatabase* db, uint32_t value, QBBindingMapID mapID,
                                                     VXStringID string, QBBindableComparator comparator,
                                                     uint32_t flags);
[[nodiscard]] QB_EXPORT OSStatus _QBBindableDeactivate(_QBDatabase* db, uint32_t value, QBBindingMapID mapID,
                                                       VXStringID string, uint32_t flags);
// The comparator of bindable identifiers: type units before claims, types by
// their declarations' priority, claims never reordered.
QB_EXPORT int8_t _QBBindableComparePriority(_QBDatabase* db, uint32_t a, uint32_t b);
QB_EXPORT void _QBBindableSetGeneration(_QBDatabase* db, uint32_t bindable, uint32_t generation);

QB_EXTERN_C_END
