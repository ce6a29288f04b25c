// The records of a bundle's sub-units (claims and services) that a bundle
// record hands out: read once from the unit's arrays, each with the bundle
// as its weak owner, detached with the bundle, and linked to the decoded
// bundle again after an archive; and the persona, intent and app-protection
// answers of a bare bundle record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/TestSupport.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "SubUnitFixture.h"
#include "VXStore/VXStoreTable.h"
#include "UnitNodeFixture.h"

namespace {

namespace fs = std::filesystem;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }

// The pointers are borrowed from the set, so something has to keep its members alive while the
// result is used. A null set gives an empty list. A member of another class stays in the list as
// null rather than being dropped, which lets a test notice it.
template <class T>
std::vector<const T*> members(KRSetRef set) {
  std::vector<const void*> values(size_t(set ? KRSetGetCount(set) : 0));
  if (!values.empty()) KRSetGetValues(set, values.data());
  std::vector<const T*> out;
  for (const void* v : values) out.push_back(rz::cast<T>(static_cast<const kr::Object*>(v)));
  return out;
}

class BundleSubRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    fs::create_directories(dir_.path() / "Library.bundle");
    QBBundleData data{};
    data._clas = kQBBundleClassSystemLibrary;
    data._itemFlags = kQBBundleItemIsContainer;
    data.base.exactIdentifier = db_.string("com.example.Library");
    recordstest::giveNode(db_, data.base, (dir_.path() / "Library.bundle").string());
    // The unit is added before its claims and service exist, because each of them has to name
    // bundle_, which is known only now. The arrays follow in a second write.
    bundle_ = db_.addUnit(db_.schema().bundleTable, data);

    QBClaimData viewer{};
    viewer.bundle = bundle_;
    viewer.rank = kQBHandlerRankOwner;
    // Copied from viewer, so both name the same bundle and differ in rank alone; the rank is what
    // the tests tell them apart by.
    QBClaimData editor = viewer;
    editor.rank = kQBHandlerRankAlternate;
    recordstest::ServiceFields service;
    service.bundle = bundle_;
    service.message = "openSelection";
    // A gone claim unit in the array is left out.
    data.claims = recordstest::unitArray(
        db_, {recordstest::addClaim(db_, viewer), recordstest::addClaim(db_, editor), VXStoreUnitID(0x7FFC)});
    data.services = recordstest::unitArray(db_, {recordstest::addService(db_, service)});
    // Rewrites the whole head from offset 0, now with both arrays. Without this write the unit
    // would keep the empty arrays it was added with. A failure here is fatal, so no test body runs
    // on a half-built bundle.
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, bundle_, 0, sizeof data, &data), 0);
  }
  // The head is taken from the store, not from SetUp's local data, so it has the arrays of the
  // second write. No node is passed; the record has to find its folder through what giveNode
  // stored. Each call makes a separate record over the same unit.
  kr::Ref<QBBundleRecord> record() {
    return QBBundleRecord::_initWithNode(nullptr, nullptr, &context_, db_.schema().bundleTable, bundle_,
                                         &_QBBundleGet(db_, bundle_)->base, nullptr);
  }
  // A set has no order, so the names are sorted before they are compared: Owner and Alternate, in
  // whatever order they come, give Alternate, Owner.
  static std::vector<std::string> ranks(KRSetRef claims) {
    std::vector<std::string> out;
    for (const QBClaimRecord* claim : members<QBClaimRecord>(claims)) out.push_back(text(claim->handlerRank().get()));
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
  QBBundleID bundle_ = 0;
};

TEST_F(BundleSubRecordsTest, ClaimsAndServicesHaveTheBundleAsOwner) {
  kr::Ref<QBBundleRecord> r = record();
  ASSERT_TRUE(r);
  kr::Ref<KRSetRef> claims = r->claimRecords();
  EXPECT_EQ(ranks(claims.get()), (std::vector<std::string>{"Alternate", "Owner"}));
  for (const QBClaimRecord* claim : members<QBClaimRecord>(claims.get())) {
    ASSERT_TRUE(claim);
    EXPECT_TRUE(claim->isAttached());
    EXPECT_EQ(claim->claimingBundleRecord().get(), r.get()) << "the bundle itself, not a record read again";
  }
  kr::Ref<KRSetRef> services = r->serviceRecords();
  ASSERT_EQ(KRSetGetCount(services.get()), 1);
  const QBServiceRecord* service = members<QBServiceRecord>(services.get())[0];
  EXPECT_EQ(text(service->message().get()), "openSelection");
  EXPECT_EQ(service->declaringBundleRecord().get(), r.get());
  // The variable claims still holds the first set, so a matching address cannot be a new set in
  // reused memory.
  EXPECT_EQ(r->claimRecords().get(), claims.get()) << "read once";

  // The claims and the service have been read by now, so this shows that detaching reaches records
  // already handed out.
  r->detach();
  for (const QBClaimRecord* claim : members<QBClaimRecord>(r->claimRecords().get()))
    EXPECT_FALSE(claim->isAttached()) << "detaching the bundle detaches its claims";
  EXPECT_FALSE(members<QBServiceRecord>(r->serviceRecords().get())[0]->isAttached());
}

