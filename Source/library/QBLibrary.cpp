// The library's initialisation: every subsystem's bodies, lowest layer
// first, then what no single subsystem below the top can install: the
// daemon's start-up servers, which lie in several layers.
#include "Quaybell/library/QBLibrary.h"

#include "Quaybell/binding/QBAppsAnalytics.h"
#include "Quaybell/daemon/QBServerMain.h"
#include "Quaybell/database/QBDatabaseVisualization.h"
#include "Quaybell/security/QBTranslocation.h"
#include "TemplateApplications/QBBodies.h"
#include "binding/QBBodies.h"
#include "bundlereading/QBBodies.h"
#include "daemon/QBBodies.h"
#include "database/QBBodies.h"
#include "icons/QBBodies.h"
#include "launch/QBBodies.h"
#include "open/QBBodies.h"
#include "proxies/QBBodies.h"
#include "records/QBBodies.h"
#include "registration/QBBodies.h"
#include "security/QBBodies.h"
#include "session/QBBodies.h"
#include "settings/QBBodies.h"
#include "tables/QBBodies.h"
#include "types/QBBodies.h"
#include "urlproperties/QBBodies.h"

#include <mutex>

namespace Quaybell::Installation {

namespace {

void installServerHooks() {
  Daemon::ServerHooks hooks;
  hooks.seedLocalDatabase = &Daemon::seedLocalDatabaseWithBuilder;
  hooks.startTranslocationServer = &_QBStartTranslocationServer;
  hooks.beginProvidingVisualizationArchives = &_QBServer_BeginProvidingVisualizationArchives;
  hooks.startAnalytics = &_QBAppsAnalyticsStartListening;
  Daemon::setServerHooks(std::move(hooks));
}

}  // namespace

void installAllBodies() {
  static std::once_flag once;
  std::call_once(once, [] {
    installDatabaseBodies();
    installTablesBodies();
    installRecordsBodies();
    installTypesBodies();
    installSettingsBodies();
    installRegistrationBodies();
    installBundleReadingBodies();
    installBindingBodies();
    installDaemonBodies();
    installSessionBodies();
    installSecurityBodies();
    installLaunchBodies();
    installOpenBodies();
    installURLPropertiesBodies();
    installIconsBodies();
    installProxiesBodies();
    installTemplateApplicationsBodies();
    installServerHooks();
  });
}

}  // namespace Quaybell::Installation

namespace {

// Runs when the shared library is loaded, after the static objects of every
// subsystem were made (this file is linked last).
__attribute__((constructor)) void initialiseLibrary() { Quaybell::Installation::installAllBodies(); }

}  // namespace
