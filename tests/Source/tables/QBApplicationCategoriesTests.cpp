// Application categories: the valid set from the database's core types, the
// attribute read and filtered, the bundle unit's categories as the default,
// and the setter, on folders under a temporary root.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/tables/QBApplicationCategories.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"

#include <cstring>

namespace {

using namespace nodetest;
using nodeextras::ContextDatabase;
using nodeextras::registerApplicationFlag;
using nodeextras::strings;


// A null array gives an empty vector just like an empty array, so a caller that must tell them
// apart has to check the status or the pointer.
std::vector<std::string> texts(KRArrayRef array) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = array ? KRArrayGetCount(array) : 0; i < n; ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}

// An attribute value: a binary property list of the dictionary.
kr::Ref<KRDataRef> attribute(KRTypeRef list) {
  // The value under "Categories" may be of any property-list type, which lets the cases store a
  // string or a mixed array where a list of strings belongs.
  kr::Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(dictionary.get(), KRSTR("Categories"), list);
  return kr::adopt(KRPropertyListCreateData(nullptr, rz::object(dictionary.get()), kKRPropertyListBinaryFormat_v1_0, 0,
                                            nullptr));
}

// The default categories a provider gives: those of the bundle unit.
KRArrayRef unitCategories(FSNode*, kr::Ref<const RZError>*) {
  // Gives up the reference, because the array passes through the getter to the test, which
  // releases it.
  return strings({"public.app-category.music"}).leak();
}

// Fixture for the tests that read and write the attribute. The valid set belongs to the whole
// process, so it is replaced before each test and cleared afterwards; otherwise the two
// identifiers would leak into tests that expect no set.
class ApplicationCategoriesTest : public PlatformRoot {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    registerApplicationFlag();
    // The callbacks compare without regard to letter case, which is why
    // "Public.App-Category.Music" passes the filter in the cases below.
    kr::Ref<KRMutableSetRef> valid = kr::adopt(KRSetCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringSetCallBacks));
    KRSetAddValue(valid.get(), KRSTR("public.app-category.games"));
    KRSetAddValue(valid.get(), KRSTR("public.app-category.music"));
    Quaybell::ApplicationCategories::replaceValidCategorySet(valid.get());
  }
  // Undoes the steps of SetUp in reverse order, the base class last.
  void TearDown() override {
    Quaybell::ApplicationCategories::replaceValidCategorySet(nullptr);
    PlatformRoot::TearDown();
  }
  // Asks a newly made node on each call, so the answer does not come from a node that the test
  // used before. An empty Ref means there is no such attribute.
  kr::Ref<KRDataRef> storedAttribute(const std::string& path) {
    return node(path)->extendedAttributeWithName(KRSTR("app_categories"), 1, nullptr);
  }
};

TEST_F(ApplicationCategoriesTest, FromTheAttributeFilteredOrFromTheUnit) {
  const std::string app = tree.dir("Tool.app");
  // A list with one valid identifier and the number 1. The one wrong element makes the whole list
  // unusable: the valid identifier beside it is not kept, and the unit's category is expected.
  kr::Ref<KRMutableArrayRef> withNumber = kr::adopt(KRArrayCreateMutableCopy(
      nullptr, 0, strings({"public.app-category.games"}).get()));
  int64_t one = 1;
  KRArrayAppendValue(withNumber.get(), kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one)).get());
  const std::string notAList = "not a property list";
  // Two outcomes that look alike are kept apart here. A value that is not a list of strings falls
  // back to the unit's music category, while a proper list in which nothing is valid gives an
  // empty array and no fallback. Identifiers that pass keep their order and their spelling.
  struct Case {
    const char* what;
    kr::Ref<KRDataRef> value;  // null: no attribute
    std::vector<std::string> categories;
  } cases[] = {
      {"valid and unknown identifiers", attribute(strings({"public.app-category.games", "com.example.nocategory"}).get()),
       {"public.app-category.games"}},
      {"other letter case survives", attribute(strings({"Public.App-Category.Music", "public.app-category.games"}).get()),
       {"Public.App-Category.Music", "public.app-category.games"}},
      {"a number beside strings: the unit's", attribute(withNumber.get()), {"public.app-category.music"}},
      {"no array: the unit's", attribute(KRSTR("public.app-category.games")), {"public.app-category.music"}},
      {"not a property list: the unit's",
       kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(notAList.data()), KRIndex(notAList.size()))),
       {"public.app-category.music"}},
      {"no attribute: the unit's", nullptr, {"public.app-category.music"}},
      {"nothing valid: empty", attribute(strings({"com.example.nocategory"}).get()), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one folder, so each must replace what the one before it stored. A null value
    // removes the attribute, which the case without one relies on.
    ASSERT_TRUE(node(app)->setExtendedAttribute(c.value.get(), KRSTR("app_categories"), 1, nullptr));
    KRArrayRef categories = nullptr;
    ASSERT_EQ(_QBCopyApplicationCategoriesForNodeWithDefaultIdentifierProvider(node(app).get(), &categories,
                                                                              &unitCategories),
              0);
    EXPECT_EQ(texts(categories), c.categories);
    // The getter hands over a reference, which is released before the next case sets the pointer
    // back to null.
    KRRelease(categories);
  }
}

