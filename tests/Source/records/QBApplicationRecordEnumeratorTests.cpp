// Application record enumerations over a scratch database (with the fake
// best-binding search of ApplicationRecordFixture.h): what each option
// yields, the remote- and system-placeholder factories, volumes, the
// caller's units, copies and the error handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ApplicationRecordFixture.h"
#include "Quaybell/records/QBApplicationRecordEnumerator.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Platform/TestSupport.h"
#include <filesystem>

namespace {

using recordstest::text;
using Quaybell::BindingServices;

// Every test here follows one path: units go into the scratch database through add() or bind(), an
// enumerator is made over context_, and its output is flattened to one string, so a single
// comparison checks the members, the duplicates and, on request, the order.
class ApplicationEnumeration : public recordstest::ApplicationRecordTest {
 protected:
  // A unit bound under its identifier; the install type names it in what
  // an enumeration yields ("identifier:install type").
  QBBundleID bound(const char* identifier, uint32_t installType, QBBundleFlags flags = 0,
                   QBBundleClass bundleClass = kQBBundleClassApplication) {
    QBBundleData data = unit(identifier, flags);
    data._clas = bundleClass;
    data.installType = installType;
    return bind(data);
  }
  // Adding alone only stores the unit. The activation enters it in the bundle identifier map under
  // its exact identifier, and add() is used by itself where a test names its units directly. The
  // check is EXPECT rather than ASSERT because gtest's ASSERT macros can't be used in a function
  // that returns a value.
  QBBundleID bind(const QBBundleData& data) {
    const QBBundleID added = add(data);
    EXPECT_EQ(_QBBindableActivate(db_, added, kQBBindingMapBundleID, data.base.exactIdentifier, nullptr, 0), 0);
    return added;
  }
  // What the enumeration yields, sorted unless ordered.
  static std::string yielded(QBEnumerator& enumerator, bool ordered = false) {
    std::vector<std::string> names;
    // Runs until nextObject() returns null, so the enumerator is used up afterwards; a second call
    // on the same one shows what it yields past its end.
    while (kr::Ref<const kr::Object> next = enumerator.nextObject()) {
      const auto* record = rz::cast<QBApplicationRecord>(next.get());
      // An object of another class becomes a visible marker in the string, so the comparison fails
      // with a readable message instead of dereferencing null.
      names.push_back(record ? text(record->bundleIdentifier()) + ":" + std::to_string(record->installType())
                             : std::string("<not a record>"));
    }
    // Sorting keeps the expected strings independent of the order the database gives. Two units of
    // one identifier then fall by install type, as in "Both:1" before "Both:2".
    if (!ordered) std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  // Each unit differs from a plain installed application in one respect, so that each option has
  // something to include or drop. The two units of com.example.Both share an identifier and
  // compete for it; their install types, 1 and 2, tell which one was chosen.
  void fillStore() {
    bound("com.example.Both", 1);
    bound("com.example.Both", 2, kQBBundleFlagPlaceholder);
    bound("com.example.Placeholder", 2, kQBBundleFlagPlaceholder);
    QBBundleData wrapped = unit("com.example.Wrapped");
    wrapped.installType = 1;
    // This bit keeps the unit out of every expected result in the option table except that of
    // 0x20.
    wrapped.moreFlags = 0x8;
    bind(wrapped);
    bound("com.example.Untrusted", 1, kQBBundleFlagLaunchDisabled);
    QBBundleData maker = unit("com.example.Maker");
    maker.installType = 1;
    maker.base.flags = kQBBundleBaseFlagOrvaneInternal;
    bind(maker);
    bound("com.example.Remote", 3, 0, kQBBundleClassRemotePlaceholder);
    bound("com.example.System", 4, 0, kQBBundleClassSystemPlaceholder);
    QBBundleData network = unit("com.example.Network");
    network.installType = 1;
    // The container has to be added first, since the unit refers to it by the identifier that call
    // fills in. Being on this mounted container is what makes com.example.Network drop out under
    // 0x8.
    QBContainerData remoteVolume{};
    remoteVolume.state = kQBContainerStateMounted;
    remoteVolume.pathAlias = recordstest::pathAlias(db_, "/");
    QBContainerID container = 0;
    ASSERT_EQ(_QBContainerAdd(db_, &container, remoteVolume), 0);
    network.base.container = container;
    bind(network);
  }
};

TEST_F(ApplicationEnumeration, WhatEachOptionYields) {
  fillStore();
  struct Case {
    QBApplicationEnumerationOptions options;
    const char* expected;
  };
  const char* installed = "com.example.Both:1 com.example.Maker:1 com.example.Network:1 com.example.Untrusted:1";
  // Read each row against the first. 0x40 turns to placeholders alone, while 0xC0 takes installed
  // units and placeholders together but one per identifier: Both gives its installed unit 1, and
  // Placeholder, which has no other, gives 2. 0x20 adds Wrapped, 0x2 drops Untrusted, 0x1 keeps
  // only Maker and 0x8 drops Network. Under 0x10 both units of Both appear, yet Wrapped still
  // doesn't.
  const Case cases[] = {
      {0, installed},
      {0x80, installed},
      {0x40, "com.example.Both:2 com.example.Placeholder:2"},
      {0xC0, "com.example.Both:1 com.example.Maker:1 com.example.Network:1 com.example.Placeholder:2 "
             "com.example.Untrusted:1"},
      {0x20, "com.example.Both:1 com.example.Maker:1 com.example.Network:1 com.example.Untrusted:1 com.example.Wrapped:1"},
      {0x2, "com.example.Both:1 com.example.Maker:1 com.example.Network:1"},
      {0x1, "com.example.Maker:1"},
      {0x8, "com.example.Both:1 com.example.Maker:1 com.example.Untrusted:1"},
      // Every unit that passes the unit filter, whatever its class.
      {0x10, "com.example.Both:1 com.example.Both:2 com.example.Maker:1 com.example.Network:1 com.example.Placeholder:2 "
             "com.example.Remote:3 com.example.System:4 com.example.Untrusted:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    kr::Ref<_QBApplicationRecordEnumerator> e = _QBApplicationRecordEnumerator::initWithContext(&context_, nullptr, c.options);
    EXPECT_EQ(yielded(*e), c.expected);
  }
}

TEST_F(ApplicationEnumeration, PlaceholderEnumeratorsYieldOnlyTheirClass) {
  fillStore();
  kr::Ref<_QBRemotePlaceholderEnumerator> remote =
      _QBRemotePlaceholderEnumerator::initWithContext(&context_, nullptr, QBApplicationEnumerationOptionPlaceholders);
  remote->setBundleClass(kQBBundleClassRemotePlaceholder);
  EXPECT_EQ(yielded(*remote), "com.example.Remote:3");
  // Looks at what the fake search was asked, not just at the result: at least one search must have
  // carried exactly these options. Other recorded values don't matter.
  EXPECT_NE(std::find(recordstest::FakeEvaluator::optionsSeen.begin(), recordstest::FakeEvaluator::optionsSeen.end(), 0x8400u), recordstest::FakeEvaluator::optionsSeen.end());

  // The all-units option doesn't widen this enumerator beyond its class: the store holds units of
  // other classes too, and still only the remote placeholder comes out.
  kr::Ref<_QBRemotePlaceholderEnumerator> allRemote =
      _QBRemotePlaceholderEnumerator::initWithContext(&context_, nullptr, QBApplicationEnumerationOptionAllUnits);
  allRemote->setBundleClass(kQBBundleClassRemotePlaceholder);
  EXPECT_EQ(yielded(*allRemote), "com.example.Remote:3");

  // The plain enumerator with no options serves system placeholders once its class is changed;
  // left at the application class, the same options yield the installed applications instead.
  kr::Ref<_QBApplicationRecordEnumerator> system = _QBApplicationRecordEnumerator::initWithContext(&context_, nullptr, 0);
  system->setBundleClass(kQBBundleClassSystemPlaceholder);
  EXPECT_EQ(yielded(*system), "com.example.System:4");
}

TEST_F(ApplicationEnumeration, TheFactoriesMakeTheRightEnumerators) {
  struct Case {
    const char* name;
    kr::Ref<QBEnumerator> enumerator;
    const RZClass* cls;
    QBBundleClass bundleClass;
    QBApplicationEnumerationOptions options;
  };
  kr::Ref<QBApplicationRecord> any = record(unit("com.example.Any"));
  const Case cases[] = {
      {"with options", QBApplicationRecord::enumeratorWithOptions(0x22), _QBApplicationRecordEnumerator::staticClass(),
       kQBBundleClassApplication, 0x22},
      {"system placeholders", QBApplicationRecord::systemPlaceholderEnumerator(),
       _QBApplicationRecordEnumerator::staticClass(), kQBBundleClassSystemPlaceholder, 0},
      {"remote placeholders", QBApplicationRecord::remotePlaceholderEnumerator(),
       _QBRemotePlaceholderEnumerator::staticClass(), kQBBundleClassRemotePlaceholder, 0x40},
      {"proxies", QBApplicationRecord::enumeratorForApplicationProxiesWithOptions(0x80),
       _QBApplicationProxyEnumerator::staticClass(), kQBBundleClassApplication, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.enumerator);
    // The cast below must succeed for all four enumerators, so it can't tell them apart; this
    // check against the expected class does.
    EXPECT_TRUE(c.enumerator->isMemberOfClass(c.cls));
    const auto* apps = rz::cast<_QBApplicationRecordEnumerator>(c.enumerator.get());
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->bundleClass(), c.bundleClass);
    EXPECT_EQ(apps->options(), c.options);
  }
  // This one is asked of a record rather than of the class, which is why a record is made above.
  // Even with the low eight option bits set, it gives an enumerator that ends at once, not a null
  // one.
  kr::Ref<QBEnumerator> children = any->linkedChildApplicationRecordEnumeratorWithOptions(0xFF);
  EXPECT_FALSE(children->nextObject());
}

TEST_F(ApplicationEnumeration, AVolumeThatCannotBeHadFailsOnceAndYieldsNothing) {
  fillStore();
  int errors = 0;
  kr::Ref<KRURLRef> missing = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, KRSTR("/nonexistent/volume"), kKRURLPOSIXPathStyle, true));
  kr::Ref<_QBApplicationRecordEnumerator> e = _QBApplicationRecordEnumerator::initWithContext(&context_, missing.get(), 0);
  // The handler holds a reference to errors, which is declared before the enumerator and so
  // outlives it.
  e->setErrorHandler([&](const RZError*) { ++errors; });
  EXPECT_EQ(yielded(*e), "");
  // Draining again must neither yield anything nor report the failure a second time, hence the
  // count of one after two runs.
  EXPECT_EQ(yielded(*e), "");
  EXPECT_EQ(errors, 1);
}

