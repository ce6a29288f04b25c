// QBSecureCoding.cpp — deep class checks and the decoding that applies them.
#include "base/QBSecureCoding.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"

#include "Kelvane/Kelvane.h"

#include <atomic>
#include <initializer_list>
#include <vector>

namespace {

// A class found by name once it is registered; a miss is asked again later,
// since the class may come with a library loaded afterwards.
class NamedClass {
 public:
  // Being constexpr, the constructor lets the global instances below be set up at compile time,
  // with no class lookup while static objects are still being initialised.
  explicit constexpr NamedClass(const char* name) noexcept : name_(name) {}
  const RZClass* get() noexcept {
    const RZClass* cls = cls_.load(std::memory_order_acquire);
    // No lock is taken, so threads that meet an empty cache may each do the lookup. The release
    // store pairs with the acquire load above. A null result is never stored, which is what lets a
    // later call ask again.
    if (!cls && (cls = RZClass::named(name_))) cls_.store(cls, std::memory_order_release);
    return cls;
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the instances below pass string
  // literals.
  const char* name_;
  std::atomic<const RZClass*> cls_{nullptr};
};

NamedClass gRecord("QBRecord");
NamedClass gBundleRecord("QBBundleRecord");
NamedClass gPellmarkProxy("_QBPellmarkRecordProxy");

bool containsClass(KRSetRef classes, const RZClass* cls) noexcept {
  // A null cls is a class not registered yet. It answers false here instead of being looked up in
  // the set, so callers can pass NamedClass::get() unchecked.
  return classes && cls && KRSetContainsValue(classes, cls);
}

bool setHoldsRecordClass(KRSetRef classes) noexcept {
  return containsClass(classes, gRecord.get()) || containsClass(classes, gBundleRecord.get());
}

// Builds a set from the listed classes and leaves out nulls, so setOf({nullptr}) is an empty set
// and not a null one. The checks below treat the two differently: a null set of value classes
// means no test, an empty one lists nothing an element could match.
kr::Ref<KRSetRef> setOf(std::initializer_list<const RZClass*> classes) {
  std::vector<const void*> values;
  for (const RZClass* c : classes)
    if (c) values.push_back(c);
  return kr::adopt(KRSetCreate(nullptr, values.data(), static_cast<KRIndex>(values.size()), &kKRTypeSetCallBacks));
}

// classes plus extra (none of them null).
kr::Ref<KRSetRef> setAdding(KRSetRef classes, std::initializer_list<const RZClass*> extra) {
  // Works on a copy, so the caller's set is not changed. A null set counts as empty.
  kr::Ref<KRMutableSetRef> all = classes ? kr::adopt(KRSetCreateMutableCopy(nullptr, 0, classes))
                                         : kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (const RZClass* c : extra)
    if (c) KRSetAddValue(all, c);
  return kr::Ref<KRSetRef>(all.get());
}

bool passes(const void* value, KRSetRef classes) noexcept {
  return _QBIsKindOfClasses(static_cast<const kr::Object*>(value), classes) != 0;
}

// Every element the object enumerates passes for the classes; false for an
// object that is no collection.
bool everyElementPasses(const kr::Object* obj, KRSetRef classes) noexcept {
  const KRTypeID type = obj->typeID();
  // Arrays and ordered sets are walked by index, so the walk can stop at the first element that
  // fails. An empty collection passes.
  if (type == KRArrayGetTypeID() || type == KROrderedSetGetTypeID()) {
    const bool isArray = type == KRArrayGetTypeID();
    const auto* array = reinterpret_cast<KRArrayRef>(obj);
    const auto* orderedSet = reinterpret_cast<KROrderedSetRef>(obj);
    const KRIndex count = isArray ? KRArrayGetCount(array) : KROrderedSetGetCount(orderedSet);
    for (KRIndex i = 0; i < count; ++i) {
      const void* value = isArray ? KRArrayGetValueAtIndex(array, i) : KROrderedSetGetValueAtIndex(orderedSet, i);
      if (!passes(value, classes)) return false;
    }
    return true;
  }
  // KRSetApplyFunction and KRDictionaryApplyFunction take a plain function and a context pointer,
  // so the lambdas capture nothing and the classes and the result travel in this struct.
  struct Walk {
    KRSetRef classes;
    bool ok;
  } walk{classes, true};
  if (type == KRSetGetTypeID()) {
    KRSetApplyFunction(
        reinterpret_cast<KRSetRef>(obj),
        [](const void* value, void* context) {
          auto* w = static_cast<Walk*>(context);
          // The walk can't be broken off from inside the callback. Once one element has failed, ok
          // stays false and the remaining visits do no test.
          if (w->ok) w->ok = passes(value, w->classes);
        },
        &walk);
    return walk.ok;
  }
  // For a dictionary the elements are its keys; the values are not looked at here.
  // everyEntryPasses tests both.
  if (type == KRDictionaryGetTypeID()) {
    KRDictionaryApplyFunction(
        reinterpret_cast<KRDictionaryRef>(obj),
        [](const void* key, const void*, void* context) {
          auto* w = static_cast<Walk*>(context);
          if (w->ok) w->ok = passes(key, w->classes);
        },
        &walk);
    return walk.ok;
  }
  return false;
}

// Fails the coder with the corrupt-data error of the method and line.
void failCoder(RZCoder& coder, const char* method, int32_t line) {
  kr::Ref<const RZError> error = Quaybell::makeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError, method, line);
  coder.failWithError(error.get());
}

// Decodes through qb_decodeObjectOfClasses, then applies the deep check.
template <class Check>
kr::Ref<const kr::Object> decodeChecked(RZCoder& coder, KRSetRef classes, KRStringRef key, Check check,
                                        const char* method, int32_t line) {
  kr::Ref<const kr::Object> obj = qb_decodeObjectOfClasses(coder, classes, key);
  // A null from the decoder goes back as it is: either nothing was decoded or the coder has
  // already been failed, and a second error must not be added.
  if (!obj || check(obj.get())) return obj;
  // The refused object is let go before the coder is told, so it is not held while the coder deals
  // with the failure.
  obj.reset();
  failCoder(coder, method, line);
  return nullptr;
}

}  // namespace

