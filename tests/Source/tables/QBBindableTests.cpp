// The binding maps: activation at the priority position without ever
// storing a value twice, deactivation, the generation stamp, the priority of
// bindable identifiers through a fake of the types subsystem, and the dump of
// a binding map.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "ScopedHooks.h"
#include "DumpText.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStringBinding.h"
#include "tables/QBTypeServices.h"

namespace {

using tablestest::ScratchDatabase;
using List = std::vector<uint32_t>;

// Type units 0x100, 0x200, … with a declaration priority each (higher wins),
// and the generations the bindable code stamps on them.
std::map<VXStoreUnitID, int> gTypePriority;
// Holds only the units a test has stamped, so an absent key means no stamp reached that type.
// Claims keep their generation in the store instead and never show up here.
std::map<VXStoreUnitID, uint32_t> gTypeGeneration;
// Gives the fake lookup a non-null address to return. All known units share it, so it says that a
// type exists but not which one.
const uint8_t kTypeBytes[16] = {};

// Puts the fake types subsystem in place for as long as the object lives and resets both global
// maps, so no priority or stamp carries over from an earlier test.
class FakeTypes {
 public:
  FakeTypes() : installed_(fakes()) {
    gTypePriority = {{0x100, 1}, {0x200, 2}, {0x300, 3}};
    gTypeGeneration.clear();
  }

 private:
  static Quaybell::TypeServices fakes() {
    Quaybell::TypeServices types;
    types._JWTypeGet = [](_QBDatabase*, VXStoreUnitID unit) -> const void* {
      return gTypePriority.count(unit) ? kTypeBytes : nullptr;
    };
    // at() throws for a unit without a priority, so the code under test has to settle the case of
    // an absent type through _JWTypeGet before it asks for this comparison.
    types._JWTypeComparePriority = [](_QBDatabase*, VXStoreUnitID a, _QBDatabase*, VXStoreUnitID b) -> int8_t {
      const int pa = gTypePriority.at(a), pb = gTypePriority.at(b);
      return pa > pb ? 1 : pa < pb ? -1 : 0;
    };
    types._JWTypeSetGeneration = [](_QBDatabase*, VXStoreUnitID unit, uint32_t generation) {
      gTypeGeneration[unit] = generation;
    };
    return types;
  }
  qbtest::ScopedHooks<Quaybell::TypeServices> installed_;
};

// Gives each test a new database and freshly reset fake types. The helpers read lists straight
// from the store through VXStringBinding, so the expectations do not depend on the bindable
// functions they check.
class Bindable : public ::testing::Test {
 protected:
  // Returns the values in stored order. A string without a list gives an empty vector, so a test
  // that must tell whether a list exists asks array() for 0 instead.
  List list(VXStringID string, QBBindingMapID map = kQBBindingMapExtension) const {
    List values;
    _VXStringBindingEnumerate(db.store(), &db.schema().bindingMaps[map], string,
                              [&](uint32_t value, bool*) { values.push_back(value); });
    return values;
  }
  VXArrayID array(VXStringID string, QBBindingMapID map = kQBBindingMapExtension) const {
    return _VXStringBindingGetBindings(db.store(), &db.schema().bindingMaps[map], string);
  }
  // Builds the list in order, each value appended as it comes.
  void seed(VXStringID string, const List& values) {
    // With no comparator each new value goes to the end, so the list keeps the order given. Flags
    // 0 means seeding leaves no stamps behind. A failed ASSERT here leaves only seed, not the
    // calling test.
    for (uint32_t v : values) ASSERT_EQ(_QBBindableActivate(db, v, kQBBindingMapExtension, string, nullptr, 0), 0);
  }
  VXStoreUnitID claim() {
    QBClaimData record{};
    VXStoreUnitID unit = 0;
    EXPECT_EQ(_QBClaimAdd(db, &record, &unit), 0);
    // The low two bits of a bindable value carry its kind: 2 for a claim, 0 for a type. Unit 0x40
    // would become 0x42, and `& ~3u` gets the unit back wherever a test asks the store for the
    // claim's generation.
    return unit | 2;
  }

