// The exported functions over the recent-items lists and the update after an
// open (see Quaybell/open/QBRecentItems.h).
#include "Quaybell/open/QBRecentItems.h"

#include <dlfcn.h>

#include <cstring>

#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "open/QBTallyfileFacility.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchCompletion.h"
#include "open/QBBodies.h"

namespace {

using SnapshotFn = KRArrayRef (*)(QBTallyfileRef, uint32_t*);
using SeedFn = uint32_t (*)(QBTallyfileRef);
using InsertFn = KRDictionaryRef (*)(QBTallyfileRef, KRDictionaryRef, KRStringRef, KRTypeRef, KRURLRef, KRDictionaryRef,
                                     KRArrayRef);
using RemoveAllFn = OSStatus (*)(QBTallyfileRef);
using SetPropertyFn = OSStatus (*)(QBTallyfileRef, KRStringRef, KRTypeRef);
using ItemCopyFn = KRTypeRef (*)(KRDictionaryRef);

constexpr OSStatus kListUnavailable = kQBIOErr;
constexpr OSStatus kArrayUnavailable = kQBNoCodeStringErr;
constexpr QBBundleClass kApplicationClass = 2;

template <class Pointer>
using Symbol = Quaybell::Open::TallyfileSymbol<Pointer>;

// The facility is looked up at run time, so get() may give null; the functions below test each
// pointer before using it. The two data symbols point at a constant and need one more dereference.
Symbol<SnapshotFn> gSnapshot("QBTallyfileCopySnapshot");
Symbol<SeedFn> gSeed("QBTallyfileGetSeedValue");
Symbol<InsertFn> gInsert("QBTallyfileInsertItemURL");
Symbol<RemoveAllFn> gRemoveAll("QBTallyfileRemoveAllItems");
Symbol<SetPropertyFn> gSetProperty("QBTallyfileSetProperty");
Symbol<ItemCopyFn> gDisplayName("QBTallyfileItemCopyDisplayName");
Symbol<ItemCopyFn> gAliasData("QBTallyfileItemCopyAliasData");
Symbol<ItemCopyFn> gBookmarkData("QBTallyfileItemCopyBookmarkData");
Symbol<ItemCopyFn> gBinding("_QBTallyfileItemCopyBinding");
Symbol<const KRStringRef*> gMaxAmount("kQBTallyfileRecentItemsMaxAmount");
Symbol<const KRDictionaryRef*> gBeforeFirst("kQBTallyfileItemBeforeFirst");

// Reads one attribute of a list item and owns the result, which itemValue adopts. A facility
// without the function gives an empty reference, the same as an item without the value, so callers
// need a single test.
kr::Ref<KRTypeRef> itemValue(Symbol<ItemCopyFn>& copy, KRDictionaryRef item) {
  ItemCopyFn fn = copy.get();
  return fn ? kr::adopt(fn(item)) : kr::Ref<KRTypeRef>();
}

// The desktop search's mark-as-used of an opened item: there is no metadata
// index on this platform, so nothing records it.
void markAsUsed(const FSNode*) {}

// Inserts those of the group that would stay on
// the list and marks the rest as used.
template <class Admit>
void addGroup(QBContext* context, const std::vector<const FSNode*>& group, QBRecentItemListType type,
              std::vector<const FSNode*>& marked, Admit admit) {
  // A limit that cannot be read counts as zero: nothing is inserted and the whole group goes to
  // marked.
  int16_t maximum = 0;
  if (_QBGetRecentItemCount(&maximum, type) != 0) maximum = 0;
  for (size_t i = 0; i < group.size(); ++i) {
    // Only the tail of the group that fits the limit is inserted, since earlier items would be
    // pushed out again. With 5 nodes and a maximum of 3, i = 0 and 1 leave 5 and 4 remaining and
    // are skipped; i = 2 leaves 3 and is the first one added. The size test comes before admit,
    // which spares skipped nodes the bundle lookup.
    const size_t remaining = group.size() - i;
    const bool added = maximum > 0 && remaining <= size_t(maximum) && admit(group[i]) &&
                       _QBAddRecentNode(context, group[i], nullptr, type, true) == 0;
    if (!added) marked.push_back(group[i]);
  }
}

}  // namespace

