// A conflict resolver's reply and a resolution request from untrusted
// bytes: the first byte is the 'KQr?' value (0xff: none), the rest the data
// of a 'KQ+u' list (the further documents) and, as its own event, of the
// request's direct object (a bookmark). Reading either answers a status
// without a crash; a reply read as 0 was resolved and gave only nodes.
#include "Quaybell/open/QBConflictResolution.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "Kelvane/KRArray.h"
#include "Ostrabase/RZClass.h"
#include "filesystem/FSNode.h"

namespace {

constexpr OVKeyword kResolvedKeyword = OV_FOURCC('K', 'Q', 'r', '?');
constexpr OVKeyword kAdditionalKeyword = OV_FOURCC('K', 'Q', '+', 'u');

OrvaneEvent newEvent() {
  OrvaneEvent event{};
  check(OVCreateOrvaneEvent(OV_FOURCC('p', 'w', 'c', 'k'), OV_FOURCC('K', 'Q', 'c', 'f'), nullptr,
                            kOVAutoGenerateReturnID, kOVAnyTransactionID, &event) == 0);
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool ready = [] {
    ::setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);  // the staged event library
    return true;
  }();
  (void)ready;

  OrvaneEvent reply = newEvent();
  if (data[0] != 0xff) check(OVPutParamPtr(&reply, kResolvedKeyword, kOVTypeBoolean, data, 1) == 0);
  OVDesc list{};
  const bool listed = OVCreateDesc(kOVTypeList, data + 1, OVSize(size - 1), &list) == 0 &&
                      OVPutParamDesc(&reply, kAdditionalKeyword, &list) == 0;
  kr::Ref<KRMutableArrayRef> additional = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  const OSStatus status = Quaybell::Open::readConflictResolverReply(&reply, additional.get());
  if (data[0] == 0xff) check(status != 0);
  if (status == 0) {
    check(data[0] != 0);
    for (KRIndex i = 0; i < KRArrayGetCount(additional.get()); ++i)
      check(rz::cast<FSNode>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(additional.get(), i))));
  }
  (void)listed;
  OVDisposeDesc(&list);
  OVDisposeDesc(&reply);

  OrvaneEvent request = newEvent();
  if (OVPutParamPtr(&request, kOVKeyDirectObject, kOVTypeBookmark, data + 1, OVSize(size - 1)) == 0) {
    kr::Ref<FSNode> node;
    const OSStatus read = _QBConflictResolutionCopyDocumentNode(&request, &node);
    check((read == 0) == bool(node));
  }
  OVDisposeDesc(&request);
  return 0;
}
