// Scoped contexts, the per-thread access of QBDatabaseContext, and the
// change tracking that hands a mapped database from one process to another.
#include "QBDatabaseContext.h"

#include "DWQ/DWQ.h"
#include "Ostrabase/RZPOSIXError.h"
#include "QBContextErrors.h"
#include "QBMapDBDomain.h"
#include "QBSession.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBAssertions.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStoreNode.h"
#include "base/QBImmortal.h"

#include <unistd.h>

#include <climits>
#include <cstring>

using namespace Quaybell;
using namespace Quaybell::Database;

namespace {

// Gives each thread one database context and counts how often that thread has asked for it. The
// first start opens the context through Context::_get and sets the depth to 1; nested starts for a
// compatible session only raise the depth, and the stop that brings it back to 0 drops the
// context. The block forms pair start and stop for the caller, and the methods of
// QBDatabaseContext forward to the same C functions, so both routes share one state. A successful
// start must be matched by one stop on the same thread.
const Log::Handle& spiLog() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "db-spi");
  return handle;
}

constexpr const char* kSourceFile = "QBDatabaseContext.mm";

}  // namespace

// ---- Quaybell::Database::Context ------------------------------------------------

namespace Quaybell::Database {

// Puts the object back to its empty state, so the next _get may open again. Clearing error_
// matters as much as clearing the context, because a kept error makes _get give up at once.
void Context::close() {
  // Only a context opened by _get, or copied from such a one, is destroyed here. A context wrapped
  // from outside has owned_ at 0 and is merely forgotten.
  if (owned_ && context_) _QBContextDestroy(&storage_);
  context_ = nullptr;
  storage_.db = nullptr;
  owned_ = 0;
  error_ = nullptr;
}

// Takes the no-server lock for the copy; close() lets it go, which the lock
// analysis cannot pair up.
void Context::assign(const Context& other) QB_NO_THREAD_SAFETY_ANALYSIS {
  // Expects an empty target: the copy constructor starts with one and operator= calls close()
  // first. When the other side has no context, only its error is copied.
  if (other.context_) {
    storage_.db = other.owned_ ? other.storage_.db : other.context_->db;
    // The copy points at its own storage_, never at the other object's, so it stays valid when the
    // source goes out of scope. This holds for a wrapped context too: current() on the copy
    // returns a different pointer with the same db.
    context_ = &storage_;
    owned_ = other.owned_;
    // Each owner destroys its copy, and each destroy releases the no-server
    // lock once: the copy takes it once more.
    if (owned_)
      if (dispatch::RecursiveLock* lock = _QBDatabaseGetNoServerLock()) lock->lock();
  }
  error_ = other.error_;
}

Context& Context::operator=(const Context& other) {
  // Without this test, close() would drop the very context and error that assign() is about to
  // copy.
  if (this == &other) return *this;
  close();
  assign(other);
  return *this;
}

// Opens at most once. Domain and options count only for the call that does the opening; later
// calls return the same context whatever they pass.
QBContext* Context::_get(const _QBDServiceDomain* domain, QBDatabaseContextAccessOptions options) {
  if (context_) return context_;
  // A kept error ends the call here, so a failed opening is not tried again until close() clears
  // it.
  if (error_) return nullptr;
  if (_QBContextInitWithOptions(&storage_, domain, options, &error_)) {
    context_ = &storage_;
    owned_ = 1;
    error_ = nullptr;
  } else if (!error_) {
    // A failure that brought no error gets one made up, since error_ is the only record that the
    // opening failed. With it left null, the next call would try again and status() would report
    // 0.
    error_ = makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_get");
  }
  return context_;
}

// Opens the context on the default domain if nothing has been opened yet, so asking for the status
// can itself do the work. If a context is already there the answer is 0, whatever domain it was
// opened on.
OSStatus Context::status() {
  if (_get(_QBDServiceDomain::defaultServiceDomain(), 0)) return 0;
  return error_ ? _QBGetOSStatusFromRZError(error_.get()) : 0;
}

// The pointer is borrowed from error_ and ends with this object or its next assignment; a caller
// that needs it longer takes its own reference.
const RZError* Context::error() {
  if (_get(_QBDServiceDomain::defaultServiceDomain(), 0)) return nullptr;
  return error_.get();
}

}  // namespace Quaybell::Database

// ---- Per-thread access ---------------------------------------------------------

