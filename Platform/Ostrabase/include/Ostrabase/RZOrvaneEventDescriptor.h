// RZOrvaneEventDescriptor.h — an event descriptor: a four-character type and
// the bytes of one value of that type, as events between applications carry
// them; and the raw form those events hold.
//
// Guarantees: a descriptor is immutable once made and may be shared between
// threads; its bytes are its own copy (or, made from a raw descriptor, the
// raw descriptor's data, which it then owns). Coercion converts only what
// this platform can convert: a descriptor of the type asked for coerces to
// itself, any other to nothing.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

#include <cstddef>
#include <cstdint>

typedef uint32_t DescType;

// The raw form: a type and the data (owned) of one value.
typedef struct OVDesc {
  DescType descriptorType;
  KRDataRef dataHandle;
} OVDesc;

class KR_EXPORT RZOrvaneEventDescriptor final : public RZObject {
  RZ_DECLARE_CLASS(RZOrvaneEventDescriptor);

  // A descriptor of the type over a copy of the bytes (length 0: no bytes).
  static kr::Ref<const RZOrvaneEventDescriptor> descriptorWithDescriptorType(DescType type, const void* bytes,
                                                                             size_t length);
  // A descriptor over the raw descriptor, which it takes over: its data is the
  // descriptor's from now on and the raw descriptor is left empty. Null for a
  // null raw descriptor.
  static kr::Ref<const RZOrvaneEventDescriptor> initWithOVDescNoCopy(OVDesc* raw);

  DescType descriptorType() const noexcept { return type_; }
  // The bytes (never null; empty data for none), borrowed.
  KRDataRef data() const noexcept { return data_.get(); }
  // The descriptor as the type, or null when it cannot be converted.
  kr::Ref<const RZOrvaneEventDescriptor> coerceToDescriptorType(DescType type) const;

  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

  // Secure-coded as "type" (integer) and "data" (bytes); an archive without
  // "type" fails the coder (RZCoderValueNotFoundError).
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const RZOrvaneEventDescriptor> initWithCoder(RZCoder& coder);

 private:
  RZOrvaneEventDescriptor(DescType type, kr::Ref<KRDataRef> data) noexcept;
  ~RZOrvaneEventDescriptor() override;

  DescType type_;
  kr::Ref<KRDataRef> data_;
};
