// The daemon's execution context: reads beside each other, one write at a
// time, and the store flipped between writable and read-only.
#include "database/QBDBExecutionContext.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Dispatch/Once.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBAssertions.h"
#include "database/QBDatabase.h"
#include "base/QBHookSlot.h"

namespace {

constexpr const char* kSourceFile = "QBServerDBExecutionContext.mm";

// Raises the assertion with the formatted text and does not return. The text is cut to fit 256
// bytes, and a null argument prints as an empty string.
[[noreturn]] void fail(const char* function, const char* format, const char* argument = nullptr) {
  char text[256];
  std::snprintf(text, sizeof text, format, argument ? argument : "");
  Quaybell::raiseAssertionFailure(function, kSourceFile, text);
}

constinit Quaybell::HookSlot<Quaybell::LocalDatabaseSource> gSource;

dispatch::UnfairLock gServerContextLock;  // guards gServerContext; nothing nests inside
QBDBExecutionContext* gServerContext QB_GUARDED_BY(gServerContextLock) = nullptr;  // retained

}  // namespace

namespace Quaybell {

// The shared server context takes its source when it is first made, so a source set after that
// does not reach it.
void setLocalDatabaseSource(LocalDatabaseSource source) { gSource.set(std::move(source)); }

LocalDatabaseSource localDatabaseSource() { return gSource.get(); }

// Asks the source for the database at most once per context. The flag is set before the attempt,
// so a failed fetch is not retried: later calls find the same error. With no source, or one that
// fails without an error, the error becomes kQBDataUnavailableErr.
void PerThreadContext::initialize() {
  if (initialized_) return;
  initialized_ = true;
  if (source_ && source_->copyLocalDatabase) database_ = source_->copyLocalDatabase(&error_);
  if (!database_ && !error_) _QBGetRZErrorFromOSStatus(kQBDataUnavailableErr, &error_);
}

// The returned pointer is borrowed: this context's own reference keeps the database alive until
// releaseDatabase, setDatabase or the end of the context.
_QBDatabase* PerThreadContext::getDatabase(kr::Ref<const RZError>* outError) {
  initialize();
  if (!database_ && outError) {
    // A released database's error is made when someone asks for it: every
    // read releases its database at its end, and is then done with it.
    if (!error_ && released_)
      error_ = Quaybell::makeRZError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "releaseDatabase", __LINE__);
    *outError = error_;
  }
  return database_.get();
}

// Counts as initialised even if nothing was ever fetched, so a getDatabase after this yields null
// and an error instead of asking the source again.
void PerThreadContext::releaseDatabase() {
  initialized_ = true;
  released_ = true;
  database_.reset();
}

// Null is allowed and settles the context without a database, which keeps getDatabase from asking
// the source.
void PerThreadContext::setDatabase(_QBDatabase* db) {
  initialized_ = true;
  database_ = kr::Ref<_QBDatabase>(db);
  if (db) error_.reset();
}

}  // namespace Quaybell

RZ_REGISTER_CLASS(QBDBExecutionContext, RZObject);

// The store takes the lock in one callback and lets it go in another, which
// the lock analysis cannot pair up.
const VXStoreLockCallbacks QBDBExecutionContext::kDatabaseLockCallbacks = {
    0,
    [](void* lock) QB_NO_THREAD_SAFETY_ANALYSIS {
      auto* l = static_cast<DatabaseLock*>(lock);
      l->lock.lock();
      // The owner is written only while the lock is held, here after taking it and below before
      // letting it go. Relaxed order is enough, because a thread compares the owner only with its
      // own ID, which no other thread stores.
      l->owner.store(dispatch::detail::currentThreadID(), std::memory_order_relaxed);
    },
    [](void* lock) QB_NO_THREAD_SAFETY_ANALYSIS {
      auto* l = static_cast<DatabaseLock*>(lock);
      l->owner.store(0, std::memory_order_relaxed);
      l->lock.unlock();
    },
    [](void* lock) -> Boolean {
      return static_cast<DatabaseLock*>(lock)->owner.load(std::memory_order_relaxed) ==
             dispatch::detail::currentThreadID();
    },
};

QBDBExecutionContext::QBDBExecutionContext(Quaybell::LocalDatabaseSource source)
    : source_(std::move(source)),
      maintenanceQueue_(dispatch::Queue::serial("com.orvane.QBDBExecutionContext")),
      readAccessContext_(kr::adopt(_VXStoreAccessContextCreateSharedReadingContext())),
      writeAccessContext_(kr::adopt(_VXStoreAccessContextCreateWithLock(&databaseLock_, &kDatabaseLockCallbacks))) {}

QBDBExecutionContext::~QBDBExecutionContext() = default;

kr::Ref<QBDBExecutionContext> QBDBExecutionContext::_init(Quaybell::LocalDatabaseSource source) {
  return kr::Ref<QBDBExecutionContext>::adopt(new QBDBExecutionContext(std::move(source)));
}