// Creates the three shared lists ahead of their first use. With prime set it also takes a snapshot
// of each and drops it at once, for the sake of the fetch alone.
void _QBRecentsInit(Boolean prime) {
  for (QBRecentItemListType type : {kQBRecentApplicationsList, kQBRecentDocumentsList, kQBRecentServersList}) {
    QBTallyfileRef list = _QBGetRecentItemsSharedList(type, nullptr);
    if (prime && list)
      if (SnapshotFn snapshot = gSnapshot.get()) kr::Ref<KRArrayRef> dropped = kr::adopt(snapshot(list, nullptr));
  }
}

OSStatus _QBAddRecentItem(const char* path, QBRecentItemListType type) {
  if (!path || type == 0) return kQBParamErr;
  QBTallyfileRef list = _QBGetRecentItemsSharedList(type, nullptr);
  if (!list) return 0;
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path), KRIndex(std::strlen(path)), false));
  if (!url) return kQBOutOfMemoryErr;
  InsertFn insert = gInsert.get();
  const KRDictionaryRef* beforeFirst = gBeforeFirst.get();
  if (!insert || !beforeFirst) return kListUnavailable;
  kr::Ref<KRDictionaryRef> item = kr::adopt(insert(list, *beforeFirst, nullptr, nullptr, url.get(), nullptr, nullptr));
  return item ? 0 : kListUnavailable;
}

// Compares each list's current seed with the one _QBCopyRecentItems last stored. The stored seeds
// start at 0, so a list with any other seed counts as changed until it has been copied once.
// Nothing is recorded here, so the answer stays true until the next copy.
Boolean _QBRecentItemsChanged(void) {
  SeedFn seedOf = gSeed.get();
  for (QBRecentItemListType type : {kQBRecentApplicationsList, kQBRecentDocumentsList, kQBRecentServersList}) {
    std::atomic<uint32_t>* recorded = nullptr;
    QBTallyfileRef list = _QBGetRecentItemsSharedList(type, &recorded);
    if (list && seedOf && recorded && seedOf(list) != recorded->load(std::memory_order_acquire)) return true;
  }
  return false;
}

OSStatus _QBRemoveRecentItems(QBRecentItemListType type) {
  QBTallyfileRef list = _QBGetRecentItemsSharedList(type, nullptr);
  RemoveAllFn removeAll = gRemoveAll.get();
  if (!list || !removeAll) return kListUnavailable;
  return removeAll(list);
}

// Converts a snapshot into an array of dictionaries with the keys Binding, DisplayName, Bookmark
// and Alias. The caller owns the array it receives.
OSStatus _QBCopyRecentItems(QBRecentItemListType type, KRArrayRef* outItems) {
  std::atomic<uint32_t>* recorded = nullptr;
  QBTallyfileRef list = _QBGetRecentItemsSharedList(type, &recorded);
  SnapshotFn snapshot = gSnapshot.get();
  if (!list || !snapshot) return kListUnavailable;
  uint32_t seed = 0;
  kr::Ref<KRArrayRef> items = kr::adopt(snapshot(list, &seed));
  if (!items) return kListUnavailable;
  // The seed belongs to this very snapshot, so a change made after it still shows up in
  // _QBRecentItemsChanged. It is stored even if building the array fails below.
  if (recorded) recorded->store(seed, std::memory_order_release);
  const KRIndex count = KRArrayGetCount(items.get());
  kr::Ref<KRMutableArrayRef> copied = kr::adopt(KRArrayCreateMutable(nullptr, count, &kKRTypeArrayCallBacks));
  if (!copied) return kArrayUnavailable;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(items.get(), i);
    if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) continue;
    KRDictionaryRef item = static_cast<KRDictionaryRef>(value);
    kr::Ref<KRTypeRef> binding = itemValue(gBinding, item);
    kr::Ref<KRTypeRef> name = itemValue(gDisplayName, item);
    kr::Ref<KRTypeRef> alias = itemValue(gAliasData, item);
    kr::Ref<KRTypeRef> bookmark = itemValue(gBookmarkData, item);
    // An entry needs a name and at least one way to find the item again, alias or bookmark. The
    // binding is optional. Items that fall short are left out, so the result can be shorter than
    // the snapshot.
    if (!name || (!alias && !bookmark)) continue;
    kr::Ref<KRMutableDictionaryRef> entry = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 4, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    if (!entry) continue;
    if (binding) KRDictionarySetValue(entry.get(), KRSTR("Binding"), binding.get());
    KRDictionarySetValue(entry.get(), KRSTR("DisplayName"), name.get());
    if (bookmark) KRDictionarySetValue(entry.get(), KRSTR("Bookmark"), bookmark.get());
    if (alias) KRDictionarySetValue(entry.get(), KRSTR("Alias"), alias.get());
    KRArrayAppendValue(copied.get(), entry.get());
  }
  // Ownership passes to the caller only here; without outItems the reference releases the array on
  // return.
  if (outItems) *outItems = copied.leak();
  return 0;
}

