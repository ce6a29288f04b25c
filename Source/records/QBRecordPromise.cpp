// Record promises: made from an attached record, fulfilled in the promised
// or the current database, and coded with their store as a descriptor that
// travels only inside a remote call.
#include "Quaybell/records/QBRecordPromise.h"

#include <unistd.h>

#include <cstring>

#include "OstrabaseIPC/RZDWQFileDescriptor.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "VXStore/VXStore.h"
#include "base/QBInvalidParameter.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"

// Carries a record across a remote call as a persistent identifier plus the database it came from.
// A promise starts from an attached record, is archived with its store as a file descriptor, and
// is rebuilt on the other side, where the identifier is turned back into a record. The two fields
// may part ways: a decoded promise can hold the identifier with a null database, and fulfilment
// then relies on the current database. Failures are reported through an error out-parameter or
// through the coder.
RZ_REGISTER_CLASS(QBRecordPromise, RZObject);

using namespace Quaybell;

namespace {

const Log::Handle& log() { return *_QBRecordLog(); }

// An error of the OSStatus domain, with a debug description when given.
kr::Ref<const RZError> promiseError(int64_t code, const char* function, int32_t line, KRStringRef debug) {
  kr::Ref<KRDictionaryRef> info =
      debug ? kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, debug, nullptr, nullptr)) : nullptr;
  return makeRZError(RZOSStatusErrorDomain, code, function, line, info.get());
}

}  // namespace

// Compares the sender's effective user with this process's own. With a geteuid() of 501, senders
// running as 501 or 0 pass and 502 is refused. A null token identifies nobody, so it is turned
// away before its user is read.
bool QBRecordPromise::senderMayProvideStore(const audit_token_t& sender) {
  if (sys::isNullAuditToken(sender)) return false;
  const uid_t euid = audit_token_to_euid(sender);
  return euid == geteuid() || euid == 0;
}

kr::Ref<const QBRecordPromise> QBRecordPromise::initWithRecord(const QBRecord* record, kr::Ref<const RZError>* error) {
  QB_REQUIRE_PARAMETER(record != nullptr, "record != nil", "QBRecord");
  kr::Ref<_QBDatabase> db;
  // The callback is the only place db is set, so a record that isn't attached leaves it null and
  // takes the error path below.
  record->_ifAttached([&](QBContext* context, VXStoreTableID, VXStoreUnitID, const void*) { db = context->db; });
  if (!db) {
    if (error)
      *error = promiseError(kQBParamErr, "-[QBRecordPromise initWithRecord:error:]", 800,
                            KRSTR("provided record was not attached"));
    return nullptr;
  }
  kr::Ref<KRDataRef> pi = record->persistentIdentifier();
  return kr::Ref<const QBRecordPromise>::adopt(new QBRecordPromise(std::move(db), std::move(pi)));
}

// Picks a context first, then resolves the identifier in it. outError is written only when no
// record results, so a caller should test the returned record and not the error.
kr::Ref<QBRecord> QBRecordPromise::fulfillReturningError(kr::Ref<const RZError>* outError) const {
  kr::Ref<const RZError> error;
  kr::Ref<QBRecord> record;
  QBContext promised{db_};
  Database::Context current(_QBDatabaseContextGetCurrentContext());
  QBContext* context = nullptr;
  // A null db_ short-circuits to the else branch, which is how a promise decoded without its store
  // ends up in the current database.
  if (db_ && _QBSetLocalDatabaseIfNewer(db_.get())) {
    context = &promised;
  } else {
    QB_LOG_DEFAULT(*_QBDefaultLog(), "database in QBRecordPromise is out of date. Using current database.");
    // An existing current context is preferred; otherwise the conversion opens one. The wrapper is
    // declared at function scope because context may point into it until the record is made.
    context = current.current() ? current.current() : static_cast<QBContext*>(current);
    if (!context) error = kr::Ref<const RZError>(current.error());
  }
  if (context) {
    const uint8_t* bytes = _QBCheckRecordPISizeAndVersionReturningPIInnerBytes(pi_.get(), &error);
    if (bytes) {
      // The table number sits 8 bytes into the inner identifier bytes; memcpy reads it without
      // assuming alignment. It selects the record class, so an unregistered table ends in the
      // "bogus table" error.
      uint32_t table = 0;
      std::memcpy(&table, bytes + 8, sizeof table);
      const RZClass* cls = Record::findSubclassForTable(context, table);
      if (!cls) {
        kr::Ref<KRStringRef> why = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("bogus table %d"), int(table)));
        error = promiseError(kQBUnknownError, "-[QBRecordPromise fulfillReturningError:]", 839, why.get());
      } else {
        record = QBRecord::_initWithContextPersistentIdentifier(context, pi_.get(), cls);
        if (!record)
          error = promiseError(kQBApplicationNotFoundErr, "-[QBRecordPromise fulfillReturningError:]", 835, nullptr);
      }
    }
  }
  // Catches the paths that yielded neither a record nor an error, so a null result always comes
  // with a reason.
  if (!record && !error)
    error = promiseError(kQBApplicationNotFoundErr, "-[QBRecordPromise fulfillReturningError:]", 835, nullptr);
  if (!record && outError) *outError = std::move(error);
  return record;
}

