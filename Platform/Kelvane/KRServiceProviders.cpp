// The service provider of this process.
#include "Kelvane/KRServiceProviders.h"

#include <atomic>

namespace {
// Keeps one provider function for the process; registering again replaces it, and any selector but
// 0 gets null.
constinit std::atomic<KRServiceProviderFunction> gProvider{nullptr};
}

void KRServiceControllerRegisterProvider(KRServiceProviderFunction provider) {
  gProvider.store(provider, std::memory_order_release);
}

KRServiceProviderFunction KRServiceControllerGetRegisteredProvider(int32_t which) {
  return which == 0 ? gProvider.load(std::memory_order_acquire) : nullptr;
}