  ScratchDatabase db;
  FakeTypes types;
};

TEST_F(Bindable, ActivationTakesThePriorityPositionAndKeepsEachValueOnce) {
  const uint32_t c1 = claim(), c2 = claim();
  const uint32_t low = 0x100, mid = 0x200, high = 0x300;
  struct Case {
    const char* what;
    List before;
    uint32_t value;
    bool comparator;
    List after;
  };
  // The value goes in front of the first listed value it outranks, or to the end if there is none.
  // With {high, low, c1} and mid, mid loses to high and beats low, so it lands at index 1. A value
  // already listed can only move forward, and its old place is removed.
  const Case cases[] = {
      {"a new string gets a list of one", {}, c1, true, {c1}},
      {"a claim joins after the types and claims", {mid, c1}, c2, true, {mid, c1, c2}},
      {"a type that outranks the first goes first", {mid, c1, c2}, high, true, {high, mid, c1, c2}},
      {"a type goes before the first type it outranks", {high, low, c1}, mid, true, {high, mid, low, c1}},
      {"without a comparator a value is appended", {mid, c1}, high, false, {mid, c1, high}},
      {"present, no comparator: unchanged", {mid, c1, c2}, c1, false, {mid, c1, c2}},
      {"present, outranking nothing before it: unchanged", {high, mid, c1}, mid, true, {high, mid, c1}},
      {"present, outranking an earlier value: moves there", {low, c1, high}, high, true, {high, low, c1}},
      {"present first: unchanged", {high, low}, high, true, {high, low}},
  };
  // Numbers the strings ext0, ext1 and so on, so that each case starts from a list of its own.
  uint32_t n = 0;
  for (const Case& c : cases) {
    const VXStringID string = db.string("ext" + std::to_string(n++));
    seed(string, c.before);
    EXPECT_EQ(_QBBindableActivate(db, c.value, kQBBindingMapExtension, string,
                                  c.comparator ? _QBBindableComparePriority : nullptr, 0),
              0)
        << c.what;
    EXPECT_EQ(list(string), c.after) << c.what;
  }
}

TEST_F(Bindable, TheGenerationStampTouchesEveryValueAlreadyListed) {
  const uint32_t c1 = claim(), c2 = claim();
  const VXStringID string = db.string("txt");
  seed(string, {0x200, c1});
  // The expected stamp is one past the store's generation at the moment of the call, so it has to
  // be read before the call.
  const uint32_t stamp = VXStoreGetGeneration(db.store()) + 1;
  // Present and unmoved: the list stays, the stamp still covers every value.
  EXPECT_EQ(_QBBindableActivate(db, c1, kQBBindingMapExtension, string, _QBBindableComparePriority,
                                kQBBindableStampGeneration),
            0);
  EXPECT_EQ(list(string), (List{0x200, c1}));
  EXPECT_EQ(_QBClaimGetGeneration(db, c1 & ~3u), stamp);
  EXPECT_EQ(gTypeGeneration[0x200], stamp);
  // A claim that was never stamped still has generation 1, which shows that the stamp went to the
  // listed values and not to every claim.
  EXPECT_EQ(_QBClaimGetGeneration(db, c2 & ~3u), 1u) << "not in the list";

  // Emptied so that an entry found after the next call could only have come from that call.
  gTypeGeneration.clear();
  EXPECT_EQ(_QBBindableActivate(db, c2, kQBBindingMapExtension, string, _QBBindableComparePriority, 0), 0);
  EXPECT_TRUE(gTypeGeneration.empty()) << "no stamp without the flag";

  const uint32_t second = VXStoreGetGeneration(db.store()) + 1;
  // The list is {0x200, c1, c2} at this point. All three must get the stamp, although only two of
  // them stay listed.
  EXPECT_EQ(_QBBindableDeactivate(db, c1, kQBBindingMapExtension, string, kQBBindableStampGeneration), 0);
  EXPECT_EQ(list(string), (List{0x200, c2}));
  EXPECT_EQ(gTypeGeneration[0x200], second);
  EXPECT_EQ(_QBClaimGetGeneration(db, c2 & ~3u), second);
  EXPECT_EQ(_QBClaimGetGeneration(db, c1 & ~3u), second) << "the removed value is stamped too";
}

// Lists longer than one stretch of the stamp, claims and types mixed: every
// value is stamped, types through the types subsystem, claims in the store.
TEST_F(Bindable, TheStampCoversLongListsOfBothKinds) {
  List values;
  for (uint32_t i = 0; i < 600; ++i) {
    // Of the 600 values 86 are types (i = 3, 10, up to 598) and 514 are claims. The type units run
    // from 0x1030 in steps of 0x70, so their low two bits are clear and they read as types.
    if (i % 7 == 3) {
      const VXStoreUnitID type = 0x1000 + 0x10 * i;
      // Makes the unit known to the fake, whose lookup would otherwise return null for it.
      gTypePriority[type] = 0;
      values.push_back(type);
    } else {
      values.push_back(claim());
    }
  }
  const VXStringID string = db.string("long");
  seed(string, values);
  const uint32_t extra = claim();
  // The order matters: the second pass removes the value that the first one added, and so ends
  // with the seeded list again.
  for (bool activate : {true, false}) {
    // Without this the second pass could find the types' stamps from the first one still in the
    // map.
    gTypeGeneration.clear();
    const uint32_t stamp = VXStoreGetGeneration(db.store()) + 1;
    const OSStatus status =
        activate ? _QBBindableActivate(db, extra, kQBBindingMapExtension, string, _QBBindableComparePriority,
                                       kQBBindableStampGeneration)
                 : _QBBindableDeactivate(db, extra, kQBBindingMapExtension, string, kQBBindableStampGeneration);
    ASSERT_EQ(status, 0);
    List expected = values;
    if (activate) expected.push_back(extra);
    EXPECT_EQ(list(string), expected) << activate;
    for (uint32_t value : values) {
      // Types are looked up with operator[], so a type that was not stamped reads as 0 and fails
      // the comparison rather than throwing.
      if (value & 2)
        EXPECT_EQ(_QBClaimGetGeneration(db, value & ~3u), stamp) << std::hex << value;
      else
        EXPECT_EQ(gTypeGeneration[value], stamp) << std::hex << value;
    }
    // Activation stamps the values listed before the new one joins, so extra still has its first
    // generation, 1. Deactivation finds it in the list and stamps it with the others.
    EXPECT_EQ(_QBClaimGetGeneration(db, extra & ~3u), activate ? 1u : stamp) << "stamped once listed";
  }
}

// A comparator that changes the store (here, by moving the list to a larger
// array) leaves the walk reading the list as it now is.
TEST_F(Bindable, AComparatorThatChangesTheStore) {
  const uint32_t c1 = claim(), c2 = claim();
  const VXStringID string = db.string("moving");
  seed(string, {0x100, c1, c2});
  // The comparator is a plain function pointer, so its lambda cannot capture; the database and the
  // array reach it through these statics.
  static ScratchDatabase* current = nullptr;
  static VXArrayID growing = 0;
  current = &db;
  growing = array(string);
  const QBBindableComparator growingComparator = [](_QBDatabase* d, uint32_t a, uint32_t b) -> int8_t {
    // Each call fills the array up and then some, so that it moves, then
    // takes the filler out again: the same values in new places.
    const uint32_t count = _VXArrayGetCount(current->store(), growing);
    for (uint32_t i = 0; i < 64; ++i) (void)_VXArrayAppendValue(current->store(), growing, 0xFFF0);
    // Removing at the same index each time works because the next filler slides down into it. With
    // 3 values the fillers sit at 3 to 66, and 64 removals at index 3 leave just 0 to 2.
    for (uint32_t i = 0; i < 64; ++i) (void)_VXArrayRemoveValueAtIndex(current->store(), growing, count);
    return _QBBindableComparePriority(d, a, b);
  };
  EXPECT_EQ(_QBBindableActivate(db, 0x200, kQBBindingMapExtension, string, growingComparator,
                                kQBBindableStampGeneration),
            0);
  EXPECT_EQ(list(string), (List{0x200, 0x100, c1, c2}));
  // c1 is already listed and outranks neither type before it, so the list must come out the same
  // even though the comparator moved the array during the walk.
  EXPECT_EQ(_QBBindableActivate(db, c1, kQBBindingMapExtension, string, growingComparator, 0), 0);
  EXPECT_EQ(list(string), (List{0x200, 0x100, c1, c2}));
  // The static outlives the fixture's database, so it must not keep pointing at it.
  current = nullptr;
}

TEST_F(Bindable, Deactivation) {
  const uint32_t c1 = claim(), c2 = claim(), c3 = claim();
  const VXStringID string = db.string("txt");
  seed(string, {c1, c2, c3});
  EXPECT_EQ(_QBBindableDeactivate(db, c2, kQBBindingMapExtension, string, 0), 0);
  EXPECT_EQ(list(string), (List{c1, c3}));
  // A value that is not in an existing list is no error. Only a string without any list gives
  // -9499, as the last call of this test shows.
  EXPECT_EQ(_QBBindableDeactivate(db, c2, kQBBindingMapExtension, string, 0), 0) << "not listed";
  EXPECT_EQ(list(string), (List{c1, c3}));
  EXPECT_EQ(_QBBindableDeactivate(db, c1, kQBBindingMapExtension, string, 0), 0);

  // The identifier is saved first because the map no longer leads to the array once its last value
  // is gone.
  const VXArrayID last = array(string);
  EXPECT_EQ(_QBBindableDeactivate(db, c3, kQBBindingMapExtension, string, 0), 0);
  EXPECT_EQ(array(string), 0u) << "the string's list goes with its last value";
  EXPECT_EQ(_VXArrayGetCount(db.store(), last), 0u) << "and the array is freed";
  EXPECT_EQ(_QBBindableDeactivate(db, c3, kQBBindingMapExtension, string, 0), -9499) << "no list";
}

TEST_F(Bindable, ParametersOutsideTheMaps) {
  const VXStringID string = db.string("txt");
  EXPECT_EQ(_QBBindableActivate(db, 0, kQBBindingMapExtension, string, nullptr, 0), -50);
  EXPECT_EQ(_QBBindableDeactivate(db, 0, kQBBindingMapExtension, string, 0), -50);
  // The value 4 is valid in itself, so the -50 comes from the map: kQBBindingMapCount is one past
  // the last one.
  EXPECT_EQ(_QBBindableActivate(db, 4, kQBBindingMapCount, string, nullptr, 0), -50);
  EXPECT_EQ(_QBBindableDeactivate(db, 4, kQBBindingMapCount, string, 0), -50);
  EXPECT_EQ(_QBBindableActivate(nullptr, 4, kQBBindingMapExtension, string, nullptr, 0), -50);
  // Maps 8 to 14 hold plain unit identifiers and are kept the same way.
  EXPECT_EQ(_QBBindableActivate(db, 0x40, kQBBindingMapBundleID, string, nullptr, 0), 0);
  EXPECT_EQ(_QBBindableActivate(db, 0x40, kQBBindingMapBundleID, string, nullptr, 0), 0);
  EXPECT_EQ(list(string, kQBBindingMapBundleID), (List{0x40}));
  EXPECT_EQ(list(string), List{}) << "other maps are untouched";
}

TEST_F(Bindable, ComparePriority) {
  struct Case {
    uint32_t a, b;
    int8_t result;
  };
  // The result is not symmetric. A type against a claim gives 1, but the claim against the type
  // gives 0 and not -1. Only a positive result moves a value forward, so claims stay behind types
  // and keep their own order. Units 0x900 and 0xA00 have no priority in the fake and count as
  // absent types.
  const Case cases[] = {
      {0x102, 0x202, 0},   // two claims are never reordered
      {0x100, 0x202, 1},   // a type before a claim
      {0x202, 0x100, 0},   // a claim never before a type
      {0x300, 0x100, 1},   // the declaration that wins
      {0x100, 0x300, -1},
      {0x200, 0x200, 0},
      {0x300, 0x900, 1},   // only a's type exists
      {0x900, 0x300, -1},  // only b's
      {0x900, 0xA00, 0},   // neither
      {0x101, 0x202, 1},   // kinds compare by number
  };
  for (const Case& c : cases)
    EXPECT_EQ(_QBBindableComparePriority(db, c.a, c.b), c.result) << std::hex << c.a << " " << c.b;
}

TEST_F(Bindable, SetGenerationByKind) {
  const uint32_t c = claim();
  _QBBindableSetGeneration(db, 0x200, 7);
  _QBBindableSetGeneration(db, c, 8);
  _QBBindableSetGeneration(db, 0x301, 9);
  _QBBindableSetGeneration(db, 0x303, 9);
  // Comparing the whole map also proves that the values 0x301 and 0x303, of kinds 1 and 3, were
  // ignored and left no entry.
  EXPECT_EQ(gTypeGeneration, (std::map<VXStoreUnitID, uint32_t>{{0x200, 7}}));
  EXPECT_EQ(_QBClaimGetGeneration(db, c & ~3u), 8u);
}

TEST_F(Bindable, DisplayOfABindingMap) {
  const uint32_t c = claim();
  const QBSchema& schema = db.schema();
  // The low two bits of these values are 0, 2, 1 and 3, so the dump has to deal with each of the
  // four kinds.
  seed(db.string("txt"), {0x200, c, 0x301, 0x403});
  ASSERT_EQ(_QBBindableActivate(db, 0x40, kQBBindingMapBundleID, db.string("com.example.edit"), nullptr, 0), 0);
  ASSERT_EQ(_QBBindableActivate(db, 0x80, kQBBindingMapBundleID, db.string("com.example.edit"), nullptr, 0), 0);

  tablestest::Dump dump(db);
  QBContext& context = dump.context;
  Quaybell::DumpWriter& writer = dump.writer;
  const _QBDatabaseTableVisualizationFunctions hooks = _QBBindingMapGetVisualizationFunctions();
  EXPECT_EQ(hooks.getSummary, nullptr);
  EXPECT_EQ(hooks.copyBindingForVisualization, nullptr);
  // The URL scheme map has no entries here, so its display also covers an empty map, which still
  // returns true.
  for (QBBindingMapID map : {kQBBindingMapExtension, kQBBindingMapBundleID, kQBBindingMapURLScheme})
    EXPECT_TRUE(hooks.display(&context, schema.bindingMaps[map].map.table, 0, writer));
  EXPECT_FALSE(hooks.display(&context, schema.claimTable, 0, writer)) << "not a map's table";
  qbtest::expectMatchesGolden(dump.written(), "BindingMap-display.txt");
}

}  // namespace
