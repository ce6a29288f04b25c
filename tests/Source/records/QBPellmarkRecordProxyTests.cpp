// The built-in types bundle's proxy: identity without the database, one
// shared real record loaded on demand from the scratch database's built-in
// types bundle unit, class tests, equality both ways, and its empty archive.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/records/QBPellmarkRecordProxy.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"
#include "records/QBRecordFactories.h"

namespace {

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
// Lets a test pass an owned string straight from an accessor; the temporary lives until the end of
// the full expression, which is long enough for the text to be copied out.
std::string text(const kr::Ref<KRStringRef>& s) { return text(s.get()); }

// Puts one built-in types bundle unit into a scratch database. The proxy is made without any
// context, so it can reach that unit only when the database is the thread's own, which
// withDatabase arranges.
class PellmarkProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    QBBundleData data{};
    data._clas = kQBBundleClassPellmark;
    // The registration time 77 and the version 5.0.0 are values that the proxy does not know by
    // itself, so seeing them proves that the real record was read.
    data.base.registrationTime = 77;
    data.base.version = _QBMakeVersionNumber(5, 0, 0);
    unit_ = db_.addUnit(db_.schema().bundleTable, data);
    // Kept because one test builds a record directly and has to pass the unit's base data along
    // with its number.
    data_ = data;
  }
  // Runs body with the scratch database as the thread's database.
  void withDatabase(const std::function<void()>& body) {
    _QBDatabaseContextAccessContextUsingBlock(&context_, body);
  }

  // Declared before the context, so it is destroyed after the context that refers to it.
  tablestest::ScratchDatabase db_;
  QBContext context_;
  VXStoreUnitID unit_ = 0;
  QBBundleData data_{};
};

// Runs entirely outside withDatabase, so the answers here have to come from the proxy itself.
TEST_F(PellmarkProxyTest, IdentityAnswersWithoutTheDatabase) {
  kr::Ref<_QBPellmarkRecordProxy> proxy = _QBPellmarkRecordProxy::make();
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.orvane.pellmark");
  EXPECT_EQ(text(proxy->teamIdentifier()), "0000000000");
  EXPECT_EQ(text(kr::adopt(KRURLCopyFileSystemPath(proxy->URL().get(), kKRURLPOSIXPathStyle))),
            "/System/Library/Stratabase/Pellmark.bundle");
  EXPECT_TRUE(KRURLHasDirectoryPath(proxy->URL().get()));
  EXPECT_EQ(text(proxy->localizedName()), "Pellmark");
  EXPECT_EQ(text(proxy->localizedShortName()), "Pellmark");
  EXPECT_EQ(proxy->developerType(), kQBDeveloperTypeSystem);
  EXPECT_EQ(proxy->platform(), 0u);
  EXPECT_FALSE(proxy->executableURL());
  EXPECT_EQ(KRArrayGetCount(proxy->hxoUUIDs().get()), 0);
  EXPECT_FALSE(proxy->isProfileValidated());
  // Asked after the accessors above on purpose: still unresolved means that none of them loaded
  // the real record.
  EXPECT_FALSE(proxy->isResolved());
  // The description contains the object's own address, so the expected text has to be put together
  // at run time.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(proxy.get()));
  EXPECT_EQ(text(kr::adopt(proxy->copyDebugDescription())),
            std::string("<_QBPellmarkRecordProxy ") + address + "> { resolved: no }");

  EXPECT_TRUE(proxy->isKindOfClass(QBRecord::staticClass()));
  EXPECT_TRUE(proxy->isKindOfClass(QBBundleRecord::staticClass()));
  // Membership normally means the exact class. The proxy claims two, its own and QBBundleRecord,
  // so code that tests for a bundle record accepts it, but it does not claim the base class
  // QBRecord.
  EXPECT_FALSE(proxy->isMemberOfClass(QBRecord::staticClass()));
  EXPECT_TRUE(proxy->isMemberOfClass(QBBundleRecord::staticClass()));
  EXPECT_TRUE(proxy->isMemberOfClass(_QBPellmarkRecordProxy::staticClass()));
}

// Follows the lazy path: the first property outside the built-in identity loads the record, and
// later reads and other proxies share it.
TEST_F(PellmarkProxyTest, OtherPropertiesLoadOneSharedRealRecord) {
  withDatabase([&] {
    kr::Ref<_QBPellmarkRecordProxy> first = _QBPellmarkRecordProxy::make();
    // This read is what triggers the load; isResolved turns true as a result.
    EXPECT_EQ(KRDateGetAbsoluteTime(first->registrationDate().get()), 77.0);
    EXPECT_TRUE(first->isResolved());
    EXPECT_EQ(text(first->bundleVersion()), "5.0");
    const QBBundleRecord* real = first->_realRecord();
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->_isShared()) << "the shared record is never detached in place";
    EXPECT_EQ(real->unitID(), unit_);
    kr::Ref<_QBPellmarkRecordProxy> second = _QBPellmarkRecordProxy::make();
    // Compares pointers, not contents. The first proxy is still in scope here, which keeps the
    // record alive for the second one to find.
    EXPECT_EQ(second->_realRecord(), real) << "a second proxy reuses the live record";
  });
}

