// Where a process keeps and watches its names (see NotifyPlaces.h).
#include "NotifyPlaces.h"

#include "Kelvane/KRPlaces.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace notify {

namespace {

constexpr const char* kSystemFolder = "/run/quaybell-notify";
constexpr const char* kFolderName = "/quaybell-notify";

// The one reader of the environment: a privileged program gets nothing, so
// that its caller cannot move its folders.
const char* environment(const char* variable) {
  const char* v = secure_getenv(variable);
  return v && *v ? v : nullptr;
}

const char* absoluteEnvironment(const char* variable) {
  const char* v = environment(variable);
  return v && v[0] == '/' ? v : nullptr;
}

// The user's own folder for run-time state when there is no runtime folder:
// in $XDG_STATE_HOME (made when missing), else in ~/.local/state (made below
// the home, which is never made).
void setHomeFolder(NotifyPlaces& places) {
  if (const char* state = absoluteEnvironment("XDG_STATE_HOME")) {
    places.own = state + std::string(kFolderName);
    const std::string home(state);
    places.madeBelow = home.substr(0, std::max<size_t>(home.find_last_of('/'), 1));
  } else if (std::optional<std::string> home = kr::places::currentHomeDirectory()) {
    places.own = *home + "/.local/state" + kFolderName;
    places.madeBelow = *home;
  }
}

}  // namespace

NotifyPlaces notifyPlaces() {
  NotifyPlaces places;
  const bool root = geteuid() == 0;
  const char* own = environment("QB_NOTIFY_DIR");
  const char* system = environment("QB_NOTIFY_SYSTEM_DIR");
  if (own) {
    places.own = own;
    places.ownIsSystem = root;
    if (!root && system) places.system = system;
  } else if (root) {
    places.own = system ? system : kSystemFolder;
    places.ownIsSystem = true;
  } else {
    if (const char* runtime = absoluteEnvironment("XDG_RUNTIME_DIR")) {
      places.own = runtime + std::string(kFolderName);
    } else {
      setHomeFolder(places);
    }
    places.system = system ? system : kSystemFolder;
  }
  return places;
}

}  // namespace notify