namespace {

// The access state of one thread. A depth above 0 means access is in progress; the context is
// emptied whenever the depth returns to 0.
struct AccessState {
  Database::Context context;
  int64_t depth = 0;
  // Stored in the inverted sense, so that a thread which never set it has 0 here and reports that
  // proxy objects are detached. clearState leaves it alone, so the setting outlasts a single
  // access.
  uint8_t attachRecords = 0;
};

AccessState& threadState() {
  thread_local AccessState state;
  return state;
}

void clearState(AccessState& state) {
  // Assigning an empty context runs close() on the old one, which destroys it if it was opened
  // here and also forgets a kept error.
  state.context = Database::Context();
  state.depth = 0;
}

// Tells whether a nested start may reuse the open context. The system session matches only itself:
// a system key against a key for user 501 gives false. Two user keys match when their user IDs are
// equal or map to the same proxy user ID.
bool keysShareAccess(QBSessionKey wanted, QBSessionKey inUse) {
  if (wanted.systemSession || inUse.systemSession) return wanted.systemSession && inUse.systemSession;
  return wanted.uid == inUse.uid || _QBDefaults::proxyUIDForUID(wanted.uid) == _QBDefaults::proxyUIDForUID(inUse.uid);
}

bool mayLookUpOtherUsers() {
  return _QBCheckEntitlementForAuditToken(_QBGetAuditTokenForSelf(),
                                          KRSTR("com.orvane.private.dwq.hovend.per-user-lookup"));
}

}  // namespace

// Returns true when the thread has access afterwards, and only then is a stop owed. A failed start
// leaves the depth as it was.
Boolean _QBDatabaseContextStartAccessingWithDomain(const _QBDServiceDomain* domain,
                                                   QBDatabaseContextAccessOptions options,
                                                   kr::Ref<const RZError>* outError) {
  if (!domain) domain = _QBDServiceDomain::defaultServiceDomain();
  AccessState& state = threadState();
  QB_LOG_DEBUG(spiLog(), "Starting database access (depth %li, options: %llx)", static_cast<long>(state.depth),
               static_cast<unsigned long long>(options));
  // One more increment at this value would overflow a signed integer, which is undefined behaviour
  // in C++.
  if (state.depth == INT64_MAX)
    raiseAssertionFailure("_QBDatabaseContextStartAccessingWithDomain", kSourceFile,
                          "Called +startAccessingReturningError: a ludicrous number of times without calling "
                          "+stopAccessing. This is likely a bug in the Quaybell client.");
  if (state.depth > 0) {
    // An update can only be asked for while opening. The context is already open here, so the
    // option is refused with EBUSY instead of being silently ignored.
    if (options & kQBDatabaseContextAccessOptionAlwaysUpdate) {
      if (outError)
        *outError = makeError(RZPOSIXErrorDomain, kRZPOSIXErrorEBUSY, "_QBDatabaseContextStartAccessingWithDomain",
                              "QBDatabaseContextAccessOptionAlwaysUpdate cannot be specified while the database is "
                              "already being accessed.");
      return false;
    }
    QBContext* current = state.context.current();
    // The comparison is with the session key of the open database, not with the domain of the
    // first start, so two different domain objects that resolve to compatible keys can nest.
    if (current && current->db && keysShareAccess(domain->resolvedSessionKey(), current->db->sessionKey())) {
      ++state.depth;
      return true;
    }
    // Switching the session under the outer caller would change the database it is working on, so
    // another user's domain is refused with EISCONN.
    if (outError)
      *outError = makeError(RZPOSIXErrorDomain, kRZPOSIXErrorEISCONN, "_QBDatabaseContextStartAccessingWithDomain",
                            "QBDatabaseContext cannot take a user ID while the database is already being accessed.");
    return false;
  }
  const uint32_t uid = domain->resolvedDomainUID();
  const uint32_t self = __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID();
  // The entitlement is asked for only when all the cheaper tests fail. With self at 501, a request
  // for 501 or 0 passes and one for 502 needs the entitlement; with self at 0 any user passes.
  if (uid != 0 && uid != self && self != 0 && !mayLookUpOtherUsers()) {
    if (outError)
      *outError = makeError(RZPOSIXErrorDomain, kRZPOSIXErrorEACCES, "_QBDatabaseContextStartAccessingWithDomain",
                            "This process is not privileged enough to access DWQ services on another user account.");
    return false;
  }
  if (!state.context._get(domain, options)) {
    // The error has to be taken before clearState, which releases the context's own reference to
    // it.
    if (outError) *outError = kr::Ref<const RZError>(state.context.error());
    // Without this the thread's context would keep its error and every later start on the thread
    // would fail without trying to open.
    clearState(state);
    return false;
  }
  state.depth = 1;
  return true;
}

