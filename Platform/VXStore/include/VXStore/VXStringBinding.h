// VXStringBinding.h — string-binding stores: maps from a store string to the
// identifier of a store array holding an ordered list of 32-bit values.
//
// A binding store compares its strings exactly or without case; that is a
// property of the handle that VXStringBindingStoreInit fills, and the same
// table may be read either way because entries are placed by the hash of the
// case-folded text. Folding rule: ASCII letters fold to lower case; every
// other code point folds by Unicode simple case folding (one code point to
// one, so "ß" does not match "ss"); bytes that are not UTF-8 stand for
// themselves.
//
// The store keeps one reference on each key string while it is bound. It does
// not own the arrays: a caller that drops a binding disposes of its array.
// In a case-insensitive store, binding a string whose folded text is already
// bound replaces that entry's array and keeps its key string.
//
// Lookups allocate nothing and take constant expected time.
#pragma once

#include "VXStore/VXMap.h"

KR_EXTERN_C_BEGIN

typedef struct VXStringBindingStore {
  VXMap map;
  VXStringID bindingClass;  // the tag class string of the bindings, 0 when none
  uint8_t isCaseInsensitive;
} VXStringBindingStore;

[[nodiscard]] KR_EXPORT OSStatus VXStringBindingStoreAddTable(VXStoreRef store, const char* name);
// Fills bindingStore for the binding table of that name; kVXStoreErrMissing when
// the store has no such binding table.
[[nodiscard]] KR_EXPORT OSStatus VXStringBindingStoreInit(VXStoreRef store, const char* tableName,
                                                          VXStringID tagClassString, Boolean caseInsensitive,
                                                          VXStringBindingStore* bindingStore);

// The array bound to the string, or 0.
KR_EXPORT VXArrayID _VXStringBindingGetBindings(VXStoreRef store, const VXStringBindingStore* bindings,
                                                VXStringID string);
// Finds the bound string matching these bytes; TRUE with its identifier and
// array (either out-parameter may be NULL), FALSE when none is bound.
KR_EXPORT Boolean VXStringBindingFindStringAndBindings(VXStoreRef store, const VXStringBindingStore* bindings,
                                                       const char* chars, uint32_t length, VXStringID* outString,
                                                       VXArrayID* outArray);
// Binds the string to the array (a live array of the store).
[[nodiscard]] KR_EXPORT OSStatus VXStringBindingSetBindings(VXStoreRef store, const VXStringBindingStore* bindings,
                                                            VXStringID string, VXArrayID array);
// Drops the string's binding; kVXStoreErrMissing when it has none.
KR_EXPORT OSStatus VXStringBindingRemoveBindings(VXStoreRef store, const VXStringBindingStore* bindings,
                                                 VXStringID string);

// Calls block with each value bound to the string, in list order, until it
// stops.
KR_EXPORT void _VXStringBindingEnumerate(VXStoreRef store, const VXStringBindingStore* bindings, VXStringID string,
                                         VXBlock<void(uint32_t value, bool* stop)> block);
// Calls block with every bound string and its array, in the store's order,
// until it stops.
KR_EXPORT void _VXStringBindingEnumerateAllBindings(VXStoreRef store, const VXStringBindingStore* bindings,
                                                    VXBlock<void(VXStringID string, VXArrayID array, bool* stop)> block);

// Every bound string as a new array of core strings, in the store's order.
KR_EXPORT KRArrayRef VXStringBindingCopyKRStrings(VXStoreRef store, const VXStringBindingStore* bindings);

KR_EXTERN_C_END
