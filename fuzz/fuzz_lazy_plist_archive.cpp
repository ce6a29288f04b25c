// Archives of lazy property lists from another process: whatever decodes
// must answer every lookup, prewarm, detach, copy and archive again, and the
// archive it writes must decode to a list of the same class with the same
// dictionary.
#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "tables/QBLazyPropertyList.h"
#include "FuzzCheck.h"

namespace {

const _QBLazyPropertyList* decoded(KRDataRef data, kr::Ref<const kr::Object>& holder) {
  holder = RZKeyedUnarchiver::unarchivedObjectOfClass(_QBLazyPropertyList::staticClass(), data, nullptr);
  const auto* list = rz::cast<_QBLazyPropertyList>(holder.get());
  check(!holder || list);
  return list;
}

bool sameDictionary(KRDictionaryRef a, KRDictionaryRef b) { return (!a && !b) || (a && b && KREqual(a, b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The classes register as their code loads; name them before decoding.
  for (const RZClass* cls : {_QBEmptyPropertyList::staticClass(), _QBDictionaryBackedPropertyList::staticClass(),
                             _QBDataBackedPropertyList::staticClass(), _QBAggregatePropertyList::staticClass(),
                             _QBPlugInPropertyList::staticClass()})
    (void)cls;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(size)));
  kr::Ref<const kr::Object> holder;
  const _QBLazyPropertyList* list = decoded(data.get(), holder);
  if (!list) return 0;

  kr::Ref<KRDictionaryRef> whole = list->propertyList();
  for (KRStringRef key : {KRSTR("KRBundleIdentifier"), KRSTR("a"), KRSTR("a:b"), KRSTR("")}) {
    (void)list->objectForKey(key, nullptr);
    (void)list->objectForKey(key, RZClass::string());
    (void)list->objectForKey(key, RZClass::array(), RZClass::string());
    (void)list->objectForKey(key, RZClass::dictionary(), RZClass::number());
  }
  const void* keys[] = {KRSTR("KRBundleIdentifier"), KRSTR("a:b")};
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, keys, 2, &kKRTypeSetCallBacks));
  check(list->uncheckedObjectsForKeys(set.get()) != nullptr);
  check(list->objectsForKeys(set.get()) != nullptr);
  list->prewarm();
  kr::Ref<const RZObject> copy = list->copy();
  check(copy != nullptr);
  list->detach();
  check(sameDictionary(list->propertyList().get(), whole.get()));

  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(list, true, nullptr);
  check(again != nullptr);
  kr::Ref<const kr::Object> secondHolder;
  const _QBLazyPropertyList* second = decoded(again.get(), secondHolder);
  check(second && second->rzClass() == list->rzClass());
  check(sameDictionary(second->propertyList().get(), whole.get()));
  return 0;
}
