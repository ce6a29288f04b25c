// Opening a pasteboard's contents in one application: every flavor of every
// item is sorted into a candidate (document, URL, text, service content,
// promised file), each item keeps the first that fits, and the candidates
// open in a fixed order: documents, URLs, contents in one "ocon" event,
// promised files, and URLs the application takes only when always-open.
#include "open/QBPasteboardFlavors.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBOpen.h"
#include "Quaybell/open/QBEventAnnotation.h"
#include "Quaybell/open/QBOrvaneEvents.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "binding/BindingLookupFunctions.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "open/QBOpenEnvironment.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"

#include <cassert>
#include <cstring>

using Quaybell::Open::routingCalls;

namespace {

using Context = _QBHandlePasteboard_ApplierContext;

// Mask of bits 0 and 3: PBItemsApplier skips a flavor whose flags carry either one. Flags of 0x08
// or 0x0B are skipped, while 0x06 passes.
constexpr uint8_t kIgnoredFlavorFlags = 0x09;
constexpr uint32_t kAllRoles = 0xFFFFFFFF;
constexpr OVEventClass kCoreEventClass = OV_FOURCC('a', 'e', 'v', 't');
constexpr OVEventID kOpenContentsEventID = OV_FOURCC('o', 'c', 'o', 'n');
constexpr DescType kJWXContainerType = OV_FOURCC('j', 'w', 'x', 'c');

// The order matters: serviceTakes names the first three entries by index (0 UTF-8, 1 UTF-16, 2
// external UTF-16), so a new type belongs at the end.
const char* const kTextTypes[] = {"public.utf8-plain-text", "public.utf16-plain-text",
                                  "public.utf16-external-plain-text", "com.orvane.traditional-halden-plain-text"};

// False also when no bundle data was found, so callers need no null check of their own. The count
// is read through the database's store, which means the context must be open.
bool hasClaims(const Context& c) {
  return c.bundleData && c.bundleData->claims && _VXArrayGetCount(c.context.db->store(), c.bundleData->claims) > 0;
}
bool hasServices(const Context& c) {
  return c.bundleData && c.bundleData->services &&
         _VXArrayGetCount(c.context.db->store(), c.bundleData->services) > 0;
}
// Accept-all answers first and skips the binding query altogether. Otherwise the bundle must be
// able to handle the node in one of the roles of the open mask.
bool accepts(Context& c, FSNode* node) {
  return c.acceptAll ||
         _QBCanBundleHandleNodeOrSchemeOrJWX(&c.context, c.bundleUnit, node, nullptr, nullptr, _kQBOpenRoleMask);
}
bool is(KRStringRef flavor, const char* type) { return _QBFlavorIs(flavor, kr::makeString(type).get()); }
bool setHas(KRSetRef set, const char* value) { return set && KRSetContainsValue(set, kr::makeString(value).get()); }

// The bytes are read as UTF-8 with no base URL. The result is null when they do not form a URL,
// which callers must test.
kr::Ref<KRURLRef> urlFromBytes(const uint8_t* bytes, int64_t length) {
  return kr::adopt(KRURLCreateWithBytes(nullptr, bytes, KRIndex(length), kKRStringEncodingUTF8, nullptr));
}

// A null URL and a failed lookup both give null, and the reason is dropped: a candidate without a
// node is simply not a document.
kr::Ref<FSNode> existingNode(KRURLRef url, FSNodeFlags flags = kFSNodeFlagResolve) {
  return url ? FSNode::nodeWithURL(url, flags, nullptr) : nullptr;
}

// Clears the six maps but not the flags beside them. If urlsExist or contentsExist was already
// set, the later passes just walk empty maps and open nothing.
void emptyCandidates(Context& c) {
  c.documentsByItem.clear();
  c.urlsByItem.clear();
  c.contentsByItem.clear();
  c.contentTypesByItem.clear();
  c.promisesByItem.clear();
  c.textsByItem.clear();
}

// The file-names list: documents keyed by position.
void sortFileNames(Context& c, const KRPasteboardApplyFunctionData* record) {
  // Without claims or accept-all the list ends the sorting: flavors that follow are ignored, but
  // candidates from earlier flavors stay.
  if (!c.acceptAll && !hasClaims(c)) {
    c.stopFlavors = true;
    return;
  }
  // The list replaces everything gathered so far. This happens before it is parsed, so an
  // unreadable list also discards the earlier candidates; the walk then goes on, because
  // stopFlavors is still false.
  emptyCandidates(c);
  const kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, record->bytes, KRIndex(record->length)));
  const kr::Ref<KRTypeRef> list = kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
  if (!list || KRGetTypeID(list.get()) != KRArrayGetTypeID()) return;
  auto array = static_cast<KRArrayRef>(list.get());
  // The key is the position in the list, not the pasteboard's item number. With three paths of
  // which the second is refused, documents are stored under 0 and 2.
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
    auto value = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(array, i));
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return;  // the walk ends unfinished
    kr::Ref<FSNode> node = FSNode::nodeWithPath(static_cast<KRStringRef>(value), kFSNodeFlagResolve, nullptr);
    if (node && accepts(c, node.get())) c.documentsByItem.add(uint64_t(i), node);
  }
  // Set only once the whole list was read. From here PBItemsApplier returns at once for each
  // remaining flavor, so their item numbers cannot mix with the list positions used as keys above.
  c.stopFlavors = true;
}