// The choice is made once, on the first call; a process that is not the server gets null from then
// on.
QBDBExecutionContext* QBDBExecutionContext::sharedServerInstance() {
  // Only the daemon has one.
  static constinit Quaybell::Immortal<kr::Ref<QBDBExecutionContext>> shared{[] {
    return __QBDefaultsGetSharedInstance()->isServer() ? _init(Quaybell::localDatabaseSource())
                                                     : kr::Ref<QBDBExecutionContext>();
  }};
  return shared->get();
}

// ---- Per-thread contexts ---------------------------------------------------------

QBDBExecutionContext::ContextPointer QBDBExecutionContext::makePerThreadContext(bool isWriter, const char* caller) {
  // The caller must hold perThreadContextsLock_. A thread has at most one context, so a syncWrite
  // started inside a syncRead block fails here instead of waiting for its own read to end.
  auto [it, inserted] = perThreadContexts_.try_emplace(pthread_self());
  if (!inserted) fail(caller, "calling %s but already had a per thread context!", caller);
  it->second = std::make_shared<Quaybell::PerThreadContext>(&source_, isWriter);
  return it->second;
}

void QBDBExecutionContext::removePerThreadContext() {
  std::lock_guard<dispatch::UnfairLock> guard(perThreadContextsLock_);
  perThreadContexts_.erase(pthread_self());
}

// Returns a shared pointer, so the context stays valid after the map's lock is released.
QBDBExecutionContext::ContextPointer QBDBExecutionContext::currentPerThreadContext() {
  std::lock_guard<dispatch::UnfairLock> guard(perThreadContextsLock_);
  auto it = perThreadContexts_.find(pthread_self());
  return it == perThreadContexts_.end() ? nullptr : it->second;
}

bool QBDBExecutionContext::isActiveForThisThread() { return currentPerThreadContext() != nullptr; }

void QBDBExecutionContext::assertActiveForThisThread(const char* caller) {
  if (!isActiveForThisThread())
    fail("-[QBDBExecutionContext assertActiveForThisThread]", "Calling %s but didn't have a per thread context!",
         caller);
}

void QBDBExecutionContext::assertNotActiveForThisThread() {
  if (isActiveForThisThread()) fail("-[QBDBExecutionContext assertNotActiveForThisThread]", "Had a context for this thread?");
}

_QBDatabase* QBDBExecutionContext::getPerThreadDatabaseWithError(kr::Ref<const RZError>* outError) {
  ContextPointer context = currentPerThreadContext();
  if (!context) fail("-[QBDBExecutionContext getPerThreadDatabaseWithError:]", "Calling %s but didn't have a per thread context!",
                     "getPerThreadDatabaseWithError:");
  return context->getDatabase(outError);
}

// ---- Reads and writes ----------------------------------------------------------------

void QBDBExecutionContext::syncRead(const Block& block) {
  // The database lock covers only the set-up of a read. The block itself runs under the read's own
  // context lock, which is what lets two reads overlap while a writer can still wait for both.
  kDatabaseLockCallbacks.lock(&databaseLock_);
  ContextPointer context;
  {
    std::lock_guard<dispatch::UnfairLock> guard(perThreadContextsLock_);
    context = makePerThreadContext(false, "-[QBDBExecutionContext syncRead:]");
  }
  // The database is fetched outside the per-thread-contexts lock: the
  // session code takes the session lock, which context initialisation holds
  // while it asks for this thread's context. The database lock still keeps
  // writers out until this read holds its own lock.
  kr::Ref<const RZError> error;
  _QBDatabase* db = context->getDatabase(&error);
  if (db) {
    _VXStoreAccessContextAccessForRead(readAccessContext_.get(), [&] {
      // The first read after a write turns the store read-only. No other read's block can be
      // running then: the write waited for the earlier ones, and later ones must pass the database
      // lock first. For write, write, read, the store becomes mutable once and read-only once.
      if (databaseLeftWritable_.load(std::memory_order_relaxed)) {
        if (_QBDatabaseIsMutable(db)) {
          // Mutability changes while the writers' access context is in place; the shared reading
          // context is set only after that.
          db->setAccessContext(writeAccessContext_.get());
          _QBDatabaseSetMutable(db, false);
        }
        db->setAccessContext(readAccessContext_.get());
        databaseLeftWritable_.store(false, std::memory_order_relaxed);
      } else if (_QBDatabaseIsMutable(db)) {
        // Reads share the store without excluding each other, so a mutable store that no write
        // accounts for stops the process.
        QB_LOG_FAULT(_QBDatabaseGetLog(), "Database was mutable but a note attesting to that was not left for us!");
        std::abort();
      }
    });
  }
  // Taken before the database lock is let go. In the reverse order a writer could pass this
  // context's lock in the gap and change the store under the block.
  context->lock().lock();
  kDatabaseLockCallbacks.unlock(&databaseLock_);

  // Without a database the block still runs once, with a null context and the error.
  _VXStoreAccessContextAccessForRead(readAccessContext_.get(), [&] { block(db ? this : nullptr, error.get()); });

  // The database reference goes before the lock does, so a writer that gets past this lock finds
  // the read done with the database.
  context->releaseDatabase();
  context->lock().unlock();
  removePerThreadContext();
}

