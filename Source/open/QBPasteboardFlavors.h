// QBPasteboardFlavors.h — the vocabulary of pasteboard opening: the flavor
// type identifiers, the send types of an application's services and the
// strings its claims bind to, small readers of flavor data; the capability
// test; and the opening of a pasteboard's contents in one application with
// its promised files.
//
// - The flavor type identifiers are made once per process
//   (_QBInitFlavorGlobals); they stay valid for the process's life.
// - Flavor data is outside input (any process of the user fills a
//   pasteboard): property lists that are not what a reader wants, text that
//   does not decode or is too long, URLs that do not parse give none.
// - Promised files stay inside the paste folder: a promised name that is
//   absolute, climbs with "..", or leads outside through a link gives no
//   file, as a name that gives no node does.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRPasteboard.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/open/QBOpen.h"
#include "Quaybell/open/QBPasteboardContents.h"
#include "Quaybell/tables/QBBundleData.h"
#include "VXStore/VXArray.h"

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

class FSNode;

// The flavor type identifiers (null until _QBInitFlavorGlobals).
extern KRStringRef kJWX_RZFilenamesPboardType;
extern KRStringRef kJWX_RZURLPboardType;
extern KRStringRef kJWX_RZFilesPromisePboardType;
extern KRStringRef kJWX_RZPromiseContentsPboardType;
extern KRStringRef kJWX_PromisedFileURL;
extern KRStringRef kJWX_PromisedFileContentType;

void _QBInitFlavorGlobals();

Boolean _QBCanApplicationHandlePasteboardItems(KRTypeRef pasteboard, KRURLRef applicationURL);

// The send types of the services (units of the array) that send and return
// nothing, of the map's class; the claims' strings of the map's class (and
// those their type identifiers' active types declare) for claims meeting
// `roles`. Owned; null when the set cannot be made.
KRMutableSetRef _QBCreateServiceBindingsSet(QBContext* context, VXArrayID services, QBBindingMapID map);
KRMutableSetRef _QBCreateClaimBindingsSet(QBContext* context, uint32_t roles, VXArrayID claims, QBBindingMapID map);

// The first index in [start, start + length) whose flavor equals the type,
// or -1.
KRIndex _QBGetFirstIndexOfJWX(const std::vector<kr::Ref<KRStringRef>>& flavors, KRIndex start, KRIndex length,
                              KRStringRef type);
// The primary extension of a path or name (owned), or null.
KRStringRef _QBCopyPathExtension(KRStringRef name);
// The URL of a URL-flavor property list (owned), or null.
KRURLRef _QBCreateURLFromMochrelURLFlavorData(KRDataRef data);
// Plain text of one of the four text flavors, decoded and cleaned (owned),
// or null.
KRStringRef _QBCreateScrubbedStringFromFlavorData(KRDataRef data, KRStringRef type);
// Whether the type identifier is the flavor (compared without case).
bool _QBFlavorIs(KRStringRef flavor, KRStringRef type);

// _QBCreateAppNode: the node of the application the parameters name, none
// when they name none.
QB_NODISCARD bool _QBCreateAppNode(const QBApplicationParameters_V1* appParams, kr::Ref<FSNode>* outNode,
                      kr::Ref<const RZError>* outError);

QB_NODISCARD OSStatus _QBHandlePasteboardItems(KRTypeRef pasteboard, QBRolesMask roles, const OVKeyDesc* keyDescriptor,
                                  const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                                  uint32_t pasteboardOption, QBLaunchPSN* outSerialNumber, uint8_t* outLaunched,
                                  kr::Ref<const RZError>* outError);

// A map keyed by item identifier that keeps the first value stored for a
// key and walks in the order of insertion.
template <class V>
class _QBItemMap {
 public:
  bool contains(uint64_t key) const { return find(key) != nullptr; }
  const V* find(uint64_t key) const {
    for (const auto& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  void add(uint64_t key, V value) {
    if (!contains(key)) entries_.emplace_back(key, std::move(value));
  }
  void remove(uint64_t key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        entries_.erase(it);
        return;
      }
  }
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // A copy of the entries, to walk while the map changes.
  std::vector<std::pair<uint64_t, V>> entries() const { return entries_; }

 private:
  std::vector<std::pair<uint64_t, V>> entries_;
};

// The working state of one pasteboard open. A map that `exists` was made
// (first insertion, or a step that empties it).
struct _QBHandlePasteboard_ApplierContext {
  QBContext context{};
  KRTypeRef pasteboard = nullptr;
  kr::Ref<FSNode> applicationNode;
  QBBundleID bundleUnit = 0;
  const QBBundleData* bundleData = nullptr;
  bool stopFlavors = false;
  bool acceptAll = false;
  bool firstURLPass = false;
  bool hasPromiseContentsItem = false;
  uint64_t promiseContentsItem = 0;
  kr::Ref<KRMutableSetRef> serviceTypes;
  kr::Ref<KRMutableSetRef> servicePasteboardTypes;
  bool madeServiceSets = false;
  _QBItemMap<kr::Ref<FSNode>> documentsByItem;
  _QBItemMap<kr::Ref<KRURLRef>> urlsByItem;
  bool urlsExist = false;
  _QBItemMap<kr::Ref<KRStringRef>> textsByItem;
  _QBItemMap<bool> contentsByItem;
  bool contentsExist = false;
  _QBItemMap<kr::Ref<KRStringRef>> contentTypesByItem;
  _QBItemMap<kr::Ref<KRStringRef>> promisesByItem;  // a null value: the promise-contents form
  std::vector<kr::Ref<FSNode>> documentList;
  std::vector<kr::Ref<KRURLRef>> urlList;
  std::vector<kr::Ref<KRDataRef>> contentDataList;
  std::vector<kr::Ref<KRStringRef>> contentTypeList;
};

// The disposal of an event descriptor that borrows the bytes of a data
// object: releases the data object (refcon).
void _QBDisposeContentData(const void* bytes, OVSize length, void* refcon);

// Sorts every flavor of the context's pasteboard into candidates and
// promotes texts: 0, or the pasteboard's status. Without bundle data only an
// always-open context sorts files, URLs and texts (nothing asks the
// database).
QB_NODISCARD OSStatus _QBSortPasteboardItems(_QBHandlePasteboard_ApplierContext* context);

QB_NODISCARD bool _QBCollectPasteboardFilePromises(_QBHandlePasteboard_ApplierContext* context, kr::Ref<const RZError>* outError);
void _QBHandlePasteboard_CollectPromiseFlavorsApplier(uint64_t item, KRStringRef flavor,
                                                      _QBHandlePasteboard_ApplierContext* context);

namespace Quaybell::Open {

// The clock and the nap of the wait for older-form promised files; tests
// give a fake clock (an empty member: the real one).
struct PromiseClock {
  std::function<void(std::chrono::milliseconds nap)> sleep;
};
void setPromiseClockForTesting(PromiseClock clock);
// The paste location (an empty function: the user's private paste folder,
// "quaybell-paste-promises" in the runtime folder or its private fallback;
// a function answering null: none, and collecting promises fails).
void setPasteFolderForTesting(std::function<kr::Ref<FSNode>()> folder);

}  // namespace Quaybell::Open