// Builds both sets at most once per context. The flag is set before the work, so a set that comes
// back null is not asked for again. The caller must have checked hasServices, since bundleData is
// dereferenced here without a test.
void ensureServiceSets(Context& c) {
  if (c.madeServiceSets) return;
  c.madeServiceSets = true;
  kr::Ref<KRMutableSetRef> sendTypes =
      kr::adopt(_QBCreateServiceBindingsSet(&c.context, c.bundleData->services, kQBBindingMapJWX));
  // Merges the conforming types into the send types themselves, so that serviceTakes can settle a
  // conforming flavor with one plain membership test.
  if (sendTypes) {
    kr::Ref<KRMutableSetRef> conforming =
        kr::adopt(_JWTypeSetCopyConformingTypeSet(c.context.db.get(), sendTypes.get(), false));
    if (conforming) {
      const KRIndex n = KRSetGetCount(conforming.get());
      std::vector<const void*> values(static_cast<size_t>(n));
      KRSetGetValues(conforming.get(), values.data());
      for (const void* v : values) KRSetAddValue(sendTypes.get(), v);
    }
  }
  c.serviceTypes = sendTypes;
  c.servicePasteboardTypes =
      kr::adopt(_QBCreateServiceBindingsSet(&c.context, c.bundleData->services, kQBBindingMapRZPasteboard));
}

// Tries three matches in turn: the flavor itself among the send types, then its pasteboard-type
// tags among the services' pasteboard types, then another text encoding in its place. Either set
// may be null, which counts as no match.
bool serviceTakes(Context& c, KRStringRef flavor) {
  KRSetRef types = c.serviceTypes.get();
  KRSetRef pasteboardTypes = c.servicePasteboardTypes.get();
  if (types && KRSetContainsValue(types, flavor)) return true;
  if (pasteboardTypes && KRSetGetCount(pasteboardTypes) > 0) {
    // The tag lookup takes a set of types, so the single flavor is wrapped in one. One shared tag
    // is enough for a match.
    const void* one[] = {flavor};
    const kr::Ref<KRSetRef> single = kr::adopt(KRSetCreate(nullptr, one, 1, &kKRTypeSetCallBacks));
    const kr::Ref<KRMutableSetRef> tags =
        kr::adopt(_JWTypeSetCopyTagSet(c.context.db.get(), single.get(), kJWTagClassRZPboardType));
    if (tags) {
      const KRIndex n = KRSetGetCount(tags.get());
      std::vector<const void*> values(static_cast<size_t>(n));
      KRSetGetValues(tags.get(), values.data());
      for (const void* v : values)
        if (KRSetContainsValue(pasteboardTypes, v)) return true;
    }
  }
  // The encodings stand in for one another. A service that lists only UTF-8 text also takes both
  // UTF-16 flavors, and the old string type serves both UTF-16 flavors as well.
  const bool stringBoard = setHas(pasteboardTypes, "RZStringPboardType");
  if (is(flavor, kTextTypes[1]))
    return setHas(types, kTextTypes[0]) || setHas(types, kTextTypes[2]) || stringBoard;
  if (is(flavor, kTextTypes[2]))
    return setHas(types, kTextTypes[0]) || setHas(types, kTextTypes[1]) || stringBoard;
  // For UTF-8 the old string type is not consulted at this point; that match can only come from
  // the tag lookup above. The fourth text type has no substitutes and falls through to false.
  if (is(flavor, kTextTypes[0])) return setHas(types, kTextTypes[2]) || setHas(types, kTextTypes[1]);
  return false;
}

