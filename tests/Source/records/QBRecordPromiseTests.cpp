// Record promises: made from attached records only, fulfilled in the
// database that made them or in a newer one of the same lineage that arrives
// with the promise over a remote call, never in a foreign one; an archive in
// a file carries no store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "OstrabaseIPC/RZDWQFileDescriptor.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBLocalizedStringRecord.h"
#include "Quaybell/records/QBRecordPromise.h"
#include "filesystem/FSNode.h"
#include "tables/QBLocalizedString.h"

namespace {

using Quaybell::LocalizedString;

// The databases this fixture creates, the lookup in localSequence and the release in TearDown
// share this key. Changing it in one place alone would make them refer to different local
// databases.
constexpr QBSessionKey kKey{501, false};

// A null string becomes "<nil>", so a missing message shows up as a readable mismatch and kr::utf8
// is not handed a null.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }

// A record of the service table, whose table names no record class.
class UnclaimedRecord final : public QBRecord {
  RZ_DECLARE_CLASS(UnclaimedRecord);

  static kr::Ref<UnclaimedRecord> make(QBContext* context, VXStoreUnitID unit) {
    return kr::Ref<UnclaimedRecord>::adopt(new UnclaimedRecord(context, context->db->schema()->containerTable, unit));
  }

 protected:
  // The copy keeps the unit but takes its table from the schema of the database it is copied into.
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override { return make(context, unitID()); }

 private:
  using QBRecord::QBRecord;
};

// Answers "promise:" with the promise it was given.
class ServePromise final : public RZDWQListenerDelegate {
 public:
  explicit ServePromise(kr::Ref<const QBRecordPromise> promise) : promise_(std::move(promise)) {}
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    kr::Ref<RZDWQInterface> i = interface();
    // The handler captures its own reference to the promise and not the delegate, so the reply
    // does not depend on how long the delegate lives.
    kr::Ref<const QBRecordPromise> promise = promise_;
    i->setHandler("promise:", [promise](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) { reply({promise}); });
    connection.setExportedInterface(i);
    // The exported interface is in place before the connection resumes, so no call can arrive
    // before its handler exists.
    connection.resume();
    return true;
  }
  static kr::Ref<RZDWQInterface> interface() {
    kr::Ref<RZDWQInterface> i = RZDWQInterface::interfaceWithProtocol("Promises");
    // Both ends of the connection build their interface here, which keeps them in agreement: no
    // arguments, and one reply value that may only be a QBRecordPromise.
    i->addSelector("promise:", {}, {{QBRecordPromise::staticClass()}});
    return i;
  }

 private:
  kr::Ref<const QBRecordPromise> promise_;
};

class RecordPromiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = (dir_.path() / "store.qbdb").string();
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    // The file stays empty. It only gives the node something on disk to name, since database()
    // takes its contents from the store it is passed.
    std::fclose(f);
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), false));
    node_ = FSNode::nodeWithURL(url.get(), 0, nullptr);
    ASSERT_TRUE(node_);
  }
  // Tests install a local database under kKey, and it outlives the test body. Releasing it here
  // keeps the next test from starting with a leftover one.
  void TearDown() override { _QBReleaseLocalDatabaseEvenIfForced(kKey); }

  // A new store holding one localized-string unit ("Hello").
  kr::Ref<VXStoreRef> newStore(_QBLocalizedStringID* unit) {
    kr::Ref<const RZError> error;
    // Each call begins with a fresh empty store, so two calls give two lineages, while two
    // databases made over one result share a lineage. The tests on newer and foreign stores depend
    // on this difference.
    kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
    kr::Ref<_QBDatabase> db = database(store.get(), 1);
    kr::Ref<KRMutableDictionaryRef> values = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(values.get(), KRSTR("en"), KRSTR("Hello"));
    *unit = LocalizedString::Add(db.get(), values.get(), KRSTR("Hello"));
    // The unit was added through db, which works on a copy, so the store to return is the one db
    // holds; the local one would lack the unit. Building a Ref rather than adopting takes a new
    // reference, as db goes away on return.
    return kr::Ref<VXStoreRef>(db->store());
  }
  // A database over a copy of the store, at the sequence number.
  kr::Ref<_QBDatabase> database(VXStoreRef store, uint64_t sequence) {
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(node_.get(), kKey, store, &error));
    // A failed expectation does not end the function, so db may still be null below and is tested
    // before its sequence number is set.
    EXPECT_TRUE(db) << text(rz::description(error.get()).get());
    if (db) _QBDatabaseSetSequenceNumber(db.get(), sequence);
    return db;
  }
  kr::Ref<const QBRecordPromise> promiseOf(_QBDatabase* db, _QBLocalizedStringID unit) {
    // Context and record live only for this call, and the promise outlives both. The record is
    // still attached when the promise is made, as initWithRecord demands.
    QBContext context{kr::Ref<_QBDatabase>(db)};
    kr::Ref<_QBLocalizedStringRecord> record = _QBLocalizedStringRecord::_initWithContext(&context, unit);
    kr::Ref<const RZError> error;
    kr::Ref<const QBRecordPromise> promise = QBRecordPromise::initWithRecord(record.get(), &error);
    EXPECT_TRUE(promise);
    return promise;
  }
  // The promise as another process would receive it: through a remote call.
  kr::Ref<const QBRecordPromise> sent(kr::Ref<const QBRecordPromise> promise) {
    // The listener is anonymous and lives in this process, so the sender the receiving side sees
    // is the process's own user.
    kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
    listener->setDelegate(std::make_shared<ServePromise>(promise));
    listener->resume();
    kr::Ref<RZDWQConnection> c = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
    c->setRemoteObjectInterface(ServePromise::interface());
    c->resume();
    kr::Ref<const QBRecordPromise> received;
    kr::Ref<const RZError> error;
    // Both blocks write to locals by reference. That works because the proxy is synchronous: one
    // of them has run by the time call returns.
    c->synchronousRemoteObjectProxyWithErrorHandler([&](const RZError* e) { error = kr::Ref<const RZError>(e); })
        ->call("promise:", {}, [&](RZDWQArguments args) {
          received = kr::Ref<const QBRecordPromise>(rz::cast<QBRecordPromise>(args[0].get()));
        });
    EXPECT_TRUE(received) << text(error ? rz::description(error.get()).get() : nullptr);
    c->invalidate();
    listener->invalidate();
    return received;
  }
  // Fulfils with `current` as the thread's database.
  kr::Ref<QBRecord> fulfil(const QBRecordPromise& promise, _QBDatabase* current, kr::Ref<const RZError>* error) {
    QBContext context{kr::Ref<_QBDatabase>(current)};
    kr::Ref<QBRecord> record;
    // fulfillReturningError takes no database argument, so the database it treats as current must
    // come from the context in force while the block runs.
    _QBDatabaseContextAccessContextUsingBlock(&context, [&] { record = promise.fulfillReturningError(error); });
    return record;
  }
  uint64_t localSequence() {
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> local = kr::adopt(_QBCopyLocalDatabase(kKey, &error));
    // 0 stands for no local database. The tests install sequence numbers of 3 and above, so the
    // two cannot be confused.
    return local ? _QBDatabaseGetSequenceNumber(local.get()) : 0;
  }

  testsupport::TempDir dir_;
  kr::Ref<FSNode> node_;
};

RZ_REGISTER_CLASS(UnclaimedRecord, QBRecord);

