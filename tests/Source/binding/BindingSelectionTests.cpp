// One step of an evaluation over candidates whose bundles and claims are
// kept by the test: the bounded selection, admission and de-duplication,
// the limit, the unordered user-preferences step and the pairwise reasons.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "Quaybell/binding/QBBindingDebugLog.h"
#include "Quaybell/database/QBContext.h"
#include "Source/tables/ScratchDatabase.h"
#include "binding/BindingSelection.h"
#include "binding/MallocZoneResource.h"

namespace {

using Quaybell::BindingEvaluator;
using namespace Quaybell::BindingEvaluation;

class Candidates {
 public:
  Candidates() : context_{kr::Ref<_QBDatabase>(db_.get())} {}
  QBContext* context() { return &context_; }

  // A candidate of bundle unit `unit` whose claim has the rank; the
  // identifier sorts by the unit, so equal ranks order by unit, higher first.
  // With a `named` unit, the identifier is that unit's: candidates of one
  // name and rank tie, and only the selection's own moves place them.
  ExtendedBinding make(QBBundleID unit, QBHandlerRank rank, QBBundleID named = 0) {
    QBBundleData& data = bundles_.emplace_back();
    data._clas = kQBBundleClassApplication;
    char identifier[32];
    std::snprintf(identifier, sizeof identifier, "com.example.%04u", named ? named : unit);
    data.identifier = db_.string(identifier);
    QBClaimData& claim = claims_.emplace_back();
    claim.rank = rank;
    claim.roles = kQBRolesViewer;
    return ExtendedBinding(unit, &data, unit + 1000, &claim);
  }
  static std::vector<QBBundleID> units(const BindingList& list) {
    std::vector<QBBundleID> out;
    for (const ExtendedBinding& b : list) out.push_back(b.bundle);
    return out;
  }
  static BindingEvaluator evaluator(uint64_t limit) {
    BindingEvaluator e = BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr);
    e.setOptions(kQBBindSkipNodeCheck);
    e.setLimit(limit);
    return e;
  }

 private:
  tablestest::ScratchDatabase db_;
  QBContext context_;
  std::deque<QBBundleData> bundles_;  // stable addresses
  std::deque<QBClaimData> claims_;
};

TEST(BindingSelection, TheBestKComeFirstInOrderAndRejectedOnesNeverLead) {
  Candidates c;
  BindingEvaluator e = Candidates::evaluator(3);
  // Bundle 6 would rank first but the I/O filter refuses it.
  e.setFilter(KRSTR("not 6"), [](QBContext*, const QBBinding& b) { return b.bundle != 6; });
  State state(c.context(), e);
  BindingList list(&Quaybell::MallocZoneResource::shared());
  const std::pair<QBBundleID, QBHandlerRank> given[] = {
      {1, kQBHandlerRankAlternate}, {2, kQBHandlerRankOwner},   {3, kQBHandlerRankDefault},
      {6, kQBHandlerRankOwner},     {4, kQBHandlerRankDefault}, {5, kQBHandlerRankAlternate},
  };
  for (const auto& [unit, rank] : given) list.push_back(c.make(unit, rank));
  selectBest(state, list, 3);
  ASSERT_EQ(list.size(), 6u);
  const std::vector<QBBundleID> all = Candidates::units(list);
  EXPECT_EQ(std::vector<QBBundleID>(all.begin(), all.begin() + 3), (std::vector<QBBundleID>{2, 4, 3}));
  // k larger than the list orders all of it; k of 0 leaves it alone.
  selectBest(state, list, 99);
  EXPECT_EQ(Candidates::units(list).back(), 6u);
  const std::vector<QBBundleID> before = Candidates::units(list);
  selectBest(state, list, 0);
  EXPECT_EQ(Candidates::units(list), before);
}