// Two proxies, and a proxy and a real record of the same bundle, must count as the same thing, and
// an archive must bring a proxy back without its record.
TEST_F(PellmarkProxyTest, EqualityArchivesAndIdentifiers) {
  kr::Ref<_QBPellmarkRecordProxy> a = _QBPellmarkRecordProxy::make();
  kr::Ref<_QBPellmarkRecordProxy> b = _QBPellmarkRecordProxy::make();
  EXPECT_TRUE(KREqual(a.get(), b.get()));
  EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
  kr::Ref<FSNode> node = FSNode::nodeWithPath(KRSTR("/System/Library/Stratabase/Pellmark.bundle"),
                                              kFSNodeFlagIsDirectory, nullptr);
  ASSERT_TRUE(node);
  // Made directly from the node and the unit, so this is a real bundle record and not a proxy.
  kr::Ref<QBBundleRecord> record = QBBundleRecord::_initWithNode(node.get(), nullptr, &context_,
                                                                 db_.schema().bundleTable, unit_, &data_.base, nullptr);
  ASSERT_TRUE(record);
  EXPECT_TRUE(KREqual(a.get(), record.get()));
  // The order matters because each call asks its first argument: the line above uses the proxy's
  // comparison and this one the record's.
  EXPECT_TRUE(KREqual(record.get(), a.get()));

  // Loads the record before archiving. Otherwise the decoded proxy would be unresolved in any
  // case, and the check below would say nothing about the archive.
  withDatabase([&] { (void)a->_realRecord(); });
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(a.get(), true, &error);
  ASSERT_TRUE(data);
  // The caller asks for a bundle record and still receives a proxy, so the proxy has to pass the
  // unarchiver's class check.
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBBundleRecord::staticClass(), data.get(), &error);
  const auto* back = rz::cast<_QBPellmarkRecordProxy>(decoded.get());
  ASSERT_TRUE(back) << "a proxy arrives as a proxy";
  EXPECT_NE(back, a.get());
  EXPECT_FALSE(back->isResolved());

  // The built-in types bundle's identifier gives a proxy.
  kr::Ref<QBRecord> again =
      QBRecord::_initWithContextPersistentIdentifier(&context_, record->persistentIdentifier().get(),
                                                     QBBundleRecord::staticClass());
  EXPECT_TRUE(rz::cast<_QBPellmarkRecordProxy>(again.get()));
  EXPECT_TRUE(rz::cast<_QBPellmarkRecordProxy>(Quaybell::Hooks<Quaybell::RecordFactories>::get().pellmarkBundleRecord().get()));
}

// The shared record serves other proxies, so detaching one proxy must replace its record with a
// copy and leave the shared one alone.
TEST_F(PellmarkProxyTest, DetachingSwapsInADetachedCopyAndLeavesTheSharedRecord) {
  kr::Ref<_QBPellmarkRecordProxy> unloaded = _QBPellmarkRecordProxy::make();
  unloaded->detach();
  EXPECT_FALSE(unloaded->isResolved()) << "a proxy that never loaded detaches nothing";

  kr::Ref<_QBPellmarkRecordProxy> proxy = _QBPellmarkRecordProxy::make();
  kr::Ref<_QBPellmarkRecordProxy> other = _QBPellmarkRecordProxy::make();
  // A plain pointer without ownership. Once the first proxy has swapped its record, the second
  // proxy still holds the shared one, so the checks after the block can read it.
  const QBBundleRecord* shared = nullptr;
  withDatabase([&] {
    shared = proxy->_realRecord();
    ASSERT_TRUE(shared);
    ASSERT_EQ(other->_realRecord(), shared);
    proxy->detach();
  });
  // Read outside withDatabase: the proxy hands out the copy it already holds and needs no database
  // for it.
  const QBBundleRecord* copy = proxy->_realRecord();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, shared);
  EXPECT_FALSE(copy->isAttached());
  EXPECT_FALSE(copy->_isShared());
  EXPECT_TRUE(shared->isAttached()) << "the shared record is never detached";
  EXPECT_EQ(other->_realRecord(), shared);
  // Without the database the detached proxy answers what the real record did.
  EXPECT_EQ(KRDateGetAbsoluteTime(proxy->registrationDate().get()), 77.0);
  EXPECT_EQ(text(proxy->bundleVersion()), "5.0");
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.orvane.pellmark");
  // Again, it has nothing left to detach.
  proxy->detach();
  // The same pointer after a second detach shows that no further copy is made, so references into
  // the record stay good.
  EXPECT_EQ(proxy->_realRecord(), copy);

  // The bulk form reaches the proxy too.
  kr::Ref<_QBPellmarkRecordProxy> bulk = _QBPellmarkRecordProxy::make();
  withDatabase([&] { ASSERT_TRUE(bulk->_realRecord()); });
  // The thread has no database set up by this test, so the record loaded beforehand has to be
  // enough. Joining at once makes the result visible before it is read below.
  std::thread([&] { bulk->resolveAllPropertiesAndDetachOnQueue(nullptr); }).join();
  ASSERT_TRUE(bulk->_realRecord());
  EXPECT_FALSE(bulk->_realRecord()->isAttached());
}

}  // namespace
