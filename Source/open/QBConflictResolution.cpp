// Document conflict resolution, both sides (Quaybell/open/QBConflictResolution.h).
//
// The opener asks the resolver about each document in conflict in turn and
// waits for every answer as long as the event library's longest wait; a
// resolver that exits ends the wait with the transport's error.
#include "Quaybell/open/QBConflictResolution.h"

#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"

#include "Kelvane/KRData.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/open/QBOVSupport.h"
#include "base/QBInvalidParameter.h"
#include "filesystem/FSNode.h"

#include <cstring>

// Settles documents with unresolved conflicts before they are opened. On the opener's side the
// nodes whose attribute marks a conflict are picked out, each is sent to the resolver in an event,
// and the reply gives a yes or no and perhaps further documents. Those are inserted into the open
// state right behind the document they belong to, and a handler is found for each. On the
// resolver's side the document is read out of the event, and the answer is written into the reply.
// Both sides share the keywords below.
int32_t _QBConflictResolverProcessIdentifier = 0;
const KRStringRef kQBUnresolvedConflictsAttributeName = KRSTR("com.orvane.ubiquity.HasUnresolvedConflicts");

namespace {

using Quaybell::Open::OwnedDesc;

constexpr OVEventClass kResolverClass = OV_FOURCC('p', 'w', 'c', 'k');
constexpr OVEventID kResolveConflictID = OV_FOURCC('K', 'Q', 'c', 'f');
constexpr OVKeyword kResolvedKeyword = OV_FOURCC('K', 'Q', 'r', '?');
constexpr OVKeyword kAdditionalKeyword = OV_FOURCC('K', 'Q', '+', 'u');
constexpr long kNoTimeLimit = -2;
constexpr OSStatus kUserCancelled = kQBUserCanceledErr;
constexpr const char kFileBrowserBundleID[] = "com.orvane.pathwick";

// Keeps a failure from turning into success: with no error object, or one that maps to 0, the
// fallback status is returned.
OSStatus statusOf(const kr::Ref<const RZError>& error, OSStatus otherwise) {
  const OSStatus status = error ? _QBGetOSStatusFromRZError(error.get()) : 0;
  return status != 0 ? status : otherwise;
}

bool hasUnresolvedConflicts(const FSNode& node) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> value = node.extendedAttributeWithName(kQBUnresolvedConflictsAttributeName, 0, &error);
  // Exactly one byte, the character '1', marks a conflict. A missing or unreadable attribute, an
  // empty value or a longer one such as "10" counts as no conflict.
  return value && KRDataGetLength(value.get()) == 1 && KRDataGetBytePtr(value.get())[0] == '1';
}

QB_NODISCARD OSStatus makeTarget(OVAddressDesc* target) {
  if (const int32_t pid = _QBConflictResolverProcessIdentifier)
    return OVCreateDesc(kOVTypeKernelProcessID, &pid, sizeof pid, target);
  return OVCreateDesc(kOVTypeBundleID, kFileBrowserBundleID, OVSize(sizeof kFileBrowserBundleID - 1), target);
}

// One document's exchange: its further nodes appended to `additional`.
QB_NODISCARD OSStatus askResolver(const FSNode& node, KRMutableArrayRef additional) {
  OwnedDesc target, event, reply;
  if (OSStatus status = makeTarget(&target.d)) return status;
  if (OSStatus status = OVCreateOrvaneEvent(kResolverClass, kResolveConflictID, &target.d, kOVAutoGenerateReturnID,
                                            kOVAnyTransactionID, &event.d))
    return status;
  kr::Ref<const RZError> error;
  kr::Ref<const RZOrvaneEventDescriptor> document = node.orvaneEventDescriptorWithOptions(0, &error);
  if (!document) return statusOf(error, kQBOutOfMemoryErr);
  const OVDesc raw{document->descriptorType(), document->data()};
  if (OSStatus status = OVPutParamDesc(&event.d, kOVKeyDirectObject, &raw)) return status;
  if (OSStatus status = OVSendMessage(&event.d, &reply.d, kOVSendWaitReply, kNoTimeLimit)) return status;

  return Quaybell::Open::readConflictResolverReply(&reply.d, additional);
}

// Moves every handler entry at or after `position` one item along.
void shiftHandlerEntries(QBOpenState& state, KRIndex position) {
  if (!state.handlers) return;
  // An entry packs two things into one pointer-sized integer: the low 31 bits are an index into
  // the state's nodes, and the higher bits are kept unchanged. With position 2, index 3 becomes 4
  // and index 1 stays.
  constexpr uintptr_t kIndexMask = (uintptr_t(1) << 31) - 1;
  KRDictionaryApplyBlock(state.handlers.get(), [&](const void*, const void* value) {
    if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) return true;
    KRMutableArrayRef entries = static_cast<KRMutableArrayRef>(const_cast<void*>(value));
    for (KRIndex i = 0, n = KRArrayGetCount(entries); i < n; ++i) {
      const uintptr_t entry = reinterpret_cast<uintptr_t>(KRArrayGetValueAtIndex(entries, i));
      if (KRIndex(entry & kIndexMask) >= position)
        KRArraySetValueAtIndex(entries, i, reinterpret_cast<const void*>((entry & ~kIndexMask) | ((entry & kIndexMask) + 1)));
    }
    return true;
  });
}

