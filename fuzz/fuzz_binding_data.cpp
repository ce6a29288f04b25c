// Reads arbitrary bytes as a flattened icon binding. Reading must give a
// binding or none without a crash, and a binding flattens again. Reading a
// flattened form back settles after one round: what the second reading gives
// is the binding of the first, or flattens to its very same bytes. (One
// round may move: a custom icon without a resource is equal to another
// whatever their bases, and the one registered first is kept; timestamps
// that are not a number never compare equal.) Every binding made is
// released, so the registry ends as it began.
#include <cstdlib>
#include <cstring>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Log/Log.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"

using Quaybell::Icons::Binding;
using Quaybell::Icons::BindingManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Refused records are logged; the logs would only slow the run.
  static const bool quiet = (Log::setThreshold(std::nullopt), true);
  (void)quiet;
  const size_t registered = BindingManager::GetRegisteredCount();
  {
    kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(size)));
    Binding* binding = BindingManager::CreateWithData(data, size % 2 == 0);
    if (binding) {
      KRDataRef flat = binding->getDataRepresentation(0);
      check(flat && KRDataGetLength(flat) >= 28);
      Binding* back = BindingManager::CreateWithData(flat, false);
      check(back != nullptr);
      check(back->getBindingClass() == binding->getBindingClass());
      KRDataRef again = back->getDataRepresentation(0);
      Binding* settled = BindingManager::CreateWithData(again, false);
      check(settled != nullptr);
      KRDataRef last = settled->getDataRepresentation(0);
      check(settled == back ||
            (KRDataGetLength(last) == KRDataGetLength(again) &&
             memcmp(KRDataGetBytePtr(last), KRDataGetBytePtr(again), static_cast<size_t>(KRDataGetLength(again))) == 0));
      BindingManager::Release(settled, false);
      kr::Ref<KRStringRef> desc = kr::adopt(back->copyDebugDesc());
      check(desc);
      BindingManager::Release(back, false);
      BindingManager::Release(binding, size % 2 == 0);
    }
  }
  check(BindingManager::GetRegisteredCount() == registered);
  return 0;
}