// The checks sit in the factory itself, so the process dies before any nextObject() call. The
// second argument is a regular expression matched against the standard error output. The DeathTest
// suffix makes gtest run this suite ahead of the others.
TEST(ApplicationEnumerationDeathTest, AVolumeURLMustBeAFileURL) {
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/"), nullptr));
  EXPECT_DEATH((void)QBApplicationRecord::enumeratorOnVolumeAtURL(web.get(), 0), "volumeURL.fileURL");
  EXPECT_DEATH((void)QBApplicationRecord::enumeratorOnVolumeAtURL(nullptr, 0), "volumeURL != nil");
}

TEST_F(ApplicationEnumeration, SpecificUnitsKeepTheCallersOrderAndSkipWhatIsGoneOrUnmakeable) {
  const QBBundleID zulu = bound("com.example.Zulu", 1);
  const QBBundleID alpha = bound("com.example.Alpha", 2);
  QBBundleData nodeless = unit("com.example.Nodeless");
  nodeless.base.bookmark = 0;
  const QBBundleID broken = add(nodeless);
  const QBBundleID wrappedUnit = [&] {
    QBBundleData wrapped = unit("com.example.Wrapped");
    wrapped.moreFlags = 0x8;
    return add(wrapped);
  }();
  // Traced in order: zulu is yielded, 9999 names no unit and is passed over silently, broken has
  // no bookmark and so reports an error, wrappedUnit is filtered out silently because option 0x20
  // isn't set, alpha is yielded, and the repeated zulu is yielded again. Duplicates are kept.
  const uint32_t units[] = {zulu, 9999, broken, wrappedUnit, alpha, zulu};
  int errors = 0;
  kr::Ref<_QBApplicationRecordSpecificUnitsEnumerator> e =
      _QBApplicationRecordSpecificUnitsEnumerator::initWithContext(&context_, 0, units, 6);
  e->setErrorHandler([&](const RZError*) { ++errors; });
  kr::Ref<const RZObject> copy = e->copy();
  EXPECT_EQ(yielded(*e, true), "com.example.Zulu:1 com.example.Alpha:2 com.example.Zulu:1");
  // Checked before the copy is drained, so the count covers the original's run alone.
  EXPECT_EQ(errors, 1) << "the unit whose record cannot be made";
  ASSERT_TRUE(copy);
  // copy() returns a const object, but nextObject() advances the enumerator, so the const has to
  // be cast away.
  auto* copied = const_cast<QBEnumerator*>(rz::cast<QBEnumerator>(copy.get()));
  EXPECT_EQ(yielded(*copied, true), "com.example.Zulu:1 com.example.Alpha:2 com.example.Zulu:1")
      << "a copy made before the first object yields the same";
}