TEST_F(RecordPromiseTest, OnlyAttachedRecordsArePromised) {
  _QBLocalizedStringID unit = 0;
  kr::Ref<VXStoreRef> store = newStore(&unit);
  kr::Ref<_QBDatabase> db = database(store.get(), 3);
  QBContext context{db};
  kr::Ref<_QBLocalizedStringRecord> record = _QBLocalizedStringRecord::_initWithContext(&context, unit);
  // The record is valid until this point, so being detached is the one reason left for refusing
  // it.
  record->detach();
  kr::Ref<const RZError> error;
  EXPECT_FALSE(QBRecordPromise::initWithRecord(record.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);
  EXPECT_EQ(text(static_cast<KRStringRef>(static_cast<const void*>(error->userInfoValue(RZDebugDescriptionErrorKey)))),
            "provided record was not attached");
  // The caller may pass no place for the error; the refusal is the same.
  EXPECT_FALSE(QBRecordPromise::initWithRecord(record.get(), nullptr));
  // A null record breaks a precondition and ends the process instead of giving an error.
  // EXPECT_DEATH runs the call in a child process, so the test itself goes on.
  EXPECT_DEATH((void)QBRecordPromise::initWithRecord(nullptr, nullptr), "record != nil");
}

TEST_F(RecordPromiseTest, APromiseFulfilledWhereItWasMadeUsesTheCurrentDatabase) {
  _QBLocalizedStringID unit = 0;
  kr::Ref<VXStoreRef> store = newStore(&unit);
  kr::Ref<_QBDatabase> db = database(store.get(), 3);
  _QBSetLocalDatabase(db.get());
  kr::Ref<const QBRecordPromise> promise = promiseOf(db.get(), unit);
  kr::Ref<const RZError> error;
  kr::Ref<QBRecord> record = fulfil(*promise, db.get(), &error);
  ASSERT_TRUE(record) << text(rz::description(error.get()).get());
  EXPECT_TRUE(record->isAttached());
  EXPECT_EQ(text(static_cast<const _QBLocalizedStringRecord*>(record.get())->stringValue().get()), "Hello");

  // A table without a record class.
  QBContext context{db};
  kr::Ref<UnclaimedRecord> unclaimed = UnclaimedRecord::make(&context, 4);
  // Making the promise succeeds, because the table is not checked at this stage. The missing
  // record class is noticed only when the promise is fulfilled.
  kr::Ref<const QBRecordPromise> bogus = QBRecordPromise::initWithRecord(unclaimed.get(), &error);
  ASSERT_TRUE(bogus);
  EXPECT_FALSE(fulfil(*bogus, db.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -10810);
  EXPECT_EQ(text(static_cast<KRStringRef>(static_cast<const void*>(error->userInfoValue(RZDebugDescriptionErrorKey)))),
            "bogus table " + std::to_string(db->schema()->containerTable));
}

TEST_F(RecordPromiseTest, ANewerStoreOfTheSameLineageArrivesAndIsInstalled) {
  _QBLocalizedStringID unit = 0;
  kr::Ref<VXStoreRef> store = newStore(&unit);
  kr::Ref<_QBDatabase> older = database(store.get(), 3);
  // Both databases copy one store and differ in sequence number, 3 against 9, so the promised one
  // counts as newer than the one installed below.
  kr::Ref<_QBDatabase> newer = database(store.get(), 9);
  _QBSetLocalDatabase(older.get());
  kr::Ref<const QBRecordPromise> received = sent(promiseOf(newer.get(), unit));
  ASSERT_TRUE(received);
  ASSERT_TRUE(received->database()) << "a store from this process's own user is taken";
  // newer is still alive here, so its address cannot have been reused and unequal pointers do mean
  // two databases.
  EXPECT_NE(received->database(), newer.get()) << "the receiver maps a store of its own";
  kr::Ref<const RZError> error;
  kr::Ref<QBRecord> record = fulfil(*received, older.get(), &error);
  ASSERT_TRUE(record) << text(rz::description(error.get()).get());
  EXPECT_EQ(localSequence(), 9u) << "the promised database replaced the older one";
  EXPECT_EQ(text(static_cast<const _QBLocalizedStringRecord*>(record.get())->stringValue().get()), "Hello");
}

TEST_F(RecordPromiseTest, AForeignStoreIsRefused) {
  _QBLocalizedStringID ownUnit = 0, foreignUnit = 0;
  kr::Ref<VXStoreRef> own = newStore(&ownUnit);
  kr::Ref<VXStoreRef> foreign = newStore(&foreignUnit);
  kr::Ref<_QBDatabase> current = database(own.get(), 3);
  // 50 is far above the 3 of the current database, so the refusal cannot come from the store being
  // older; only its lineage differs.
  kr::Ref<_QBDatabase> other = database(foreign.get(), 50);
  _QBSetLocalDatabase(current.get());
  kr::Ref<const QBRecordPromise> received = sent(promiseOf(other.get(), foreignUnit));
  // The transfer itself succeeds. The foreign store is turned down later, at fulfilment.
  ASSERT_TRUE(received);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(fulfil(*received, current.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -10814);
  EXPECT_EQ(localSequence(), 3u) << "the receiver keeps its own database";
}

TEST_F(RecordPromiseTest, AnArchiveInAFileCarriesNoStore) {
  _QBLocalizedStringID unit = 0;
  kr::Ref<VXStoreRef> store = newStore(&unit);
  kr::Ref<_QBDatabase> db = database(store.get(), 3);
  kr::Ref<const QBRecordPromise> promise = promiseOf(db.get(), unit);
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(promise.get(), true, &error);
  ASSERT_TRUE(data);
  // Archiving succeeded and the class asked for is the right one, so what fails here is decoding a
  // promise that has no store with it.
  EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClass(QBRecordPromise::staticClass(), data.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4865);
}

TEST(RecordPromiseSenders, OnlyTheDaemonsUserOrRootMayProvideAStore) {
  auto token = [](uid_t euid) {
    audit_token_t t{};
    // Slot 1 holds the effective user and slot 5 the process id; the other slots stay zero.
    t.val[1] = euid;
    t.val[5] = uint32_t(getpid());
    return t;
  };
  const uid_t self = geteuid();
  // The choice keeps the stranger different from both this user and root: if the tests run as 4242
  // it is 4243, otherwise 4242.
  const uid_t stranger = self == 4242 ? 4243 : 4242;
  // An empty token has 0 in the user slot, just as token(0) has. A check of the user alone would
  // take it for root, so the process id has to count too.
  EXPECT_FALSE(QBRecordPromise::senderMayProvideStore(audit_token_t{})) << "an unknown sender";
  EXPECT_TRUE(QBRecordPromise::senderMayProvideStore(token(self)));
  EXPECT_TRUE(QBRecordPromise::senderMayProvideStore(token(0)));
  EXPECT_FALSE(QBRecordPromise::senderMayProvideStore(token(stranger)));
}

}  // namespace