namespace Quaybell {

const RZClass* recordClass() noexcept { return gRecord.get(); }
const RZClass* bundleRecordClass() noexcept { return gBundleRecord.get(); }
const RZClass* pellmarkRecordProxyClass() noexcept { return gPellmarkProxy.get(); }

}  // namespace Quaybell

// ---- Class checks -------------------------------------------------------------

Boolean _QBIsKindOfClasses(const kr::Object* obj, KRSetRef classes) {
  // A null set refuses here, unlike in the collection checks below, where null classes mean that
  // elements are not tested. Those callers must handle null before they reach this function.
  if (!obj || !classes) return FALSE;
  if (rz::isKindOfClasses(obj, classes)) return TRUE;
  // The proxy stands in for a record only when the caller's set itself names one of the record
  // classes. With a set of just the string class, a proxy object is refused.
  if (!setHoldsRecordClass(classes) || !rz::isKindOf(obj, gPellmarkProxy.get())) return FALSE;
  QB_LOG_DEBUG(_QBDefaultLog(),
               "Caller is checking if an object is a (maybe bundle) record, so allowing the Pellmark proxy too.");
  return TRUE;
}

Boolean _QBClassListContainsBundleRecord(KRTypeRef classes) {
  // Accepts a set or an array of classes; any other type answers FALSE. Only the listed classes
  // themselves count, with no search through their superclasses.
  if (!classes) return FALSE;
  const RZClass* record = gRecord.get();
  const RZClass* bundleRecord = gBundleRecord.get();
  const KRTypeID type = KRGetTypeID(classes);
  if (type == KRSetGetTypeID()) return setHoldsRecordClass(static_cast<KRSetRef>(classes)) ? TRUE : FALSE;
  if (type == KRArrayGetTypeID()) {
    auto array = static_cast<KRArrayRef>(classes);
    const KRRange all = KRRangeMake(0, KRArrayGetCount(array));
    // A record class that is not registered yet is null and is skipped, so the array is never
    // searched for null.
    return ((record && KRArrayContainsValue(array, all, record)) ||
            (bundleRecord && KRArrayContainsValue(array, all, bundleRecord)))
               ? TRUE
               : FALSE;
  }
  return FALSE;
}

Boolean _QBIsSequenceOfClassWithValuesOfClasses(const kr::Object* obj, const RZClass* sequenceClass,
                                                KRSetRef valueClasses) {
  if (!obj) return FALSE;
  // The tests run from cheap to costly. A null sequenceClass accepts any collection type, and null
  // valueClasses ends the check without visiting an element. A null object fails even when both
  // are null.
  if (sequenceClass && !rz::isKindOf(obj, sequenceClass)) return FALSE;
  if (!valueClasses) return TRUE;
  return everyElementPasses(obj, valueClasses) ? TRUE : FALSE;
}

Boolean _QBIsArrayWithValuesOfClasses(const kr::Object* obj, KRSetRef classes) {
  return _QBIsSequenceOfClassWithValuesOfClasses(obj, RZClass::array(), classes);
}

