// QBRegistrantServerStrategy.h — the daemon's strategy for the registrants
// of install-machinery results, and the context provider its write blocks
// are handed.
//
// - The strategy runs a write block synchronously inside syncWrite of its
//   execution context (the daemon's shared one unless another is given),
//   with a new QBYNResultRegistrantServerDatabaseContextProviding; the
//   calling thread blocks until the block has ended. It hands no objects
//   from before an unregistration to after it, keeps no journal and does
//   nothing around a modification.
// - This platform has no extension framework, so the strategy knows no
//   system extension-point definitions: enumerateSystemUQExtensionPoints
//   calls its block for none.
// - The provider may be made only in the daemon (an assertion failure
//   elsewhere). Its contexts are opened for the default service domain; it
//   arms the daemon's delayed save with change flags 5.
#pragma once

#include "Quaybell/database/QBDBExecutionContext.h"
#include "database/QBDatabaseContext.h"
#include "registration/QBRegistrantStrategy.h"

namespace Quaybell {

class QBYNResultRegistrantServerDatabaseContextProviding final : public QBRegistrantDatabaseContextProviding {
 public:
  QBYNResultRegistrantServerDatabaseContextProviding();

  std::unique_ptr<QBRegistrantDatabaseContext> databaseContextWithError(kr::Ref<const RZError>* error) override;
  void armSaveTimerIfNecessary(SaveBlock block) override;

 private:
  Database::Context context_;
};

class QBRegistrantServerStrategy final : public QBRegistrantStrategy {
 public:
  // execution: the context whose writes run the blocks (null: the daemon's
  // shared one).
  explicit QBRegistrantServerStrategy(QBDBExecutionContext* execution = nullptr) noexcept : execution_(execution) {}

  kr::Ref<const kr::Object> preUnregistrationContextForBundleIdentifier(KRStringRef) override { return nullptr; }
  kr::Ref<const kr::Object> preUnregistrationContextForBundleUnit(QBBundleID, QBRegistrantDatabaseContext&) override {
    return nullptr;
  }
  kr::Ref<const kr::Object> notificationJournallerForBundleIdentifier(KRStringRef, bool) override { return nullptr; }
  void runSyncBlockInWriteContext(const std::function<void(QBRegistrantDatabaseContextProviding&)>& block) override;
  void beginModificationOperation() override {}
  void endModificationOperation() override {}
  void flushModificationState() override {}
  void enumerateSystemUQExtensionPoints(
      const std::function<void(const ExtensionPointDefinition& definition, bool* stop)>& block) override;

 private:
  QBDBExecutionContext* execution_;
};

}  // namespace Quaybell
