// Where a process keeps and watches its names (see NotifyPlaces.h).
#include "NotifyPlaces.h"

#include <cstdlib>
#include <unistd.h>

namespace notify {

namespace {

constexpr const char* kSystemFolder = "/run/quaybell-notify";

const char* nonEmpty(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v ? v : nullptr;
}

}  // namespace

NotifyPlaces notifyPlaces() {
  NotifyPlaces places;
  const bool root = geteuid() == 0;
  const char* own = nonEmpty("QB_NOTIFY_DIR");
  const char* system = nonEmpty("QB_NOTIFY_SYSTEM_DIR");
  if (own) {
    places.own = own;
    places.ownIsSystem = root;
    if (!root && system) places.system = system;
  } else if (root) {
    places.own = system ? system : kSystemFolder;
    places.ownIsSystem = true;
  } else {
    const char* runtime = nonEmpty("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') places.own = std::string(runtime) + "/quaybell-notify";
    else places.own = "/tmp/quaybell-notify-" + std::to_string(geteuid());
    places.system = system ? system : kSystemFolder;
  }
  return places;
}

}  // namespace notify
