// Endpoints as remote-call arguments: their DWQ endpoint travels beside the
// archive, which holds its index.
#include "Ostrabase/RZDWQListenerEndpoint.h"

#include "DWQ/DWQ.h"
#include "RZDWQMessage.h"

RZ_REGISTER_CLASS(RZDWQListenerEndpoint, RZObject);

kr::Ref<const RZDWQListenerEndpoint> RZDWQListenerEndpoint::endpointWithDWQEndpoint(dwq_endpoint_t endpoint) {
  if (!endpoint || dwq_get_type(endpoint) != DWQ_TYPE_ENDPOINT) return {};
  return kr::Ref<const RZDWQListenerEndpoint>::adopt(new RZDWQListenerEndpoint(kr::Ref<dwq::Value>(endpoint)));
}

void RZDWQListenerEndpoint::encodeWithCoder(RZCoder& coder) const {
  rzdwq::EndpointTable* table = rzdwq::currentEndpoints();
  int64_t index = -1;
  if (table) {
    index = int64_t(table->endpoints.size());
    table->endpoints.push_back(endpoint_);
  }
  coder.encodeInt64(index, KRSTR("i"));
}

kr::Ref<const RZDWQListenerEndpoint> RZDWQListenerEndpoint::initWithCoder(RZCoder& coder) {
  int64_t index = coder.decodeInt64ForKey(KRSTR("i"));
  rzdwq::EndpointTable* table = rzdwq::currentEndpoints();
  if (!table || index < 0 || uint64_t(index) >= table->endpoints.size()) {
    coder.failWithError(rzdwq::makeError(RZCoderReadCorruptError, "An endpoint can only be read from the message it came in."));
    return {};
  }
  return endpointWithDWQEndpoint(table->endpoints[size_t(index)].get());
}