TEST_F(ApplicationCategoriesTest, ErrorsOfTheGetter) {
  // Each name leads to another stage: "Folder" does not end in ".app" and is no application, the
  // flag of "Unreadable.app" cannot be read, and "Tool.app" passes and has no attribute, so its
  // provider is asked.
  tree.dir("Folder");
  tree.dir("Unreadable.app");
  tree.dir("Tool.app");
  struct Case {
    const char* what;
    std::string path;
    QBCategoryIdentifierProvider provider;
    OSStatus status;
  } cases[] = {
      {"no application", tree.path("Folder"), &unitCategories, -10810},
      {"flag unreadable", tree.path("Unreadable.app"), &unitCategories, -43},
      {"provider fails with an error",
       tree.path("Tool.app"),
       [](FSNode*, kr::Ref<const RZError>* error) -> KRArrayRef {
         *error = Quaybell::makeRZError(RZOSStatusErrorDomain, -10814, "test", 0);
         // A null array together with an error lets the error's code, -10814, become the status.
         // The next case returns null without an error and gets -10810, the same status as an item
         // that is no application.
         return nullptr;
       },
       -10814},
      {"provider fails without an error", tree.path("Tool.app"),
       [](FSNode*, kr::Ref<const RZError>*) -> KRArrayRef { return nullptr; }, -10810},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set to null in each round, so the check at the end proves that a failed call left no array
    // behind.
    KRArrayRef categories = nullptr;
    EXPECT_EQ(_QBCopyApplicationCategoriesForNodeWithDefaultIdentifierProvider(node(c.path).get(), &categories,
                                                                              c.provider),
              c.status);
    EXPECT_EQ(categories, nullptr);
  }
}

// The default provider: the unit's category and secondary category, each
// only when present, from the registration found for the node.
TEST_F(ApplicationCategoriesTest, TheUnitsCategories) {
  ContextDatabase database;
  // The fake below captures nothing and reads the two identifiers from here. Being static, they
  // are assigned anew at the start of the test; 0 for the secondary one stands for a unit without
  // it.
  static VXStringID primary, secondary;
  primary = database.db.string("public.app-category.games");
  secondary = 0;
  Quaybell::RegistrationServices registration;
  // Plays the registration of the node and answers with a unit whose categories come from the
  // statics. It accepts 0x40 as the options and nothing else, so a successful call also proves
  // that the caller's options were passed on unchanged.
  registration._QBFindOrRegisterBundleNode = [](QBContext*, FSNode*, QBContainerID, uint32_t options, KRDictionaryRef,
                                                QBBundleID* outUnit, const QBBundleData** outData) -> OSStatus {
    // Static because the caller reads the record through a pointer after this function has
    // returned.
    static QBBundleData data{};
    if (options != 0x40) return -10811;
    data.categoryType = primary;
    data.secondaryCategoryType = secondary;
    *outUnit = 3;
    *outData = &data;
    return 0;
  };
  qbtest::ScopedHooks<Quaybell::RegistrationServices> hooks(registration);
  // The folder carries no attribute, so the first getter has to turn to the unit. With the
  // secondary identifier at 0, the result has one entry and no empty second one.
  const std::string app = tree.dir("Tool.app");
  KRArrayRef categories = nullptr;
  ASSERT_EQ(_QBCopyApplicationCategoriesForNode(node(app).get(), database.get(), 0x40, &categories), 0);
  EXPECT_EQ(texts(categories), (std::vector<std::string>{"public.app-category.games"}));
  KRRelease(categories);
  // The fake copies the statics on each call, so this takes effect with the next one. That call
  // goes to the default provider directly and gives both categories, the primary first.
  secondary = database.db.string("public.app-category.music");
  ASSERT_EQ(_QBCopyDefaultApplicationCategories(node(app).get(), database.get(), 0x40, &categories), 0);
  EXPECT_EQ(texts(categories), (std::vector<std::string>{"public.app-category.games", "public.app-category.music"}));
  KRRelease(categories);
  // The array was just released, and without this reset the last check would look at the old
  // pointer.
  categories = nullptr;
  EXPECT_EQ(_QBCopyApplicationCategoriesForNode(node(app).get(), database.get(), 0, &categories), -10811);
  EXPECT_EQ(categories, nullptr);
}

