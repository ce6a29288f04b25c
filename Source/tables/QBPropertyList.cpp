// QBPropertyList.cpp — the answers of a property list that holds nothing,
// which every subclass replaces.
#include "Quaybell/tables/QBPropertyList.h"

#include "Quaybell/tables/QBBundleInfoCachedValues.h"
#include "Quaybell/tables/QBLazyPropertyList.h"

// Every factory here builds a _QBLazyPropertyList and returns it as a QBPropertyList reference, so
// callers see only the base interface whether the source was data, a dictionary or a URL. The
// lookups below answer null, an empty dictionary or a value set without values.
// _applicationIdentifier and copyDebugDescription hold no answers of their own: they are built on
// objectForKey and _expensiveDictionaryRepresentation.
RZ_REGISTER_CLASS(QBPropertyList, RZObject);

namespace {

kr::Ref<KRDictionaryRef> emptyDictionary() {
  return kr::adopt(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

}  // namespace

QBPropertyList::~QBPropertyList() = default;

kr::Ref<const QBPropertyList> QBPropertyList::propertyListWithData(KRDataRef data) {
  // The list is built on its own copy, so a caller that later changes a mutable data object does
  // not change the list. Null data and a failed copy both end in the null property list path
  // below.
  kr::Ref<KRDataRef> copy = data ? kr::adopt(KRDataCreateCopy(nullptr, data)) : nullptr;
  if (!copy) return kr::Ref<const QBPropertyList>(_QBLazyPropertyList::lazyPropertyListWithPropertyList(nullptr).get());
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyList::lazyPropertyListWithPropertyListData(copy.get()).get());
}

kr::Ref<const QBPropertyList> QBPropertyList::propertyListWithDictionary(KRDictionaryRef dictionary) {
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyList::lazyPropertyListWithPropertyList(dictionary).get());
}

kr::Ref<const QBPropertyList> QBPropertyList::propertyListWithContentsOfURL(KRURLRef url, KROptionFlags options,
                                                                            kr::Ref<const RZError>* error) {
  return kr::Ref<const QBPropertyList>(
      _QBLazyPropertyList::lazyPropertyListWithPropertyListURL(url, options, error).get());
}

kr::Ref<KRStringRef> QBPropertyList::_applicationIdentifier() const {
  // The order decides: a string under the prefixed key wins, and the plain key is looked up only
  // when the first lookup gives nothing.
  for (KRStringRef key : {KRSTR("com.orvane.application-identifier"), KRSTR("application-identifier")})
    if (kr::Ref<const kr::Object> value = objectForKey(key, RZClass::string()))
      return kr::Ref<KRStringRef>(rz::handle<KRStringRef>(value.get()));
  return nullptr;
}

kr::Ref<const kr::Object> QBPropertyList::objectForKey(KRStringRef, const RZClass*) const { return nullptr; }

kr::Ref<const kr::Object> QBPropertyList::objectForKey(KRStringRef, const RZClass*, const RZClass*) const {
  return nullptr;
}

kr::Ref<const kr::Object> QBPropertyList::objectForKeyCheckingKeyClassCheckingValueClass(KRStringRef, const RZClass*,
                                                                                         const RZClass*) const {
  return nullptr;
}

// The result is an object for the requested keys backed by an empty dictionary, not null.
kr::Ref<const QBBundleInfoCachedValues> QBPropertyList::objectsForKeys(KRSetRef keys) const {
  return QBBundleInfoCachedValues::_initWithKeys(keys, emptyDictionary().get());
}

kr::Ref<KRDictionaryRef> QBPropertyList::_expensiveDictionaryRepresentation() const { return emptyDictionary(); }

void QBPropertyList::detach() const {}

// No contents are duplicated; the copy is this same object with one more reference.
kr::Ref<const RZObject> QBPropertyList::copy() const { return kr::Ref<const RZObject>(this); }

KRStringRef QBPropertyList::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p>"), rzClass()->nameString(),
                                  static_cast<const void*>(this));
}

// This builds the whole dictionary just to print it, whereas copyDescription prints only class
// name and address.
KRStringRef QBPropertyList::copyDebugDescription() const {
  kr::Ref<KRDictionaryRef> dictionary = _expensiveDictionaryRepresentation();
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> %@"), rzClass()->nameString(),
                                  static_cast<const void*>(this), dictionary.get());
}
