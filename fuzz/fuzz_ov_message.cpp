// What an event's receiver makes of the bytes of one message from another
// process (_OVDecodeReceivedEvent): byte 0's low bit says whether the sender
// is the UI agent, the rest is the flattened event.
//
// Refused bytes leave the null descriptor. An accepted event has event type,
// the class and ID that its attributes hold, and a "tokn" that is the
// sender's from the kernel, unless the agent sent one of its own; it
// flattens and unflattens again as the same event.
#include "OrvaneEvent/OV.h"
#include "OrvaneEvent/OVTransport.h"

#include <cstring>
#include <string>

#include "FuzzCheck.h"

namespace {

Boolean answer(void* context) { return *static_cast<const bool*>(context); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool agent = (data[0] & 1) != 0;
  audit_token_t kernel{};
  for (unsigned i = 0; i < 8; ++i) kernel.val[i] = 0x1000 + i;

  OVDesc event{kOVTypeBookmark, nullptr};
  OVEventClass eventClass = 0;
  OVEventID eventID = 0;
  const OSStatus status =
      _OVDecodeReceivedEvent(data + 1, OVSize(size - 1), &kernel, &answer, &agent, &event, &eventClass, &eventID);
  if (status != 0) {
    check(status == kOVCorruptDataErr && event.descriptorType == kOVTypeNull && event.dataHandle == nullptr);
    return 0;
  }
  check(event.descriptorType == kOVTypeEvent);
  uint32_t code = 0;
  OVSize codeSize = 0;
  check(OVGetAttributePtr(&event, kOVAttrEventClass, kOVTypeType, nullptr, &code, 4, &codeSize) == 0 &&
        codeSize == 4 && code == eventClass);
  code = 0;
  check(OVGetAttributePtr(&event, kOVAttrEventID, kOVTypeType, nullptr, &code, 4, &codeSize) == 0 && codeSize == 4 &&
        code == eventID);
  audit_token_t token{};
  OVSize length = 0;
  check(OVGetAttributePtr(&event, kOVAttrSenderAuditToken, kOVTypeAuditToken, nullptr, &token, sizeof token,
                          &length) == 0 &&
        length == OVSize(sizeof token));
  if (!agent) check(std::memcmp(&token, &kernel, sizeof token) == 0);

  std::string flat(size_t(OVSizeOfFlattenedDesc(&event)), '\0');
  OVSize written = 0;
  check(OVFlattenDesc(&event, flat.data(), OVSize(flat.size()), &written) == 0);
  OVDesc again{kOVTypeNull, nullptr};
  check(_OVUnflattenDescFromBytes(flat.data(), written, &again) == 0 && again.descriptorType == kOVTypeEvent);
  OVDisposeDesc(&again);
  OVDisposeDesc(&event);
  return 0;
}