// The first flavor a service takes wins for its item; later ones return before any lookup. Only
// the type is kept here, and ContentApplier fetches the data when the contents are about to be
// sent.
void sortServiceContent(Context& c, uint64_t item, KRStringRef flavor) {
  if (!hasServices(c) || c.contentsByItem.contains(item)) return;
  ensureServiceSets(c);
  if (!serviceTakes(c, flavor)) return;
  c.contentsExist = true;
  // ContentApplier goes by the keys of this map and finds the type in the other one. Removing an
  // item from this map alone, as DocsApplier does, is therefore enough to keep it from being sent.
  c.contentsByItem.add(item, false);
  c.contentTypesByItem.add(item, kr::Ref<KRStringRef>(flavor));
}

// URLs and texts; true when the flavor was handled there.
bool sortURLOrText(Context& c, uint64_t item, const KRPasteboardApplyFunctionData* record) {
  KRStringRef flavor = record->flavor;
  // Both answers are taken before this flavor adds anything, so they describe what earlier flavors
  // left for the item.
  const bool hasDocument = c.documentsByItem.contains(item), hasURL = c.urlsByItem.contains(item);
  const bool hasBytes = record->bytes && record->length > 0;
  kr::Ref<KRURLRef> url;
  if (is(flavor, "public.file-url")) {
    // A flavor without bytes is reported as not handled, which still lets the service step look at
    // it by type alone.
    if (!hasBytes) return false;
    if (!hasDocument)
      if ((url = urlFromBytes(record->bytes, record->length)))
        if (kr::Ref<FSNode> node = existingNode(url.get())) c.documentsByItem.add(item, node);
    // Handled even when the bytes gave no URL or node: a file URL flavor is not offered to the
    // services once it has bytes.
    return true;
  }
  const bool isURL = JWTypeConformsTo(flavor, KRSTR("public.url")) || is(flavor, "public.url");
  if (isURL || _QBFlavorIs(flavor, kJWX_RZURLPboardType)) {
    if (!hasBytes) return false;
    // The item's first URL stays; a later URL flavor is swallowed without being parsed.
    if (hasURL) return true;
    if (isURL) {
      url = urlFromBytes(record->bytes, record->length);
    } else {
      // This older flavor does not hold plain URL text, so its data goes through a converter of
      // its own.
      const kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, record->bytes, KRIndex(record->length)));
      url = kr::adopt(_QBCreateURLFromMochrelURLFlavorData(data.get()));
    }
    if (!url) return true;
    c.urlsExist = true;
    if (hasDocument) {
      c.urlsByItem.add(item, url);
      return true;
    }
    // A file URL becomes both a document and a URL candidate. If DocsApplier takes the document it
    // removes the URL; if the application refuses the document, the URL passes still have their
    // chance.
    if (Quaybell::fsnode::isFileURL(url.get()))
      if (kr::Ref<FSNode> node = existingNode(url.get())) c.documentsByItem.add(item, node);
    c.urlsByItem.add(item, url);
    return true;
  }
  // Text.
  if (!(hasDocument && hasURL) && !c.textsByItem.contains(item))
    for (const char* type : kTextTypes)
      if (is(flavor, type) || JWTypeConformsTo(flavor, kr::makeString(type).get())) {
        // Only the type is remembered, because a better flavor of the same item may still follow.
        // TextPromotionApplier reads the text after the walk, and the item's first text flavor is
        // the one it gets.
        c.textsByItem.add(item, kr::Ref<KRStringRef>(flavor));
        break;
      }
  // Text is never reported as handled, so the same flavor can also become service content for the
  // item.
  return false;
}

