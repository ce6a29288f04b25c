// RZDWQFileDescriptor.h — a file descriptor as an argument or reply argument
// of a remote call.
//
// The object owns its own duplicate of a descriptor (close-on-exec) and
// closes it when it is destroyed; dup() hands the caller a new duplicate.
// Like an endpoint, the descriptor travels beside the archive of a call (as
// ancillary data of the DWQ message), never inside the archive's bytes:
// archived anywhere else it fails to decode (RZCoderReadCorruptError), and an
// index that names anything but a descriptor of the same message is refused
// the same way. A descriptor decoded from a message keeps the kernel's audit
// token of the process that sent it (the peer of the connection the message
// came in on), so a receiver can decide whether to trust what it carries;
// the token is read from that connection the first time it is asked for
// (a receiver that never asks never reads it). Immutable; may be used from
// any thread.
#pragma once
#include "DWQ/DWQBase.h"
#include "System/AuditToken.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"

#include <mutex>

class KR_EXPORT RZDWQFileDescriptor final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQFileDescriptor);

  // Null when fd cannot be duplicated.
  static kr::Ref<const RZDWQFileDescriptor> descriptorWithFileDescriptor(int fd);
  // A new duplicate (the caller closes it), or -1.
  int dup() const noexcept;
  dwq_object_t dwqValue() const noexcept { return value_.get(); }
  // The kernel's token of the process whose message carried the descriptor;
  // the null token for one made in this process.
  const audit_token_t& senderAuditToken() const noexcept;
  // Whether a descriptor archived now travels: true only while the arguments
  // or reply of a remote call are encoded on this thread (elsewhere the
  // archive holds a descriptor that cannot be decoded).
  static bool canTravel() noexcept;

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const RZDWQFileDescriptor> initWithCoder(RZCoder& coder);

 private:
  // `senderConnection`: the connection the message came in on, or none.
  explicit RZDWQFileDescriptor(kr::Ref<dwq::Value> value, kr::Ref<dwq::Value> senderConnection = {}) noexcept
      : value_(std::move(value)), senderConnection_(std::move(senderConnection)) {}
  kr::Ref<dwq::Value> value_;  // a DWQ descriptor value
  mutable std::once_flag senderRead_;
  mutable kr::Ref<dwq::Value> senderConnection_;  // until sender_ is read from it
  mutable audit_token_t sender_{};
};
