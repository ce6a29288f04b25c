// Bookmark data from outside, as the binding of the item it records. The
// first byte chooses how the rest is read: 0 as bookmark data itself, any
// other as the recorded values (a binary property list) of a bookmark, so
// that the values' kinds and types are explored. Every input gives a
// binding (the binding of nothing at worst) that flattens and reads back,
// and releasing it leaves the registry as it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Log/Log.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "icons/BindingServices.h"

using Quaybell::Icons::Binding;
using Quaybell::Icons::BindingManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool setUp = [] {
    Log::setThreshold(std::nullopt);
    // Bundles keep their facts out of the database here: recorded paths are
    // never registered.
    Quaybell::Icons::bindingServices().loadBundleInfo = [](KRURLRef, Quaybell::Icons::BundleInfo*) { return false; };
    return true;
  }();
  (void)setUp;
  if (size == 0) return 0;
  std::vector<uint8_t> input;
  if (bytes[0] == 0) {
    input.assign(bytes + 1, bytes + size);
  } else {
    const uint32_t length = static_cast<uint32_t>(size - 1);
    const uint8_t head[12] = {'b', 'o', 'o', 'k', 1, 0, 0, 0, uint8_t(length), uint8_t(length >> 8),
                              uint8_t(length >> 16), uint8_t(length >> 24)};
    input.assign(head, head + sizeof head);
    input.insert(input.end(), bytes + 1, bytes + size);
  }
  const size_t registered = BindingManager::GetRegisteredCount();
  {
    kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, input.data(), static_cast<KRIndex>(input.size())));
    Binding* binding = BindingManager::CreateWithBookmarkData(data, size % 2 == 0);
    check(binding != nullptr);
    check(BindingManager::GetCounts(binding).binding >= 1);
    KRDataRef flat = binding->getDataRepresentation(0);
    check(flat && KRDataGetLength(flat) >= 28);
    Binding* back = BindingManager::CreateWithData(flat, false);
    check(back != nullptr && back->getBindingClass() == binding->getBindingClass());
    BindingManager::Release(back, false);
    BindingManager::Release(binding, false);
  }
  check(BindingManager::GetRegisteredCount() == registered);
  return 0;
}
