// The property-list base: its factories, the application identifier every
// list answers, and the answers of a list that holds nothing.
#include <gtest/gtest.h>

#include <string>

#include "Quaybell/tables/QBBundleInfoCachedValues.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Quaybell/tables/QBPropertyList.h"
#include "Source/tables/PlistTestSupport.h"

using namespace plisttest;

namespace {

// A list that adds nothing to the base.
class BareList final : public QBPropertyList {
  // The macro and the RZ_REGISTER_CLASS line after the namespace belong together and must name the
  // same class and base.
  RZ_DECLARE_CLASS(BareList);

 public:
  // The constructor is private, so this is the one way to get a list. The reference that comes
  // with the new object passes to the returned Ref.
  static kr::Ref<const BareList> make() { return kr::Ref<const BareList>::adopt(new BareList()); }

 private:
  BareList() = default;
};

}  // namespace

RZ_REGISTER_CLASS(BareList, QBPropertyList);

namespace {

// Turns a null identifier into "<nil>", so the expected answers below can all be plain C strings.
std::string identifierOf(const QBPropertyList& list) {
  kr::Ref<KRStringRef> identifier = list._applicationIdentifier();
  return identifier ? std::string(kr::utf8(identifier.get())) : "<nil>";
}

TEST(PropertyListBase, ApplicationIdentifier) {
  struct Case {
    const char* dictionary;
    const char* expected;
  };
  // The rows fix the order of lookup. The first key wins when both hold strings; a data value
  // under it is passed over and T2.b is taken from the second key; an array under the only key
  // present gives null, not its element.
  const Case cases[] = {
      {"{ \"com.orvane.application-identifier\" = T1.com.example.a; \"application-identifier\" = T2.b; }",
       "T1.com.example.a"},
      {"{ \"application-identifier\" = T2.b; }", "T2.b"},
      {"{ \"com.orvane.application-identifier\" = <0102>; \"application-identifier\" = T2.b; }", "T2.b"},
      {"{ \"application-identifier\" = (T2.b); }", "<nil>"},
      {"{ }", "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dictionary);
    kr::Ref<const QBPropertyList> list = QBPropertyList::propertyListWithDictionary(dictionary(c.dictionary).get());
    ASSERT_TRUE(list);
    EXPECT_EQ(identifierOf(*list), c.expected);
  }
  EXPECT_EQ(identifierOf(*BareList::make()), "<nil>");
}

TEST(PropertyListBase, Factories) {
  // From data: parsed when asked, over a copy of the bytes.
  kr::Ref<KRDataRef> bytes = dataOf(binary(dictionary("{ Name = lazy; }").get()));
  kr::Ref<const QBPropertyList> fromData = QBPropertyList::propertyListWithData(bytes.get());
  ASSERT_TRUE(fromData);
  EXPECT_EQ(describe(fromData->objectForKey(KRSTR("Name"), RZClass::string()).get()), "lazy");
  // A dictionary: an empty one gives the shared empty list.
  kr::Ref<const QBPropertyList> empty = QBPropertyList::propertyListWithDictionary(dictionary("{ }").get());
  // The pointers are compared, not the contents: a null dictionary and an empty one must both give
  // the same object.
  EXPECT_EQ(empty.get(), QBPropertyList::propertyListWithDictionary(nullptr).get());
  // A file that cannot be read: null with the reading error.
  kr::Ref<KRURLRef> missing =
      kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/nonexistent/qb-plist"), kKRURLPOSIXPathStyle, false));
  kr::Ref<const RZError> error;
  EXPECT_FALSE(QBPropertyList::propertyListWithContentsOfURL(missing.get(), 0, &error));
  EXPECT_TRUE(error);
}

TEST(PropertyListBase, ABareListHoldsNothing) {
  kr::Ref<const BareList> bare = BareList::make();
  // Copying gives back the very same object, so callers must not count on a distinct one.
  EXPECT_EQ(bare->copy().get(), bare.get());
  EXPECT_FALSE(bare->objectForKey(KRSTR("Name"), nullptr));
  // The count passed to KRSetCreate must match this array. Both names are asked for again below,
  // since a snapshot of a list without values still has to exist and answer null for each.
  const void* names[] = {KRSTR("Name"), KRSTR("Version")};
  kr::Ref<KRSetRef> keys = kr::adopt(KRSetCreate(nullptr, names, 2, &kKRTypeSetCallBacks));
  kr::Ref<const QBBundleInfoCachedValues> snapshot = bare->objectsForKeys(keys.get());
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->objectForKey(KRSTR("Name"), nullptr));
  EXPECT_FALSE(snapshot->objectForKey(KRSTR("Version"), nullptr));
  const std::string debug(kr::utf8(kr::adopt(bare->copyDebugDescription()).get()));
  const std::string emptyText = describe(dictionary("{ }").get());
  // Guards the subtraction in the next line: with a shorter description the unsigned difference
  // would wrap and substr would throw. Only the end of the description is compared, so the text
  // before the empty dictionary is free to change.
  ASSERT_GE(debug.size(), emptyText.size());
  EXPECT_EQ(debug.substr(debug.size() - emptyText.size()), emptyText);
}

}  // namespace
