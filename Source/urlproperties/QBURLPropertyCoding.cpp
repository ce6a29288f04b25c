// QBURLPropertyCoding.cpp — resource values that cross processes inside
// captured node facts: type objects travel as type records, and the classes
// a receiver accepts.
#include <mutex>
#include <vector>

#include "Dispatch/Once.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURLResources.h"
#include "base/QBSecureCoding.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "filesystem/FSMimic.h"
#include "urlproperties/QBBodies.h"

namespace {

using kr::Ref;

// What was last registered, whether usable or not. A null cls means nothing has been registered.
struct TypeClassRegistration {
  const RZClass* cls = nullptr;
  _QBJWTypeClassMessages messages;
};

std::mutex gRegistrationLock;  // guards gRegistration; nothing nests inside
TypeClassRegistration gRegistration;  // guarded by gRegistrationLock until the first lookup

// The accepted copy, read without the lock once it is set. cls is non-null only if all four
// messages are present, so callers test cls alone.
struct FoundTypeClass {
  const RZClass* cls = nullptr;
  _QBJWTypeClassMessages messages;
};

// Decides once, on the first call, and keeps the answer, even an empty one. The class must be
// loaded and its messages registered before then; a later registration changes gRegistration but
// not what is found here.
const FoundTypeClass& foundTypeClass() {
  static dispatch::OnceFlag once;
  static FoundTypeClass found;
  dispatch::once(once, [] {
    const RZClass* cls = RZClass::named("JWType");
    if (!cls) return;
    std::lock_guard<std::mutex> guard(gRegistrationLock);
    // Only a class that speaks all four messages can stand for types here.
    const _QBJWTypeClassMessages& m = gRegistration.messages;
    if (gRegistration.cls != cls || !m.shouldURLPropertyProviderEncodeTypeRecord || !m.typeRecord ||
        !m.typeForURLPropertyProviderWithTypeRecord || !m.constantTypeForURLPropertyProviderWithIdentifier)
      return;
    found.cls = cls;
    found.messages = m;
  });
  return found;
}

}  // namespace

// The last registration before the first lookup wins, as each call replaces class and messages
// together under the lock.
void _QBRegisterJWTypeClassMessages(const RZClass* cls, const _QBJWTypeClassMessages& messages) {
  std::lock_guard<std::mutex> guard(gRegistrationLock);
  gRegistration.cls = cls;
  gRegistration.messages = messages;
}

const RZClass* _QBGetJWTypeClass(void) { return foundTypeClass().cls; }

// Null exactly when _QBGetJWTypeClass is null. Otherwise it points into static storage, so callers
// may keep it and must not free it.
const _QBJWTypeClassMessages* _QBGetJWTypeClassMessages(void) {
  const FoundTypeClass& found = foundTypeClass();
  return found.cls ? &found.messages : nullptr;
}

// The caller owns the returned set. The type class joins only if it was accepted, while
// JWTypeRecord is present either way, since that is the form encoded types arrive in.
KRSetRef _QBGetURLPropertyClasses(void) {
  Ref<KRMutableSetRef> classes = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, ZRZGetPropertyListClasses()));
  for (const RZClass* cls : {RZClass::set(), RZClass::url(), RZClass::uuid(), JWTypeRecord::staticClass()})
    KRSetAddValue(classes.get(), cls);
  if (const RZClass* typeClass = _QBGetJWTypeClass()) KRSetAddValue(classes.get(), typeClass);
  return KRSetCreateCopy(nullptr, classes.get());
}

// The content type key is the sole trigger: without it replaceValues hands the dictionary back
// whole, whatever its values are. A null dictionary needs nothing.
Boolean _QBURLPropertiesNeedReplacement(KRDictionaryRef dictionary) {
  return dictionary && KRDictionaryContainsKey(dictionary, _kKRURLContentTypeKey);
}

// Returns an owned reference on each path: the record for a type object that asks to be encoded as
// one, otherwise the value itself, retained. Null stays null.
KRTypeRef _QBReplaceURLPropertyValueForEncoding(KRTypeRef value) {
  const _QBJWTypeClassMessages* messages = _QBGetJWTypeClassMessages();
  const kr::Object* object = rz::object(value);
  if (messages && rz::isKindOf(object, _QBGetJWTypeClass()) &&
      messages->shouldURLPropertyProviderEncodeTypeRecord(object)) {
    if (Ref<JWTypeRecord> record = messages->typeRecord(object)) return record.leak();
  }
  return value ? KRRetain(value) : nullptr;
}

// The reverse step. With no accepted type class a record is passed through as a record.
KRTypeRef _QBReplaceURLPropertyValueForDecoding(KRTypeRef value) {
  const _QBJWTypeClassMessages* messages = _QBGetJWTypeClassMessages();
  if (messages) {
    if (const JWTypeRecord* record = rz::cast<JWTypeRecord>(rz::object(value))) {
      Ref<const kr::Object> type = messages->typeForURLPropertyProviderWithTypeRecord(record);
      // A record that yields no type gives null here, not the record, and replaceValues then
      // leaves its key out.
      return type.leak();
    }
  }
  return value ? KRRetain(value) : nullptr;
}

namespace {

// The caller owns the result, which is the same dictionary retained if there is nothing to
// replace. Otherwise every value goes through replace, not just the content type.
KRDictionaryRef replaceValues(KRDictionaryRef dictionary, KRTypeRef (*replace)(KRTypeRef)) {
  if (!_QBURLPropertiesNeedReplacement(dictionary)) return dictionary ? static_cast<KRDictionaryRef>(KRRetain(dictionary)) : nullptr;
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  // Keys and values are borrowed from dictionary, which has to stay alive through the loop.
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  Ref<KRMutableDictionaryRef> replaced = kr::adopt(
      KRDictionaryCreateMutable(nullptr, count, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (KRIndex i = 0; i < count; ++i) {
    // replace returns an owned reference; adopt takes it over, so it is released after the new
    // dictionary has retained the value.
    Ref<const kr::Object> value = kr::adopt(rz::object(replace(values[static_cast<size_t>(i)])));
    // A type object whose record cannot be had is left out rather than
    // archived as something the receiver refuses.
    if (value) KRDictionarySetValue(replaced.get(), keys[static_cast<size_t>(i)], value.get());
  }
  return KRDictionaryCreateCopy(nullptr, replaced.get());
}

}  // namespace

KRDictionaryRef _QBEncodeURLPropertyDictionary(KRDictionaryRef dictionary) {
  return replaceValues(dictionary, _QBReplaceURLPropertyValueForEncoding);
}

KRDictionaryRef _QBDecodeURLPropertyDictionary(KRDictionaryRef dictionary) {
  return replaceValues(dictionary, _QBReplaceURLPropertyValueForDecoding);
}

namespace {

// Captured node facts code their resource values this way from the start.
void installCoding() {
  // The three belong together: encode can emit type records, copyClasses has to list that class,
  // and decode turns the records back into types.
  Quaybell::URLPropertyCoding coding;
  coding.copyClasses = _QBGetURLPropertyClasses;
  coding.encode = _QBEncodeURLPropertyDictionary;
  coding.decode = _QBDecodeURLPropertyDictionary;
  Quaybell::setURLPropertyCoding(coding);
}

}  // namespace

void Quaybell::Installation::installURLPropertyCoding() {
  ::installCoding();
}
