// QBInit.cpp — QBInit's flag bits and the functions that do nothing here.
#include "Quaybell/tables/QBInit.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"

#include <unistd.h>

// Carries out QBInit's flag bits one after another in a fixed order, each through the defaults,
// the database or a neighbouring subsystem's hooks. Only a refused flag value or a failed
// validation stops the call; reset and seeding failures are logged and QBInit still answers 0.
std::atomic<bool> gLogRegistrationErrors{false};

namespace {

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

void reset() {
  // With a server the daemon owns the database and is asked to reset it; without one the reset
  // runs in this process.
  if (__QBDefaultsGetSharedInstance()->hasServer()) {
    const OSStatus status = Quaybell::daemonServices()._QBDModifyService_resetDatabase();
    if (status != 0) QB_LOG_ERROR(log(), "QBInit: the daemon did not reset its database: %d", int(status));
    return;
  }
  _QBResetServer();
}

void setSeeded(bool seeded) {
  const OSStatus status = Quaybell::registrationServices()._QBSetDatabaseIsSeeded(seeded);
  if (status != 0) QB_LOG_ERROR(log(), "QBInit: the seeded state was not changed: %d", int(status));
}

}  // namespace

OSStatus QBInit(uint32_t flags) {
  // An equality test, not a bit test: 1 alone is refused, while 1 combined with other bits goes
  // on.
  if (flags == 1) return kQBUnimplementedErr;
  if (flags & kQBInitValidateDatabase)
    if (const OSStatus status = _QBValidateDatabase(nullptr); status != 0) return status;
  if (flags & kQBInitLogRegistrationErrors) gLogRegistrationErrors.store(true, std::memory_order_relaxed);
  // Must precede the reset, which reads this setting: with both bits given, the reset runs in this
  // process.
  if (flags & kQBInitNoServer) __QBDefaultsGetSharedInstance()->setHasServer(false);
  if (flags & kQBInitResetDatabase) reset();
  if (flags & kQBInitSeedingBegun) {
    QB_LOG_DEFAULT(log(), "Quaybell: Begin database seeding for uid %lli", (long long)geteuid());
    setSeeded(false);
  }
  // Comes after the begun bit, so a call with both bits ends up seeded.
  if (flags & kQBInitSeedingComplete) {
    QB_LOG_DEFAULT(log(), "Quaybell: Completed database seeding for uid %lli", (long long)geteuid());
    setSeeded(true);
  }
  if (flags & kQBInitIgnoreQuarantine) Quaybell::securityServices()._QBSetIgnoreQuarantine(true);
  return 0;
}

OSStatus QBTerm(void) { return kQBUnimplementedErr; }

OSStatus _QBSaveAndRefresh(void) { return kQBUnimplementedErr; }
