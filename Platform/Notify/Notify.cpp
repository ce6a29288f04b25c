// The C interface of named notifications, over the process's Center.
#include "Notify/Notify.h"

#include "NotifyCenter.h"

using notify::Center;

uint32_t notify_post(const char* name) { return Center::shared().post(name); }

// With a null delivery the token is only polled through notify_check; posts queue nothing for it.
uint32_t notify_register_check(const char* name, int* out_token) {
  return Center::shared().registerToken(name, out_token, nullptr);
}

uint32_t notify_register_dispatch(const char* name, int* out_token, const dispatch::Queue& queue,
                                  notify_handler_t handler) {
  // Center does not test the queue or handler, so both are refused here, with the token set to -1
  // as registerToken does when it fails.
  if (!queue || !handler) {
    if (out_token) *out_token = -1;
    return NOTIFY_STATUS_INVALID_REQUEST;
  }
  // Shared between the token's slot and each queued block, so a block still pending after
  // notify_cancel can read the cleared active flag and skip the handler.
  auto delivery = std::make_shared<notify::Delivery>();
  delivery->queue = queue;
  delivery->handler = std::move(handler);
  return Center::shared().registerToken(name, out_token, std::move(delivery));
}

// Several posts between two calls show as one change, since only the last seen generation is
// compared.
uint32_t notify_check(int token, int* out_changed) { return Center::shared().check(token, out_changed); }
uint32_t notify_set_state(int token, uint64_t state) { return Center::shared().setState(token, state); }
uint32_t notify_get_state(int token, uint64_t* out_state) { return Center::shared().getState(token, out_state); }
// Does not wait for a handler that is already running.
uint32_t notify_cancel(int token) { return Center::shared().cancel(token); }
bool notify_is_valid_token(int token) { return Center::shared().isValid(token); }