TEST_F(ApplicationCategoriesTest, Setting) {
  const std::string app = tree.dir("Tool.app");
  const std::string folder = tree.dir("Folder");
  kr::Ref<KRURLRef> appURL = fstest::fileURL(app, true);
  // Written as given (unfiltered), read back filtered.
  ASSERT_EQ(_QBSetApplicationCategories(appURL.get(), strings({"public.app-category.games", "com.example.x"}).get()), 0);
  ASSERT_TRUE(storedAttribute(app));
  KRArrayRef categories = nullptr;
  ASSERT_EQ(_QBCopyApplicationCategoriesForNodeWithDefaultIdentifierProvider(node(app).get(), &categories,
                                                                            &unitCategories),
            0);
  EXPECT_EQ(texts(categories), (std::vector<std::string>{"public.app-category.games"}));
  KRRelease(categories);

  // Values of another kind change nothing.
  kr::Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // A dictionary and a null pointer are both refused with -2114. The null pointer is not a request
  // to remove the attribute; that takes the null object, as shown further down.
  EXPECT_EQ(_QBSetApplicationCategoriesForURL(appURL.get(), dictionary.get()), -2114);
  EXPECT_EQ(_QBSetApplicationCategoriesForURL(appURL.get(), nullptr), -2114);
  EXPECT_TRUE(storedAttribute(app));

  // A folder that is no application is refused and left untouched.
  ASSERT_TRUE(node(folder)->setExtendedAttribute(attribute(strings({"x"}).get()).get(), KRSTR("app_categories"), 1,
                                                 nullptr));
  // Passes the null object, which would delete the attribute of an application. The folder's
  // attribute was written through the node, past the setter's check, so its survival shows that
  // the refusal comes before any change.
  EXPECT_EQ(_QBSetApplicationCategoriesForURL(fstest::fileURL(folder, true).get(), kKRNull), -10810);
  EXPECT_TRUE(storedAttribute(folder));

  // The null object and an empty array remove the attribute.
  kr::Ref<KRArrayRef> empty = strings({});
  for (KRTypeRef removal : {static_cast<KRTypeRef>(kKRNull), static_cast<KRTypeRef>(empty.get())}) {
    // Stored again in each round, so that the second way of removing also has something to remove.
    ASSERT_EQ(_QBSetApplicationCategories(appURL.get(), strings({"public.app-category.music"}).get()), 0);
    ASSERT_TRUE(storedAttribute(app));
    EXPECT_EQ(_QBSetApplicationCategoriesForURL(appURL.get(), removal), 0);
    EXPECT_FALSE(storedAttribute(app));
  }
}

