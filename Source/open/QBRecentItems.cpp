// The recent-items lists through the run-time facility.
#include "Quaybell/open/QBRecentItems.h"

#include <dlfcn.h>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBErrors.h"
#include "open/QBTallyfileFacility.h"
#include "filesystem/FSNode.h"

namespace {

using Create = QBTallyfileRef (*)(KRAllocatorRef, KRStringRef, KRTypeRef);
using CopyProperty = KRTypeRef (*)(QBTallyfileRef, KRStringRef);
using InsertItemURL = KRDictionaryRef (*)(QBTallyfileRef, KRDictionaryRef, KRStringRef, KRTypeRef, KRURLRef,
                                          KRDictionaryRef, KRArrayRef);

constexpr OSStatus kListUnavailable = kQBIOErr;

template <class Pointer>
using Symbol = Quaybell::Open::TallyfileSymbol<Pointer>;

Symbol<Create> gCreate("QBTallyfileCreate");
Symbol<CopyProperty> gCopyProperty("QBTallyfileCopyProperty");
Symbol<InsertItemURL> gInsertItemURL("QBTallyfileInsertItemURL");
Symbol<const KRStringRef*> gApplicationItems("kQBTallyfileRecentApplicationItems");
Symbol<const KRStringRef*> gDocumentItems("kQBTallyfileRecentDocumentItems");
Symbol<const KRStringRef*> gServerItems("kQBTallyfileRecentServerItems");
Symbol<const KRStringRef*> gMaxAmount("kQBTallyfileRecentItemsMaxAmount");
Symbol<const KRDictionaryRef*> gBeforeFirst("kQBTallyfileItemBeforeFirst");

constinit std::atomic<QBTallyfileRef> gLists[3] = {nullptr, nullptr, nullptr};
constinit std::atomic<uint32_t> gSeeds[3] = {0, 0, 0};

KRStringRef listKind(QBRecentItemListType type) {
  const KRStringRef* kind = type == kQBRecentApplicationsList ? gApplicationItems.get()
                            : type == kQBRecentDocumentsList  ? gDocumentItems.get()
                                                              : gServerItems.get();
  return kind ? *kind : nullptr;
}

}  // namespace

QBTallyfileRef _QBGetRecentItemsSharedList(QBRecentItemListType type, std::atomic<uint32_t>** outSeed) {
  if (type < kQBRecentApplicationsList || type > kQBRecentServersList) return nullptr;
  const size_t index = size_t(type - 1);
  QBTallyfileRef list = gLists[index].load(std::memory_order_acquire);
  if (!list) {
    Create create = gCreate.get();
    KRStringRef kind = listKind(type);
    QBTallyfileRef made = create && kind ? create(nullptr, kind, nullptr) : nullptr;
    // A null handle is kept as none, so a later call tries again; of two
    // threads that race here, the first handle stored is the one kept.
    if (made && !gLists[index].compare_exchange_strong(list, made, std::memory_order_acq_rel)) made = list;
    list = made;
  }
  if (outSeed) *outSeed = &gSeeds[index];
  return list;
}

OSStatus _QBGetRecentItemCount(int16_t* count, QBRecentItemListType type) {
  QBTallyfileRef list = _QBGetRecentItemsSharedList(type, nullptr);
  CopyProperty copy = gCopyProperty.get();
  const KRStringRef* name = gMaxAmount.get();
  if (!list || !copy || !name || !*name) return kListUnavailable;
  kr::Ref<KRTypeRef> value = kr::adopt(copy(list, *name));
  if (!value || KRGetTypeID(value.get()) != KRNumberGetTypeID()) return kListUnavailable;
  int16_t amount = 0;
  if (!KRNumberGetValue(static_cast<KRNumberRef>(value.get()), kKRNumberSInt16Type, &amount)) return kListUnavailable;
  if (count) *count = amount;
  return 0;
}

OSStatus _QBAddRecentNode(QBContext*, const FSNode* node, const void*, QBRecentItemListType type, Boolean add) {
  if (!node || type == 0) return kQBParamErr;
  if (!add) return 0;
  QBTallyfileRef list = _QBGetRecentItemsSharedList(type, nullptr);
  if (!list) return 0;
  // A node that was never given a URL has none to add.
  if (!node->isInitialized()) return kListUnavailable;
  kr::Ref<const kr::Object> name;
  kr::Ref<const RZError> error;
  if (!node->getResourceValue(&name, RZURLLocalizedNameKey, 1, &error)) {
    // An item that simply has no localized name (nothing here provides one
    // yet) is added without a name, as when the error carries no status.
    const OSStatus status = error ? _QBGetOSStatusFromRZError(error.get()) : 0;
    if (status != 0 && status != kQBDataUnavailableErr) return status;
    name = nullptr;
  }
  KRURLRef url = node->URL();
  if (!url) return kListUnavailable;
  InsertItemURL insert = gInsertItemURL.get();
  const KRDictionaryRef* beforeFirst = gBeforeFirst.get();
  if (!insert || !beforeFirst) return 0;  // a facility without them has no list
  KRStringRef displayName =
      name && name->typeID() == KRStringGetTypeID() ? rz::handle<KRStringRef>(name.get()) : nullptr;
  kr::Ref<KRDictionaryRef> item = kr::adopt(insert(list, *beforeFirst, displayName, nullptr, url, nullptr, nullptr));
  // The metadata index that would mark the URL as used is absent here.
  return item ? 0 : kListUnavailable;
}