// Called once per flavor record, with the context as refcon. The numbered steps depend on their
// order: a flavor that an early step handles does not reach the service and promise steps below
// it.
void PBItemsApplier(const KRPasteboardApplyFunctionData* record, void* refcon) {
  auto& c = *static_cast<Context*>(refcon);
  // Flavors after a stop, ignored flavors and unnamed ones are skipped.
  if (c.stopFlavors || (record->flags & kIgnoredFlavorFlags) || !record->flavor) return;
  const uint64_t item = uint64_t(record->item);
  KRStringRef flavor = record->flavor;
  // Once there is a promise-contents item, every item is a promise.
  if (c.hasPromiseContentsItem) c.promisesByItem.add(item, nullptr);
  // A list of file names gives documents.
  if (_QBFlavorIs(flavor, kJWX_RZFilenamesPboardType) && record->bytes && record->length > 0) {
    sortFileNames(c, record);
    return;
  }
  // A promise-contents item replaces the promises gathered so far.
  if (_QBFlavorIs(flavor, kJWX_RZPromiseContentsPboardType)) {
    // From here on step 2 enters the item of each flavor that passes step 1, with no type, and
    // step 9 adds nothing more. Promises noted earlier are dropped first, so the list starts again
    // with this item. The flag also shuts the second URL pass.
    c.hasPromiseContentsItem = true;
    c.promiseContentsItem = item;
    c.promisesByItem.clear();
    c.promisesByItem.add(item, nullptr);
    return;
  }
  // A URL or a text, when the application takes anything or claims some.
  const bool claims = hasClaims(c);
  // An application with services but no claims skips this step, so its URLs and texts can only
  // travel as service content.
  if (c.acceptAll || claims)
    if (sortURLOrText(c, item, record)) return;
  // Content for the application's services.
  sortServiceContent(c, item, flavor);
  // A promised file, when the application may take it.
  if ((c.acceptAll || claims) && !c.hasPromiseContentsItem && _QBFlavorIs(flavor, kJWX_PromisedFileContentType))
    c.promisesByItem.add(item, kr::Ref<KRStringRef>(kJWX_PromisedFileURL));
}

// A failed read and missing data look the same to callers: both give null.
kr::Ref<KRDataRef> fetch(Context& c, uint64_t item, KRStringRef flavor) {
  KRPasteboardDataResult result{};
  KRPasteboardCopyData(&result, c.pasteboard, -1, KRPasteboardItemID(item), flavor);
  return result.status == 0 ? result.data : nullptr;
}

// Fills only the gaps that real document and URL flavors left for the item. The text is not even
// fetched when both are present.
void TextPromotionApplier(uint64_t item, KRStringRef type, Context& c) {
  const bool needsDocument = !c.documentsByItem.contains(item), needsURL = !c.urlsByItem.contains(item);
  if (!needsDocument && !needsURL) return;
  const kr::Ref<KRDataRef> data = fetch(c, item, type);
  if (!data) return;
  const kr::Ref<KRStringRef> text = kr::adopt(_QBCreateScrubbedStringFromFlavorData(data.get(), type));
  // The empty test must come before the first character is read.
  if (!text || KRStringGetLength(text.get()) == 0) return;
  const UniChar first = KRStringGetCharacterAtIndex(text.get(), 0);
  // Text such as "/tmp/a.txt" or "~/a.txt" can only become a document. If no node comes of it, the
  // item gets nothing from its text.
  if (first == '/' || first == '~') {
    // A path taken unchanged, never a URL.
    if (needsDocument)
      if (kr::Ref<FSNode> node =
              FSNode::nodeWithPath(text.get(), kFSNodeFlagCheckReachable | kFSNodeFlagResolve, nullptr))
        c.documentsByItem.add(item, node);
    return;
  }
  const kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, text.get(), nullptr));
  if (!url) return;
  // The flag must go with the entry, since _QBHandlePasteboardItems skips both URL passes while it
  // is false. Whether the application can handle the URL is decided later, in URLsApplier.
  if (needsURL) {
    c.urlsExist = true;
    c.urlsByItem.add(item, url);
  }
  if (needsDocument && Quaybell::fsnode::isFileURL(url.get()))
    if (kr::Ref<FSNode> node = existingNode(url.get())) c.documentsByItem.add(item, node);
}

// A refused document leaves the item's other candidates in place for the later steps. An accepted
// one removes them, so the item is not opened a second time as a URL, content or promise.
void DocsApplier(uint64_t item, const kr::Ref<FSNode>& node, Context& c) {
  if (!accepts(c, node.get())) return;
  c.documentList.push_back(node);
  c.urlsByItem.remove(item);
  c.contentsByItem.remove(item);
  c.promisesByItem.remove(item);
}

