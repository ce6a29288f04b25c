// RZDWQFileDescriptor.h — a file descriptor as an argument or reply argument
// of a remote call.
//
// The object owns its own duplicate of a descriptor (close-on-exec) and
// closes it when it is destroyed; dup() hands the caller a new duplicate.
// Like an endpoint, the descriptor travels beside the archive of a call (as
// ancillary data of the DWQ message), never inside the archive's bytes:
// archived anywhere else it fails to decode (RZCoderReadCorruptError), and an
// index that names anything but a descriptor of the same message is refused
// the same way. Immutable; may be used from any thread.
#pragma once
#include "DWQ/DWQBase.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"

class KR_EXPORT RZDWQFileDescriptor final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQFileDescriptor);

  // Null when fd cannot be duplicated.
  static kr::Ref<const RZDWQFileDescriptor> descriptorWithFileDescriptor(int fd);
  // A new duplicate (the caller closes it), or -1.
  int dup() const noexcept;
  dwq_object_t dwqValue() const noexcept { return value_.get(); }

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const RZDWQFileDescriptor> initWithCoder(RZCoder& coder);

 private:
  explicit RZDWQFileDescriptor(kr::Ref<dwq::Value> value) noexcept : value_(std::move(value)) {}
  kr::Ref<dwq::Value> value_;  // a DWQ descriptor value
};