// ---- Coding ---------------------------------------------------------------------------------

void QBRecordPromise::encodeWithCoder(RZCoder& coder) const {
  if (db_ && RZDWQFileDescriptor::canTravel()) {
    OSStatus status = 0;
    const int fd = _VXStoreCreateDWQRepresentation(db_->store(), &status);
    if (fd >= 0) {
      kr::Ref<const RZDWQFileDescriptor> descriptor = RZDWQFileDescriptor::descriptorWithFileDescriptor(fd);
      ::close(fd);
      coder.encodeObject(descriptor.get(), KRSTR("store"));
    } else {
      // Encoding carries on without the "store" key, and initWithCoder refuses an archive that
      // lacks it.
      QB_LOG_ERROR(log(), "Could not hand over the store of a record promise: %d", int(status));
    }
  }
  if (db_) {
    coder.encodeObject(_QBDatabaseGetNode(db_.get()), KRSTR("node"));
    const QBSessionKey key = _QBDatabaseGetSessionKey(db_.get());
    coder.encodeBool(key.systemSession, KRSTR("systemSession"));
    coder.encodeInt64(int64_t(key.uid), KRSTR("userID"));
  }
  coder.encodeObject(rz::object(pi_.get()), KRSTR("persistentIdentifier"));
}

// Has three outcomes: null with the coder failed, a promise holding only the identifier, or a
// promise with its own database.
kr::Ref<const QBRecordPromise> QBRecordPromise::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> store = coder.decodeObjectOfClass(_VXStoreGetDWQClass(), KRSTR("store"));
  kr::Ref<const kr::Object> node = coder.decodeObjectOfClass(FSNode::staticClass(), KRSTR("node"));
  const int64_t userID = coder.decodeInt64ForKey(KRSTR("userID"));
  const bool systemSession = coder.decodeBoolForKey(KRSTR("systemSession"));
  kr::Ref<const kr::Object> pi = coder.decodeObjectOfClass(RZClass::data(), KRSTR("persistentIdentifier"));
  const auto* descriptor = rz::cast<RZDWQFileDescriptor>(store.get());
  const auto* fsNode = rz::cast<FSNode>(node.get());
  // The type ID is checked before the handle conversion further down, which relies on the object
  // being data.
  if (!pi || pi->typeID() != KRDataGetTypeID() || !fsNode || !descriptor) {
    // An error the coder already holds is kept, since it is closer to the cause.
    if (!coder.error())
      coder.failWithError(
          makeRZError(RZMochrelErrorDomain, RZCoderValueNotFoundError, "-[QBRecordPromise initWithCoder:]", 917).get());
    return nullptr;
  }
  kr::Ref<KRDataRef> identifier(rz::handle<KRDataRef>(pi.get()));
  auto withoutStore = [&](const char* why) {
    QB_LOG_ERROR(log(), "Not using the store of a record promise: %{public}s; the current database serves it.", why);
    return kr::Ref<const QBRecordPromise>::adopt(new QBRecordPromise(nullptr, identifier));
  };
  // The store replaces this process's database when it is newer: only the
  // daemon's user (or root) may hand one over, and only a whole valid one.
  if (!senderMayProvideStore(descriptor->senderAuditToken())) return withoutStore("the sender is not the daemon's user");
  const int fd = descriptor->dup();
  OSStatus status = 0;
  kr::Ref<VXStoreRef> mapped = kr::adopt(fd >= 0 ? _VXStoreCreateWithDWQRepresentation(fd, &status) : nullptr);
  if (fd >= 0) ::close(fd);
  // Validation comes before the database is built on the mapped store, so damaged contents never
  // reach _QBDatabaseCreate.
  if (!mapped || !_VXStoreValidate(mapped.get(), kVXStoreValidateContents))
    return withoutStore("the store is damaged");
  const QBSessionKey key{static_cast<uint32_t>(userID), systemSession};
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db =
      kr::adopt(_QBDatabaseCreate(const_cast<FSNode*>(fsNode), key, mapped.get(), &error));
  // Unlike a refused or damaged store, a failure here fails the whole decode instead of falling
  // back to the current database.
  if (!db) {
    coder.failWithError(error.get());
    return nullptr;
  }
  return kr::Ref<const QBRecordPromise>::adopt(new QBRecordPromise(std::move(db), std::move(identifier)));
}