// Runs in two passes over the same map. The first takes URLs the application can handle and
// removes them, so the second sees only the leftovers. Those failed the same handler check before,
// so in practice accept-all is what lets them through.
void URLsApplier(uint64_t item, const kr::Ref<KRURLRef>& url, Context& c) {
  if (c.firstURLPass) {
    if (!_QBCanBundleHandleURL(&c.context, c.bundleUnit, url.get(), kAllRoles)) return;
    // Stored in the list before the map entry is removed, because the reference passed in may
    // point into that entry.
    c.urlList.push_back(url);
    c.urlsByItem.remove(item);
  } else {
    if (c.hasPromiseContentsItem) return;
    if (!c.acceptAll && !_QBCanBundleHandleURL(&c.context, c.bundleUnit, url.get(), kAllRoles)) return;
    c.urlList.push_back(url);
  }
  c.contentsByItem.remove(item);
  c.contentTypesByItem.remove(item);
  c.promisesByItem.remove(item);
}

// The data and type lists grow together, and packContents pairs them by index. The item's URL and
// promise are dropped even when the data could not be fetched, so a failed read does not fall back
// to them.
void ContentApplier(uint64_t item, Context& c) {
  if (const kr::Ref<KRStringRef>* type = c.contentTypesByItem.find(item))
    if (kr::Ref<KRDataRef> data = fetch(c, item, type->get())) {
      c.contentDataList.push_back(data);
      c.contentTypeList.push_back(*type);
    }
  c.urlsByItem.remove(item);
  c.promisesByItem.remove(item);
}

// Opens the items through the ordinary open path.
QB_NODISCARD OSStatus openItems(Context& c, const std::vector<kr::Ref<KRURLRef>>& urls, const OVKeyDesc* keyDescriptor,
                   const QBApplicationParameters_V1* appParams, _QBOpen2Options* options, QBLaunchPSN* outSerialNumber,
                   bool* launched, kr::Ref<const RZError>* error) {
  kr::Ref<KRMutableArrayRef> list = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& url : urls) KRArrayAppendValue(list.get(), url.get());
  uint8_t wasLaunched = 0;
  if (!_QBOpenStuff(list.get(), _kQBOpenRoleMask, keyDescriptor, appParams, options, outSerialNumber,
                    outSerialNumber ? 1 : 0, nullptr, &wasLaunched, error))
    return _QBGetOSStatusFromRZError(error->get());
  if (wasLaunched) *launched = true;
  return 0;
}

// A node reached through an alias is passed on as the alias itself, not as its target.
std::vector<kr::Ref<KRURLRef>> documentURLs(const std::vector<kr::Ref<FSNode>>& nodes) {
  std::vector<kr::Ref<KRURLRef>> urls;
  for (const auto& node : nodes) {
    const kr::Ref<const FSNode> alias = node->referringAliasNode();
    const FSNode* which = alias ? alias.get() : node.get();
    urls.emplace_back(which->URL());
  }
  return urls;
}

QB_NODISCARD OSStatus failWith(OSStatus status, kr::Ref<const RZError>* error, const char* function, int line) {
  if (error && !*error) (void)_QBGetRZErrorFromOSStatusImpl(status, error, function, line);
  return status;
}

}  // namespace

// The refcon is the data object retained by borrowingDescriptor. The bytes belong to it, so
// releasing it is all there is to do and the pointer argument is ignored.
void _QBDisposeContentData(const void*, OVSize, void* refcon) {
  if (refcon) KRRelease(static_cast<KRTypeRef>(refcon));
}

namespace {

// One descriptor that borrows the data's bytes and keeps the data alive.
QB_NODISCARD OSStatus borrowingDescriptor(DescType type, KRDataRef data, OVDesc* out) {
  KRRetain(data);
  const OSStatus status = OVCreateDescFromExternalPtr(type, KRDataGetBytePtr(data), OVSize(KRDataGetLength(data)),
                                                      &_QBDisposeContentData, const_cast<void*>(static_cast<const void*>(data)), out);
  if (status != 0) KRRelease(data);
  return status;
}

QB_NODISCARD OSStatus packContents(const Context& c, OVDescList* list) {
  OSStatus recorded = 0;
  for (size_t i = 0; i < c.contentDataList.size(); ++i) {
    KRStringRef type = c.contentTypeList[i].get();
    KRDataRef data = c.contentDataList[i].get();
    const kr::Ref<KRStringRef> tag = kr::adopt(JWTypeCopyPreferredTagWithClass(type, kJWTagClassOSType));
    const OSType code = tag ? JWGetOSTypeFromString(tag.get()) : 0;
    OVDesc desc;
    OVInitializeDesc(&desc);
    OSStatus status = 0;
    if (tag && code) {
      status = borrowingDescriptor(code, data, &desc);
    } else {
      QB_LOG_DEFAULT(_QBOpenLog(),
                     "Received data for 'ocon' whose JWX (%{public}@) has no OSType tags. Packing the data and JWX "
                     "in a single blob.",
                     type);
      const kr::Ref<KRDictionaryRef> blob = kr::adopt(KRDictionaryCreateWithItems(KRSTR("jwx"), type, KRSTR("data"), data));
      if (!blob) {
        status = kQBOutOfMemoryErr;
      } else {
        KRStringRef failure = nullptr;
        const kr::Ref<KRDataRef> bytes =
            kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(blob.get())),
                                               kKRPropertyListBinaryFormat_v1_0, 0, &failure));
        if (failure) KRRelease(failure);
        status = bytes ? borrowingDescriptor(kJWXContainerType, bytes.get(), &desc) : -1;
      }
    }
    if (status == 0) status = OVPutDesc(list, 0, &desc);
    OVDisposeDesc(&desc);
    if (status != 0) recorded = status;
  }
  return recorded;
}

