// QBUnitLayout.h — how the units of the database tables are declared: each
// unit is a store format laid out byte for byte as a packed struct whose
// every field's offset and size is checked at compile time.
//
// The rules every unit header follows:
// - The struct is QB_UNIT_PACKED (alignment 1), with every byte named,
//   padding included, so its layout is exactly the stored one. Integers are
//   in host byte order (little-endian on the supported processors).
// - Units are read in place from a mapped store, where a unit may begin at
//   any address. Because the struct's alignment is 1, every field access is
//   compiled as an unaligned-safe load (what a memcpy load is); a field's
//   address is never taken (the compiler refuses -Waddress-of-packed-member):
//   copy the field out instead.
// - Each field has QB_ASSERT_UNIT_FIELD and the struct QB_ASSERT_UNIT_SIZE,
//   so a change of layout does not compile.
// - A pointer to a unit in the store stays valid until the store next
//   changes (VXStore/VXStore.h); callers never own units. References in a
//   unit (strings, arrays, other units) are 32-bit identifiers, 0 for none,
//   owned by the unit unless its header says otherwise.
#pragma once

#include <cstddef>

#define QB_UNIT_PACKED __attribute__((packed))

#define QB_ASSERT_UNIT_FIELD(Type, field, offset, size)                             \
  static_assert(offsetof(Type, field) == (offset) && sizeof(Type::field) == (size), \
                #Type "." #field " must lie at " #offset " and take " #size " bytes")

#define QB_ASSERT_UNIT_SIZE(Type, size) \
  static_assert(sizeof(Type) == (size) && alignof(Type) == 1, #Type " is a packed unit of " #size " bytes")
