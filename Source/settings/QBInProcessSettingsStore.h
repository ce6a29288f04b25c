// QBInProcessSettingsStore.h — a settings store that reads the elections
// database itself.
//
// - All database work runs on the internal queue
//   "com.orvane.quaybell._QBSettingsInProcessStore"; callers wait for it.
// - The database opens on the first use after a close and closes one second
//   after its last use (the close timer, on the internal queue), so an idle
//   process holds no SQLite connection; a store that ends closes it.
// - This kind opens the file read-only; one that cannot be opened reads 0.
//   Changes answer the base class's -54.
#pragma once

#include <memory>
#include <string>

#include "Dispatch/Source.h"
#include "settings/QBElectionDatabase.h"
#include "settings/QBSettingsStore.h"

class _QBInProcessSettingsStore : public QBSettingsStore {
  RZ_DECLARE_CLASS(_QBInProcessSettingsStore);

  // A store of the database at the path (the defaults' settingsStoreFileURL
  // when empty).
  static kr::Ref<_QBInProcessSettingsStore> init(std::string path = {});

  uint8_t userElectionForExtensionKey(KRStringRef key) override;

  // On the internal queue: the open database (opened when closed; null when
  // it cannot be), with the close timer re-armed.
  Quaybell::ElectionDatabase* database();
  void setDatabase(std::unique_ptr<Quaybell::ElectionDatabase> database);
  const dispatch::Queue& internalQueue() const noexcept { return internalQueue_; }
  const std::string& path() const noexcept { return path_; }
  // Whether a database is open now (asks on the internal queue).
  bool isDatabaseOpen();

  ~_QBInProcessSettingsStore() override;

 protected:
  explicit _QBInProcessSettingsStore(std::string path);
  // On the internal queue.
  virtual std::unique_ptr<Quaybell::ElectionDatabase> _internalQueue_loadDatabase();
  void _internalQueue_purgeDatabase();
  uint8_t _internalQueue_selectUserElectionForIdentifier(KRStringRef identifier);

 private:
  // The timer's handler: closes the database a second after its last use.
  void closeTimerFired();

  dispatch::Source closeTimer_;
  dispatch::Time lastUse_ = 0;     // on the internal queue
  bool closeTimerArmed_ = false;   // on the internal queue
  std::unique_ptr<Quaybell::ElectionDatabase> database_;
  dispatch::Queue internalQueue_;
  std::string path_;
};