// Sends the contents in one "ocon" event, which launches the application
// or goes to it when it runs.
QB_NODISCARD OSStatus sendContents(Context& c, const OVKeyDesc* keyDescriptor, const QBApplicationParameters_V1* appParams,
                      _QBOpen2Options* options, QBLaunchPSN* outSerialNumber, bool* launched,
                      kr::Ref<const RZError>* error) {
  const kr::Ref<FSNode> appNode = c.applicationNode;
  const QBLaunchFlags flags = appParams->flags;
  OrvaneEvent event, list, annotations;
  OVInitializeDesc(&event);
  OVInitializeDesc(&list);
  OVInitializeDesc(&annotations);
  const audit_token_t* token = nullptr;
  QBLaunchPSN psn;
  OSStatus status = OVCreateOrvaneEvent(kCoreEventClass, kOpenContentsEventID, nullptr, kOVAutoGenerateReturnID,
                                        kOVAnyTransactionID, &event);
  if (status == 0) status = _QBAddOptionalParamToOV(&event, keyDescriptor);
  if (status == 0 && (flags & kQBLaunchWithoutRestoringState)) status = _QBAddStateRestoreNoParamToOV(&event);
  if (status == 0 && !(flags & kQBLaunchNoActivation)) {
    const uint8_t yes = 1;
    status = OVPutParamPtr(&event, OV_FOURCC('a', 'a', 'p', 'd'), OV_FOURCC('b', 'o', 'o', 'l'), &yes, 1);
  }
  if (status == 0) status = OVCreateList(nullptr, 0, false, &list);
  if (status == 0) status = packContents(c, &list);
  if (status == 0) status = OVPutParamDesc(&event, OV_FOURCC('-', '-', '-', '-'), &list);
  if (status == 0) {
    const std::optional<audit_token_t> launcher = options ? options->launcherAuditToken() : std::nullopt;
    if (!routingCalls().createAnnotations(keyDescriptor, appParams, launcher ? &*launcher : nullptr, &annotations,
                                          error))
      status = _QBGetOSStatusFromRZError(error->get());
  }
  if (status == 0 && !(token = _QBGetAuditTokenForSelf())) status = kQBNoLaunchPermissionErr;
  if (status == 0) {
    const kr::Ref<KRArrayRef> slices = kr::adopt(Quaybell::Open::requestedSlicesForAppParamsAndOpen2Options(appParams, options));
    status = routingCalls().launch(&c.context, c.bundleUnit, appNode.get(), flags, options,
                                   int64_t(reinterpret_cast<intptr_t>(appParams->asyncLaunchRefCon)), appParams->args,
                                   &event, &annotations, slices.get(), appParams->environment, token, &psn, error);
    if (status == 0 || status == kQBNothingMoreToDoErr) {
      *launched = true;
      if (outSerialNumber) *outSerialNumber = psn;
      status = 0;
    } else if (status == kQBAlreadyRunningStatus) {
      if (error) *error = nullptr;
      const uint32_t words[2] = {psn.high, psn.low};
      status = OVPutAttributePtr(&event, OV_FOURCC('a', 'd', 'd', 'r'), OV_FOURCC('p', 's', 'n', ' '), words,
                                 sizeof words);
      if (status == 0) {
        routingCalls().restoreApplicationType(psn);
        if (!routingCalls().annotateAndSendWithOptions(&event, &annotations, token, flags, options, error))
          status = _QBGetOSStatusFromRZError(error ? error->get() : nullptr);
      }
      if (status == 0 && outSerialNumber) *outSerialNumber = psn;
    }
  }
  if (status != 0 && (flags & kQBLaunchShowErrors) &&
      routingCalls().errorStatusIsDisplayedToUser(status, error ? error->get() : nullptr) &&
      routingCalls().launcherNeedsErrorHandler(status)) {
    if (const audit_token_t* self = _QBGetAuditTokenForSelf()) {
      const kr::Ref<KRMutableDictionaryRef> dict =
          routingCalls().createErrorDict(&c.context, status, kOpenContentsEventID, appNode.get(), c.bundleUnit);
      if (dict) routingCalls().errorDictPost(self, dict.get());
    } else {
      QB_LOG_ERROR(_QBOpenLog(), "could not get audit token for current task in order to post error info");
    }
  }
  OVDisposeDesc(&annotations);
  OVDisposeDesc(&list);
  OVDisposeDesc(&event);
  if (status != 0) return failWith(status, error, "_QBOpenContentItems", 6238);
  return 0;
}

}  // namespace