Boolean _QBIsArrayWithValuesOfClass(const kr::Object* obj, const RZClass* cls) {
  // A null cls is passed on as a null set, so only the array itself is checked. The temporary set
  // lives until the end of the full expression, which covers the call.
  return _QBIsArrayWithValuesOfClasses(obj, cls ? setOf({cls}).get() : nullptr);
}

Boolean _QBIsSetWithValuesOfClasses(const kr::Object* obj, KRSetRef classes) {
  return _QBIsSequenceOfClassWithValuesOfClasses(obj, RZClass::set(), classes);
}

Boolean _QBIsSetWithValuesOfClass(const kr::Object* obj, const RZClass* cls) {
  return _QBIsSetWithValuesOfClasses(obj, cls ? setOf({cls}).get() : nullptr);
}

namespace {

// Every key and value of the dictionary passes its test (a null test passes
// all).
template <class KeyTest, class ValueTest>
bool everyEntryPasses(const kr::Object* obj, const KeyTest& keyPasses, const ValueTest& valuePasses) {
  // An object that is not a dictionary fails before the cast below; an empty dictionary passes,
  // since no entry can clear ok.
  if (!obj || !rz::isKindOf(obj, RZClass::dictionary())) return false;
  struct Walk {
    const KeyTest& keyPasses;
    const ValueTest& valuePasses;
    bool ok;
  } walk{keyPasses, valuePasses, true};
  KRDictionaryApplyFunction(
      reinterpret_cast<KRDictionaryRef>(obj),
      [](const void* key, const void* value, void* context) {
        auto* w = static_cast<Walk*>(context);
        // The key is tested first and the value only if the key passed. After the first failure
        // the remaining entries are skipped.
        if (w->ok) w->ok = w->keyPasses(key) && w->valuePasses(value);
      },
      &walk);
  return walk.ok;
}

// What _QBIsKindOfClasses answers for a set of the one class, without
// making the set: a dictionary of many entries is checked in one pass.
bool isKindOfClass(const void* value, const RZClass* cls) noexcept {
  const auto* obj = static_cast<const kr::Object*>(value);
  if (!obj) return false;
  if (rz::isKindOf(obj, cls)) return true;
  // The class is compared by identity, so asking for a subclass of a record class does not let the
  // proxy in. Callers must not pass a null cls: it would equal the null of an unregistered record
  // class.
  if ((cls != gRecord.get() && cls != gBundleRecord.get()) || !rz::isKindOf(obj, gPellmarkProxy.get())) return false;
  QB_LOG_DEBUG(_QBDefaultLog(),
               "Caller is checking if an object is a (maybe bundle) record, so allowing the Pellmark proxy too.");
  return true;
}

}  // namespace

Boolean _QBIsDictionaryWithKeysAndValuesOfClasses(const kr::Object* obj, KRSetRef keyClasses,
                                                  KRSetRef valueClasses) {
  return everyEntryPasses(
             obj, [&](const void* key) { return !keyClasses || passes(key, keyClasses); },
             [&](const void* value) { return !valueClasses || passes(value, valueClasses); })
             ? TRUE
             : FALSE;
}

Boolean _QBIsDictionaryWithKeysAndValuesOfClass(const kr::Object* obj, const RZClass* keyClass,
                                                const RZClass* valueClass) {
  return everyEntryPasses(
             obj, [&](const void* key) { return !keyClass || isKindOfClass(key, keyClass); },
             [&](const void* value) { return !valueClass || isKindOfClass(value, valueClass); })
             ? TRUE
             : FALSE;
}

// ---- Decoding -----------------------------------------------------------------

kr::Ref<const kr::Object> qb_decodeObjectOfClasses(RZCoder& coder, KRSetRef classes, KRStringRef key) {
  // Starts as the caller's own set and is replaced by an extended copy only when the proxy has to
  // be allowed as well. The caller's set stays as it was for the check after decoding.
  kr::Ref<KRSetRef> allowed(classes);
  if (setHoldsRecordClass(classes) && gPellmarkProxy.get()) {
    QB_LOG_DEBUG(_QBDefaultLog(),
                 "Caller wants to code a (maybe bundle) record object, so allowing coding the Pellmark proxy too.");
    allowed = setAdding(classes, {gPellmarkProxy.get()});
  }
  kr::Ref<const kr::Object> obj = coder.decodeObjectOfClasses(allowed.get(), key);
  // Tests only the top object, against the caller's classes; _QBIsKindOfClasses accepts the proxy
  // by the same rule that widened the set. Contents of a collection are left to decodeChecked.
  if (!obj || _QBIsKindOfClasses(obj.get(), classes)) return obj;
  obj.reset();
  failCoder(coder, "-[RZCoder(QuaybellAdditions) qb_decodeObjectOfClasses:forKey:]", 197);
  return nullptr;
}

