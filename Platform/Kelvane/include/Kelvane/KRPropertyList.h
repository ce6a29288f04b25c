// KRPropertyList.h — reading and writing property lists.
//
// A property list is a tree of strings, numbers, booleans, dates, data,
// arrays and dictionaries with string keys. Three serialised forms exist:
// the binary form ("bplist00", read and written), the XML form (read and
// written) and the OpenStep text form of strings files (read only).
//
// Guarantees:
// - Reading never trusts the input: every offset, count and length is checked
//   against the data before it is used, cycles and nesting deeper than
//   kKRPropertyListMaxDepth levels are errors, and no allocation is larger than
//   the input justifies. Bad input yields NULL and an error text that says what
//   is wrong and where (a byte offset for binary data, a line for text).
// - Results are owned by the caller (+1). With kKRPropertyListImmutable the
//   result is immutable and may be shared between threads; an object that
//   binary data references several times is then one shared object.
// - Binary output is deterministic for a given tree: dictionary entries are
//   written in the dictionary's iteration order, equal strings and numbers are
//   stored once and object references use the fewest bytes that can address
//   every object.
// - Integers are signed 64-bit numbers (kKRNumberSInt64Type), reals are
//   kKRNumberFloat64Type (4-byte binary reals kKRNumberFloat32Type). A binary
//   UID object reads as the dictionary {"KR$UID" = its number}, and such a
//   dictionary is written back as a UID; binary sets read as sets and binary
//   null objects as kKRNull.
// - Every function is thread-safe; no state is shared between calls.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

typedef KRIndex KRPropertyListFormat;
enum : KRPropertyListFormat {
  kKRPropertyListOpenStepFormat = 1,
  kKRPropertyListXMLFormat_v1_0 = 100,
  kKRPropertyListBinaryFormat_v1_0 = 200,
};

typedef KROptionFlags KRPropertyListMutabilityOptions;
enum : KRPropertyListMutabilityOptions {
  kKRPropertyListImmutable = 0,
  kKRPropertyListMutableContainers = 1,
  kKRPropertyListMutableContainersAndLeaves = 2,
};

// Containers nested deeper than this are rejected by every reader and writer.
enum { kKRPropertyListMaxDepth = 512 };

// Parses data in any of the three forms, told apart by their first bytes
// ("bplist", "<?xml" or "<plist" after an optional byte-order mark or white
// space, otherwise OpenStep text). options is a mutability option. On success
// *format (when not NULL) receives the form that was read. On failure returns
// NULL and, when error is not NULL, stores an owned description in *error.
KR_EXPORT KRPropertyListRef KRPropertyListCreateWithData(KRAllocatorRef allocator, KRDataRef data,
                                                         KROptionFlags options, KRPropertyListFormat* format,
                                                         KRStringRef* error);

// Serialises a property list in the XML or binary form (options is reserved:
// pass 0). Returns NULL and an owned description in *error when the tree holds
// a value the form cannot represent, a cycle, or nesting deeper than the limit.
// The binary form holds every value the binary reader gives (sets and the null
// object included); XML holds no sets, no null object, no control characters
// other than tab, line feed and carriage return, and dates of the years 0000
// to 9999 only.
KR_EXPORT KRDataRef KRPropertyListCreateData(KRAllocatorRef allocator, KRPropertyListRef propertyList,
                                             KRPropertyListFormat format, KROptionFlags options, KRStringRef* error);

// Whether the tree can be written in the form (see KRPropertyListCreateData):
// only property-list types, string keys, no cycles, nesting within the limit.
// For the OpenStep form: only strings, data, arrays and dictionaries.
KR_EXPORT Boolean KRPropertyListIsValid(KRPropertyListRef propertyList, KRPropertyListFormat format);

// A deep copy: containers are always new; with kKRPropertyListImmutable and
// kKRPropertyListMutableContainers immutable leaves are shared, with
// kKRPropertyListMutableContainersAndLeaves strings and data are new mutable
// objects as well. Returns NULL for a tree holding other types (anything but
// the property-list types, sets and the null object), a cycle, or nesting
// deeper than the limit.
KR_EXPORT KRPropertyListRef KRPropertyListCreateDeepCopy(KRAllocatorRef allocator, KRPropertyListRef propertyList,
                                                         KROptionFlags mutabilityOption);

// The keys of the top-level dictionary as an immutable set of strings. For
// binary data only the keys are decoded (no value is touched, so a damaged
// value does not stop it); other forms are parsed whole. NULL with an error
// when the data does not parse or its top level is not a dictionary. options
// is reserved (pass 0); format (when not NULL) receives the form read.
KR_EXPORT KRSetRef _KRPropertyListCopyTopLevelKeys(KRAllocatorRef allocator, KRDataRef data, KROptionFlags options,
                                                   KRPropertyListFormat* format, KRStringRef* error);

// Decodes only the top-level entries whose keys are in keys (a set of
// strings) and stores in *propertyList a dictionary holding them (keys absent
// from the data are simply missing). For binary data the other values are
// never decoded. options is a mutability option. Returns whether it succeeded;
// on failure *propertyList is NULL and *error (when not NULL) holds the reason.
KR_EXPORT Boolean _KRPropertyListCreateFiltered(KRAllocatorRef allocator, KRDataRef data, KROptionFlags options,
                                                KRSetRef keys, KRPropertyListRef* propertyList, KRStringRef* error);

// Decodes object ref of binary property-list data (the bytes from
// "bplist00" on) the way _KRPropertyListCreateFiltered decodes a value of the
// top-level dictionary, one level of nesting below the top, and reads no
// other object: for readers that found the entry in place with
// kr::BinaryPropertyListView. options is a mutability option. NULL with the
// reason in *error (when not NULL) for data that is not binary or an object
// that does not decode.
KR_EXPORT KRPropertyListRef _KRPropertyListCreateWithBinaryObject(KRAllocatorRef allocator, const uint8_t* bytes,
                                                                  size_t length, uint64_t ref, KROptionFlags options,
                                                                  KRStringRef* error);

// The same for count objects with one reader, so that an object several of
// them refer to is decoded once and shared, as in one filtered read: fills
// values[i] with the decoded refs[i] (owned) and answers true, or answers
// false with every value NULL and the reason in *error (when not NULL) when
// any of them does not decode.
KR_EXPORT Boolean _KRPropertyListCreateWithBinaryObjects(KRAllocatorRef allocator, const uint8_t* bytes, size_t length,
                                                         const uint64_t* refs, size_t count, KROptionFlags options,
                                                         KRPropertyListRef* values, KRStringRef* error);

KR_EXTERN_C_END