// Texts are promoted only after the whole walk. A URL flavor that comes after a text flavor of the
// same item therefore still wins over the text.
OSStatus _QBSortPasteboardItems(_QBHandlePasteboard_ApplierContext* context) {
  // Must come first: the walk compares flavors with the kJWX constants.
  _QBInitFlavorGlobals();
  if (const OSStatus status = KRPasteboardApplyFunction(context->pasteboard, -1, &PBItemsApplier, context))
    return status;
  for (const auto& [item, type] : context->textsByItem.entries()) TextPromotionApplier(item, type.get(), *context);
  return 0;
}

bool _QBCreateAppNode(const QBApplicationParameters_V1* appParams, kr::Ref<FSNode>* outNode,
                      kr::Ref<const RZError>* outError) {
  assert(appParams != nullptr && "inAppParams != NULL");
  kr::Ref<FSNode> node;
  kr::Ref<const RZError> error;
  bool ok = true;
  if (appParams->version >= 1 && appParams->applicationPSN) {
    const kr::Ref<QBASNRef> asn =
        kr::adopt(_QBASNCreate(nullptr, appParams->applicationPSN->high, appParams->applicationPSN->low));
    if (!asn) {
      (void)_QBGetRZErrorFromOSStatusImpl(kQBOutOfMemoryErr, &error, "_QBCreateAppNodeForPSN", __LINE__);
      ok = false;
    } else {
      const kr::Ref<KRDictionaryRef> info = kr::adopt(_QBCopyApplicationInformation(-2, asn.get(), _kQBBundlePathKey));
      const void* path = info ? KRDictionaryGetValue(info.get(), _kQBBundlePathKey) : nullptr;
      if (!info) {
        QB_LOG_ERROR(_QBOpenLog(),
                     "OPEN: Return kQBApplicationNotFoundErr because we matched a PSN, couldn't get that asnRef "
                     "information, asnRef=%{public}@",
                     static_cast<KRTypeRef>(asn.get()));
        (void)_QBGetRZErrorFromOSStatusImpl(kQBApplicationNotFoundErr, &error, "_QBCreateAppNodeForPSN", __LINE__);
        ok = false;
      } else if (!path || KRGetTypeID(static_cast<KRTypeRef>(path)) != KRStringGetTypeID()) {
        QB_LOG_ERROR(_QBOpenLog(),
                     "OPEN: Return kQBApplicationNotFoundErr because we matched a PSN but that application record "
                     "doesn't have a bundle path, asnRef=%{public}@",
                     static_cast<KRTypeRef>(asn.get()));
        (void)_QBGetRZErrorFromOSStatusImpl(kQBApplicationNotFoundErr, &error, "_QBCreateAppNodeForPSN", __LINE__);
        ok = false;
      } else {
        node = FSNode::nodeWithPath(static_cast<KRStringRef>(path), 0, &error);
        ok = node != nullptr;
      }
    }
  } else {
    const FSNodeFlags flags =
        kFSNodeFlagResolve | ((appParams->flags & kQBLaunchAllowLoginUI) ? FSNodeFlags(kFSNodeFlagResolveAllowsUI) : FSNodeFlags(0));
    if (appParams->version >= 1 && appParams->applicationURL) {
      node = FSNode::nodeWithURL(appParams->applicationURL, flags, &error);
      ok = node != nullptr;
    } else if (appParams->applicationRef) {
      node = FSNode::alloc()->initWithFSRef(appParams->applicationRef, 1, flags, &error);
      ok = node != nullptr;
    }
  }
  if (!ok) {
    if (!error) (void)_QBGetRZErrorFromOSStatusImpl(kQBFileNotFoundErr, &error, "_QBCreateAppNode", __LINE__);
    if (outError) *outError = error;
    return false;
  }
  if (outNode) *outNode = node;
  return true;
}

