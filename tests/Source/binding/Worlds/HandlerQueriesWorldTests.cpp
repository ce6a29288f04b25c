// The public handler queries of a content type against a full evaluation of
// the same question, on the synthetic worlds of 200, 2,000 and 10,000
// applications (WorldStore.h): every common type and every application's
// own type, for every role, each public call asked twice (the second answer
// is the one the thread remembered), before and after the store changes
// under the client (claims added, re-ranked and dropped, a default set and
// another removed) and after an application's folder goes away. The
// applications are real folders on a mounted container, served by a read
// service in this process, so the queries check their nodes as a client
// does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Source/binding/QueryFixture.h"
#include "Source/binding/WorldStore.h"
#include "WorldClient.h"
#include "WorldModel.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "base/NotifyToken.h"
#include "binding/BindingEvaluator.h"
#include "binding/QBHandlerPref.h"
#include "database/QBDatabaseContext.h"
#include "database/QBMapDBDomain.h"
#include "filesystem/FSNode.h"

namespace {

using querytest::textsOf;
using worldtest::postUpdate;
using worldtest::some;

class WorldHandlerQueries : public nodetest::PlatformRoot, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    nodeextras::registerApplicationFlag();
    world = qbworld::makeWorld(1, GetParam());
    store = std::make_unique<worldtest::WorldStore>(
        db, world, [&](int i) { return tree.dir("Applications/" + qbworld::appName(i) + ".app"); });
    ASSERT_TRUE(store->ok());
    served.start(db);
  }

  // Every type and role whose public answers differ from the evaluation's,
  // described; each public call is asked twice.
  std::vector<std::string> differences() {
    static constexpr QBRolesMask kRoles[] = {kQBRolesNone,     kQBRolesViewer,           kQBRolesEditor, kQBRolesShell,
                                        kQBRolesImporter, kQBOpenRoleMask, kQBRolesAll};
    std::vector<std::string> found;
    Quaybell::Database::Context scoped;
    QBContext* context = scoped;
    if (!context) return {"no context of the served store"};
    for (const std::string& text : store->types) {
      kr::Ref<KRStringRef> type = kr::makeString(text);
      for (QBRolesMask roles : kRoles) {
        const auto evaluated = [&](uint64_t limit) {
          Quaybell::BindingEvaluator evaluator = Quaybell::BindingEvaluator::CreateWithJWX(type.get(), nullptr);
          evaluator.setRoles(roles);
          evaluator.setLimit(limit);
          return textsOf(evaluator.getBoundBundleIdentifiers(context, nullptr).get());
        };
        const std::vector<std::string> all = evaluated(UINT64_MAX), best = evaluated(1);
        for (int pass = 0; pass < 2; ++pass) {
          const std::string where = text + " roles " + std::to_string(roles) + (pass ? " (asked again)" : "");
          kr::Ref<KRArrayRef> handlers = kr::adopt(QBCopyAllRoleHandlersForContentType(type.get(), roles));
          if (textsOf(handlers.get()) != all) found.push_back("all handlers of " + where);
          kr::Ref<KRStringRef> first = kr::adopt(QBCopyDefaultRoleHandlerForContentType(type.get(), roles));
          const std::vector<std::string> one = first ? std::vector<std::string>{std::string(kr::utf8(first.get()))}
                                                     : std::vector<std::string>{};
          if (one != best) found.push_back("default handler of " + where);
        }
      }
    }
    return found;
  }

  qbworld::World world;
  typestest::TypeDatabase db;
  std::unique_ptr<worldtest::WorldStore> store;
  nodeextras::ServedDatabase served;
};

