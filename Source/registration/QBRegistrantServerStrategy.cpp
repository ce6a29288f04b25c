// The daemon's registrant strategy and context provider.
#include "registration/QBRegistrantServerStrategy.h"

#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "database/QBMapDBDomain.h"
#include "registration/QBYNResultRegistrantTrueDatabaseContext.h"

namespace Quaybell {

namespace {

// The header's change flags a registrant's save carries (applications and
// document types changed).
constexpr uint8_t kRegistrantSaveFlags = 5;

}  // namespace

QBYNResultRegistrantServerDatabaseContextProviding::QBYNResultRegistrantServerDatabaseContextProviding() {
  _QBAssertRunningInServer("-[QBYNResultRegistrantServerDatabaseContextProviding init]");
}

std::unique_ptr<QBRegistrantDatabaseContext> QBYNResultRegistrantServerDatabaseContextProviding::databaseContextWithError(
    kr::Ref<const RZError>* error) {
  // The opened context belongs to the member context_, and the object returned below is built on
  // its database, so the provider should stay alive while that object is used.
  QBContext* context = context_._get(_QBDServiceDomain::defaultServiceDomain(), 0);
  if (!context || !context->db) {
    if (error) *error = kr::Ref<const RZError>(context_.error());
    return nullptr;
  }
  return std::make_unique<QBYNResultRegistrantTrueDatabaseContext>(context->db.get());
}

// The block is moved into the observer because it runs after this function may have returned;
// whatever it captures must live that long.
void QBYNResultRegistrantServerDatabaseContextProviding::armSaveTimerIfNecessary(SaveBlock block) {
  _QBArmSaveTimerWithObserver(kRegistrantSaveFlags,
                              [block = std::move(block)](bool attempted, _QBDatabase* db, const RZError* error) {
                                // Owned here only for the length of the call, so the block must
                                // not keep the pointer. Without a database it stays null and the
                                // block is still called, with attempted and error telling the
                                // outcome.
                                std::unique_ptr<QBRegistrantDatabaseContext> saved;
                                if (db) saved = std::make_unique<QBYNResultRegistrantTrueDatabaseContext>(db);
                                block(attempted, saved.get(), error);
                              });
}

void QBRegistrantServerStrategy::runSyncBlockInWriteContext(
    const std::function<void(QBRegistrantDatabaseContextProviding&)>& block) {
  QBDBExecutionContext* execution = execution_ ? execution_ : QBDBExecutionContext::sharedServerInstance();
  _QBAssertRunningInServer("-[QBRegistrantServerStrategy runSyncBlockInWriteContext:]");
  // Capturing by reference is sound because syncWrite returns only after the block has ended. The
  // provider is made inside the write and destroyed with it, so nothing may hold on to it.
  execution->syncWrite([&](QBDBExecutionContext*, const RZError*) {
    QBYNResultRegistrantServerDatabaseContextProviding provider;
    block(provider);
  });
}

void QBRegistrantServerStrategy::enumerateSystemUQExtensionPoints(
    const std::function<void(const ExtensionPointDefinition&, bool*)>& block) {
  bool stop = false;
  for (const ExtensionPointDefinition& definition : UQEnumerator::extensionPointDefinitionEnumerator()) {
    block(definition, &stop);
    // Tested after the call, so the definition whose call sets stop is the last one delivered.
    if (stop) return;
  }
}

}  // namespace Quaybell