kr::Ref<const kr::Object> qb_decodeObjectOfClass(RZCoder& coder, const RZClass* cls, KRStringRef key) {
  return qb_decodeObjectOfClasses(coder, setOf({cls}).get(), key);
}

kr::Ref<const kr::Object> qb_decodeArrayWithValuesOfClass(RZCoder& coder, const RZClass* cls, KRStringRef key) {
  // The coder must be allowed both the array class and cls, and it can't tell which belongs where.
  // With cls the string class, [["a"]] uses only allowed classes, yet the deep check refuses it
  // because the inner array is not a string. A lone string is refused too, as it is no array.
  kr::Ref<KRSetRef> values = setOf({cls});
  return decodeChecked(
      coder, setOf({RZClass::array(), cls}).get(), key,
      [&](const kr::Object* obj) { return _QBIsArrayWithValuesOfClasses(obj, values.get()) != 0; },
      "-[RZCoder(QuaybellAdditions) qb_decodeArrayWithValuesOfClass:forKey:]", 210);
}

kr::Ref<const kr::Object> qb_decodeSetWithValuesOfClass(RZCoder& coder, const RZClass* cls, KRStringRef key) {
  // The set class and cls are both allowed while decoding, so the check afterwards confirms that
  // the outer object is the set and that its elements are of cls.
  return decodeChecked(
      coder, setOf({RZClass::set(), cls}).get(), key,
      [&](const kr::Object* obj) { return _QBIsSetWithValuesOfClass(obj, cls) != 0; },
      "-[RZCoder(QuaybellAdditions) qb_decodeSetWithValuesOfClass:forKey:]", 222);
}

kr::Ref<const kr::Object> qb_decodeDictionaryWithKeysOfClass(RZCoder& coder, const RZClass* keyClass,
                                                             KRSetRef valueClasses, KRStringRef key) {
  kr::Ref<KRSetRef> keyClasses = setOf({keyClass});
  // Key and value classes are merged for the coder and told apart again by the check. With string
  // keys and number values, {"a": "b"} can be decoded because strings are allowed for keys, but is
  // then refused for its value.
  return decodeChecked(
      coder, setAdding(valueClasses, {RZClass::dictionary(), keyClass}).get(), key,
      [&](const kr::Object* obj) {
        return _QBIsDictionaryWithKeysAndValuesOfClasses(obj, keyClasses.get(), valueClasses) != 0;
      },
      "-[RZCoder(QuaybellAdditions) qb_decodeDictionaryWithKeysOfClass:valuesOfClasses:forKey:]", 241);
}

kr::Ref<const kr::Object> qb_decodeDictionaryWithKeysOfClass(RZCoder& coder, const RZClass* keyClass,
                                                             const RZClass* valueClass, KRStringRef key) {
  // Wraps the class in a set even when it is null, so the values are always tested; passing a null
  // set on would skip that test.
  return qb_decodeDictionaryWithKeysOfClass(coder, keyClass, setOf({valueClass}).get(), key);
}

kr::Ref<const kr::Object> qb_unarchivedObjectOfClass(const RZClass* cls, KRDataRef data,
                                                     kr::Ref<const RZError>* error) {
  kr::Ref<const kr::Object> obj = RZKeyedUnarchiver::unarchivedObjectOfClass(cls, data, error);
  // A null root returns with the unarchiver's error untouched. Otherwise the root is tested again
  // here, and a new error is written only for a root that fails this test.
  if (!obj || _QBIsKindOfClasses(obj.get(), setOf({cls}).get())) return obj;
  if (error) {
    *error = Quaybell::makeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError,
                                   "+[RZKeyedUnarchiver(QuaybellAdditions) qb_unarchivedObjectOfClass:fromData:error:]",
                                   161);
  }
  return nullptr;
}

// ---- Property lists -----------------------------------------------------------

KRSetRef ZRZGetPropertyListClasses() {
  // Made under the static's once-only guard; never released.
  static const KRSetRef classes = setOf({RZClass::array(), RZClass::data(), RZClass::date(), RZClass::dictionary(),
                                         RZClass::number(), RZClass::string()})
                                      .leak();
  return classes;
}

const kr::Object* ZRZDictionaryObjectForKeyOfClass(KRDictionaryRef dict, KRTypeRef key, const RZClass* cls) {
  if (!dict || !key) return nullptr;
  const auto* obj = static_cast<const kr::Object*>(KRDictionaryGetValue(dict, key));
  // An object of the wrong class answers null just like an absent key, so callers can't tell the
  // two apart. A null cls accepts whatever is stored.
  if (obj && cls && !rz::isKindOf(obj, cls)) return nullptr;
  return obj;
}
