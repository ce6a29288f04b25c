// The C interface of payload posts, over the process's Center.
#include "Notify/NotifyPayload.h"

#include "NotifyCenter.h"

using notify::Center;

// Passes each call to the process's one shared Center and returns its status unchanged. Arguments
// are not checked here and no state is kept; the handler is moved along, not copied.
uint32_t notify_post_payload(const char* name, KRDictionaryRef userInfo) {
  return Center::shared().postPayload(name, userInfo);
}

uint32_t notify_add_payload_observer(const char* name, const dispatch::Queue& queue, notify_payload_handler_t handler,
                                     int* out_observer) {
  return Center::shared().addPayloadObserver(name, queue, std::move(handler), out_observer);
}

uint32_t notify_remove_payload_observer(int observer) { return Center::shared().removePayloadObserver(observer); }
