// The absent answers of what opening items with their handler calls of the
// request path (QBOpenRoutingCalls.h), and the launch engine's reading of an
// open-documents event's items.
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/security/QBDownloadAssessment.h"
#include "launch/QBLaunchRefusals.h"

#include <string>
#include "open/QBBodies.h"

namespace {

kr::Ref<KRMutableDictionaryRef> itemOrNew(KRMutableDictionaryRef item) {
  if (item) return kr::Ref<KRMutableDictionaryRef>(item);
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// The file URLs of an open-documents event's direct object; items that are
// not files are skipped.
bool eventDocuments(const void* event, std::vector<kr::Ref<KRTypeRef>>* items, OSStatus* status) {
  Quaybell::Open::OwnedDesc list;
  *status = OVGetParamDesc(static_cast<const OVDesc*>(event), kOVKeyDirectObject, kOVTypeList, &list.d);
  // When the event has no direct object that can be had as a list, the status stays in *status for
  // the caller and items is untouched.
  if (*status != 0) return false;
  *status = _QBEnumerateOVDescList(&list.d, kOVTypeWildCard, [items](const OVDesc* item, long) {
    Quaybell::Open::OwnedDesc url;
    // A skipped item answers 0 just as a kept one does, so a list of two files and one non-file
    // can still succeed with two URLs.
    if (OVCoerceDesc(item, kOVTypeFileURL, &url.d) != 0) return OSStatus(0);
    // The text is sized from the coerced descriptor, not the original item, and its length is
    // passed on explicitly because nothing here relies on a terminating zero.
    std::string text(size_t(OVGetDescDataSize(&url.d)), '\0');
    if (OVGetDescData(&url.d, text.data(), OVSize(text.size())) != 0) return OSStatus(0);
    kr::Ref<KRURLRef> made = kr::adopt(KRURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                                            KRIndex(text.size()), kKRStringEncodingUTF8, nullptr));
    if (made) items->push_back(kr::Ref<KRTypeRef>(static_cast<KRTypeRef>(made.get())));
    return OSStatus(0);
  });
  // True means the list was read, not that it held files: items may have gained nothing.
  return *status == 0;
}

void installBodies() {
  Quaybell::Launch::setEventDocumentsReader(&eventDocuments);
}

}  // namespace

namespace Quaybell::Open {

// Fills only the empty slots, so calls installed earlier are kept and a second run changes
// nothing.
void completeHandlerOpenCalls(RoutingCalls& c) {
  if (!c.createURLOpenEvent)
    c.createURLOpenEvent = [](KRURLRef, const QBLaunchPSN*, QBOpenState*, OVDesc*, kr::Ref<const RZError>* error) {
      if (error) _QBGetRZErrorFromOSStatus(kQBUnimplementedErr, error);
      return false;
    };
  if (!c.quarantineMsgSetRiskCategory)
    c.quarantineMsgSetRiskCategory = [](KRMutableDictionaryRef item, KRStringRef) { return itemOrNew(item); };
  if (!c.quarantineMsgSetAllowUnsigned)
    c.quarantineMsgSetAllowUnsigned = [](KRMutableDictionaryRef item, bool, KRTypeRef) { return itemOrNew(item); };
  if (!c.quarantineMsgSetItemPathArray)
    c.quarantineMsgSetItemPathArray = [](KRMutableDictionaryRef item, OVEventID, KRArrayRef) { return itemOrNew(item); };
  if (!c.addNodesToRecentsAfterOpening) c.addNodesToRecentsAfterOpening = [](KRArrayRef) {};
  if (!c.nodeRiskLevel)
    c.nodeRiskLevel = [](QBContext* context, FSNode* node, FSNode* appNode, int64_t* level) {
      // The real lookup takes one more argument than the slot does; it is fixed at 0 here.
      return _QBGetNodeRiskLevel(context, node, appNode, 0, level);
    };
}

}  // namespace Quaybell::Open

// Installs the documents reader only; the routing defaults are filled in separately by
// completeHandlerOpenCalls.
void Quaybell::Installation::installHandlerOpenCalls() {
  ::installBodies();
}