// Writes the same property that _QBGetRecentItemCount reads, as a 16-bit number in both
// directions. Missing facility parts are reported as a parameter error here, unlike in the
// neighbouring functions.
OSStatus _QBSetRecentItemCount(int16_t count, QBRecentItemListType type) {
  QBTallyfileRef list = _QBGetRecentItemsSharedList(type, nullptr);
  SetPropertyFn setProperty = gSetProperty.get();
  const KRStringRef* name = gMaxAmount.get();
  if (!list || !setProperty || !name || !*name) return kQBParamErr;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt16Type, &count));
  if (!number) return kQBParamErr;
  return setProperty(list, *name, number.get());
}

// Sorts the opened nodes into applications and documents, then lets addGroup fill each list under
// its own limit. Elements that are not FSNode objects are ignored.
void _QBAddNodesToRecentsAfterOpening(KRArrayRef nodes) {
  if (!nodes || KRArrayGetCount(nodes) == 0) return;
  QBContext context{};
  if (_QBContextInit(&context) != 0) return;
  // These vectors borrow their pointers; the nodes array keeps the objects alive until the
  // function returns.
  std::vector<const FSNode*> applications, documents, marked;
  for (KRIndex i = 0, count = KRArrayGetCount(nodes); i < count; ++i) {
    const kr::Object* object = rz::object(KRArrayGetValueAtIndex(nodes, i));
    if (!object || !rz::isKindOf(object, FSNode::staticClass())) continue;
    const FSNode* node = static_cast<const FSNode*>(object);
    (_QBGetBundleClassForNode(&context, node) == kApplicationClass ? applications : documents).push_back(node);
  }
  // Applications without a registered bundle unit, and those flagged as UI elements or
  // background-only, stay off the list.
  addGroup(&context, applications, kQBRecentApplicationsList, marked, [&](const FSNode* node) {
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    return _QBBundleFindWithNode(&context, node, &unit, &data) == 0 && unit != 0 && data &&
           (data->_bundleFlags & (kQBBundleFlagUIElement | kQBBundleFlagBackgroundOnly)) == 0;
  });
  // A plain folder is not listed as a document, but a package, which is a directory shown as one
  // item, is.
  addGroup(&context, documents, kQBRecentDocumentsList, marked, [&](const FSNode* node) {
    return !node->isDirectory() || _QBNodeIsPackage(&context, node, nullptr);
  });
  for (const FSNode* node : marked) markAsUsed(node);
  // Both admit functions and addGroup use the context, so it is destroyed after the last of them
  // has run.
  _QBContextDestroy(&context);
}

// Turns URLs into nodes and hands them on in the same order. Values that are not URLs, and URLs
// for which no node can be made, are dropped; if none remain, the callee returns at once on the
// empty array.
void _QBAddToRecentsAfterOpening(KRArrayRef urls) {
  if (!urls) return;
  kr::Ref<KRMutableArrayRef> nodes = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  if (!nodes) return;
  for (KRIndex i = 0, count = KRArrayGetCount(urls); i < count; ++i) {
    KRTypeRef url = KRArrayGetValueAtIndex(urls, i);
    if (!url || KRGetTypeID(url) != KRURLGetTypeID()) continue;
    if (kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(static_cast<KRURLRef>(url), kFSNodeFlagCheckReachable, nullptr))
      KRArrayAppendValue(nodes.get(), rz::handle<KRTypeRef>(node.get()));
  }
  _QBAddNodesToRecentsAfterOpening(nodes.get());
}

// A launch adds its application to the recent items as an open does.
void Quaybell::Installation::installRecentItemsFunctions() {
  Quaybell::Launch::CompletionCalls c;
  c.addNodesToRecents = &_QBAddNodesToRecentsAfterOpening;
  Quaybell::Launch::installCompletionCalls(c);
}
