// The database daemon's start-up, its run loops and its end on a language
// change.
#include "Quaybell/daemon/QBServerMain.h"

#include "DWQ/DWQTransaction.h"
#include "Dispatch/Group.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRRunLoop.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/tables/QBPackageExtensions.h"
#include "QBDService.h"
#include "Ostrabase/RZError.h"
#include "base/NotifyToken.h"
#include "binding/QBDefaultAppServerServices.h"
#include "binding/QBDefaultHandlerPermission.h"
#include "daemon/QBDModifyReplies.h"
#include "base/QBImmortal.h"
#include "database/QBDatabase.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace Quaybell::Daemon {

namespace {

struct HookSlot {
  std::mutex lock;
  ServerHooks hooks;
};
HookSlot& hookSlot() {
  static constinit Immortal<HookSlot> slot;
  return slot.get();
}
ServerHooks hooks() {
  HookSlot& slot = hookSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.hooks;
}

const Log::Handle& log() { return *_QBDefaultLog(); }

// The I/O policy that lets the daemon write when the volume is low on space
// has no counterpart here: setting it always succeeds.
int setLowSpaceWritePolicy() { return 0; }

void openDatabaseAsItIs(QBDBExecutionContext* context) {
  QBDatabaseOpenStatus status = 0;
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreateFromPersistentStore(kQBOpenOptionsDaemon, &status, &error));
  if (db) context->setServerDatabase(db.get());
}

void migratePreferencesForDefaultApps() {
  ModifyDB::Replies::inWrite([](QBContext* context, const RZError* failure) {
    if (!context) {
      QB_LOG_ERROR(log(), "Unable to get database in %s: %@", "_QBServer_QBMigratePreferencesForDefaultApps", failure);
      return;
    }
    defaultAppServerServices()._QBServer_QBMigratePreferencesForDefaultApps(context);
  });
}

// Both run loops run the main thread's loop, which serves the main queue and
// never runs out of work.
int runServerMainRunLoop() {
  KRRunLoopRun();
  return 0;
}
int runLightweightServerMainRunLoop() {
  KRRunLoopRun();
  return 0;
}

}  // namespace

void setServerHooks(ServerHooks installed) {
  HookSlot& slot = hookSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.hooks = std::move(installed);
}

void languagePrefChanged() {
  dwq_transaction_begin();
  _QBDatabaseGetSeedingGroup()->wait();
  _QBDatabaseGetInstallingGroup()->wait();
  _QBDatabaseGetDeployraSyncupGroup()->wait();
  QBDBExecutionContext::sharedServerInstance()->syncWrite([](QBDBExecutionContext*, const RZError*) {
    _QBSaveImmediately(1);
    dwq_transaction_end();
    QB_LOG_DEFAULT(log(), "Quaybell: received languagePrefChanged notification, exiting.");
    std::exit(0);
  });
  std::exit(0);
}

}  // namespace Quaybell::Daemon

using namespace Quaybell::Daemon;

int _QBServerMain(void) {
  // 1. Error texts never ask for file display names: the daemon answers
  // for them itself.
  RZError::_setFileNameLocalizationEnabled(false);
  // 2. The low-space write policy.
  if (setLowSpaceWritePolicy() != 0)
    QB_LOG_ERROR(log(), "setiopolicy_np failed (%d), continuing and hoping for the best", errno);
  // 3. This process is the server.
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  defaults->setServer(true);
  // 4.
  QB_LOG_DEFAULT(log(), "%{public}s starting with schema version %llu for effective user %llu",
                 program_invocation_short_name, static_cast<unsigned long long>(defaults->currentSchemaVersion()),
                 static_cast<unsigned long long>(::geteuid()));
  const ServerHooks installed = hooks();
  // 5. The execution context and the bootstrap; seeding goes on in its queue.
  QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance();
  _QBServer_SetDatabaseExecutionContext(context);
  context->beginServerDBBootstrap([&] {
    openDatabaseAsItIs(context);
    if (installed.seedLocalDatabase) installed.seedLocalDatabase();
  });
  // 6. Handler preferences become default-application categories.
  if (Quaybell::DefaultHandlerPermission::defaultAppsFeatureEnabled()) migratePreferencesForDefaultApps();
  // 7. The package extensions go to the kernel.
  context->syncWrite([](QBDBExecutionContext*, const RZError*) { _QBSetKernelPackageExtensions(); });
  // 8. The services (the read service includes the blocking fetch).
  _QBDServiceStartAllServices();
  // 9. The servers of a full instance.
  const bool lightweight = defaults->isLightweightSystemServer();
  if (!lightweight) {
    if (installed.startTranslocationServer) installed.startTranslocationServer();
    if (installed.createPersonaDatabase) installed.createPersonaDatabase();
    // The extension framework does not exist here: skipped as missing.
    if (installed.beginProvidingVisualizationArchives) installed.beginProvidingVisualizationArchives();
  }
  // 10. The language change ends the daemon.
  static Quaybell::notifyd::NotifyToken languageToken = Quaybell::notifyd::NotifyToken::RegisterDispatch(
      kr::constantString(kLanguagePreferencesChangedNotification), dispatch::mainQueue(), [] { languagePrefChanged(); });
  // 11.
  if (installed.startAnalytics) installed.startAnalytics();
  // 12.
  return lightweight ? runLightweightServerMainRunLoop() : runServerMainRunLoop();
}
