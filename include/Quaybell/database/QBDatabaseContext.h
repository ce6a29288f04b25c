// QBDatabaseContext.h — the shared per-thread database context.
//
// - QBDatabaseContext (one shared instance) opens one context per thread on
//   start and shares it across nested start/stop pairs, so that many record
//   operations in a row share one mapped database. The per-thread state is
//   private to its thread and destroyed with it; a failed start leaves the
//   thread not accessing, so the next start tries again.
// - The change-tracking calls let another process hand this one a mapped
//   database. A pushed database is accepted only from a peer the kernel
//   names as this user (or root), only when its store passes validation, and
//   only when it is of the same lineage as the daemon's own store.
// - It is the context of clients of the public object interface; one
//   operation inside the library uses Quaybell::Database::Context, the
//   daemon's own code runs under QBDBExecutionContext (see
//   Quaybell/database/QBContext.h for all four).
#pragma once

#include "DWQ/DWQBase.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/database/QBContext.h"
#include "VXStore/VXStoreBase.h"

#include <functional>

class _QBChangeObserver;
class _QBDServiceDomain;

class QB_EXPORT QBDatabaseContext final : public RZObject {
  RZ_DECLARE_CLASS(QBDatabaseContext);

  static QBDatabaseContext* sharedDatabaseContext();

  bool canAccess() const noexcept { return true; }
  bool isAccessing() const;
  // 36 bytes for the thread's context: the persistent identifier of the
  // store catalogue's unit 0 and the sequence number; empty data otherwise.
  kr::Ref<KRDataRef> currentPersistentIdentifier() const;

  QB_NODISCARD bool startAccessingReturningError(kr::Ref<const RZError>* outError);
  QB_NODISCARD bool startAccessingWithOptions(QBDatabaseContextAccessOptions options, kr::Ref<const RZError>* outError);
  QB_NODISCARD bool startAccessingWithUserID(uint32_t uid, kr::Ref<const RZError>* outError);
  QB_NODISCARD bool startAccessingWithUserID(uint32_t uid, QBDatabaseContextAccessOptions options, kr::Ref<const RZError>* outError);
  void stopAccessing();

  using AccessBlock = std::function<void(bool started, const RZError* error)>;
  void accessUsingBlock(const AccessBlock& block);
  void accessWithOptions(QBDatabaseContextAccessOptions options, const AccessBlock& block);
  void accessWithUserID(uint32_t uid, const AccessBlock& block);
  void accessWithUserID(uint32_t uid, QBDatabaseContextAccessOptions options, const AccessBlock& block);

  // Multiple user scopes: not on this platform (-4).
  QB_NODISCARD bool startAccessingSystemScopeReturningError(kr::Ref<const RZError>* outError);
  QB_NODISCARD bool startAccessingCurrentUserSessionReturningError(kr::Ref<const RZError>* outError);
  void accessSystemScopeUsingBlock(const AccessBlock& block);
  void accessCurrentUserSessionUsingBlock(const AccessBlock& block);

  // Change tracking between the web engine's processes.
  using PushedObjectHandler = std::function<void(dwq_object_t object)>;
  kr::Ref<_QBChangeObserver> addDatabaseChangeObserver4Pagewright(PushedObjectHandler handler);
  void removeDatabaseChangeObserver4Pagewright(_QBChangeObserver* observer);
  // Installs a database pushed by another process (see the header comment).
  // Answers whether it did.
  bool observeDatabaseChange4Pagewright(dwq_object_t object);
  // Asks the daemon, without waiting, for the system-content copy of its
  // database: `handler` runs once, on another thread, with the pushed-database
  // object of that copy (its file's path and store; released when the
  // handler returns) and no error, or with no object and the daemon's or the
  // connection's error (-54 to a process that may not map the database).
  using SystemContentHandler = std::function<void(dwq_object_t object, const RZError* error)>;
  void getSystemContentDatabaseObject4Pagewright(SystemContentHandler handler);
  void releaseObservedDatabase4Pagewright();

 private:
  QBDatabaseContext() = default;
};

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT Boolean _QBDatabaseContextStartAccessingWithDomain(const _QBDServiceDomain* domain,
                                                             QBDatabaseContextAccessOptions options,
                                                             kr::Ref<const RZError>* outError);
// The domain of *uid, or the default domain for NULL.
QB_NODISCARD QB_EXPORT Boolean _QBDatabaseContextStartAccessing(const uint32_t* uid, QBDatabaseContextAccessOptions options,
                                                   kr::Ref<const RZError>* outError);
QB_EXPORT void _QBDatabaseContextStopAccessing(void);
QB_EXPORT void _QBDatabaseContextAccessWithDomainUsingBlock(const _QBDServiceDomain* domain,
                                                            QBDatabaseContextAccessOptions options,
                                                            const QBDatabaseContext::AccessBlock& block);
QB_EXPORT void _QBDatabaseContextAccessUsingBlock(const uint32_t* uid, QBDatabaseContextAccessOptions options,
                                                  const QBDatabaseContext::AccessBlock& block);
// Runs block with ctx as the thread's context (not owned).
QB_EXPORT void _QBDatabaseContextAccessContextUsingBlock(QBContext* context, const std::function<void()>& block);
QB_EXPORT QBContext* _QBDatabaseContextGetCurrentContext(void);
QB_EXPORT Boolean _QBDatabaseContextGetDetachProxyObjects(void);
QB_EXPORT void _QBDatabaseContextSetDetachProxyObjects(Boolean detach);

// The pushed-database object of a store and its file.
QB_EXPORT dwq_object_t _QBDatabaseCreateDWQObjectForNodeAndStore(KRURLRef node, VXStoreRef store);

// Change observers: block runs on the notification queue with a context of
// the domain, 0.25 s after the last of a burst of database updates.
QB_EXPORT _QBChangeObserver* _QBContextAddChangeObserver(QBContext* context, const _QBDServiceDomain* domain,
                                                        std::function<void(QBContext* context)> block);
QB_EXPORT void _QBContextRemoveChangeObserver(_QBChangeObserver* observer);
// Installs the context's database as pushed by another process, and drops it.
QB_EXPORT void _QBContextObserveChange(QBContext* context);
QB_EXPORT void _QBContextReleaseObservedChange(QBContext* context);

QB_EXTERN_C_END