// Looks for the same object first and for an equal one only after that, so a list holding two
// equal nodes still gives the position of the very node asked for. Returns -1 if there is neither.
KRIndex indexOfNode(KRArrayRef nodes, KRTypeRef node) {
  const KRIndex count = KRArrayGetCount(nodes);
  for (KRIndex i = 0; i < count; ++i)
    if (KRArrayGetValueAtIndex(nodes, i) == node) return i;
  for (KRIndex i = 0; i < count; ++i)
    if (KREqual(KRArrayGetValueAtIndex(nodes, i), node)) return i;
  return -1;
}

}  // namespace

// Returns null, not an empty array, when nothing is in conflict; otherwise the caller owns the
// array. Values that aren't an FSNode are skipped, which is what makes the plain cast in the
// resolving loop valid.
KRArrayRef _QBCopyDocumentNodesNeedingConflictResolution(KRArrayRef nodes) {
  if (!nodes || KRArrayGetCount(nodes) == 0) return nullptr;
  KRMutableArrayRef result = nullptr;
  for (KRIndex i = 0, n = KRArrayGetCount(nodes); i < n; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(nodes, i);
    const FSNode* node = rz::cast<FSNode>(static_cast<const kr::Object*>(value));
    if (!node || !hasUnresolvedConflicts(*node)) continue;
    if (!result) result = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
    if (result) KRArrayAppendValue(result, node);
  }
  return result;
}

OSStatus _QBResolveDocumentConflictsCopyingAdditionalNodes(KRArrayRef nodes, KRDictionaryRef* outAdditional) {
  if (!nodes || !outAdditional) return kQBParamErr;
  *outAdditional = nullptr;
  kr::Ref<KRArrayRef> inConflict = kr::adopt(_QBCopyDocumentNodesNeedingConflictResolution(nodes));
  if (!inConflict) return 0;
  kr::Ref<KRMutableDictionaryRef> result = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (!result) return kQBOutOfMemoryErr;
  for (KRIndex i = 0, n = KRArrayGetCount(inConflict.get()); i < n; ++i) {
    const FSNode* node = static_cast<const FSNode*>(KRArrayGetValueAtIndex(inConflict.get(), i));
    kr::Ref<KRMutableArrayRef> additional = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    if (!additional) return kQBOutOfMemoryErr;
    if (OSStatus status = askResolver(*node, additional.get())) {
      QB_LOG_INFO(_QBOpenLog(), "LAUNCH: Conflict resolution for %{private}@ ended with %{public}d",
                  static_cast<KRTypeRef>(node), int(status));
      return status;
    }
    if (KRArrayGetCount(additional.get()) > 0) KRDictionarySetValue(result.get(), node, additional.get());
  }
  if (KRDictionaryGetCount(result.get()) > 0) *outAdditional = static_cast<KRDictionaryRef>(KRRetain(result.get()));
  return 0;
}

OSStatus _QBConflictResolutionCopyDocumentNode(const OrvaneEvent* event, kr::Ref<FSNode>* outNode) {
  if (!event || !outNode) return kQBParamErr;
  OwnedDesc document;
  if (OSStatus status = OVGetParamDesc(event, kOVKeyDirectObject, kOVTypeWildCard, &document.d)) return status;
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::alloc()->initWithOVDesc(&document.d, 0, &error);
  if (!node) return statusOf(error, kQBParamErr);
  *outNode = std::move(node);
  return 0;
}

KRURLRef _QBConflictResolutionCopyDocumentURL(const OrvaneEvent* event, kr::Ref<const RZError>* outError) {
  QB_REQUIRE_PARAMETER(event != nullptr, "inEvent != NULL", "QBExternal.mm");
  kr::Ref<FSNode> node;
  const OSStatus status = _QBConflictResolutionCopyDocumentNode(event, &node);
  if (status != 0) {
    if (outError) _QBGetRZErrorFromOSStatus(status, outError);
    return nullptr;
  }
  // Retained for the caller, who must release it, because the node that holds the URL goes away
  // with this function.
  return static_cast<KRURLRef>(KRRetain(node->URL()));
}

