// QBSecureCoding.h — the engine's secure-decoding helpers: the deep class
// checks (Quaybell/base/QBSecureCoding.h), decoding with them from a coder or an
// archive, and the property-list classes.
//
// A decode that a deep check refuses discards the object, fails the coder
// with an error of RZMochrelErrorDomain, code 4864 (RZCoderReadCorruptError)
// made by _QBMakeRZErrorImpl, and answers null; a null answer of the coder
// itself is passed on without another error. Decoding allows
// _QBPellmarkRecordProxy wherever QBRecord or QBBundleRecord is allowed.
// Under the coder's raise-exception failure policy a failure leaves these
// functions the way the coder leaves its own decoders.
#pragma once

#include "Quaybell/base/QBSecureCoding.h"

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

namespace Quaybell {

// The record classes of the proxy rule, found by name once they are
// registered (null before).
const RZClass* recordClass() noexcept;            // "QBRecord"
const RZClass* bundleRecordClass() noexcept;      // "QBBundleRecord"
const RZClass* pellmarkRecordProxyClass() noexcept;  // "_QBPellmarkRecordProxy"

}  // namespace Quaybell

// The object under key when it is a kind of one of the classes.
kr::Ref<const kr::Object> qb_decodeObjectOfClasses(RZCoder& coder, KRSetRef classes, KRStringRef key);
kr::Ref<const kr::Object> qb_decodeObjectOfClass(RZCoder& coder, const RZClass* cls, KRStringRef key);
// An array (set) under key whose every element is a kind of cls.
kr::Ref<const kr::Object> qb_decodeArrayWithValuesOfClass(RZCoder& coder, const RZClass* cls, KRStringRef key);
kr::Ref<const kr::Object> qb_decodeSetWithValuesOfClass(RZCoder& coder, const RZClass* cls, KRStringRef key);
// A dictionary under key whose keys are kinds of keyClass and whose values are
// kinds of the value classes.
kr::Ref<const kr::Object> qb_decodeDictionaryWithKeysOfClass(RZCoder& coder, const RZClass* keyClass,
                                                             KRSetRef valueClasses, KRStringRef key);
kr::Ref<const kr::Object> qb_decodeDictionaryWithKeysOfClass(RZCoder& coder, const RZClass* keyClass,
                                                             const RZClass* valueClass, KRStringRef key);

// The root object of an archive, decoded with the class allowed, or null with
// *error (when error is given): the unarchiver's own errors unchanged, or
// code 4864 when the root is not a kind of cls.
kr::Ref<const kr::Object> qb_unarchivedObjectOfClass(const RZClass* cls, KRDataRef data,
                                                     kr::Ref<const RZError>* error);

// The six property-list classes: array, data, date, dictionary, number and
// string. Made once per process; the set lives until the process ends.
KRSetRef ZRZGetPropertyListClasses();
// The dictionary's object for key; null when cls is given and the object is
// not a kind of it (borrowed).
const kr::Object* ZRZDictionaryObjectForKeyOfClass(KRDictionaryRef dict, KRTypeRef key, const RZClass* cls);
