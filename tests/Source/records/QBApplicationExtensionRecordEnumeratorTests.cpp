// The extension enumerator over plug-in units of a scratch database: which
// plug-ins each extension point, option, platform and filter admits, one
// plug-in per identifier unless every unit is asked for, a plug-in bound
// under two identifiers yielded once, and copies; the same enumeration as
// the older interface's plug-in objects.
#include "Quaybell/records/QBApplicationExtensionRecordEnumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/TestSupport.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBPlugInProxyEnumerator.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "records/QBHookwellProxyServices.h"
#include "SubUnitFixture.h"
#include "UnitNodeFixture.h"

namespace {

using Enumerator = _QBApplicationExtensionRecordEnumerator;

// Each test gets a fresh scratch database holding four extension point units and five plug-ins,
// and the expected lists in the tests are worked out from exactly these units. A unit added or
// changed here shifts the expectations of several tests at once.
class ExtensionEnumeratorTest : public ::testing::Test {
 protected:
  ExtensionEnumeratorTest() {
    // The context reads the test's own database, so what the constructor adds is what the
    // enumerators find.
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    for (const char* point : {"com.example.share", "com.example.widget"}) {
      // Each point is declared for platforms 1 and 6 but not for 2, although share.wen below is a
      // platform 2 plug-in.
      for (uint32_t platform : {1u, 6u}) {
        QBExtensionPointData data{};
        data.identifier = db_.string(point);
        data.platform = platform;
        (void)_QBExtensionPointAdd(db_, data);
      }
    }
    add("share.internal", "com.example.share", 1, kQBBundleBaseFlagOrvaneInternal, "{ Kind = photo; }");
    // Differs from the unit above only in Kind and uuid. It counts once by identifier and twice
    // when every unit is asked for, and it alone lets share.internal pass a filter for text.
    add("share.internal", "com.example.share", 1, kQBBundleBaseFlagOrvaneInternal, "{ Kind = text; }");  // a copy
    add("share.wen", "com.example.share", 2, 0, "{ Kind = text; }");
    add("widget.overriding", "com.example.widget", 1, 0, nullptr, "widget.original");
    add("widget.remote", "com.example.widget", 1, 0, nullptr, nullptr, /*local=*/false);
  }
  // Returns void because ASSERT_NE leaves the enclosing function on failure. It leaves only this
  // helper, so the constructor still goes on to its next plug-in.
  void add(const char* identifier, const char* point, uint32_t platform, QBBundleBaseFlags flags, const char* info,
           const char* effective = nullptr, bool local = true) {
    QBPluginData data{};
    data.base.exactIdentifier = data.identifier = db_.string(identifier);
    data.base.platform = platform;
    data.base.flags = flags;
    data.rawExtensionPointIdentifier = db_.string(point);
    data.extensionPointName = db_.string("Point");
    // The counter supplies the last digit: eleven zeros and one digit fill the final group of
    // twelve, so the five plug-ins end in 1 to 5. A tenth call would make the group too long.
    data.uuid = db_.string("8A3C2B7E-0F61-4C9B-9D27-00000000000" + std::to_string(++count_));
    if (effective) data.effectiveIdentifier = db_.string(effective);
    if (info) data.base.infoDictionary = _QBPlistAdd(db_, plisttest::dictionary(info).get());
    recordstest::giveNode(db_, data.base, dir_.path().string());
    if (!local) {
      // The container is set after giveNode, so nothing giveNode writes into the base data can
      // replace it. It is used only when adding it returned 0.
      QBContainerData container{};
      container.state = kQBContainerStateMounted;
      container.pathAlias = recordstest::pathAlias(db_, "/");
      QBContainerID remote = 0;
      if (_QBContainerAdd(db_, &remote, container) == 0) data.base.container = remote;
    }
    ASSERT_NE(_QBPluginAdd(db_, data), 0u) << identifier;
  }
  // Drains the enumerator and sorts the identifiers, keeping duplicates, so expectations must be
  // written in sorted order and say nothing about the order of enumeration. The cast is unchecked:
  // pass only enumerators that yield extension records.
  static std::vector<std::string> yielded(QBEnumerator& enumerator) {
    std::vector<std::string> out;
    while (kr::Ref<const kr::Object> object = enumerator.nextObject())
      out.push_back(std::string(kr::utf8(static_cast<const QBApplicationExtensionRecord*>(object.get())->bundleIdentifier())));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the context lets go of the database before the
  // scratch database and then the folder go away.
  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
  int count_ = 0;
};

TEST_F(ExtensionEnumeratorTest, WhatEachEnumerationAdmits) {
  struct Case {
    const char* what;
    const char* point;
    uint64_t options;
    uint32_t platform;
    Enumerator::PropertyListFilter filter;
    std::vector<std::string> expected;
  };
  // A plug-in without a Kind string is refused, and the null test keeps KREqual from being given
  // null. The list itself is not tested, but the filter runs only on the share point, whose units
  // all have an Info dictionary.
  auto kindIsText = [](const QBPropertyList* list) {
    kr::Ref<const kr::Object> kind = list->objectForKey(KRSTR("Kind"), RZClass::string());
    return kind && KREqual(kind.get(), KRSTR("text"));
  };
  // The five units carry four identifiers, hence four results by default and five for every unit.
  // In the filter case one share.internal has Kind photo and the other text. The identifier must
  // still appear, so a photo copy that fails the filter may not use up its one place.
  const Case cases[] = {
      {"every plug-in, one per identifier, the overriding one once", nullptr, 0, 0, {},
       {"share.internal", "share.wen", "widget.overriding", "widget.remote"}},
      {"every unit", nullptr, kQBExtensionEnumerationAllUnits, 0, {},
       {"share.internal", "share.internal", "share.wen", "widget.overriding", "widget.remote"}},
      {"one extension point", "com.example.share", 0, 0, {}, {"share.internal", "share.wen"}},
      {"an unknown extension point", "com.example.none", 0, 0, {}, {}},
      {"maker plug-ins only", nullptr, kQBExtensionEnumerationMakerOnly, 0, {}, {"share.internal"}},
      {"local volumes only", "com.example.widget", kQBExtensionEnumerationLocalVolumesOnly, 0, {},
       {"widget.overriding"}},
      {"platform 6 admits 2", "com.example.share", 0, 6, {}, {"share.wen"}},
      {"a filter of the Info dictionary: the copy that passes", "com.example.share", 0, 0, kindIsText,
       {"share.internal", "share.wen"}},
      {"a filter that admits nothing", nullptr, 0, 0, [](const QBPropertyList*) { return false; }, {}},
  };
  for (const Case& c : cases) {
    // A null point stands for all extension points. Every case makes its own enumerator because
    // reading one uses it up.
    kr::Ref<Enumerator> enumerator =
        Enumerator::make(c.point ? kr::makeString(c.point).get() : nullptr, c.options, c.platform, c.filter, &context_);
    EXPECT_EQ(yielded(*enumerator), c.expected) << c.what;
    EXPECT_EQ(bool(enumerator->propertyList()), bool(c.filter)) << c.what;
  }
}

TEST_F(ExtensionEnumeratorTest, CopiesContinueAndCarryTheExtensionPoint) {
  kr::Ref<QBExtensionPointRecord> point = QBExtensionPointRecord::make(&context_, 1);
  kr::Ref<Enumerator> enumerator =
      Enumerator::makeWithExtensionPoint(point.get(), KRSTR("com.example.share"), 1, 0, &context_);
  // One record is taken before the copy is made, so a copy that started over would yield one more
  // than the original and fail the comparison below.
  kr::Ref<const kr::Object> first = enumerator->nextObject();
  ASSERT_TRUE(first);
  EXPECT_EQ(static_cast<const QBApplicationExtensionRecord*>(first.get())->extensionPointRecord().get(), point.get())
      << "the record given, not one read";
  kr::Ref<const RZObject> copy = enumerator->copy();
  auto* copied = const_cast<QBEnumerator*>(rz::cast<QBEnumerator>(copy.get()));
  ASSERT_TRUE(copied);
  EXPECT_EQ(yielded(*copied), yielded(*enumerator)) << "both go on from the same place";
}

// Stands in for the older interface: a plug-in object is the text "proxy of
// <bundle identifier>", made only for a record of the unit, never detached.
kr::Ref<const kr::Object> fakeProxy(VXStoreUnitID unit, QBContext*, const QBApplicationExtensionRecord* record,
                                    bool resolveAndDetach) {
  // A call with no record, with another unit's record or with a request to detach yields no
  // object, so a wrong call shows up as a text missing from the results.
  if (!record || record->unitID() != unit || resolveAndDetach) return nullptr;
  kr::Ref<KRStringRef> text = kr::makeString("proxy of " + std::string(kr::utf8(record->bundleIdentifier())));
  return kr::Ref<const kr::Object>(rz::object(text.get()));
}

// Keeps the order of enumeration, unlike yielded. The limit is tested before the next object is
// asked for, so a limit of 1 advances the enumerator by exactly one.
std::vector<std::string> texts(QBEnumerator& enumerator, size_t limit = SIZE_MAX) {
  std::vector<std::string> out;
  while (out.size() < limit) {
    kr::Ref<const kr::Object> object = enumerator.nextObject();
    if (!object) break;
    out.push_back(std::string(kr::utf8(rz::description(object.get()).get())));
  }
  return out;
}

TEST_F(ExtensionEnumeratorTest, PlugInObjectsFollowTheRecordsInOrder) {
  Quaybell::HookwellProxyServices proxies;
  proxies.hookwellProxyForPlugin = fakeProxy;
  qbtest::ScopedHooks<Quaybell::HookwellProxyServices> installed(proxies);
  const Enumerator::PropertyListFilter kindIsText = [](const QBPropertyList* list) {
    kr::Ref<const kr::Object> kind = list->objectForKey(KRSTR("Kind"), RZClass::string());
    return kind && KREqual(kind.get(), KRSTR("text"));
  };
  struct Case {
    const char* what;
    const char* point;
    uint64_t options;
    bool filtered;
  };
  const Case cases[] = {{"one extension point", "com.example.share", 0, false},
                        {"every unit of it", "com.example.share", kQBExtensionEnumerationAllUnits, false},
                        {"a filter", "com.example.share", 0, true},
                        {"local volumes only", "com.example.widget", kQBExtensionEnumerationLocalVolumesOnly, false}};
  for (const Case& c : cases) {
    kr::Ref<KRStringRef> point = kr::makeString(c.point);
    Enumerator::PropertyListFilter filter = c.filtered ? kindIsText : Enumerator::PropertyListFilter();
    std::vector<std::string> expected;
    // The record enumerator supplies the expected texts, unsorted, so the plug-in objects must
    // match it in order as well as in content.
    kr::Ref<Enumerator> records = Enumerator::make(point.get(), c.options, 0, filter, &context_);
    while (kr::Ref<const kr::Object> object = records->nextObject())
      expected.push_back("proxy of " +
                         std::string(kr::utf8(static_cast<const QBApplicationExtensionRecord*>(object.get())->bundleIdentifier())));
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty()) << c.what;
    kr::Ref<_QBPlugInProxyEnumerator> proxiesOf = _QBPlugInProxyEnumerator::make(point.get(), c.options, filter, &context_);
    std::vector<std::string> first = texts(*proxiesOf, 1);
    // The copy is taken after one object and before the original is drained, so it should yield
    // exactly rest. For every unit of the share point that is one object in first and two in rest.
    // With local volumes only, rest is empty.
    kr::Ref<const RZObject> copy = proxiesOf->copy();
    ASSERT_TRUE(rz::cast<_QBPlugInProxyEnumerator>(copy.get())) << c.what;
    std::vector<std::string> rest = texts(*proxiesOf);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, expected) << c.what << ": the records' order";
    EXPECT_EQ(texts(*const_cast<QBEnumerator*>(rz::cast<QBEnumerator>(copy.get()))), rest) << c.what << ": a copy goes on";
  }
}

