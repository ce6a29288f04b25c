// NotifyToken.h — ownership of one named-notification registration.
//
// A NotifyToken holds one registration token of the Notify layer, or -1 for
// none, and cancels it exactly once: when cancel() is called, when it is
// destroyed, or when another registration is moved into it. It can be moved,
// never copied; a move leaves the source at -1. Every change of the token is
// an atomic exchange, so cancel() and moves racing on the same object still
// cancel the registration once. A failed registration is silent and holds -1.
// Dispatch handlers run on the queue given at registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "Dispatch/Queue.h"
#include "Kelvane/KRBase.h"

namespace Quaybell::notifyd {

class NotifyToken {
 public:
  NotifyToken() noexcept = default;
  NotifyToken(NotifyToken&& other) noexcept;
  NotifyToken& operator=(NotifyToken&& other) noexcept;
  NotifyToken(const NotifyToken&) = delete;
  NotifyToken& operator=(const NotifyToken&) = delete;
  ~NotifyToken();

  // handler runs on queue for each delivery of the name.
  static NotifyToken RegisterDispatch(KRStringRef name, const dispatch::Queue& queue, std::function<void()> handler);
  // A registration for polling with checkValue().
  static NotifyToken RegisterCheck(KRStringRef name);
  static void Post(KRStringRef name);

  // Whether the name was posted since the last check; empty when the check fails.
  std::optional<bool> checkValue() const;
  // The name's state; empty when it cannot be read.
  std::optional<uint64_t> getState() const;
  // The service's status (0 for success).
  uint32_t setState(uint64_t value) const;
  void cancel() noexcept;

  int token() const noexcept { return token_.load(std::memory_order_acquire); }
  bool isValid() const noexcept;

 private:
  explicit NotifyToken(int token) noexcept : token_(token) {}
  static void cancelToken(int token) noexcept;

  std::atomic<int> token_{-1};
};

}  // namespace Quaybell::notifyd
