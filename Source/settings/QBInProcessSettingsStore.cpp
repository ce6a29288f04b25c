// The settings store that reads the elections database itself.
#include "settings/QBInProcessSettingsStore.h"

#include "Dispatch/Time.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "settings/QBSettingsSupport.h"

RZ_REGISTER_CLASS(_QBInProcessSettingsStore, QBSettingsStore);

namespace {

const Log::Handle& log() { return *_QBExtensionsLog(); }

// The database closes this long after its last use.
constexpr uint64_t kCloseDelay = dispatch::kNSecPerSec;

std::string defaultPath() {
  return Quaybell::settings::pathOf(__QBDefaultsGetSharedInstance()->settingsStoreFileURL().get());
}

}  // namespace

kr::Ref<_QBInProcessSettingsStore> _QBInProcessSettingsStore::init(std::string path) {
  return kr::Ref<_QBInProcessSettingsStore>::adopt(new _QBInProcessSettingsStore(std::move(path)));
}

_QBInProcessSettingsStore::_QBInProcessSettingsStore(std::string path)
    : internalQueue_(dispatch::Queue::serial("com.orvane.quaybell._QBSettingsInProcessStore")),
      path_(path.empty() ? defaultPath() : std::move(path)) {
  closeTimer_ = dispatch::Source::timer(internalQueue_);
  // The store outlives its timer: the destructor cancels it on the internal
  // queue, and a cancelled timer runs no handler.
  closeTimer_.setEventHandler([this] { closeTimerFired(); });
  closeTimer_.setTimer(dispatch::kTimeForever, dispatch::kTimeForever, kCloseDelay);
  closeTimer_.activate();
}

_QBInProcessSettingsStore::~_QBInProcessSettingsStore() {
  internalQueue_.sync([&] {
    closeTimer_.cancel();
    database_.reset();
  });
}

Quaybell::ElectionDatabase* _QBInProcessSettingsStore::database() {
  if (!database_) database_ = _internalQueue_loadDatabase();
  // Each use only records its time; the timer, armed once, moves itself on
  // to a second after the last use when it finds a later one.
  lastUse_ = dispatch::now();
  if (!closeTimerArmed_) {
    closeTimer_.setTimer(dispatch::time(lastUse_, int64_t(kCloseDelay)), dispatch::kTimeForever, kCloseDelay);
    closeTimerArmed_ = true;
  }
  return database_.get();
}

void _QBInProcessSettingsStore::closeTimerFired() {
  const dispatch::Time due = dispatch::time(lastUse_, int64_t(kCloseDelay));
  if (dispatch::now() < due) {
    closeTimer_.setTimer(due, dispatch::kTimeForever, kCloseDelay);
    return;
  }
  closeTimerArmed_ = false;
  _internalQueue_purgeDatabase();
}

void _QBInProcessSettingsStore::setDatabase(std::unique_ptr<Quaybell::ElectionDatabase> database) {
  database_ = std::move(database);
}

bool _QBInProcessSettingsStore::isDatabaseOpen() {
  return internalQueue_.sync([&] { return database_ != nullptr; });
}

void _QBInProcessSettingsStore::_internalQueue_purgeDatabase() {
  if (!database_) return;
  QB_LOG_INFO(log(), "Jettisoning elections database");
  database_.reset();
}

std::unique_ptr<Quaybell::ElectionDatabase> _QBInProcessSettingsStore::_internalQueue_loadDatabase() {
  kr::Ref<KRStringRef> path = kr::makeString(path_);
  QB_LOG_INFO(log(), "Loading readonly user election database from: '%@'", path);
  return Quaybell::ElectionDatabase::open(path_, Quaybell::ElectionDatabase::Mode::readOnly, nullptr, nullptr);
}

uint8_t _QBInProcessSettingsStore::_internalQueue_selectUserElectionForIdentifier(KRStringRef identifier) {
  Quaybell::ElectionDatabase* db = database();
  return db ? db->userElection(identifier) : 0;
}

uint8_t _QBInProcessSettingsStore::userElectionForExtensionKey(KRStringRef key) {
  const uint8_t election = internalQueue_.sync([&] { return _internalQueue_selectUserElectionForIdentifier(key); });
  QB_LOG_DEBUG(log(), "Extension key '%@' user election: %d ", key, int(election));
  return election;
}
