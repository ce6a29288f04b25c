// Redaction of bundle records: the data and group containers leave a
// redactible record, which stays detached and marked through copies and
// archives; a process that may map the database restores them, one that may
// not gets -54; shared and ineligible records are left unredacted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "NamedBundleFixture.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"

namespace {

namespace fs = std::filesystem;

// A null URL becomes a readable marker, so a failed comparison prints it instead of passing null
// to the path call. The copied string is adopted, so it is released when p goes, after its bytes
// are in the result.
std::string path(KRURLRef url) {
  if (!url) return "<nil>";
  kr::Ref<KRStringRef> p = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(p.get()));
}

// Sets whether this process may map the database for the scope.
class ScopedMayMap {
 public:
  // The initializer list reads the old setting before the body changes it. Scopes therefore nest:
  // each destructor puts back what it found.
  explicit ScopedMayMap(bool may) : before_(_QBCurrentProcessMayMapDatabase()) { _QBSetCurrentProcessMayMapDatabase(may); }
  ~ScopedMayMap() { _QBSetCurrentProcessMayMapDatabase(before_); }

 private:
  bool before_;
};

class RedactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    container_ = dir_.path() / "Containers" / "Data-7731";
    fs::create_directories(container_);
    fs::create_directories(dir_.path() / "Sample Viewer.app");
  }
  kr::Ref<FSNode> node(const fs::path& where) {
    kr::Ref<KRURLRef> url = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(where.string()).get(), kKRURLPOSIXPathStyle, true));
    return FSNode::nodeWithURL(url.get(), 0, nullptr);
  }
  // Everything the head refers to goes into the database first, since the head holds only what the
  // add calls return for it. The flags too must be set before addUnit writes the head; changing
  // data later would not reach the stored unit.
  kr::Ref<QBBundleRecord> record(QBBundleBaseFlags flags) {
    QBBundleData data = recordstest::namedBundleData(db_);
    data.base.flags = flags;
    kr::Ref<FSNode> bundle = node(dir_.path() / "Sample Viewer.app");
    data.base.bookmark = _QBAliasAddNode(db_.get(), bundle.get(), nullptr);
    data.base.dataContainerAlias = _QBAliasAddNode(db_.get(), node(container_).get(), nullptr);
    data.base.groupContainers =
        _QBPlistAdd(db_.get(), plisttest::dictionary("{ group.example = /tmp/group; }").get());
    const VXStoreUnitID unit = db_.addUnit(db_.schema().bundleTable, data);
    return QBBundleRecord::_initWithNode(bundle.get(), nullptr, &context_, db_.schema().bundleTable, unit, &data.base,
                                         nullptr);
  }
  void withDatabase(const std::function<void()>& body) { _QBDatabaseContextAccessContextUsingBlock(&context_, body); }
  static bool hasGroup(const QBPropertyList* list) {
    return list && list->objectForKey(KRSTR("group.example"), nullptr);
  }

  // Members are destroyed in reverse order, so the context and the database go before the
  // temporary directory that the aliases point into.
  testsupport::TempDir dir_;
  fs::path container_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

// One record goes through the whole path: read, redact, archive, decode, fail to unredact, then
// succeed. The last steps share back, so their order matters: the refused attempt must come while
// it is still redacted.
TEST_F(RedactionTest, RedactedRecordsTravelMarkedAndAreRestoredFromTheDatabase) {
  kr::Ref<QBBundleRecord> r = record(kQBBundleBaseFlagRedactible);
  ASSERT_TRUE(r);
  EXPECT_EQ(path(r->dataContainerURL().get()), container_.string()) << "computed before redaction";
  EXPECT_TRUE(r->unredactWithError(nullptr)) << "a record never redacted needs nothing";
  r->redact();
  r->redact();  // twice is once
  EXPECT_TRUE(r->isRedacted());
  EXPECT_FALSE(r->isAttached());
  // Asked by getter name, the cache answers without computing anything; calling the getters here
  // would not show whether redaction dropped the values.
  EXPECT_FALSE(r->_hasResolvedPropertyValueForGetter(RZSelector::named("_dataContainerURLFromDatabase")));
  EXPECT_FALSE(r->_hasResolvedPropertyValueForGetter(RZSelector::named("_rawGroupContainerURLs")));

  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(r.get(), true, &error);
  ASSERT_TRUE(archive);
  const std::string bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(archive.get())),
                          size_t(KRDataGetLength(archive.get())));
  // Just the last component, Data-7731, is searched for, so a path written relative to some other
  // folder would be caught too.
  EXPECT_EQ(bytes.find(container_.filename().string()), std::string::npos) << "the archive does not name the container";
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBBundleRecord::staticClass(), archive.get(), &error);
  const auto* back = rz::cast<QBBundleRecord>(decoded.get());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isRedacted());
  kr::Ref<const RZObject> copy = back->copy();
  EXPECT_TRUE(rz::cast<QBBundleRecord>(copy.get())->isRedacted()) << "copies stay redacted";

  {
    // This scope closes before allowed is made below, so the refusal is gone when the second
    // attempt starts.
    ScopedMayMap denied(false);
    kr::Ref<KRURLRef> url;
    EXPECT_FALSE(back->getDataContainerURL(&url, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -54);
    EXPECT_FALSE(back->dataContainerURL());
    EXPECT_FALSE(back->_rawGroupContainerURLsCheckingRedaction());
    EXPECT_TRUE(back->isRedacted()) << "a failed unredaction changes nothing";
  }

  ScopedMayMap allowed(true);
  // The decoded record is detached, so the call runs inside an access to this fixture's context,
  // where the database can be found.
  withDatabase([&] { EXPECT_TRUE(back->unredactWithError(&error)); });
  EXPECT_FALSE(back->isRedacted());
  EXPECT_FALSE(back->isAttached());
  // Unredaction brings the values back without attaching the record, so these getters answer while
  // isAttached stays false.
  EXPECT_EQ(path(back->_dataContainerURLFromDatabase().get()), container_.string());
  EXPECT_TRUE(hasGroup(back->_rawGroupContainerURLs().get()));
  EXPECT_EQ(path(back->dataContainerURL().get()), container_.string());
}

TEST_F(RedactionTest, IneligibleAndSharedRecordsStayUnredacted) {
  kr::Ref<QBBundleRecord> ineligible = record(0);
  ineligible->redact();
  EXPECT_FALSE(ineligible->isRedacted());
  EXPECT_TRUE(ineligible->isAttached());

  kr::Ref<QBBundleRecord> shared = record(kQBBundleBaseFlagRedactible);
  // Marked shared before redact is called. The flags alone would allow redaction, as in the test
  // above, so sharing is what prevents it.
  shared->_setShared(true);
  shared->redact();
  EXPECT_FALSE(shared->isRedacted()) << "it could not be detached, so it says it is not redacted";
  EXPECT_TRUE(shared->isAttached());
  EXPECT_TRUE(hasGroup(shared->_rawGroupContainerURLs().get()));
}

}  // namespace
