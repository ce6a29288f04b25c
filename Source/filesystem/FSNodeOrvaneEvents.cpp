// FSNodeOrvaneEvents.cpp — nodes carried in event descriptors as bookmark
// data of type 'bmrk'.
#include "filesystem/FSNode.h"

#include "filesystem/FSNodeBookmark.h"
#include "filesystem/FSNodeEventDescriptors.h"
#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRData.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBInvalidParameter.h"

#include <atomic>

using namespace Quaybell::fsnode;

namespace {

// Carries file nodes through event descriptors by way of bookmark data. Outgoing, a node is turned
// into a bookmark whose bytes become a descriptor of this type; incoming, a descriptor is coerced
// to the same type and its bytes are resolved back into a node. A raw OVDesc first goes through
// the copier installed in gCopier, then takes the same incoming path, so a copier must be set
// before raw descriptors can be read.
constexpr DescType kBookmarkDescriptorType = 0x626D726B;  // 'bmrk'
// Added to whatever options the caller passes, so it cannot be switched off: options 0x1 go out as
// 0x201.
constexpr uint64_t kMinimalBookmark = 0x200;

std::atomic<Quaybell::OrvaneEventDescriptorCopier> gCopier{nullptr};

}  // namespace

void Quaybell::setOrvaneEventDescriptorCopier(OrvaneEventDescriptorCopier copier) noexcept {
  // Release here pairs with the acquire in the getter: a thread that sees the new pointer also
  // sees what was written before it was installed.
  gCopier.store(copier, std::memory_order_release);
}

Quaybell::OrvaneEventDescriptorCopier Quaybell::orvaneEventDescriptorCopier() noexcept {
  return gCopier.load(std::memory_order_acquire);
}

Ref<const RZOrvaneEventDescriptor> FSNode::orvaneEventDescriptorWithOptions(uint64_t options, ErrorOut error) const {
  Ref<KRDataRef> bookmark = FSNodeBookmarks::bookmarkDataWithOptions(*this, options | kMinimalBookmark, nullptr, error);
  if (!bookmark) return nullptr;
  Ref<const RZOrvaneEventDescriptor> descriptor = RZOrvaneEventDescriptor::descriptorWithDescriptorType(
      kBookmarkDescriptorType, KRDataGetBytePtr(bookmark.get()), size_t(KRDataGetLength(bookmark.get())));
  if (!descriptor) FSNODE_FAIL(error, kQBOutOfMemoryErr, nullptr);
  return descriptor;
}

Ref<FSNode> FSNode::initWithOrvaneEventDescriptor(const RZOrvaneEventDescriptor* descriptor, FSNodeFlags,
                                                  ErrorOut error) {
  Ref<const RZOrvaneEventDescriptor> bookmark =
      descriptor ? descriptor->coerceToDescriptorType(kBookmarkDescriptorType) : nullptr;
  // A null descriptor and one that cannot be coerced end in the same error.
  if (!bookmark) {
    FSNODE_FAIL(error, kQBCoercionFailedErr, nullptr);
    return nullptr;
  }
  return FSNodeBookmarks::nodeByResolvingBookmarkData(bookmark->data(), nullptr, nullptr, error);
}

Ref<FSNode> FSNode::initWithOVDesc(const OVDesc* rawDescriptor, FSNodeFlags flags, ErrorOut error) {
  QB_REQUIRE_PARAMETER(rawDescriptor != nullptr, "rawOVDesc != NULL", "FSUtils");
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread replaces the copier in between.
  Quaybell::OrvaneEventDescriptorCopier copier = Quaybell::orvaneEventDescriptorCopier();
  Ref<const RZOrvaneEventDescriptor> descriptor = copier ? copier(rawDescriptor) : nullptr;
  if (!descriptor) {
    FSNODE_FAIL(error, kQBOutOfMemoryErr, nullptr);
    return nullptr;
  }
  return initWithOrvaneEventDescriptor(descriptor.get(), flags, error);
}
