// NotifyPlaces.h — where a process keeps and watches its names.
//
// Nothing here touches the file system; see Notify.h for the order.
#pragma once

#include <optional>
#include <string>

namespace notify {

struct NotifyPlaces {
  std::string own;
  bool ownIsSystem = false;           // root's folder: mode 0755, files 0644
  std::optional<std::string> system;  // watched read-only by users
};

NotifyPlaces notifyPlaces();

}  // namespace notify