TEST_F(BundleSubRecordsTest, ADecodedBundleOwnsTheRecordsItCarries) {
  kr::Ref<QBBundleRecord> r = record();
  // The claims refer to their bundle weakly and back is a plain pointer, so decoded must stay in
  // scope until the last check.
  kr::Ref<const QBBundleRecord> decoded = recordstest::archivedAndDecoded<QBBundleRecord>(*r);
  const QBBundleRecord* back = decoded.get();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->isAttached());
  kr::Ref<KRSetRef> claims = back->claimRecords();
  EXPECT_EQ(ranks(claims.get()), (std::vector<std::string>{"Alternate", "Owner"}));
  for (const QBClaimRecord* claim : members<QBClaimRecord>(claims.get())) {
    EXPECT_FALSE(claim->isAttached());
    EXPECT_EQ(claim->claimingBundleRecord().get(), back) << "re-linked to the decoded bundle";
  }
  const QBServiceRecord* service = members<QBServiceRecord>(back->serviceRecords().get())[0];
  EXPECT_EQ(service->declaringBundleRecord().get(), back);
  EXPECT_EQ(text(service->message().get()), "openSelection");
}

TEST_F(BundleSubRecordsTest, ADecodedSetKeepsOnlyRecordsOfItsClass) {
  // A sender's archive may put any allowed class under any key: claims as
  // services, a string among the claims.
  kr::Ref<QBBundleRecord> r = record();
  kr::Ref<KRSetRef> claims = r->claimRecords();
  // A copy is changed, since claims is the very set that r keeps and hands out.
  kr::Ref<KRMutableSetRef> mixed = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, claims.get()));
  KRSetAddValue(mixed.get(), KRSTR("not a claim"));
  kr::Ref<QBBundleRecord> sender = record();
  // A value set under a getter's name is used in place of what the store would give, in the
  // archive too; this is how the wrong classes get into it.
  sender->_setResolvedPropertyValue(rz::object(mixed.get()), RZSelector::named("claimRecords"));
  sender->_setResolvedPropertyValue(rz::object(claims.get()), RZSelector::named("serviceRecords"));
  kr::Ref<const QBBundleRecord> decoded = recordstest::archivedAndDecoded<QBBundleRecord>(*sender);
  const QBBundleRecord* back = decoded.get();
  ASSERT_TRUE(back);
  // Three members went in under claimRecords and two come out; the string is dropped.
  EXPECT_EQ(ranks(back->claimRecords().get()), (std::vector<std::string>{"Alternate", "Owner"}));
  for (const QBClaimRecord* claim : members<QBClaimRecord>(back->claimRecords().get())) ASSERT_TRUE(claim);
  // Both claims sent under serviceRecords are dropped as well, which leaves an empty set.
  EXPECT_EQ(KRSetGetCount(back->serviceRecords().get()), 0) << "claims never read as services";
}

TEST_F(BundleSubRecordsTest, AnExtensionRecordHasNoSubRecords) {
  QBPluginData plugin{};
  plugin.base.exactIdentifier = db_.string("com.example.Library.extension");
  recordstest::giveNode(db_, plugin.base, (dir_.path() / "Library.bundle").string());
  // The same arrays in the plug-in unit's head are not read.
  const VXStoreUnitID unit = db_.addUnit(db_.schema().pluginTable, plugin);
  kr::Ref<QBApplicationExtensionRecord> extension =
      QBApplicationExtensionRecord::_initWithContext(&context_, unit, nullptr, nullptr);
  ASSERT_TRUE(extension);
  EXPECT_EQ(KRSetGetCount(extension->claimRecords().get()), 0);
  EXPECT_EQ(KRSetGetCount(extension->serviceRecords().get()), 0);
  EXPECT_EQ(KRSetGetCount(extension->exportedTypeRecords().get()), 0);
  EXPECT_EQ(KRSetGetCount(extension->importedTypeRecords().get()), 0);
}

// Having nothing takes three forms here: the yes-or-no questions answer false, the managed and
// associated personas are null, and the lists come back empty but present. Callers may depend on
// the difference, so keep each form.
TEST_F(BundleSubRecordsTest, PersonasIntentsAndProtectionOfABareBundleRecord) {
  kr::Ref<QBBundleRecord> r = record();
  EXPECT_FALSE(r->personaIsApplicable(KRSTR("persona-1")));
  EXPECT_FALSE(r->personaIsApplicable(nullptr));
  EXPECT_EQ(KRArrayGetCount(r->_personasWithAttributes().get()), 0);
  EXPECT_EQ(r->managedPersonas(), nullptr);
  EXPECT_EQ(r->associatedPersonas(), nullptr);
  // The braced list holds its own references, so the five arrays live through the whole loop.
  for (const kr::Ref<KRArrayRef>& empty :
       {r->supportedIntents(), r->intentsRestrictedWhileLocked(), r->intentsRestrictedWhileProtectedDataUnavailable(),
        r->supportedIntentMediaCategories(), r->QWBackgroundModes()}) {
    ASSERT_TRUE(empty);
    EXPECT_EQ(KRArrayGetCount(empty.get()), 0);
  }
  EXPECT_FALSE(r->appProtectionHidden()) << "answered by subclasses; a bare record logs and says no";
  EXPECT_FALSE(r->appProtectionLocked());
}

}  // namespace