TEST_F(ExtensionEnumeratorTest, PlugInObjectsNeedTheOlderInterfaceAndAnExtensionPoint) {
  // Without the older interface in the process, no record has an object.
  kr::Ref<_QBPlugInProxyEnumerator> absent = _QBPlugInProxyEnumerator::make(KRSTR("com.example.share"), 0, {}, &context_);
  EXPECT_EQ(texts(*absent), std::vector<std::string>());

  Quaybell::HookwellProxyServices proxies;
  proxies.hookwellProxyForPlugin = fakeProxy;
  qbtest::ScopedHooks<Quaybell::HookwellProxyServices> installed(proxies);
  auto any = [](const QBPropertyList*) { return true; };
  struct Case {
    const char* what;
    kr::Ref<QBEnumerator> enumerator;
  };
  // The fake interface is in place by now, so the arguments alone decide these results. A filter
  // passed but empty gives the empty enumerator, while leaving the filter out, as in the last
  // check, gives a real one.
  const Case cases[] = {
      {"no identifier", _QBPlugInProxyEnumerator::enumeratorForHookwellProxiesWithExtensionPoint(nullptr, 0)},
      {"no identifier, with a filter",
       _QBPlugInProxyEnumerator::enumeratorForHookwellProxiesWithExtensionPoint(nullptr, 0, any)},
      {"no filter", _QBPlugInProxyEnumerator::enumeratorForHookwellProxiesWithExtensionPoint(KRSTR("com.example.share"),
                                                                                             0, {})},
  };
  for (const Case& c : cases) {
    // The result must be an empty enumerator and not null, so callers can loop over it without a
    // test.
    ASSERT_TRUE(c.enumerator) << c.what;
    EXPECT_TRUE(rz::cast<_QBEmptyEnumerator>(c.enumerator.get())) << c.what;
  }
  // This call takes no context, unlike make, so only the type of the result is checked and not
  // what it yields.
  EXPECT_TRUE(rz::cast<_QBPlugInProxyEnumerator>(
      _QBPlugInProxyEnumerator::enumeratorForHookwellProxiesWithExtensionPoint(KRSTR("com.example.share"), 0).get()));
}

}  // namespace
