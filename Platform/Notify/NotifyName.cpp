// Encoding of notification names into file names (see NotifyName.h).
#include "NotifyName.h"

#include "Kelvane/KRFileNameEncoding.h"
#include "Notify/Notify.h"

namespace notify {

std::optional<std::string> fileNameForName(std::string_view name) {
  return kr::encodedFileName(name, NOTIFY_NAME_MAX);
}

}  // namespace notify