TEST_F(ApplicationEnumeration, ACopyMadeBeforeTheFirstObjectYieldsTheSame) {
  fillStore();
  kr::Ref<_QBApplicationRecordEnumerator> e = _QBApplicationRecordEnumerator::initWithContext(&context_, nullptr, 0xC0);
  kr::Ref<const RZObject> copy = e->copy();
  ASSERT_TRUE(copy);
  auto* copied = const_cast<QBEnumerator*>(rz::cast<QBEnumerator>(copy.get()));
  const std::string original = yielded(*e);
  // Without this, two empty results would compare equal and the test would pass having shown
  // nothing.
  EXPECT_FALSE(original.empty());
  EXPECT_EQ(yielded(*copied), original);
}

// ---- Viable default applications --------------------------------------------------------

std::vector<uint32_t> gViableUnits;
uint64_t gAskedCategory = 0;
// Stands in for the binding service's category lookup. The test sets the answer in gViableUnits
// and reads the category that was asked for from gAskedCategory.
std::vector<uint32_t> viableUnits(QBContext*, uint64_t category) {
  gAskedCategory = category;
  return gViableUnits;
}

TEST_F(ApplicationEnumeration, ViableDefaultAppsInBindingAndDisplayOrder) {
  // Starts from the hooks already in place and replaces one entry, leaving the other binding
  // services as they were.
  BindingServices binding = Quaybell::Hooks<BindingServices>::get();
  binding.bundleUnitsClaimingDefaultAppCategory = &viableUnits;
  qbtest::ScopedHooks<BindingServices> installed(binding);
  testsupport::TempDir folders;
  // An application whose folder gives it its name.
  auto named = [&](const char* name) {
    const std::filesystem::path folder = folders.path() / (std::string(name) + ".app");
    // The folder is created before giveNode() is handed its path.
    std::filesystem::create_directories(folder);
    QBBundleData data = unit((std::string("com.example.") + name).c_str());
    recordstest::giveNode(db_, data.base, folder.string());
    return add(data);
  };
  const uint32_t zulu = named("Zulu"), yankee = named("Yankee"), mango = named("mango");
  const uint32_t tool10 = named("Tool 10"), tool9 = named("Tool 9");
  QBBundleData nodeless = unit("com.example.Nodeless");
  nodeless.base.bookmark = 0;
  const uint32_t unnamed = add(nodeless);

  auto order = [](QBEnumerator& e) {
    std::string out;
    while (kr::Ref<const kr::Object> next = e.nextObject()) {
      const auto* r = rz::cast<QBApplicationRecord>(next.get());
      // Drops the 12 characters of "com.example.", so "com.example.Tool 9" becomes "Tool 9". An
      // identifier shorter than that would make substr throw.
      out += (out.empty() ? "" : ",") + (r ? text(r->bundleIdentifier()).substr(12) : std::string("?"));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> units;
    const char* bindingOrder;
    const char* displayOrder;
  };
  // Binding order is the order of the units given. Display order pins the first unit and sorts the
  // rest by name: Zulu stays ahead although it would come last, and mango precedes Yankee although
  // a byte comparison puts capitals first. Likewise Tool 9 precedes Tool 10, where comparing
  // characters would put "1" before "9". The unit without a record appears in neither result and
  // doesn't disturb the others.
  const Case cases[] = {
      {"the best keeps its place; case does not decide", {zulu, yankee, mango}, "Zulu,Yankee,mango", "Zulu,mango,Yankee"},
      {"numbers by value", {yankee, tool10, tool9}, "Yankee,Tool 10,Tool 9", "Yankee,Tool 9,Tool 10"},
      {"a unit without a record sorts as the empty name", {zulu, yankee, unnamed, mango}, "Zulu,Yankee,mango",
       "Zulu,mango,Yankee"},
      {"one unit", {mango}, "mango", "mango"},
      {"none", {}, "", ""},
  };
  // These factories take no context argument, so they're called, and their enumerators drained,
  // inside a block that runs with the scratch context.
  _QBDatabaseContextAccessContextUsingBlock(&context_, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      gViableUnits = c.units;
      kr::Ref<QBEnumerator> inBindingOrder = QBApplicationRecord::enumeratorForViableDefaultAppsForCategory(1, 0);
      // Checked before the first nextObject(), so the lookup must already happen when the
      // enumerator is made; gViableUnits therefore has to be set before the factory call. The two
      // factories use different categories, 1 and 2, so a value left over from the previous call
      // can't satisfy the check.
      EXPECT_EQ(gAskedCategory, 1u);
      EXPECT_EQ(order(*inBindingOrder), c.bindingOrder);
      kr::Ref<QBEnumerator> inDisplayOrder = QBApplicationRecord::displayOrderEnumeratorForViableDefaultAppsForCategory(2, 0);
      EXPECT_EQ(gAskedCategory, 2u);
      EXPECT_EQ(order(*inDisplayOrder), c.displayOrder);
    }
  });
  // The list is global and would otherwise carry the last case's units beyond this test.
  gViableUnits.clear();
}

}  // namespace
