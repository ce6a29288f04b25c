// RZDWQListenerEndpoint.h — the endpoint of an anonymous listener, an object
// that can travel as an argument or reply argument of a remote call.
//
// An endpoint holds a DWQ endpoint (a descriptor of the listener's
// rendezvous), so it travels beside the archive of a call, never inside the
// archive's bytes: archived anywhere else it fails to decode
// (RZCoderReadCorruptError). Immutable; may be used from any thread.
#pragma once
#include "DWQ/DWQBase.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"

class KR_EXPORT RZDWQListenerEndpoint final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQListenerEndpoint);

  // Wraps a DWQ endpoint (retained); null for a value that is not one.
  static kr::Ref<const RZDWQListenerEndpoint> endpointWithDWQEndpoint(dwq_endpoint_t endpoint);
  dwq_endpoint_t dwqEndpoint() const noexcept { return endpoint_.get(); }

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const RZDWQListenerEndpoint> initWithCoder(RZCoder& coder);

 private:
  explicit RZDWQListenerEndpoint(kr::Ref<dwq::Value> endpoint) noexcept : endpoint_(std::move(endpoint)) {}
  kr::Ref<dwq::Value> endpoint_;
};