TEST_P(WorldHandlerQueries, AnswerAsTheEvaluationDoesBeforeAndAfterTheStoreChanges) {
  const int top = world.mostClaimed[0], second = world.mostClaimed[1];
  {
    // The world binds as made: every claimant of the most claimed type, the
    // user's default first.
    kr::Ref<KRArrayRef> handlers = kr::adopt(
        QBCopyAllRoleHandlersForContentType(kr::makeString(qbworld::typeIdentifier(top)).get(), kQBRolesAll));
    const std::vector<std::string> listed = textsOf(handlers.get());
    EXPECT_EQ(listed.size(), size_t(world.handlerCount[size_t(top)]));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), qbworld::bundleIdentifier(world.defaults.front().application));
  }
  {
    SCOPED_TRACE("the world as made");
    const std::vector<std::string> found = differences();
    EXPECT_TRUE(found.empty()) << some(found);
  }
  // The most claimed type loses its first claimant (its claim serves no
  // role any more) and its second becomes its owner; another application
  // claims it anew as owner, and plain text (a parent of the world's text
  // types) too; the default of the second most claimed type moves to its
  // first claimant, and the first type's default is removed.
  const std::vector<int> claimants = store->claimantsOf(top);
  ASSERT_GE(claimants.size(), 2u);
  ASSERT_TRUE(store->changeClaim(claimants[0], top, 0, kQBHandlerRankDefault));
  ASSERT_TRUE(store->changeClaim(claimants[1], top, kQBRolesViewer | kQBRolesEditor, kQBHandlerRankOwner));
  int newcomer = 0;
  while (std::find(claimants.begin(), claimants.end(), newcomer) != claimants.end()) ++newcomer;
  const qbworld::Claim owner{top, false, false, "Owner"};
  const QBBundleID newcomerUnit = store->bundles[size_t(newcomer)];
  store->claimUnits[size_t(newcomer)].push_back(
      store->claim(newcomerUnit, kQBBindingMapJWX, qbworld::typeIdentifier(top), owner));
  store->claimUnits[size_t(newcomer)].push_back(store->claim(newcomerUnit, kQBBindingMapJWX, "public.plain-text", owner));
  ASSERT_TRUE(store->writeClaims(newcomer));
  store->setDefault(second, store->claimantsOf(second).front());
  QBBindingMapID map = 0;
  const VXStringID tag =
      QBHandlerPref::GetTagForContentType(db, kr::makeString(qbworld::typeIdentifier(top)).get(), &map);
  ASSERT_NE(tag, 0u);
  QBHandlerPref::RemoveHandlersForTag(db, tag, map);
  postUpdate();
  {
    SCOPED_TRACE("after claims and defaults changed");
    const std::vector<std::string> found = differences();
    EXPECT_TRUE(found.empty()) << some(found);
  }
  // A claimant of the second type goes away from the disk, the store
  // unchanged: the queries check its node again and leave it out.
  const int gone = store->claimantsOf(second).back();
  const std::string folder = tree.path("Applications/" + qbworld::appName(gone) + ".app");
  kr::Ref<KRStringRef> secondType = kr::makeString(qbworld::typeIdentifier(second));
  const auto listedNow = [&] {
    return textsOf(kr::adopt(QBCopyAllRoleHandlersForContentType(secondType.get(), kQBRolesAll)).get());
  };
  const std::vector<std::string> before = listedNow();
  ASSERT_EQ(std::count(before.begin(), before.end(), qbworld::bundleIdentifier(gone)), 1);
  std::filesystem::remove_all(folder);
  {
    // The facts the client's node of the folder holds are dropped, as a
    // change of the item drops them.
    Quaybell::Database::Context scoped;
    QBContext* client = scoped;
    ASSERT_TRUE(client);
    kr::Ref<FSNode> node;
    ASSERT_TRUE(_QBBundleGetCachedNode(client->db.get(), store->bundles[size_t(gone)], false, &node) && node);
    KRURLClearResourcePropertyCache(node->URL());
  }
  {
    SCOPED_TRACE("after an application's folder went away");
    // Asked again at once: the answer the thread remembered no longer holds.
    std::vector<std::string> expected = before;
    expected.erase(std::find(expected.begin(), expected.end(), qbworld::bundleIdentifier(gone)));
    EXPECT_EQ(listedNow(), expected);
    const std::vector<std::string> found = differences();
    EXPECT_TRUE(found.empty()) << some(found);
  }
  // What the client answers now is the new store's: the dropped claimant is
  // gone, the newcomer is there.
  kr::Ref<KRArrayRef> handlers = kr::adopt(
      QBCopyAllRoleHandlersForContentType(kr::makeString(qbworld::typeIdentifier(top)).get(), kQBRolesAll));
  const std::vector<std::string> now = textsOf(handlers.get());
  EXPECT_EQ(std::count(now.begin(), now.end(), qbworld::bundleIdentifier(claimants[0])), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), qbworld::bundleIdentifier(newcomer)), 1);
}

INSTANTIATE_TEST_SUITE_P(Worlds, WorldHandlerQueries, ::testing::Values(200, 2000, 10000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Applications" + std::to_string(info.param);
                         });

}  // namespace