// A null uid stands for the default service domain; a uid of 0 is a real request for user 0.
Boolean _QBDatabaseContextStartAccessing(const uint32_t* uid, QBDatabaseContextAccessOptions options,
                                         kr::Ref<const RZError>* outError) {
  if (!uid) return _QBDatabaseContextStartAccessingWithDomain(_QBDServiceDomain::defaultServiceDomain(), options, outError);
  // The local reference keeps the new domain alive for the whole call that uses it.
  kr::Ref<_QBDServiceDomain> domain = _QBDServiceDomain::initWithUID(*uid);
  return _QBDatabaseContextStartAccessingWithDomain(domain.get(), options, outError);
}

void _QBDatabaseContextStopAccessing(void) {
  AccessState& state = threadState();
  QB_LOG_DEBUG(spiLog(), "Stopping database access (depth %li)", static_cast<long>(state.depth));
  if (state.depth < 1)
    raiseAssertionFailure("_QBDatabaseContextStopAccessing", kSourceFile,
                          "Called +stopAccessing when not accessing the database. This is a bug in the Quaybell "
                          "client.");
  // Only the outermost stop drops the context. After three starts, two stops leave the depth at 1
  // and the database still open.
  if (--state.depth == 0) clearState(state);
}

// The block runs even when access could not be started: it then gets false and the error, and must
// not use the database. The error belongs to this frame, so the pointer is good only while the
// block runs.
void _QBDatabaseContextAccessWithDomainUsingBlock(const _QBDServiceDomain* domain,
                                                  QBDatabaseContextAccessOptions options,
                                                  const QBDatabaseContext::AccessBlock& block) {
  kr::Ref<const RZError> error;
  const bool started = _QBDatabaseContextStartAccessingWithDomain(domain, options, &error);
  // Stops also when the block throws; the exception then goes on.
  struct Stop {
    bool started;
    ~Stop() {
      if (started) _QBDatabaseContextStopAccessing();
    }
  } stop{started};
  if (block) block(started, error.get());
}

void _QBDatabaseContextAccessUsingBlock(const uint32_t* uid, QBDatabaseContextAccessOptions options,
                                        const QBDatabaseContext::AccessBlock& block) {
  if (!uid) return _QBDatabaseContextAccessWithDomainUsingBlock(_QBDServiceDomain::defaultServiceDomain(), options, block);
  kr::Ref<_QBDServiceDomain> domain = _QBDServiceDomain::initWithUID(*uid);
  _QBDatabaseContextAccessWithDomainUsingBlock(domain.get(), options, block);
}

// Makes a context supplied by the caller the current one for the length of the block, without any
// of the domain or privilege checks of a normal start. Starts nested inside the block are judged
// against this context's session.
void _QBDatabaseContextAccessContextUsingBlock(QBContext* context, const std::function<void()>& block) {
  AccessState& state = threadState();
  if (state.depth > 0)
    raiseAssertionFailure("_QBDatabaseContextAccessContextUsingBlock", kSourceFile,
                          "Already accessing a database context when asked to access one explicitly. The results of "
                          "this operation are undefined.");
  // The assignment goes through assign(), so the thread gets its own storage holding the caller's
  // db, and clearing it later does not destroy the caller's context.
  state.context = Database::Context(context);
  state.depth = 1;
  struct Clear {
    AccessState& state;
    // Runs on a throw as well, so an exception cannot leave the thread with a depth of 1 and a
    // context nobody will stop.
    ~Clear() { clearState(state); }
  } clear{state};
  if (block) block();
}

// Null outside an access; it never opens a context. The pointer is borrowed from the thread's
// state and must not be kept past the last stop.
QBContext* _QBDatabaseContextGetCurrentContext(void) { return threadState().context.current(); }

Boolean _QBDatabaseContextGetDetachProxyObjects(void) { return threadState().attachRecords == 0; }

void _QBDatabaseContextSetDetachProxyObjects(Boolean detach) { threadState().attachRecords = detach ? 0 : 1; }

// ---- QBDatabaseContext ---------------------------------------------------------------

RZ_REGISTER_CLASS(QBDatabaseContext, RZObject);

QBDatabaseContext* QBDatabaseContext::sharedDatabaseContext() {
  static constinit Immortal<kr::Ref<QBDatabaseContext>> shared{
      [] { return kr::Ref<QBDatabaseContext>::adopt(new QBDatabaseContext()); }};
  return shared->get();
}

