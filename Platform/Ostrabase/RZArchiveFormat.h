// The container of keyed archives (RZKeyedArchiver.h describes the layout):
// the names of its fixed keys, and the one place where the property-list
// tree of an archive is turned into bytes and back.
#pragma once

#include "Ostrabase/RZObject.h"

#include <string>

namespace rz::archive {

inline KRStringRef archiverKey() { return KRSTR("$archiver"); }
inline KRStringRef archiverName() { return KRSTR("RZKeyedArchiver"); }
inline KRStringRef versionKey() { return KRSTR("$version"); }
inline KRStringRef classesKey() { return KRSTR("$classes"); }
inline KRStringRef objectsKey() { return KRSTR("$objects"); }
inline KRStringRef topKey() { return KRSTR("$top"); }
inline KRStringRef nullEntry() { return KRSTR("$null"); }
inline KRStringRef classKey() { return KRSTR("$class"); }
inline KRStringRef keysKey() { return KRSTR("$keys"); }
inline KRStringRef valueKey() { return KRSTR("v"); }
inline KRStringRef dictionaryKeysKey() { return KRSTR("k"); }
inline KRStringRef baseKey() { return KRSTR("base"); }
constexpr int64_t kVersion = 1;

// The archive's bytes for its tree (a binary property list), or null with a
// reason in *error.
kr::Ref<KRDataRef> writeContainer(KRDictionaryRef tree, std::string* error);
// The tree of an archive's bytes, or null with a reason in *error. Only the
// binary property-list form is accepted.
kr::Ref<KRDictionaryRef> readContainer(KRDataRef data, std::string* error);

}  // namespace rz::archive
