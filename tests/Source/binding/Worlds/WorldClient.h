// WorldClient.h — what the world tests do as the daemon and as its client
// around a served world store (WorldStore.h): the daemon's update after a
// change of the store, and the few differences a failed comparison shows.
#pragma once

#include <string>
#include <vector>

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBSession.h"
#include "base/NotifyToken.h"
#include "database/QBMapDBDomain.h"

namespace worldtest {

// What the daemon does after it saved a new store: it posts the update,
// and the client drops the database it mapped (where this user's
// notifications cannot be posted, the drop alone), so that the next query
// maps the new store.
inline void postUpdate() {
  const QBSessionKey key = _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey();
  Quaybell::notifyd::NotifyToken::Post(
      __QBDefaultsGetSharedInstance()->databaseUpdateNotificationNameForSessionKey(key).get());
  _QBReleaseLocalDatabaseEvenIfForced(key);
}

// The count of differences found and the first ten of them.
inline std::string some(const std::vector<std::string>& found) {
  std::string text;
  for (size_t i = 0; i < found.size() && i < 10; ++i) text += "\n  " + found[i];
  return std::to_string(found.size()) + " differ:" + text;
}

}  // namespace worldtest
