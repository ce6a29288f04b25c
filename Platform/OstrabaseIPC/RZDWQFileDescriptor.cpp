// Descriptors as remote-call arguments: their DWQ descriptor value travels
// in the message's side table (with the endpoints), which the archive
// indexes.
#include "OstrabaseIPC/RZDWQFileDescriptor.h"

#include "DWQ/DWQ.h"
#include "RZDWQMessage.h"

// Carries a file descriptor through a remote call by keeping its DWQ value in the current thread's
// endpoint table and archiving only its index there. Encoding appends to the table; decoding looks
// the index up, checks the type, and keeps the message's connection so that the sender's audit
// token can be read later.
RZ_REGISTER_CLASS(RZDWQFileDescriptor, RZObject);

namespace rzdwq {

int64_t addSideValue(const kr::Ref<dwq::Value>& value) {
  EndpointTable* table = currentEndpoints();
  // The -1 is archived like an index, and sideValue() refuses it as negative when it is decoded.
  if (!table) return -1;
  table->endpoints.push_back(value);
  return int64_t(table->endpoints.size() - 1);
}

dwq_object_t sideValue(RZCoder& coder, int64_t index, const struct dwq_type_s* type, const char* why) {
  EndpointTable* table = currentEndpoints();
  // The sign test comes before the unsigned cast: with two entries, 0 and 1 pass while 2 and -1
  // fail the coder.
  if (!table || index < 0 || uint64_t(index) >= table->endpoints.size() ||
      dwq_get_type(table->endpoints[size_t(index)].get()) != type) {
    coder.failWithError(makeError(RZCoderReadCorruptError, why));
    return nullptr;
  }
  return table->endpoints[size_t(index)].get();
}

}  // namespace rzdwq

kr::Ref<const RZDWQFileDescriptor> RZDWQFileDescriptor::descriptorWithFileDescriptor(int fd) {
  dwq_object_t value = dwq_fd_create(fd);
  if (!value) return {};
  return kr::Ref<const RZDWQFileDescriptor>::adopt(new RZDWQFileDescriptor(kr::Ref<dwq::Value>::adopt(value)));
}

int RZDWQFileDescriptor::dup() const noexcept { return dwq_fd_dup(value_.get()); }

void RZDWQFileDescriptor::encodeWithCoder(RZCoder& coder) const {
  coder.encodeInt64(rzdwq::addSideValue(value_), KRSTR("fd"));
}

kr::Ref<const RZDWQFileDescriptor> RZDWQFileDescriptor::initWithCoder(RZCoder& coder) {
  dwq_object_t value = rzdwq::sideValue(coder, coder.decodeInt64ForKey(KRSTR("fd")), DWQ_TYPE_FD,
                                        "A file descriptor can only be read from the message it came in.");
  if (!value) return {};
  const rzdwq::EndpointTable* table = rzdwq::currentEndpoints();
  dwq_connection_t connection = table && table->message ? dwq_dictionary_get_remote_connection(table->message) : nullptr;
  // The value is borrowed from the table, so it is retained here, unlike the adopted result of
  // dwq_fd_create().
  return kr::Ref<const RZDWQFileDescriptor>::adopt(
      new RZDWQFileDescriptor(kr::Ref<dwq::Value>(value), kr::Ref<dwq::Value>(connection)));
}

const audit_token_t& RZDWQFileDescriptor::senderAuditToken() const noexcept {
  std::call_once(senderRead_, [this] {
    if (senderConnection_) dwq_connection_get_audit_token(senderConnection_.get(), &sender_);
    // Dropped inside the once block, so the connection is not held past the first read; without a
    // connection, sender_ stays zeroed.
    senderConnection_ = {};
  });
  return sender_;
}

bool RZDWQFileDescriptor::canTravel() noexcept {
  const rzdwq::EndpointTable* table = rzdwq::currentEndpoints();
  return table && !table->message;
}
