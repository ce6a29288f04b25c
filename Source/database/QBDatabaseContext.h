// QBDatabaseContext.h — scoped database contexts.
//
// - Quaybell::Database::Context opens a QBContext on first use, keeps the
//   error of a failed opening (it never retries), and destroys what it
//   opened when it goes out of scope. Made around an existing QBContext it
//   never destroys it. One thread only.
// - QBDatabaseContext (one shared instance) opens one context per thread on
//   start and shares it across nested start/stop pairs, so that many record
//   operations in a row share one mapped database. The per-thread state is
//   private to its thread and destroyed with it; a failed start leaves the
//   thread not accessing, so the next start tries again.
// - The change-tracking calls let another process hand this one a mapped
//   database. A pushed database is accepted only from a peer the kernel
//   names as this user (or root), only when its store passes validation, and
//   only when it is of the same lineage as the daemon's own store.
#pragma once

#include "DWQ/DWQBase.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/database/QBContext.h"
#include "QBMapDBDomain.h"
#include "VXStore/VXStoreBase.h"
#include "base/NotifyToken.h"

#include <functional>

namespace Quaybell::Database {

class Context {
 public:
  Context() noexcept = default;
  // Around an existing context, which this object never destroys.
  explicit Context(QBContext* existing) noexcept : context_(existing) {}
  Context(const Context& other) { assign(other); }
  Context& operator=(const Context& other);
  ~Context() { close(); }

  // The context, opened on the first call; null (without retrying) after a
  // failed opening.
  QBContext* _get(const _QBDServiceDomain* domain, QBDatabaseContextAccessOptions options);
  operator QBContext*() { return _get(_QBDServiceDomain::defaultServiceDomain(), 0); }
  // 0, or the status of the opening's error.
  OSStatus status();
  // None when the opening succeeds, else its error.
  const RZError* error();
  // The context in use, without opening one.
  QBContext* current() const noexcept { return context_; }

 private:
  void close();
  void assign(const Context& other);

  QBContext* context_ = nullptr;
  QBContext storage_;
  uint8_t owned_ = 0;
  kr::Ref<const RZError> error_;
};

}  // namespace Quaybell::Database

// One registration of a change observer. Its fields are touched only on the
// notification queue once it is registered.
class _QBChangeObserver final : public RZObject {
  RZ_DECLARE_CLASS(_QBChangeObserver);

  std::function<void(QBContext*)> block;
  uint32_t uid = 0;
  Quaybell::notifyd::NotifyToken notifyToken;
  int32_t coalescingFlag = 0;
  kr::Ref<const _QBDServiceDomain> domain;  // the domain its contexts open on

  static kr::Ref<_QBChangeObserver> make() { return kr::Ref<_QBChangeObserver>::adopt(new _QBChangeObserver()); }

 private:
  _QBChangeObserver() = default;
};

class QB_EXPORT QBDatabaseContext final : public RZObject {
  RZ_DECLARE_CLASS(QBDatabaseContext);

  static QBDatabaseContext* sharedDatabaseContext();

  bool canAccess() const noexcept { return true; }
  bool isAccessing() const;
  // 36 bytes for the thread's context: the persistent identifier of the
  // store catalogue's unit 0 and the sequence number; empty data otherwise.
  kr::Ref<KRDataRef> currentPersistentIdentifier() const;

  bool startAccessingReturningError(kr::Ref<const RZError>* outError);
  bool startAccessingWithOptions(QBDatabaseContextAccessOptions options, kr::Ref<const RZError>* outError);
  bool startAccessingWithUserID(uint32_t uid, kr::Ref<const RZError>* outError);
  bool startAccessingWithUserID(uint32_t uid, QBDatabaseContextAccessOptions options, kr::Ref<const RZError>* outError);
  void stopAccessing();

  using AccessBlock = std::function<void(bool started, const RZError* error)>;
  void accessUsingBlock(const AccessBlock& block);
  void accessWithOptions(QBDatabaseContextAccessOptions options, const AccessBlock& block);
  void accessWithUserID(uint32_t uid, const AccessBlock& block);
  void accessWithUserID(uint32_t uid, QBDatabaseContextAccessOptions options, const AccessBlock& block);

  // Multiple user scopes: not on this platform (-4).
  bool startAccessingSystemScopeReturningError(kr::Ref<const RZError>* outError);
  bool startAccessingCurrentUserSessionReturningError(kr::Ref<const RZError>* outError);
  void accessSystemScopeUsingBlock(const AccessBlock& block);
  void accessCurrentUserSessionUsingBlock(const AccessBlock& block);

  // Change tracking between the web engine's processes.
  using PushedObjectHandler = std::function<void(dwq_object_t object)>;
  kr::Ref<_QBChangeObserver> addDatabaseChangeObserver4Pagewright(PushedObjectHandler handler);
  void removeDatabaseChangeObserver4Pagewright(_QBChangeObserver* observer);
  // Installs a database pushed by another process (see the header comment).
  // Answers whether it did.
  bool observeDatabaseChange4Pagewright(dwq_object_t object);
  void releaseObservedDatabase4Pagewright();

 private:
  QBDatabaseContext() = default;
};

QB_EXTERN_C_BEGIN

QB_EXPORT Boolean _QBDatabaseContextStartAccessingWithDomain(const _QBDServiceDomain* domain,
                                                             QBDatabaseContextAccessOptions options,
                                                             kr::Ref<const RZError>* outError);
// The domain of *uid, or the default domain for NULL.
QB_EXPORT Boolean _QBDatabaseContextStartAccessing(const uint32_t* uid, QBDatabaseContextAccessOptions options,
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
