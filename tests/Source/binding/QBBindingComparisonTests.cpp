// The comparison chain of binding evaluation over bundles and claims whose
// strings, containers and aliases live in a scratch database: each criterion
// decides its case in both orders, a criterion that does not apply passes
// the pair on, and the trace file and recorded reasons say which decided.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <string>

#include "Kelvane/KRString.h"
#include "Quaybell/binding/QBBindingDebugLog.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "TraceFile.h"
#include "binding/QBBindingComparison.h"
#include "binding/QBBindingDebugLog.h"
#include "binding/QBBindingForLog.h"
#include "tables/QBBindingServices.h"

namespace {

using Quaybell::BindingEvaluation::ComparisonScope;
using Quaybell::BindingEvaluation::ExtendedBinding;
using Quaybell::BindingEvaluation::compareBindings;

// One side of a comparison: a bundle record kept by the test (the chain
// reads it in place) and an optional claim.
struct Side {
  // Value-initialised, so whatever a case leaves unset is zero. Bindings point into this record
  // and the claim: a Side must outlive them, and a field changed after bind is seen through the
  // binding.
  QBBundleData bundle{};
  QBClaimData claim{};
  // While false, bind passes claim unit 0 and a null claim, so the claim's fields do not matter.
  bool hasClaim = false;
  bool inTypeMap = false;
  // Both sides start out false, that is, found alike; setting it on one side alone makes them
  // differ.
  bool fromParent = false;
};

// Owns the scratch database that holds the strings, aliases and containers of a case, so a Side
// built here has meaning only while its Fixture lives. db_ is declared before factory_ because the
// factory is constructed from it. Two sides from app differ only in identifier and path unless a
// case changes more, which keeps the other criteria tied.
class Fixture {
 public:
  Fixture() : factory_(db_) {}
  tablestest::ScratchDatabase& db() { return db_; }

  // A plain application: identifier, path and name, no container, version 1.
  Side app(const std::string& identifier, const std::string& path = "/Applications/App.app") {
    Side s;
    std::string lower = identifier;
    // The cast matters because std::tolower is undefined for negative char values.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    s.bundle._clas = kQBBundleClassApplication;
    s.bundle.identifier = db_.string(lower);
    s.bundle.base.exactIdentifier = db_.string(identifier);
    s.bundle.base.bookmark = factory_.alias(path);
    // The shared default of 7 leaves room on both sides: cases raise it to 8 or lower it to 4 or
    // 2.
    s.bundle.base.containingDirectoryClass = QBDirectoryClass(7);
    s.bundle.base.version = version(1);
    return s;
  }
  static Side withClaim(Side s, QBClaimFlags flags = 0, QBHandlerRank rank = kQBHandlerRankDefault,
                        QBRolesMask roles = kQBRolesViewer) {
    s.hasClaim = true;
    s.claim.flags = flags;
    s.claim.rank = rank;
    s.claim.roles = roles;
    return s;
  }
  QBContainerID container(QBContainerFlags flags, const std::string& root = "/Volumes/Disk") {
    // Containers are mounted and differ only in flags and root path. Flags of 0 make neither a
    // system-managed nor a local container, which the volume cases use as a remote one.
    QBContainerData data{flags, kQBContainerStateMounted, 0, 0, 1, factory_.alias(root), 0};
    QBContainerID unit = 0;
    // An ASSERT would not compile here, because it returns void from a function that returns a
    // value.
    EXPECT_EQ(_QBContainerAdd(db_, &unit, data), 0);
    return unit;
  }
  static QBVersionNumber version(uint64_t major) {
    QBVersionNumber v{};
    v.major = major;
    return v;
  }