// Tied candidates keep the places the bounded heap has always given them,
// whole list included: callers and stored orders rely on them.
TEST(BindingSelection, TiesKeepTheirPlaces) {
  struct Given {
    QBBundleID unit;
    QBHandlerRank rank;
    QBBundleID named;
  };
  struct Case {
    const char* what;
    std::vector<Given> given;
    size_t k;
    std::vector<QBBundleID> expected;
  };
  constexpr QBHandlerRank owner = kQBHandlerRankOwner, alternate = kQBHandlerRankAlternate;
  const Case cases[] = {
      {"all tie, all ordered", {{1, owner, 9}, {2, owner, 9}, {3, owner, 9}, {4, owner, 9}, {5, owner, 9}}, 5,
       {2, 3, 4, 5, 1}},
      {"all tie, best two", {{1, owner, 9}, {2, owner, 9}, {3, owner, 9}, {4, owner, 9}, {5, owner, 9}}, 2,
       {2, 1, 3, 4, 5}},
      {"ties among better and worse",
       {{1, alternate, 8}, {2, owner, 9}, {3, alternate, 8}, {4, owner, 9}, {5, owner, 9}, {6, alternate, 8}}, 6,
       {2, 5, 4, 3, 6, 1}},
      {"ties among better and worse, best three",
       {{1, alternate, 8}, {2, owner, 9}, {3, alternate, 8}, {4, owner, 9}, {5, owner, 9}, {6, alternate, 8}}, 3,
       {2, 4, 5, 1, 3, 6}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Candidates c;
    State state(c.context(), Candidates::evaluator(32));
    BindingList list(&Quaybell::MallocZoneResource::shared());
    for (const Given& g : test.given) list.push_back(c.make(g.unit, g.rank, g.named));
    selectBest(state, list, test.k);
    EXPECT_EQ(Candidates::units(list), test.expected);
  }
}

TEST(BindingSelection, AStepAdmitsDeduplicatesAndKeepsToTheLimit) {
  Candidates c;
  State state(c.context(), Candidates::evaluator(3));
  BindingList results(&Quaybell::MallocZoneResource::shared());
  results.push_back(c.make(9, kQBHandlerRankOwner));

  addAndEvaluate(state, [&](State& s) {
    pushBackBinding(s, s.candidates(), c.make(9, kQBHandlerRankOwner));   // already a result
    pushBackBinding(s, s.candidates(), c.make(3, kQBHandlerRankDefault));
    pushBackBinding(s, s.candidates(), c.make(3, kQBHandlerRankAlternate));  // same bundle, worse
    pushBackBinding(s, s.candidates(), c.make(4, kQBHandlerRankAlternate));
    pushBackBinding(s, s.candidates(), c.make(5, kQBHandlerRankOwner));
    ExtendedBinding noData(7, nullptr);
    pushBackBinding(s, s.candidates(), noData);  // dropped with a fault
  }, results);
  // A step may append up to the limit to a list that holds fewer.
  EXPECT_EQ(Candidates::units(results), (std::vector<QBBundleID>{9, 5, 3, 4}));
  EXPECT_EQ(results[2].claimData->rank, kQBHandlerRankDefault) << "the better copy of a bundle stays";

  bool ran = false;
  addAndEvaluate(state, [&](State&) { ran = true; }, results);
  EXPECT_FALSE(ran) << "a full list runs no adder";
}

TEST(BindingSelection, UserPreferencesKeepTheirOrderAndReasonsRecordNeighbours) {
  Candidates c;
  BindingEvaluator e = Candidates::evaluator(32);
  e.setOptions(e.getOptions() | kQBBindTrackReasons);
  State state(c.context(), e);
  BindingList results(&Quaybell::MallocZoneResource::shared());
  state.inUserPreferences = true;
  addAndEvaluate(state, [&](State& s) {
    pushBackBinding(s, s.candidates(), c.make(1, kQBHandlerRankAlternate));
    pushBackBinding(s, s.candidates(), c.make(2, kQBHandlerRankOwner));
  }, results);
  state.inUserPreferences = false;
  EXPECT_EQ(Candidates::units(results), (std::vector<QBBundleID>{1, 2}));
  EXPECT_EQ(results[0].lastComparisonCriterion, nullptr);

  addAndEvaluate(state, [&](State& s) {
    pushBackBinding(s, s.candidates(), c.make(3, kQBHandlerRankAlternate));
    pushBackBinding(s, s.candidates(), c.make(4, kQBHandlerRankOwner));
    pushBackBinding(s, s.candidates(), c.make(5, kQBHandlerRankDefault));
  }, results);
  EXPECT_EQ(Candidates::units(results), (std::vector<QBBundleID>{1, 2, 4, 5, 3}));
  // The middle one was compared with the first, then with the third.
  EXPECT_STREQ(results[3].lastComparisonCriterion, "handler rank");
  EXPECT_EQ(results[3].lastComparisonResult, 1);
  EXPECT_EQ(results[2].lastComparisonResult, 1);
  EXPECT_EQ(results[4].lastComparisonResult, -1);
}

}  // namespace

namespace {

TEST(BindingSelectionDeathTest, ACandidateWithoutBundleDataStopsTheProcess) {
  EXPECT_DEATH(
      {
        Candidates c;
        State state(c.context(), Candidates::evaluator(3));
        BindingList results(&Quaybell::MallocZoneResource::shared());
        addAndEvaluate(state, [](State& s) { s.candidates().push_back(ExtendedBinding(7, nullptr)); }, results);
      },
      "candidate without bundle data");
}

}  // namespace
