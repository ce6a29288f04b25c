// QBSecureCoding.h — deep class checks of decoded objects: a collection
// passes only when every element (every key and value of a dictionary) is of
// an allowed class, where secure decoding checks the top-level class alone.
//
// Class arguments are RZClass objects, class sets RZSets of them (rz::classSet).
// A NULL object never passes; empty collections pass. One rule stands for the
// record classes: where the allowed classes hold QBRecord or QBBundleRecord
// itself, an object of _QBPellmarkRecordProxy (which stands in for the record
// of the system's type-declaration bundle) passes as well. The classes are
// found by name, so the rule holds once the classes are registered.
//
// Every function keeps no state and may be called from any thread.
#pragma once

#include "Quaybell/base/QBBase.h"

#include "Ostrabase/RZClass.h"

QB_EXTERN_C_BEGIN

// The object is a kind of one of the classes, or a record proxy allowed by
// the rule above (logged at debug level on the "default" log).
QB_EXPORT Boolean _QBIsKindOfClasses(const kr::Object* obj, KRSetRef classes);
// The collection (a set or an array of classes) holds QBRecord or
// QBBundleRecord itself (identity, not kind).
QB_EXPORT Boolean _QBClassListContainsBundleRecord(KRTypeRef classes);

// obj is not NULL, is a kind of sequenceClass when one is given, and, when
// valueClasses are given, every element it enumerates passes
// _QBIsKindOfClasses (the members of arrays, sets and ordered sets, the keys
// of dictionaries; an object that enumerates nothing fails).
QB_EXPORT Boolean _QBIsSequenceOfClassWithValuesOfClasses(const kr::Object* obj, const RZClass* sequenceClass,
                                                          KRSetRef valueClasses);
QB_EXPORT Boolean _QBIsArrayWithValuesOfClasses(const kr::Object* obj, KRSetRef classes);
QB_EXPORT Boolean _QBIsArrayWithValuesOfClass(const kr::Object* obj, const RZClass* cls);  // NULL: any elements
QB_EXPORT Boolean _QBIsSetWithValuesOfClasses(const kr::Object* obj, KRSetRef classes);
QB_EXPORT Boolean _QBIsSetWithValuesOfClass(const kr::Object* obj, const RZClass* cls);
// obj is a dictionary whose keys pass for keyClasses and whose values pass
// for valueClasses (either NULL: anything), checked pair by pair up to the
// first that fails.
QB_EXPORT Boolean _QBIsDictionaryWithKeysAndValuesOfClasses(const kr::Object* obj, KRSetRef keyClasses,
                                                            KRSetRef valueClasses);
QB_EXPORT Boolean _QBIsDictionaryWithKeysAndValuesOfClass(const kr::Object* obj, const RZClass* keyClass,
                                                          const RZClass* valueClass);

QB_EXTERN_C_END
