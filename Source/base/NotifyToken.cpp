// NotifyToken: one named-notification registration, cancelled once.
#include "base/NotifyToken.h"

#include "Kelvane/KRString.h"
#include "Notify/Notify.h"

namespace Quaybell::notifyd {

// Whoever swaps the registration out of token_ becomes the one that cancels it or passes it on,
// which is how the moves and cancel() share one object. The Register functions return an empty
// object on failure, and the queries turn a failed status into an empty optional.
void NotifyToken::cancelToken(int token) noexcept {
  if (notify_is_valid_token(token)) notify_cancel(token);
}

NotifyToken::NotifyToken(NotifyToken&& other) noexcept : token_(other.token_.exchange(-1, std::memory_order_acq_rel)) {}

NotifyToken& NotifyToken::operator=(NotifyToken&& other) noexcept {
  // Without this test a self-move would cancel its own registration and end up holding -1.
  if (this != &other) {
    cancelToken(token_.exchange(-1, std::memory_order_acq_rel));
    token_.store(other.token_.exchange(-1, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

// A plain load is enough, as nothing may use the object after its destructor.
NotifyToken::~NotifyToken() { cancelToken(token_.load(std::memory_order_acquire)); }

NotifyToken NotifyToken::RegisterDispatch(KRStringRef name, const dispatch::Queue& queue,
                                          std::function<void()> handler) {
  int token = -1;
  // An empty handler is refused here because calling an empty std::function throws.
  if (!name || !handler) return NotifyToken();
  const uint32_t status =
      notify_register_dispatch(name->cString(), &token, queue, [handler = std::move(handler)](int) { handler(); });
  return status == NOTIFY_STATUS_OK ? NotifyToken(token) : NotifyToken();
}

NotifyToken NotifyToken::RegisterCheck(KRStringRef name) {
  int token = -1;
  if (!name) return NotifyToken();
  return notify_register_check(name->cString(), &token) == NOTIFY_STATUS_OK ? NotifyToken(token) : NotifyToken();
}

void NotifyToken::Post(KRStringRef name) {
  if (name) notify_post(name->cString());
}

std::optional<bool> NotifyToken::checkValue() const {
  int changed = 0;
  if (notify_check(token(), &changed) != NOTIFY_STATUS_OK) return std::nullopt;
  return changed != 0;
}

std::optional<uint64_t> NotifyToken::getState() const {
  uint64_t state = 0;
  if (notify_get_state(token(), &state) != NOTIFY_STATUS_OK) return std::nullopt;
  return state;
}

uint32_t NotifyToken::setState(uint64_t value) const { return notify_set_state(token(), value); }

// The swap comes before the cancelling, so a second call or the destructor finds -1.
void NotifyToken::cancel() noexcept { cancelToken(token_.exchange(-1, std::memory_order_acq_rel)); }

bool NotifyToken::isValid() const noexcept { return notify_is_valid_token(token()); }

}  // namespace Quaybell::notifyd
