// Reads arbitrary bytes as a payload post's message file: no input may crash
// the reader, and a message it takes must be one the writer can write again,
// reading back the same.
#include "Kelvane/KRBase.h"
#include "Notify/NotifyMessage.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<notify::Message> message = notify::readMessage({data, size});
  if (!message) return 0;
  if (message->name.empty() || message->name.size() > NOTIFY_NAME_MAX) std::abort();
  std::string payload;
  if (notify::encodeMessagePayload(message->userInfo, payload) != NOTIFY_STATUS_OK) std::abort();
  const std::string again =
      notify::messageHeader(message->sequence, message->name, payload.size()) + message->name + payload;
  std::optional<notify::Message> reread =
      notify::readMessage({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
  if (!reread || reread->sequence != message->sequence || reread->name != message->name) std::abort();
  if ((reread->userInfo.get() == nullptr) != (message->userInfo.get() == nullptr)) std::abort();
  if (message->userInfo && !KREqual(reread->userInfo, message->userInfo)) std::abort();
  return 0;
}