// The valid set: identifiers of core types conforming to the category type,
// without the category type itself, compared without case.
TEST(ValidApplicationCategories, FromTheCoreTypesConformingToTheCategoryType) {
  ContextDatabase database;
  // Stands in for a type record as raw bytes. The flags and the identifier are filled in at the
  // offsets TypeServices names, and the rest stays zero.
  struct FakeType {
    uint8_t bytes[16];
  };
  static std::vector<FakeType> conforming;
  conforming.clear();
  // Copies the two fields byte by byte, since their offsets in the byte array promise no
  // alignment. Adding may move the vector's storage, so all types are added before a pointer into
  // it is handed out.
  auto add = [&](const char* identifier, uint32_t flags) {
    FakeType t{};
    const VXStringID string = database.db.string(identifier);
    std::memcpy(t.bytes + Quaybell::TypeServices::kFlagsOffset, &flags, 4);
    std::memcpy(t.bytes + Quaybell::TypeServices::kIdentifierOffset, &string, 4);
    conforming.push_back(t);
  };
  // The category type has to be the first entry, because the lookup fake returns the start of the
  // vector for it.
  add("public.app-category", 0x20);
  add("public.app-category.games", 0x20);
  add("com.example.category.custom", 0x00);  // not declared by the built-in types bundle
  add("public.app-category.music", 0x21);

  Quaybell::TypeServices types;
  static bool hasCategoryType;
  // Starts without the category type, so the first call sees a database that does not know it;
  // setting this to true later changes the fake's answer without installing new hooks.
  hasCategoryType = false;
  types._JWGetActiveTypeForKRStringIdentifier = [](_QBDatabase*, KRStringRef identifier,
                                                   VXStoreUnitID* outType) -> const void* {
    const bool found = hasCategoryType && kr::utf8(identifier) == "public.app-category";
    *outType = found ? 77 : 0;
    return found ? conforming.data() : nullptr;
  };
  types._JWTypeSearchConformingTypesWithBlock = [](_QBDatabase*, VXStoreUnitID type, int32_t depth, uint32_t,
                                                   const Quaybell::TypeServices::ConformingTypeVisit& block) {
    // Visits nothing unless asked for unit 77 with depth -1, so a search with other arguments
    // would leave the set without its two entries. The walk includes the category type itself,
    // which the code under test has to leave out.
    if (type != 77 || depth != -1) return;
    bool stop = false;
    for (const FakeType& t : conforming) block(1, t.bytes, &stop);
  };
  qbtest::ScopedHooks<Quaybell::TypeServices> hooks(types);

  // An unknown category type gives null and not an empty set.
  EXPECT_EQ(Quaybell::ApplicationCategories::copyValidCategorySet(database.get()), nullptr);
  hasCategoryType = true;
  kr::Ref<KRSetRef> set = kr::adopt(Quaybell::ApplicationCategories::copyValidCategorySet(database.get()));
  ASSERT_TRUE(set);
  // Of the four types two remain: the category type is left out as the root and the custom one
  // because its flags are 0x00. Flags of 0x20 and 0x21 both pass, so an additional bit does no
  // harm.
  EXPECT_EQ(KRSetGetCount(set.get()), 2);
  EXPECT_TRUE(KRSetContainsValue(set.get(), KRSTR("PUBLIC.APP-CATEGORY.GAMES")));
  EXPECT_TRUE(KRSetContainsValue(set.get(), KRSTR("public.app-category.music")));
  EXPECT_FALSE(KRSetContainsValue(set.get(), KRSTR("public.app-category")));

  // The process's set as an array; without one an empty array, status 0.
  Quaybell::ApplicationCategories::replaceValidCategorySet(set.get());
  KRArrayRef all = nullptr;
  EXPECT_EQ(_QBCopyValidApplicationCategories(&all), 0);
  EXPECT_EQ(KRArrayGetCount(all), 2);
  KRRelease(all);
  Quaybell::ApplicationCategories::replaceValidCategorySet(nullptr);
  // With the set cleared and the process not allowed to map the database, there is nothing to
  // build a new set from, and the answer is an empty array with status 0. The former setting is
  // kept and put back at the end, since it holds for the whole process.
  const Boolean before = _QBSetCurrentProcessMayMapDatabase(false);
  EXPECT_EQ(_QBCopyValidApplicationCategories(&all), 0);
  EXPECT_EQ(KRArrayGetCount(all), 0);
  KRRelease(all);
  _QBSetCurrentProcessMayMapDatabase(before);
}

}  // namespace
