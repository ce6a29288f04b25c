// qbd — the database daemon: the user's instance, or with --lightweight the
// lightweight system instance. It runs in the foreground until a language
// change ends it; the service manager starts it again on the next request.
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/binding/QBAppsAnalytics.h"
#include "Quaybell/daemon/QBServerMain.h"
#include "Quaybell/security/QBTranslocation.h"

#include <cstdio>
#include <cstring>
#include <utility>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lightweight") == 0) {
      __QBDefaultsGetSharedInstance()->setLightweightSystemServer(true);
    } else {
      std::fprintf(stderr, "usage: qbd [--lightweight]\n");
      return 64;
    }
  }
  Quaybell::Daemon::ServerHooks hooks;
  hooks.seedLocalDatabase = &Quaybell::Daemon::seedLocalDatabaseWithBuilder;
  hooks.startTranslocationServer = &_QBStartTranslocationServer;
  hooks.startAnalytics = &_QBAppsAnalyticsStartListening;
  Quaybell::Daemon::setServerHooks(std::move(hooks));
  return _QBServerMain();
}
