// The database daemon's start-up, its run loops and its end on a language
// change.
#include "Quaybell/daemon/QBServerMain.h"

#include "DWQ/DWQTransaction.h"
#include "Dispatch/Group.h"
#include "Dispatch/Queue.h"
#include "Dispatch/Source.h"
#include "Dispatch/StopSignals.h"
#include "Kelvane/KRRunLoop.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBExitStatus.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/settings/QBPreferences.h"
#include "Quaybell/records/QBPersonaDatabase.h"
#include "Quaybell/tables/QBPackageExtensions.h"
#include "QBDService.h"
#include "Ostrabase/RZError.h"
#include "base/NotifyToken.h"
#include "binding/QBDefaultAppServerServices.h"
#include "binding/QBDefaultHandlerPermission.h"
#include "daemon/QBDModifyReplies.h"
#include "base/QBImmortal.h"
#include "base/QBPlaces.h"
#include "database/QBDatabase.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace Quaybell::Daemon {

namespace {

struct HookSlot {
  std::mutex lock;  // guards hooks; nothing nests inside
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

ServerHooks serverHooks() { return hooks(); }

void setServerHooks(ServerHooks installed) {
  HookSlot& slot = hookSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.hooks = std::move(installed);
}

// Ends the daemon once seeding, installations and the install-machinery
// synchronisation are over, after saving at once inside a write with
// `flags` added to the pending work.
[[noreturn]] void saveAndExit(uint8_t flags, const char* message) {
  dwq_transaction_begin();
  _QBDatabaseGetSeedingGroup()->wait();
  _QBDatabaseGetInstallingGroup()->wait();
  _QBDatabaseGetDeployraSyncupGroup()->wait();
  _QBPreferencesSavePendingChanges();
  QBDBExecutionContext::sharedServerInstance()->syncWrite([flags, message](QBDBExecutionContext*, const RZError*) {
    _QBSaveImmediately(flags);
    dwq_transaction_end();
    QB_LOG_DEFAULT(log(), "%{public}s", message);
    std::exit(0);
  });
  std::exit(0);
}

// How the daemon ends when it cannot serve: one line on standard error
// ("qbd: <why>") and an exit status of its own, at once (a seeding may run:
// nothing of the process is torn down under it).

void languagePrefChanged() { saveAndExit(1, "Quaybell: received languagePrefChanged notification, exiting."); }

// The stop signals (the service manager's SIGTERM, an interrupt at a
// terminal) would end the daemon at once and lose the work a save has not
// written yet (a registration waits up to the save interval). They are
// read on the main queue instead (Dispatch/StopSignals.h), where they end
// the daemon as a language change does: what is pending is saved first.
void watchStopSignals(int fd) {
  if (fd < 0) {
    QB_LOG_ERROR(log(), "Could not watch the stop signals (%d); a stop loses unsaved work", errno);
    return;
  }
  dispatch::onStopSignal(fd, [](int signal) {
    // Only pending work is saved: no flag of its own.
    saveAndExit(0, signal == SIGINT ? "Quaybell: received SIGINT, saving and exiting."
                                    : "Quaybell: received SIGTERM, saving and exiting.");
  });
}

}  // namespace Quaybell::Daemon

using namespace Quaybell::Daemon;

int _QBServerMain(void) {
  // Before any thread starts: the stop signals are read, not delivered.
  const int stopSignalsFD = dispatch::blockStopSignals();
  // Error texts never ask for file display names: the daemon answers
  // for them itself.
  RZError::_setFileNameLocalizationEnabled(false);
  // The low-space write policy.
  if (setLowSpaceWritePolicy() != 0)
    QB_LOG_ERROR(log(), "setiopolicy_np failed (%d), continuing and hoping for the best", errno);
  // This process is the server.
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  defaults->setServer(true);
  // The start is logged with the schema version and the user.
  QB_LOG_DEFAULT(log(), "%{public}s starting with schema version %llu for effective user %llu",
                 program_invocation_short_name, static_cast<unsigned long long>(defaults->currentSchemaVersion()),
                 static_cast<unsigned long long>(::geteuid()));
  const ServerHooks installed = hooks();
  // Before any work that a second daemon of the same place must not do (a
  // seeding, a save): the names of the services are free and the folders
  // usable, else the daemon says why in one line and ends.
  if (const std::string why = _QBDServiceWhyServicesCannotListen(); !why.empty())
    qbEndWithoutServing(kQBExitCannotServe, why);
  if (const std::string why = Quaybell::places::dataVaultProblem(); !why.empty())
    qbEndWithoutServing(kQBExitCannotKeepDatabase, "cannot keep its database in " + why);
  // The execution context and the bootstrap; seeding goes on in its queue.
  QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance();
  _QBServer_SetDatabaseExecutionContext(context);
  // The seeding hook opens the store file itself (and cleans it once); an
  // open here before it would make and clean a second database for nothing,
  // registering the built-in types twice on a first start.
  context->beginServerDBBootstrap([&] {
    if (installed.seedLocalDatabase)
      installed.seedLocalDatabase();
    else
      openDatabaseAsItIs(context);
  });
  // Handler preferences become default-application categories.
  if (Quaybell::DefaultHandlerPermission::defaultAppsFeatureEnabled()) migratePreferencesForDefaultApps();
  // The package extensions go to the kernel.
  context->syncWrite([](QBDBExecutionContext*, const RZError*) { _QBSetKernelPackageExtensions(); });
  // The services (the read service includes the blocking fetch).
  if (const ServicesStartFailure failure = _QBDServiceStartAllServices(); failure.status != 0)
    qbEndWithoutServing(failure.status, failure.why);
  // The servers of a full instance.
  const bool lightweight = defaults->isLightweightSystemServer();
  if (!lightweight) {
    if (installed.startTranslocationServer) installed.startTranslocationServer();
    (void)_QBPersonaDatabase::sharedInstance();
    // The extension framework does not exist here: skipped as missing.
    if (installed.beginProvidingVisualizationArchives) installed.beginProvidingVisualizationArchives();
  }
  // The language change ends the daemon.
  static Quaybell::notifyd::NotifyToken languageToken = Quaybell::notifyd::NotifyToken::RegisterDispatch(
      kr::constantString(kLanguagePreferencesChangedNotification), dispatch::mainQueue(), [] { languagePrefChanged(); });
  watchStopSignals(stopSignalsFD);
  // Analytics, when installed.
  if (installed.startAnalytics) installed.startAnalytics();
  // The main run loop serves until the daemon ends.
  return lightweight ? runLightweightServerMainRunLoop() : runServerMainRunLoop();
}