OSStatus _QBConflictResolutionContinueOpeningInternal(OrvaneEvent* replyEvent, bool resolved, KRArrayRef additionalURLs) {
  if (!replyEvent) return kQBParamErr;
  const uint8_t flag = resolved ? 1 : 0;
  OSStatus status = OVPutParamPtr(replyEvent, kResolvedKeyword, kOVTypeBoolean, &flag, 1);
  if (status != 0 || !additionalURLs || KRArrayGetCount(additionalURLs) == 0) return status;
  OwnedDesc list;
  if ((status = OVCreateList(nullptr, 0, false, &list.d)) != 0) return status;
  for (KRIndex i = 0, n = KRArrayGetCount(additionalURLs); i < n; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(additionalURLs, i);
    if (!value || KRGetTypeID(value) != KRURLGetTypeID()) return kQBParamErr;
    kr::Ref<const RZError> error;
    kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(static_cast<KRURLRef>(value), 0, &error);
    if (!node) return statusOf(error, kQBParamErr);
    kr::Ref<const RZOrvaneEventDescriptor> descriptor = node->orvaneEventDescriptorWithOptions(0, &error);
    if (!descriptor) return statusOf(error, kQBOutOfMemoryErr);
    const OVDesc raw{descriptor->descriptorType(), descriptor->data()};
    if ((status = OVPutDesc(&list.d, 0, &raw)) != 0) return status;
  }
  return OVPutParamDesc(replyEvent, kAdditionalKeyword, &list.d);
}

bool _QBConflictResolutionContinueOpening(OrvaneEvent* replyEvent, bool resolved, KRArrayRef additionalURLs,
                                          kr::Ref<const RZError>* outError) {
  QB_REQUIRE_PARAMETER(replyEvent != nullptr, "ioReplyEvent != NULL", "QBExternal.mm");
  const OSStatus status = _QBConflictResolutionContinueOpeningInternal(replyEvent, resolved, additionalURLs);
  if (status == 0) return true;
  if (outError) _QBGetRZErrorFromOSStatus(status, outError);
  return false;
}

namespace Quaybell::Open {

OSStatus readConflictResolverReply(const OrvaneEvent* reply, KRMutableArrayRef additional) {
  uint8_t resolved = 0;
  DescType type = 0;
  OVSize size = 0;
  if (OSStatus status = OVGetParamPtr(reply, kResolvedKeyword, kOVTypeBoolean, &type, &resolved, 1, &size))
    return status;
  if (!resolved) return kUserCancelled;

  OwnedDesc list;
  const OSStatus listed = OVGetParamDesc(reply, kAdditionalKeyword, kOVTypeList, &list.d);
  if (listed == kOVDescNotFoundErr) return 0;
  if (listed) return listed;
  return _QBEnumerateOVDescList(&list.d, kOVTypeWildCard, [&](const OVDesc* item, long) -> OSStatus {
    kr::Ref<const RZError> itemError;
    kr::Ref<FSNode> further = FSNode::alloc()->initWithOVDesc(item, 0, &itemError);
    if (!further) return statusOf(itemError, kQBParamErr);
    KRArrayAppendValue(additional, further.get());
    return 0;
  });
}

// Changes the state in place. If finding a handler fails, the nodes inserted so far remain and the
// status is returned.
OSStatus resolveDocumentConflictsWithOpenState(QBOpenState* state, KRArrayRef nodes) {
  if (!state || !state->nodes) return 0;
  KRDictionaryRef found = nullptr;
  if (OSStatus status = _QBResolveDocumentConflictsCopyingAdditionalNodes(nodes, &found)) return status;
  kr::Ref<KRDictionaryRef> additional = kr::adopt(found);
  if (!additional) return 0;
  const KRIndex entries = KRDictionaryGetCount(additional.get());
  std::vector<const void*> documents(static_cast<size_t>(entries)), furthers(static_cast<size_t>(entries));
  KRDictionaryGetKeysAndValues(additional.get(), documents.data(), furthers.data());
  for (KRIndex e = 0; e < entries; ++e) {
    // Looked up afresh for each document, because the dictionary has no fixed order and earlier
    // insertions may have moved the nodes.
    KRIndex at = indexOfNode(state->nodes.get(), documents[size_t(e)]);
    if (at < 0) continue;
    KRArrayRef further = static_cast<KRArrayRef>(furthers[size_t(e)]);
    for (KRIndex i = 0, n = KRArrayGetCount(further); i < n; ++i) {
      const FSNode* node = static_cast<const FSNode*>(KRArrayGetValueAtIndex(further, i));
      // Further nodes keep their order behind the document. With the document at 1 and two further
      // nodes, these go to 2 and 3, and the node that was at 2 ends at 4.
      ++at;
      // Existing entries must move before findHandler runs for this index. Otherwise the entry of
      // the node that stood here would point at the new one.
      shiftHandlerEntries(*state, at);
      KRArrayInsertValueAtIndex(state->nodes.get(), at, node);
      // The URL list may be absent or shorter than the nodes. An index past its end can't be
      // inserted at, so it is skipped.
      if (state->urls && at <= KRArrayGetCount(state->urls.get()))
        KRArrayInsertValueAtIndex(state->urls.get(), at, node->URL());
      if (OSStatus status = routingCalls().findHandler(state, at)) return status;
    }
  }
  return 0;
}

void installConflictResolutionCalls(RoutingCalls& calls) {
  calls.resolveDocumentConflicts = &resolveDocumentConflictsWithOpenState;
}

}  // namespace Quaybell::Open
