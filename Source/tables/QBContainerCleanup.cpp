// The daemon's cleanup of containers that are gone, its daily timer and
// queue, and the cleaning hooks of the container table.
#include "tables/QBContainerCleanup.h"

#include <vector>

#include "DWQ/DWQTransaction.h"
#include "Dispatch/Once.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "base/QBAssertions.h"
#include "base/QBImmortal.h"
#include "database/QBDatabaseContext.h"
#include "database/QBDatabaseStore.h"
#include "tables/QBContainerData.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBBodies.h"

namespace Quaybell::Containers {

namespace {

// Takes containers that are no longer mounted out of the database. Each firing of the timer queues
// a database write, which gathers the removable containers and puts them one by one to
// removeContainerIfGone, where the decision falls. Cleaning the database enters at the same point
// through hooks, which are in place once installContainerCleanup has run, and it also starts the
// timer if that has not happened yet.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// The fraction of a nanosecond is dropped: the daily leeway of 21600.0 seconds becomes
// 21,600,000,000,000. The argument must not be negative, as the result is unsigned.
uint64_t nanoseconds(double seconds) { return static_cast<uint64_t>(seconds * double(dispatch::kNSecPerSec)); }

// One firing of the timer: the removal runs as a write of the database.
void cleanUp() {
  QB_LOG_DEFAULT(log(), "Cleaning up old containers (volumes).");
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) return;
  // Opened only once the execution context is known to exist, so the early return leaves no
  // transaction behind. The block below ends it on every path, even when no database context could
  // be had.
  dwq_transaction_begin();
  execution->performAsyncWrite([](QBDBExecutionContext*, const RZError*) {
    {
      // The inner braces destroy the context before the transaction ends, so its teardown is still
      // covered by the transaction.
      Database::Context context;
      if (QBContext* c = context) _QBServer_RemoveOldContainers(c);
    }
    dwq_transaction_end();
  });
}

// Every container unit back to "not determined", so that the first lookup
// after a rebuild determines its state anew.
void resetContainerStates(_QBDatabase* db) {
  forEach(db, [db](QBContainerID unit, const QBContainerData& data, bool*) {
    // Starting from a copy keeps the aliases and flags. Only the fields describing the mount are
    // cleared, and the unknown state alone makes _QBContainerDataNeedsUpdate answer true, even for
    // containers whose state otherwise never ages.
    QBContainerData reset = data;
    reset.state = kQBContainerStateUnknown;
    reset._reserved = 0;
    reset.lastChecked = 0;
    reset.volumeID = 0;
    (void)_QBContainerSet(db, unit, &reset);
  });
}

void removeOldContainers(_QBDatabase* db) {
  QBContext context{kr::Ref<_QBDatabase>(db)};
  _QBServer_RemoveOldContainers(&context);
  _QBServer_ScheduleContainerRemovalTimer();
}

// Cleaning calls the container table from the database below it.
void installCleaningHooks() {
  // The hooks are replaced as a set, so the present ones are read first and only these two are
  // changed. Starting from an empty set would drop the others.
  Database::CleaningHooks hooks = Database::cleaningHooks();
  hooks.resetContainerStates = &resetContainerStates;
  hooks.removeOldContainers = &removeOldContainers;
  Database::setCleaningHooks(std::move(hooks));
}

}  // namespace

dispatch::Source startCleanupTimer(const CleanupSchedule& schedule) {
  dispatch::Source timer = dispatch::Source::timer(_QBGetContainerCleanupQueue());
  if (!timer)
    raiseAssertionFailure("_QBServer_ScheduleContainerRemovalTimer", "QBContainerCleanup",
                          "Failed to create container cleanup timer source.");
  timer.setTimer(dispatch::timeAfterSeconds(schedule.firstFiring), nanoseconds(schedule.interval),
                 nanoseconds(schedule.leeway));
  // The handler and the times are set before resume, because a dispatch source delivers nothing
  // until it is resumed.
  timer.setEventHandler(&cleanUp);
  timer.resume();
  return timer;
}

bool removeContainerIfGone(QBContext* context, QBContainerID unit, bool checkAnew) {
  if (!context || !context->db) return false;
  _QBDatabase* db = context->db.get();
  QBContainerData data;
  if (!read(db, unit, &data) || !_QBContainerDataCanBeRemovedFromDatabase(&data)) return false;
  // Starts as unknown, so a check that leaves it unset keeps the container.
  QBContainerState state = kQBContainerStateUnknown;
  OSStatus status = 0;
  if (checkAnew) {
    QBContainerData fresh{};
    status = registrationServices()._QBUpdateContainerState(db, unit, &fresh);
    state = fresh.state;
  } else {
    // A recorded state that is still fresh is accepted as it stands: a snapshot already recorded
    // as not mounted is removed without a new look at the volume.
    status = _QBContainerCheckState(db, unit, &data, &state, nullptr);
  }
  // Only a volume found to be gone is removed: a failed check, or a state
  // still undetermined, keeps the container.
  if (status != 0 || state != kQBContainerStateNotMounted) return false;
  QB_LOG_DEFAULT(log(), "Removing container %llu since it's no longer available.", static_cast<unsigned long long>(unit));
  (void)_QBContainerRemove(context, unit);
  _QBArmSaveTimer(kQBSaveDatabaseChanged);
  return true;
}

}  // namespace Quaybell::Containers

using namespace Quaybell;
using namespace Quaybell::Containers;

dispatch::Queue _QBGetContainerCleanupQueue(void) {
  _QBAssertRunningInServer("_QBGetContainerCleanupQueue");
  static constinit Immortal<dispatch::Queue> queue{
      [] { return dispatch::Queue::serial("com.orvane.quaybell.container.cleanup", dispatch::QoS::Background); }};
  return *queue;
}

void _QBServer_ScheduleContainerRemovalTimer(void) {
  _QBAssertRunningInServer("_QBServer_ScheduleContainerRemovalTimer");
  // Each cleaning of the database comes through here again, and the flag keeps it to one timer.
  static dispatch::OnceFlag once;
  // The timer lives for the life of the daemon.
  dispatch::once(once, [] { (void)startCleanupTimer(kDailyCleanup); });
}

void _QBServer_RemoveOldContainers(QBContext* context) {
  _QBAssertRunningInServer("_QBServer_RemoveOldContainers");
  if (!context || !context->db) return;
  std::vector<QBContainerID> candidates;
  forEach(context->db.get(), [&](QBContainerID unit, const QBContainerData& data, bool*) {
    // Only the flags are judged here. Whether the volume is really gone is asked for each
    // candidate in turn, so one that is still mounted is passed over without ending the loop.
    if (_QBContainerDataCanBeRemovedFromDatabase(&data)) candidates.push_back(unit);
  });
  for (QBContainerID unit : candidates) {
    QB_LOG_DEBUG(log(), "Container %llu is a candidate for removal.", static_cast<unsigned long long>(unit));
    _QBServer_RemoveContainer(context, unit);
  }
}

void _QBServer_RemoveContainer(QBContext* context, QBContainerID unit) {
  _QBAssertRunningInServer("_QBServer_RemoveContainer");
  (void)removeContainerIfGone(context, unit, false);
}

void Quaybell::Installation::installContainerCleanup() {
  Quaybell::Containers::installCleaningHooks();
}
