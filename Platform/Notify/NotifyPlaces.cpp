// Where a process keeps and watches its names (see NotifyPlaces.h).
#include "NotifyPlaces.h"

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRPlaces.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace notify {

namespace {

constexpr const char* kSystemFolder = "/run/quaybell-notify";
constexpr const char* kFolderName = "/quaybell-notify";

// Kelvane's reader of the environment: a privileged program gets nothing, so
// that its caller cannot move its folders.
const char* environment(const char* variable) {
  const char* v = kr::environment::value(variable);
  return v && *v ? v : nullptr;
}

const char* absoluteEnvironment(const char* variable) {
  const char* v = environment(variable);
  return v && v[0] == '/' ? v : nullptr;
}

// The user's own folder for run-time state when there is no runtime folder:
// Kelvane's private fallback folder of that name in the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state). Missing folders are made below the
// home (or below the state folder's parent), never the home itself.
void setHomeFolder(NotifyPlaces& places) {
  const uid_t uid = geteuid();
  std::optional<std::string> own = kr::places::privateFallbackDirectory(uid, kFolderName + 1);
  if (!own) return;
  places.own = *own;
  std::optional<std::string> home = kr::places::homeDirectory(uid);
  if (!absoluteEnvironment("XDG_STATE_HOME") && home) {
    places.madeBelow = *home;
  } else {
    const std::string state = own->substr(0, own->find_last_of('/'));
    places.madeBelow = state.substr(0, std::max<size_t>(state.find_last_of('/'), 1));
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
