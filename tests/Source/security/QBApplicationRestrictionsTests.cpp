// The restrictions manager's fixed answers, the removed system applications'
// set it keeps, its state providers and the tables' restriction answers.
#include <gtest/gtest.h>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/security/QBApplicationRestrictionsManager.h"
#include "tables/QBSecurityServices.h"

namespace {

// The returned reference owns the set: adopt takes over the created set as it is. Each string is a
// temporary that is released at the end of its statement, so the set has to keep its members alive
// itself.
kr::Ref<KRMutableSetRef> mutableSet(std::initializer_list<const char*> names) {
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (const char* name : names) KRSetAddValue(set.get(), kr::makeString(name).get());
  return set;
}

// A null reference gives -1, so an expected count of 0 holds only for a set that exists and is
// empty.
KRIndex countOf(const kr::Ref<KRSetRef>& set) { return set ? KRSetGetCount(set.get()) : -1; }

TEST(ApplicationRestrictions, NothingIsRestrictedAndEveryRatingIsAllowed) {
  QBApplicationRestrictionsManager* m = QBApplicationRestrictionsManager::sharedInstance();
  ASSERT_EQ(m, QBApplicationRestrictionsManager::sharedInstance());
  const Quaybell::SecurityServices& tables = Quaybell::securityServices();
  // The third argument is the restricted set, and it names the same game that the loop asks about
  // first. If the manager consulted the provider, that first round would turn true.
  QBUseValuesZJStateProvider restricting(true, nullptr, mutableSet({"com.example.Game"}).get());
  for (const char* identifier : {"com.example.Game", "", "com.orvane.Mail"}) {
    kr::Ref<KRStringRef> id = kr::makeString(identifier);
    EXPECT_FALSE(m->isApplicationRestricted(id.get())) << identifier;
    EXPECT_FALSE(m->isApplicationRestricted(id.get(), true)) << identifier;
    // All 64 flag bits are set at once, and still nothing becomes restricted.
    EXPECT_FALSE(m->isApplicationRestrictedWithFlags(id.get(), ~uint64_t(0))) << identifier;
    // A provider that lists the identifier changes nothing on this platform.
    EXPECT_FALSE(m->isApplicationRestricted(id.get(), 0, &restricting)) << identifier;
    EXPECT_FALSE(m->isAppExtensionRestricted(id.get())) << identifier;
    // The function table is a second way to the same answers, so each result is checked there as
    // well as on the manager.
    EXPECT_FALSE(tables.QBApplicationRestrictionsManager_isApplicationRestricted(id.get(), 0)) << identifier;
    EXPECT_FALSE(tables.QBApplicationRestrictionsManager_isAppExtensionRestricted(id.get())) << identifier;
  }
  EXPECT_FALSE(m->isApplicationRestricted(nullptr));
  // 1001 lies one above the maximum rating of 1000 and is still allowed: the maximum is only
  // reported and does not limit what isRatingAllowed accepts.
  for (int64_t rating : {int64_t(0), int64_t(1000), int64_t(1001), INT64_MAX}) {
    EXPECT_TRUE(m->isRatingAllowed(rating)) << rating;
    EXPECT_TRUE(tables.QBApplicationRestrictionsManager_isRatingAllowed(uint64_t(rating))) << rating;
  }
  EXPECT_EQ(m->maximumRating(), 1000);
  EXPECT_EQ(tables.QBApplicationRestrictionsManager_maximumRating(), 1000);
  EXPECT_FALSE(m->isAdTrackingEnabled());
  EXPECT_TRUE(m->isLimitAdTrackingForced());
  EXPECT_TRUE(m->cleanRemovedSystemApplicationsList());
  // These answers are empty sets and not null, which countOf would show as -1.
  EXPECT_EQ(countOf(m->allowlistedBundleIDs()), 0);
  EXPECT_EQ(countOf(m->restrictedBundleIDs()), 0);
  EXPECT_EQ(countOf(QBApplicationRestrictionsManager::activeRestrictionIdentifiers()), 0);
  EXPECT_FALSE(m->systemMode());
}

TEST(ApplicationRestrictions, ForcedUpdateIsUnsupported) {
  QBApplicationRestrictionsManager* m = QBApplicationRestrictionsManager::sharedInstance();
  // The error pointer is optional: the call has to fail in the same way when the caller passes
  // none.
  EXPECT_FALSE(m->forceUpdateRestrictionKnowledgeWithError(nullptr));
  kr::Ref<const RZError> error;
  EXPECT_FALSE(m->forceUpdateRestrictionKnowledgeWithError(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBUnimplementedErr);
}

TEST(ApplicationRestrictions, RemovedSystemApplicationsAreACopy) {
  QBApplicationRestrictionsManager* m = QBApplicationRestrictionsManager::sharedInstance();
  kr::Ref<KRMutableSetRef> removed = mutableSet({"com.orvane.Chess"});
  m->setRemovedSystemApplicationIdentifiers(removed.get());
  // The caller's set now has two members. The manager took its copy before that, so it must still
  // hold Chess alone.
  KRSetAddValue(removed.get(), kr::makeString("com.orvane.Stocks").get());
  kr::Ref<KRSetRef> kept = m->removedSystemApplicationIdentifiers();
  EXPECT_EQ(countOf(kept), 1);
  EXPECT_TRUE(KRSetContainsValue(kept.get(), kr::makeString("com.orvane.Chess").get()));
  // Null clears the kept set, and the getter then gives null, not an empty set. The manager is
  // shared by the whole process, so this also keeps the identifiers from reaching other tests.
  m->setRemovedSystemApplicationIdentifiers(nullptr);
  EXPECT_FALSE(m->removedSystemApplicationIdentifiers());
}

TEST(ApplicationRestrictions, StateProviders) {
  QBApplicationRestrictionsManager* m = QBApplicationRestrictionsManager::sharedInstance();
  std::unique_ptr<QBZJStateProvider> asking = m->defaultStateProvider();
  EXPECT_FALSE(asking->isAllowlistEnabled());
  EXPECT_EQ(countOf(asking->allowlistedBundleIDs()), 0);
  EXPECT_EQ(countOf(asking->restrictedBundleIDs()), 0);

  kr::Ref<KRMutableSetRef> allowed = mutableSet({"a", "b"});
  QBUseValuesZJStateProvider values(true, allowed.get(), nullptr);
  // The caller's set grows to three after the provider was made, while the provider still answers
  // with two.
  KRSetAddValue(allowed.get(), kr::makeString("c").get());
  EXPECT_TRUE(values.isAllowlistEnabled());
  EXPECT_EQ(countOf(values.allowlistedBundleIDs()), 2) << "its own values, not the caller's set";
  // A set given as null stays null here, unlike the default provider, whose sets are empty but
  // present.
  EXPECT_FALSE(values.restrictedBundleIDs());
}

}  // namespace