void QBDBExecutionContext::syncWrite(const Block& block) {
  kDatabaseLockCallbacks.lock(&databaseLock_);
  std::vector<ContextPointer> readers;
  ContextPointer context;
  {
    std::lock_guard<dispatch::UnfairLock> guard(perThreadContextsLock_);
    context = makePerThreadContext(true, "-[QBDBExecutionContext syncWrite:]");
    readers.reserve(perThreadContexts_.size());
    // The shared pointers keep these contexts and their locks alive even if a reader removes
    // itself from the map meanwhile. The writer's own context is left out.
    for (const auto& [thread, other] : perThreadContexts_)
      if (other != context) readers.push_back(other);
  }
  // Every read that registered before this write holds its own lock until
  // its block has returned.
  for (const ContextPointer& reader : readers) {
    // Taking the lock is only a way to wait, so it is let go at once. No new read can register
    // meanwhile, as that needs the database lock held here.
    reader->lock().lock();
    reader->lock().unlock();
  }
  kr::Ref<const RZError> error;
  if (_QBDatabase* db = context->getDatabase(&error)) {
    db->setAccessContext(writeAccessContext_.get());
    if (!_QBDatabaseIsMutable(db)) _QBDatabaseSetMutable(db, true);
    block(this, nullptr);
    // Set even if the block changed nothing, because the store is left mutable and the next read
    // checks this note. A following write finds the store mutable already and does not switch it
    // again.
    databaseLeftWritable_.store(true, std::memory_order_relaxed);
  } else {
    block(nullptr, error.get());
  }
  removePerThreadContext();
  readers.clear();
  kDatabaseLockCallbacks.unlock(&databaseLock_);
}

// Returns before the block runs. The queue holds a reference to this object until then, and being
// serial it runs queued reads and writes one at a time, in order.
void QBDBExecutionContext::performAsyncRead(Block block) {
  kr::Ref<QBDBExecutionContext> self(this);
  maintenanceQueue_.async([self, block = std::move(block)] { self->syncRead(block); });
}

void QBDBExecutionContext::performAsyncWrite(Block block) {
  kr::Ref<QBDBExecutionContext> self(this);
  maintenanceQueue_.async([self, block = std::move(block)] { self->syncWrite(block); });
}

void QBDBExecutionContext::beginServerDBBootstrap(const std::function<void()>& block) {
  // The thread gets a writer's context, so the block may call setServerDatabase, which refuses a
  // reader's.
  kDatabaseLockCallbacks.lock(&databaseLock_);
  {
    std::lock_guard<dispatch::UnfairLock> guard(perThreadContextsLock_);
    // No database is fetched: the block makes one.
    makePerThreadContext(true, "-[QBDBExecutionContext beginServerDBBootstrap:]")->setDatabase(nullptr);
  }
  block();
  // Lets the first read afterwards make the new database read-only; without the note that read
  // would abort on a mutable store.
  databaseLeftWritable_.store(true, std::memory_order_relaxed);
  removePerThreadContext();
  kDatabaseLockCallbacks.unlock(&databaseLock_);
}

// Must be called from within a syncWrite or beginServerDBBootstrap block, on the same thread. The
// database is made writable before the source receives it.
void QBDBExecutionContext::setServerDatabase(_QBDatabase* db) {
  constexpr const char* kFunction = "-[QBDBExecutionContext setServerDatabase:]";
  if (!db) fail(kFunction, "setting nil database");
  ContextPointer context = currentPerThreadContext();
  if (!context) fail(kFunction, "Calling %s but didn't have a per thread context!", "setServerDatabase:");
  if (!context->isWriter()) fail(kFunction, "must be in write context to set new server database");
  db->setAccessContext(writeAccessContext_.get());
  if (!_QBDatabaseIsMutable(db)) _QBDatabaseSetMutable(db, true);
  if (source_.setLocalDatabase) source_.setLocalDatabase(db);
  // From here on, getPerThreadDatabaseWithError on this thread returns the new database within the
  // same block.
  context->setDatabase(db);
}

// ---- The daemon's registered context --------------------------------------------------

void _QBServer_SetDatabaseExecutionContext(QBDBExecutionContext* context) {
  dispatch::UnfairLock::Guard guard(gServerContextLock);
  // Retaining the new context before releasing the old one keeps it alive when the same context is
  // registered twice. Null clears the registration.
  if (context) KRRetain(context);
  if (gServerContext) KRRelease(gServerContext);
  gServerContext = context;
}

QBDBExecutionContext* _QBServer_DatabaseExecutionContext(void) {
  QBDBExecutionContext* context;
  {
    dispatch::UnfairLock::Guard guard(gServerContextLock);
    context = gServerContext;
  }
  // The failure is raised after the lock is released. The returned context is not retained for the
  // caller.
  if (!context) Quaybell::raiseAssertionFailure("_QBServer_DatabaseExecutionContext", "QBDatabase.mm", "no execution context in server?");
  return context;
}