// Answers for the calling thread only, although the object is shared by the whole process.
bool QBDatabaseContext::isAccessing() const { return threadState().depth > 0; }

// Builds a value that changes with the store's GUID or its sequence number. Without a current
// database the result is an empty data object, not null.
kr::Ref<KRDataRef> QBDatabaseContext::currentPersistentIdentifier() const {
  QBContext* context = _QBDatabaseContextGetCurrentContext();
  if (!context || !context->db) return kr::Ref<KRDataRef>::adopt(KRDataCreate(nullptr, nullptr, 0));
  uint8_t bytes[36] = {};  // version 0 and three zero bytes, unit, table, GUID, sequence number
  const uint32_t unit = 0;
  const uint32_t table = _VXStoreGetCatalogTable(context->db->store());
  const uint64_t sequence = _QBDatabaseGetSequenceNumber(context->db.get());
  // The offsets are 4 for the unit, 8 for the table, 12 for the 16 GUID bytes and 28 for the
  // sequence number, ending at 36. Offset 28 is not a multiple of 8, so the number is copied
  // bytewise, in the machine's byte order.
  std::memcpy(bytes + 4, &unit, 4);
  std::memcpy(bytes + 8, &table, 4);
  _QBDatabaseGetCacheGUIDBytes(context->db.get(), bytes + 12);
  std::memcpy(bytes + 28, &sequence, 8);
  return kr::Ref<KRDataRef>::adopt(KRDataCreate(nullptr, bytes, sizeof bytes));
}

bool QBDatabaseContext::startAccessingReturningError(kr::Ref<const RZError>* outError) {
  return _QBDatabaseContextStartAccessing(nullptr, 0, outError);
}
bool QBDatabaseContext::startAccessingWithOptions(QBDatabaseContextAccessOptions options,
                                                  kr::Ref<const RZError>* outError) {
  return _QBDatabaseContextStartAccessing(nullptr, options, outError);
}
bool QBDatabaseContext::startAccessingWithUserID(uint32_t uid, kr::Ref<const RZError>* outError) {
  return _QBDatabaseContextStartAccessing(&uid, 0, outError);
}
bool QBDatabaseContext::startAccessingWithUserID(uint32_t uid, QBDatabaseContextAccessOptions options,
                                                 kr::Ref<const RZError>* outError) {
  return _QBDatabaseContextStartAccessing(&uid, options, outError);
}
void QBDatabaseContext::stopAccessing() { _QBDatabaseContextStopAccessing(); }

void QBDatabaseContext::accessUsingBlock(const AccessBlock& block) { _QBDatabaseContextAccessUsingBlock(nullptr, 0, block); }
void QBDatabaseContext::accessWithOptions(QBDatabaseContextAccessOptions options, const AccessBlock& block) {
  _QBDatabaseContextAccessUsingBlock(nullptr, options, block);
}
void QBDatabaseContext::accessWithUserID(uint32_t uid, const AccessBlock& block) {
  _QBDatabaseContextAccessUsingBlock(&uid, 0, block);
}
void QBDatabaseContext::accessWithUserID(uint32_t uid, QBDatabaseContextAccessOptions options,
                                         const AccessBlock& block) {
  _QBDatabaseContextAccessUsingBlock(&uid, options, block);
}

namespace {
kr::Ref<const RZError> unsupportedScopeError() {
  return makeError(RZOSStatusErrorDomain, kQBUnimplementedErr, "startAccessingSystemScopeReturningError");
}
}  // namespace

// Always refuses, so no stop is owed after it. The current-user-session forms below end in the
// same refusal.
bool QBDatabaseContext::startAccessingSystemScopeReturningError(kr::Ref<const RZError>* outError) {
  if (outError) *outError = unsupportedScopeError();
  return false;
}
bool QBDatabaseContext::startAccessingCurrentUserSessionReturningError(kr::Ref<const RZError>* outError) {
  return startAccessingSystemScopeReturningError(outError);
}
void QBDatabaseContext::accessSystemScopeUsingBlock(const AccessBlock& block) {
  // The temporary error lives until the call returns, so the block may read it but not keep the
  // bare pointer.
  if (block) block(false, unsupportedScopeError().get());
}
void QBDatabaseContext::accessCurrentUserSessionUsingBlock(const AccessBlock& block) { accessSystemScopeUsingBlock(block); }
