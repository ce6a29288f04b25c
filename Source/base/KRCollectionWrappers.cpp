// KRCollectionWrappers.cpp — the dictionary and array wrappers.
#include "base/KRCollectionWrappers.h"

namespace {

// The type check lets the wrappers take any object: one of another type is treated like null.
KRDictionaryRef asDictionary(KRTypeRef value) noexcept {
  return value && KRGetTypeID(value) == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(value) : nullptr;
}

struct ApplyContext {
  KRArray::ApplierFunction function;
  KRArrayRef array;
  void* context;
};

// Adapts the runtime's two-argument callback to ApplierFunction, which also receives the array.
void KRArrayWrapperFunc(const void* value, void* context) {
  const auto* c = static_cast<const ApplyContext*>(context);
  if (c->function) c->function(value, c->array, c->context);
}

}  // namespace

// When the value is not a dictionary, dict_ is null and the destructor releases nothing, even with
// owned set; that reference stays with the caller.
KRDictionary::KRDictionary(KRTypeRef dict, bool owned) noexcept : dict_(asDictionary(dict)), owned_(owned) {}

KRDictionary::~KRDictionary() {
  if (owned_ && dict_) KRRelease(dict_);
}

KRTypeRef KRDictionary::CopyValue(KRTypeRef key) const noexcept {
  if (!key || !dict_) return nullptr;
  KRTypeRef value = KRDictionaryGetValue(dict_, key);
  return value ? KRRetain(value) : nullptr;
}

bool KRDictionary::EqualValue(KRTypeRef key, KRTypeRef value) const noexcept {
  if (!key || !value || !dict_) return false;
  const void* present = nullptr;
  // Asks for presence separately, so an absent key is not confused with a stored null.
  return KRDictionaryGetValueIfPresent(dict_, key, &present) && KREqual(present, value);
}

KRMutableDictionary::KRMutableDictionary(KRTypeRef dict, bool adopt) noexcept : owned_(true) {
  if (adopt && dict) {
    // Adopting checks no type and adds no reference: the caller must pass a mutable dictionary it
    // owns and must not release it afterwards.
    dict_ = static_cast<KRMutableDictionaryRef>(const_cast<void*>(dict));
  } else if (KRDictionaryRef source = asDictionary(dict)) {
    dict_ = KRDictionaryCreateMutableCopy(nullptr, 0, source);
  } else {
    dict_ = KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  }
}

KRMutableDictionary::~KRMutableDictionary() {
  if (owned_ && dict_) KRRelease(dict_);
}

void KRArray::Apply(ApplierFunction function, void* context) const {
  if (!array_) return;
  // The context can live on the stack because it is only needed until the apply call returns.
  ApplyContext c{function, array_.get(), context};
  KRArrayApplyFunction(array_.get(), KRRangeMake(0, KRArrayGetCount(array_.get())), KRArrayWrapperFunc, &c);
}
