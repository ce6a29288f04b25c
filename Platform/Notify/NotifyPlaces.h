// NotifyPlaces.h — where a process keeps and watches its names.
//
// Guarantees:
// - Every environment variable that moves a folder (QB_NOTIFY_DIR,
//   QB_NOTIFY_SYSTEM_DIR, XDG_RUNTIME_DIR, XDG_STATE_HOME) is read through
//   secure_getenv, so a program started set-user-ID or with raised
//   capabilities ignores them; an empty value counts as unset.
// - A user's folder is never a fixed name in a folder that others can write:
//   without a runtime folder it lies in the user's own home, under the XDG
//   state home (see Notify.h for the whole order).
// - Nothing here touches the file system except the user-database lookup of
//   the home folder.
#pragma once

#include <optional>
#include <string>

namespace notify {

struct NotifyPlaces {
  std::string own;                    // empty when the user has no home folder
  bool ownIsSystem = false;           // root's folder: mode 0755, files 0644
  // For a folder in the home: the existing folder below which its missing
  // parents are made (mode 0700); its mode must then be exactly 0700. Empty
  // for any other folder.
  std::string madeBelow;
  std::optional<std::string> system;  // watched read-only by users
};

NotifyPlaces notifyPlaces();

}  // namespace notify
