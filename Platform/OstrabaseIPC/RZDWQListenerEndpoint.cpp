// Endpoints as remote-call arguments: their DWQ endpoint travels beside the
// archive, which holds its index.
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"

#include "DWQ/DWQ.h"
#include "RZDWQMessage.h"

// Wraps a DWQ endpoint, with a reference of its own, so that it can be a call argument. Like a
// descriptor, it goes into the thread's side table on encoding and is looked up by index on
// decoding, so both work just within a message.
RZ_REGISTER_CLASS(RZDWQListenerEndpoint, RZObject);

kr::Ref<const RZDWQListenerEndpoint> RZDWQListenerEndpoint::endpointWithDWQEndpoint(dwq_endpoint_t endpoint) {
  // Refuses null and other DWQ types, so a wrapper holds a real endpoint.
  if (!endpoint || dwq_get_type(endpoint) != DWQ_TYPE_ENDPOINT) return {};
  return kr::Ref<const RZDWQListenerEndpoint>::adopt(new RZDWQListenerEndpoint(kr::Ref<dwq::Value>(endpoint)));
}

void RZDWQListenerEndpoint::encodeWithCoder(RZCoder& coder) const {
  coder.encodeInt64(rzdwq::addSideValue(endpoint_), KRSTR("i"));
}

kr::Ref<const RZDWQListenerEndpoint> RZDWQListenerEndpoint::initWithCoder(RZCoder& coder) {
  dwq_object_t value = rzdwq::sideValue(coder, coder.decodeInt64ForKey(KRSTR("i")), DWQ_TYPE_ENDPOINT,
                                        "An endpoint can only be read from the message it came in.");
  return value ? endpointWithDWQEndpoint(value) : nullptr;
}
