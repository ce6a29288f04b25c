// Event descriptors (see RZOrvaneEventDescriptor.h).
#include "Ostrabase/RZOrvaneEventDescriptor.h"

#include "Kelvane/KRData.h"

RZ_REGISTER_CLASS(RZOrvaneEventDescriptor, RZObject);

RZOrvaneEventDescriptor::RZOrvaneEventDescriptor(DescType type, kr::Ref<KRDataRef> data) noexcept
    : type_(type), data_(std::move(data)) {}

RZOrvaneEventDescriptor::~RZOrvaneEventDescriptor() = default;

kr::Ref<const RZOrvaneEventDescriptor> RZOrvaneEventDescriptor::descriptorWithDescriptorType(DescType type,
                                                                                           const void* bytes,
                                                                                           size_t length) {
  if (!bytes) length = 0;
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, static_cast<const uint8_t*>(bytes), static_cast<KRIndex>(length)));
  if (!data) return nullptr;
  return kr::Ref<const RZOrvaneEventDescriptor>::adopt(new RZOrvaneEventDescriptor(type, std::move(data)));
}

kr::Ref<const RZOrvaneEventDescriptor> RZOrvaneEventDescriptor::initWithOVDescNoCopy(OVDesc* raw) {
  if (!raw) return nullptr;
  kr::Ref<KRDataRef> data = raw->dataHandle ? kr::adopt(raw->dataHandle) : kr::adopt(KRDataCreate(nullptr, nullptr, 0));
  raw->dataHandle = nullptr;
  if (!data) return nullptr;
  return kr::Ref<const RZOrvaneEventDescriptor>::adopt(new RZOrvaneEventDescriptor(raw->descriptorType, std::move(data)));
}

kr::Ref<const RZOrvaneEventDescriptor> RZOrvaneEventDescriptor::coerceToDescriptorType(DescType type) const {
  if (type == type_) return kr::Ref<const RZOrvaneEventDescriptor>(this);
  return nullptr;
}