 private:
  tablestest::ScratchDatabase db_;
  tablestest::BundleFactory factory_;
};

// The claim's unit is the bundle's plus 100, so with a claim bundle 8 gets claim 108; without one
// it is 0. The binding keeps pointers into the Side, which is why the Side is taken by reference
// and must stay alive.
ExtendedBinding bind(const Side& s, QBBundleID unit) {
  ExtendedBinding b(unit, &s.bundle, s.hasClaim ? unit + 100 : 0, s.hasClaim ? &s.claim : nullptr);
  b.inTypeIdentifierMap = s.inTypeMap;
  b.fromParent = s.fromParent;
  return b;
}

// One row of the chain. make fills both sides using a Fixture of its own, and the loser is usually
// given something that a later criterion would prefer, so the expected name also proves the order
// of the criteria.
struct Case {
  const char* name;
  std::function<void(Fixture&, Side& winner, Side& loser)> make;
  uint32_t options;
  const char* criterion;  // the one that decides; null: none decides
};

TEST(BindingComparison, EachCriterionDecidesItsCaseInBothOrders) {
  const Case cases[] = {
      {"launch-disabled loses whatever its claim",
       [](Fixture& f, Side& w, Side& l) {
         // The winner has the weaker rank and claim flags, while the loser is a default handler
         // with owner rank. The launch-disabled flag still decides, so that check comes before all
         // claim criteria.
         w = Fixture::withClaim(f.app("com.example.w"), 0, kQBHandlerRankAlternate, kQBRolesViewer);
         l = Fixture::withClaim(f.app("com.example.l"), kQBClaimFlagDefaultHandler, kQBHandlerRankOwner, kQBRolesShell);
         l.bundle._bundleFlags = kQBBundleFlagLaunchDisabled;
         l.bundle.base.flags = kQBBundleBaseFlagOrvaneInternal;
       },
       0, "security"},
      {"a container beats none",
       [](Fixture& f, Side& w, Side& l) {
         // The winner has no claim and the loser holds the default claim, which would win under
         // "Orvane default"; the volume is therefore compared first.
         w = f.app("com.example.w");
         w.bundle.base.container = f.container(0);
         l = Fixture::withClaim(f.app("com.example.l"), kQBClaimFlagDefaultHandler);
       },
       0, "volume"},
      {"a system-managed container beats a local one",
       [](Fixture& f, Side& w, Side& l) {
         w = f.app("com.example.w");
         w.bundle.base.container = f.container(kQBContainerFlagSystemManaged);
         l = f.app("com.example.l");
         l.bundle.base.container = f.container(kQBContainerFlagLocal);
       },
       0, "volume"},
      {"a local container beats a remote one",
       [](Fixture& f, Side& w, Side& l) {
         w = f.app("com.example.w");
         w.bundle.base.container = f.container(kQBContainerFlagLocal);
         l = f.app("com.example.l");
         l.bundle.base.container = f.container(0);
       },
       0, "volume"},
      {"the maker's default claim beats a claimless binding",
       [](Fixture& f, Side& w, Side& l) {
         // Alternate rank is enough here, since the default-handler flag settles the pair before
         // ranks are compared.
         w = Fixture::withClaim(f.app("com.example.w"), kQBClaimFlagDefaultHandler, kQBHandlerRankAlternate);
         l = f.app("com.example.l");
       },
       0, "Orvane default"},
      {"the maker's default counts only between bindings found alike",
       [](Fixture& f, Side& w, Side& l) {
         w = Fixture::withClaim(f.app("com.example.w"), 0, kQBHandlerRankOwner);
         // Only this side is marked as found through a parent, so its default-handler flag is
         // passed over and owner rank beats alternate rank.
         l = Fixture::withClaim(f.app("com.example.l"), kQBClaimFlagDefaultHandler, kQBHandlerRankAlternate);
         l.fromParent = true;
       },
       0, "handler rank"},
      {"a wildcard claim loses",
       [](Fixture& f, Side& w, Side& l) {
         // The winner has no role and a lower rank, so it would lose on both later criteria; the
         // wildcard has to be checked before them.
         w = Fixture::withClaim(f.app("com.example.w"), 0, kQBHandlerRankAlternate, kQBRolesNone);
         l = Fixture::withClaim(f.app("com.example.l"), kQBClaimFlagTypeIdentifierWildcard, kQBHandlerRankOwner,
                                kQBRolesShell);
       },
       0, "wildcard"},
      {"the better role wins",
       [](Fixture& f, Side& w, Side& l) {
         // The loser has owner rank against alternate, which shows that roles are compared before
         // ranks.
         w = Fixture::withClaim(f.app("com.example.w"), 0, kQBHandlerRankAlternate, kQBRolesEditor);
         l = Fixture::withClaim(f.app("com.example.l"), 0, kQBHandlerRankOwner, kQBRolesViewer | kQBRolesImporter);
       },
       0, "role"},
      {"the higher handler rank wins",
       [](Fixture& f, Side& w, Side& l) {
         // Between different bundles the later identifier sorts first, so "z" would win the
         // tie-break. Giving the win to "a" rules out a result by identifier; later rows use the
         // same trick.
         w = Fixture::withClaim(f.app("com.example.a"), 0, kQBHandlerRankOwner);
         l = Fixture::withClaim(f.app("com.example.z"), 0, kQBHandlerRankDefault);
       },
       0, "handler rank"},
      {"a claim from the type-identifier map beats a tag claim",
       [](Fixture& f, Side& w, Side& l) {
         w = Fixture::withClaim(f.app("com.example.a"));
         w.inTypeMap = true;
         l = Fixture::withClaim(f.app("com.example.z"));
         // Class 4 against the winner's default 7 would favour the winner too, so it is the
         // recorded criterion name that shows the type map is consulted before the directory.
         l.bundle.base.containingDirectoryClass = QBDirectoryClass(4);
       },
       0, "legacy claim"},
      {"the better containing directory wins",
       [](Fixture& f, Side& w, Side& l) {
         w = f.app("com.example.a");
         // Class 8 beats 2 although the loser carries the internal flag, so the directory is
         // weighed before the late vendor check.
         w.bundle.base.containingDirectoryClass = QBDirectoryClass(8);
         l = f.app("com.example.z");
         l.bundle.base.containingDirectoryClass = QBDirectoryClass(2);
         l.bundle.base.flags = kQBBundleBaseFlagOrvaneInternal;
       },
       0, "dir class"},
      {"the maker's own build wins late without the option",
       [](Fixture& f, Side& w, Side& l) {
         w = f.app("com.example.a");
         w.bundle.base.flags = kQBBundleBaseFlagOrvaneInternal;
         l = f.app("com.example.z");
       },
       0, "is Orvane"},
      {"with the vendor option the maker's build beats even a system volume",
       [](Fixture& f, Side& w, Side& l) {
         w = f.app("com.example.a");
         w.bundle.base.flags = kQBBundleBaseFlagOrvaneInternal;
         l = f.app("com.example.z");
         // Without the option this container would win under "volume", as a container beats none.
         // Option 0x40 moves the vendor check ahead of it.
         l.bundle.base.container = f.container(kQBContainerFlagSystemManaged | kQBContainerFlagLocal);
       },
       0x40, "vendor (prioritized is-Orvane check)"},
      {"two copies order by version, newer first",
       [](Fixture& f, Side& w, Side& l) {
         // The identifiers are equal, so these count as copies of one bundle and versions are
         // compared. The path "/A" would favour the loser, so version 3 over 2 has to be decided
         // before paths.
         w = f.app("com.example.Same", "/Z/App.app");
         w.bundle.base.version = Fixture::version(3);
         l = f.app("com.example.Same", "/A/App.app");
         l.bundle.base.version = Fixture::version(2);
       },
       0, "bundle version"},
      {"different bundles order by identifier, the later first",
       [](Fixture& f, Side& w, Side& l) {
         // Versions are equal and the loser has the earlier path, so the identifiers must decide
         // before the path is looked at.
         w = f.app("com.example.appb", "/Z/App.app");
         l = f.app("com.example.appa", "/A/App.app");
       },
       0, "desperation (bundle ID)"},
      {"equal copies order by path, the earlier without case first",
       [](Fixture& f, Side& w, Side& l) {
         // Without case, "/apps/b" comes before "/apps/c" and wins. A plain byte comparison would
         // put "/Apps/C" first, since 'A' sorts before 'a'.
         w = f.app("com.example.Same", "/apps/b/App.app");
         l = f.app("com.example.Same", "/Apps/C/App.app");
       },
       0, "last resort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case, so no string or container carries over to the next.
    Fixture f;
    Side w, l;
    c.make(f, w, l);
    // The last value turns tracking on; without it the criterion and results checked below would
    // not be recorded.
    const ComparisonScope scope{f.db().get(), c.options, true};
    for (bool swapped : {false, true}) {
      // New bindings for each order, so results recorded in the first pass cannot satisfy the
      // checks of the second. The units stay with their side: 8 for the winner, 12 for the loser.
      ExtendedBinding bw = bind(w, 8), bl = bind(l, 12);
      const QBRelativePriority r = swapped ? compareBindings(scope, bl, bw) : compareBindings(scope, bw, bl);
      // A positive result means that the first argument is preferred, so swapping the arguments
      // must flip the sign.
      EXPECT_EQ(r, swapped ? -1 : 1) << (swapped ? "swapped" : "in order");
      ASSERT_NE(bw.lastComparisonCriterion, nullptr);
      EXPECT_STREQ(bw.lastComparisonCriterion, c.criterion);
      // Results are recorded from each binding's own point of view: the winner holds 1 and the
      // loser -1, whichever was passed first.
      EXPECT_EQ(bw.lastComparisonResult, 1);
      EXPECT_EQ(bl.lastComparisonResult, -1);
    }
  }
}

TEST(BindingComparison, NothingDecidesBetweenEqualOrBareBindings) {
  Fixture f;
  const ComparisonScope scope{f.db().get(), 0, true};
  Side s = f.app("com.example.Same");
  // Both bindings share one record and differ only in unit, so a result of 0 also shows that unit
  // numbers are not used to break a tie.
  ExtendedBinding a = bind(s, 8), b = bind(s, 12);
  EXPECT_EQ(compareBindings(scope, a, b), 0);
  EXPECT_EQ(a.lastComparisonCriterion, nullptr);
  // No bundle data, no strings, no paths: nothing to decide on, nothing fails.
  ExtendedBinding bare1(4, nullptr), bare2(16, nullptr);
  EXPECT_EQ(compareBindings(scope, bare1, bare2), 0);
}

TEST(BindingComparison, TheLastCriterionCachesThePath) {
  Fixture f;
  // Identifier and version are equal, so the chain runs on to the paths; "/a" comes before "/b",
  // which makes the second side win.
  Side a = f.app("com.example.Same", "/b/App.app"), b = f.app("com.example.Same", "/a/App.app");
  ExtendedBinding ba = bind(a, 8), bb = bind(b, 12);
  EXPECT_EQ(compareBindings({f.db().get(), 0, false}, ba, bb), -1);
  ASSERT_TRUE(ba.cachedPath);
  EXPECT_EQ(kr::utf8(ba.cachedPath.get()), "/b/App.app");
  // Without tracking nothing is recorded on the bindings.
  EXPECT_EQ(ba.lastComparisonCriterion, nullptr);
}

using bindingtest::TraceFile;

TEST(BindingComparison, TheTraceFileNamesTheDecidingCriterionAndBothBindings) {
  Fixture f;
  Side w = f.app("com.example.w"), l = f.app("com.example.l");
  // Bundle names are set because the trace prints them in place of the identifiers.
  w.bundle.base.bundleName = f.db().string("Winner");
  l.bundle.base.bundleName = f.db().string("Loser");
  // Only one side has a container, so "volume" decides. The trace names it "Work Disk", after the
  // last part of its root path.
  w.bundle.base.container = f.container(kQBContainerFlagLocal, "/Volumes/Work Disk");
  ExtendedBinding bw = bind(w, 0x10), bl = bind(l, 0x20);
  TraceFile trace;
  // The loser is passed first, so the line reads "Loser < Winner": the trace keeps argument order
  // and the sign shows which side won. C:0x0 appears because neither side has a claim.
  EXPECT_EQ(compareBindings({f.db().get(), 0, false}, bl, bw), -1);
  EXPECT_EQ(trace.text(), "volume: Loser on unknown volume (B:0x20, C:0x0) < Winner on Work Disk (B:0x10, C:0x0)\n");
}

TEST(BindingDebugLog, LongMessagesSpanLinesOf512Bytes) {
  struct Row {
    size_t length;
    int lines;
  } rows[] = {{0, 1}, {511, 1}, {512, 1}, {513, 2}, {1200, 3}};
  // A message is cut into pieces of at most 512 bytes, each ended by a newline. 513 bytes become
  // 512 and 1; 1200 become 512, 512 and 176, which is 1203 bytes of text. An empty message still
  // writes one newline.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    TraceFile trace;
    const std::string message(row.length, 'x');
    Quaybell::BindingEvaluation::logToFile("%s", message.c_str());
    const std::string text = trace.text();
    EXPECT_EQ(int(std::count(text.begin(), text.end(), '\n')), row.lines);
    EXPECT_EQ(text.size(), row.length + size_t(row.lines));
    if (row.length > 512) {
      // Index 512 is the byte right after the first full piece, so the break falls there and not
      // earlier.
      EXPECT_EQ(text[512], '\n');
    }
  }
}

TEST(BindingDebugLog, ReasonsComposeFromTheLastRecordedComparison) {
  using Quaybell::BindingEvaluation::getReasonFromBinding;
  ExtendedBinding b(4, nullptr);
  // With no base reason set there is nothing to compose, and the result is null.
  EXPECT_FALSE(getReasonFromBinding(b));
  b.reason = kr::makeString("Strong Binding");
  EXPECT_EQ(kr::utf8(getReasonFromBinding(b).get()), "Strong Binding");
  struct Row {
    QBRelativePriority result;
    const char* text;
  } rows[] = {{1, "Strong Binding (beat next because role)"},
              {-1, "Strong Binding (lost to prev because role)"},
              {0, "Strong Binding (? because role)"}};
  for (const Row& row : rows) {
    // The fields are filled in by hand, so the wording is tested apart from the comparison chain.
    // Only the sign picks the phrase: 1 beat the next, -1 lost to the previous, 0 gives a question
    // mark.
    b.lastComparisonCriterion = "role";
    b.lastComparisonResult = row.result;
    EXPECT_EQ(kr::utf8(getReasonFromBinding(b).get()), row.text);
  }
  // The option tracks reasons for one evaluation; the global flag for all.
  EXPECT_FALSE(Quaybell::BindingEvaluation::isReasonTrackingEnabled(0));
  EXPECT_TRUE(Quaybell::BindingEvaluation::isReasonTrackingEnabled(0x20000));
  _QBBindingSetReasonTrackingEnabled(true);
  EXPECT_TRUE(Quaybell::BindingEvaluation::isReasonTrackingEnabled(0));
  // The flag is global to the process, so it is switched off again; otherwise later tests would
  // run with tracking on.
  _QBBindingSetReasonTrackingEnabled(false);
}

TEST(BindingComparison, TheTablesCompareBundlesThroughTheInstalledBody) {
  Fixture f;
  Side a = f.app("com.example.appb"), b = f.app("com.example.appa");
  QBContext context{kr::Ref<_QBDatabase>(f.db().get())};
  // Goes through the service table and not compareBindings, so the test fails if the installed
  // body is absent or orders its arguments differently.
  const auto& services = Quaybell::bindingServices();
  EXPECT_EQ(services.BindingEvaluator_compareBundles(&context, 8, &a.bundle, 12, &b.bundle), 1);
  EXPECT_EQ(services.BindingEvaluator_compareBundles(&context, 12, &b.bundle, 8, &a.bundle), -1);
}

TEST(BindingDescription, RedactedFormHidesTheNameAndTheVolume) {
  Fixture f;
  Side s = f.app("com.example.Viewer");
  // No such container is added; the redacted form takes no database and can only print the number,
  // in hexadecimal.
  s.bundle.base.container = 0x44;
  ExtendedBinding b = bind(s, 0x18);
  EXPECT_EQ(kr::utf8(Quaybell::BindingEvaluation::describeBindingRedacted(b).get()),
            "<private> on V:44 (B:0x18, C:0x0)");
  // Without a bundle name or file name, the exact identifier names it.
  s.bundle.base.container = 0;
  // The binding points at the record in s, so the container cleared above is already seen here
  // without binding again.
  EXPECT_EQ(kr::utf8(Quaybell::BindingEvaluation::describeBinding(f.db().get(), b).get()),
            "com.example.Viewer on unknown volume (B:0x18, C:0x0)");
}

}  // namespace