OSStatus _QBHandlePasteboardItems(KRTypeRef pasteboard, QBRolesMask, const OVKeyDesc* keyDescriptor,
                                  const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                                  uint32_t pasteboardOption, QBLaunchPSN* outSerialNumber, uint8_t* outLaunched,
                                  kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> localError;
  kr::Ref<const RZError>* error = outError ? outError : &localError;
  *error = nullptr;
  Context c;
  c.pasteboard = pasteboard;
  struct ContextCloser {
    QBContext* context;
    ~ContextCloser() {
      if (context->db) _QBContextDestroy(context);
    }
  } closer{&c.context};
  auto fail = [&](OSStatus status) { return failWith(status, error, "_QBHandlePasteboardItems", 6514); };

  // The database, the application's node and its registered bundle.
  if (!_QBContextInitReturningError(&c.context, error)) return fail(_QBGetOSStatusFromRZError(error->get()));
  c.acceptAll = pasteboardOption == 2;
  if (!appParams) return fail(kQBParamErr);
  if (!_QBCreateAppNode(appParams, &c.applicationNode, error)) return fail(_QBGetOSStatusFromRZError(error->get()));
  if (const OSStatus status = _QBFindOrRegisterBundleNode(&c.context, c.applicationNode.get(), nullptr, 0x0E000002,
                                                          nullptr, &c.bundleUnit, &c.bundleData))
    return fail(status);
  // The items sorted into documents, URLs, contents and promises.
  if (_QBSortPasteboardItems(&c) != 0) return fail(kQBDataUnavailableErr);

  bool opened = false, launched = false;
  // The documents are opened together,
  for (const auto& [item, node] : c.documentsByItem.entries()) DocsApplier(item, node, c);
  if (!c.documentList.empty()) {
    if (const OSStatus status = openItems(c, documentURLs(c.documentList), keyDescriptor, appParams, options,
                                          outSerialNumber, &launched, error))
      return fail(status);
    opened = true;
  }
  // then the URLs the application can handle,
  if (c.urlsExist) {
    c.firstURLPass = true;
    for (const auto& [item, url] : c.urlsByItem.entries()) URLsApplier(item, url, c);
    if (!c.urlList.empty()) {
      if (const OSStatus status =
              openItems(c, c.urlList, keyDescriptor, appParams, options, outSerialNumber, &launched, error))
        return fail(status);
      opened = true;
    }
  }
  // the contents sent to the application,
  if (c.contentsExist) {
    for (const auto& entry : c.contentsByItem.entries()) ContentApplier(entry.first, c);
    if (!c.contentDataList.empty()) {
      if (const OSStatus status =
              sendContents(c, keyDescriptor, appParams, options, outSerialNumber, &launched, error))
        return fail(status);
      opened = true;
    }
  }
  // the promised files once written,
  if (!c.promisesByItem.empty()) {
    c.documentList.clear();
    if (!_QBCollectPasteboardFilePromises(&c, error)) return fail(_QBGetOSStatusFromRZError(error->get()));
    if (!c.documentList.empty()) {
      if (const OSStatus status = openItems(c, documentURLs(c.documentList), keyDescriptor, appParams, options,
                                            outSerialNumber, &launched, error))
        return fail(status);
      opened = true;
    }
  }
  // and the URLs left, when there is no promise-contents item (those it
  // can handle, or any when it takes anything).
  bool finished = false;
  if (c.urlsExist) {
    c.firstURLPass = false;
    c.urlList.clear();
    for (const auto& [item, url] : c.urlsByItem.entries()) URLsApplier(item, url, c);
    if (!c.urlList.empty()) {
      if (const OSStatus status =
              openItems(c, c.urlList, keyDescriptor, appParams, options, outSerialNumber, &launched, error))
        return fail(status);
      finished = true;
    }
  }
  // Nothing opened is a failure (kQBFileNotFoundErr).
  if (!finished && !opened) return fail(kQBFileNotFoundErr);
  if (outLaunched) *outLaunched = launched ? 1 : 0;
  return 0;
}
