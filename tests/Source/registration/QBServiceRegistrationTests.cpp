// Menu services of a bundle become service units with their type lists and
// restriction, listed in the bundle's services array.
#include "Quaybell/registration/QBServiceRegistration.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXArray.h"
#include "tables/QBService.h"

#include "../tables/ScratchDatabase.h"

namespace {

using Entries = std::vector<std::pair<const char*, kr::Ref<KRTypeRef>>>;

kr::Ref<KRTypeRef> text(const std::string& value) { return kr::Ref<KRTypeRef>(kr::makeString(value).get()); }
kr::Ref<KRTypeRef> number(int32_t value) {
  return kr::Ref<KRTypeRef>(kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &value)).get());
}
kr::Ref<KRTypeRef> yes() { return kr::Ref<KRTypeRef>(kKRBooleanTrue); }
kr::Ref<KRTypeRef> dictionary(const Entries& entries) {
  kr::Ref<KRMutableDictionaryRef> d =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) KRDictionarySetValue(d.get(), kr::makeString(key).get(), value.get());
  return kr::Ref<KRTypeRef>(d.get());
}
kr::Ref<KRTypeRef> array(const std::vector<kr::Ref<KRTypeRef>>& values) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& value : values) KRArrayAppendValue(a.get(), value.get());
  return kr::Ref<KRTypeRef>(a.get());
}
kr::Ref<KRTypeRef> texts(const std::vector<std::string>& values) {
  std::vector<kr::Ref<KRTypeRef>> elements;
  for (const std::string& value : values) elements.push_back(text(value));
  return array(elements);
}
// The title sits under the key "default" inside a dictionary. A bare string in its place leaves
// the field empty, as the malformed case shows.
kr::Ref<KRTypeRef> menuItem(const std::string& title) { return dictionary({{"default", text(title)}}); }

class ServiceRegistration : public ::testing::Test {
 protected:
  // Stores a bundle whose services array already exists, then keeps a copy of the record in data.
  // registerServices() passes that copy on and services() reads the array's ID from it, so this
  // has to run before either of them.
  QBBundleID addBundle(const std::string& identifier = "org.sample.app") {
    QBBundleData record{};
    record.revision = kQBBundleDataRevision;
    record._clas = kQBBundleClassApplication;
    record.base.exactIdentifier = db().string(identifier);
    OSStatus status = 0;
    record.services = _VXArrayCreate(db().store(), nullptr, 0, &status);
    QBBundleID unit = 0;
    EXPECT_EQ(_QBBundleAdd(db(), record, &unit), 0);
    data = record;
    return unit;
  }
  OSStatus registerServices(QBBundleID unit, const std::vector<kr::Ref<KRTypeRef>>& services) {
    kr::Ref<KRTypeRef> list = array(services);
    return _QBRegisterServices(db(), unit, &data, static_cast<KRArrayRef>(list.get()));
  }
  // Follows the units listed in data.services and copies each service out. A unit that does not
  // resolve fails the test and is left out of the result instead of being dereferenced.
  std::vector<Quaybell::Service> services() {
    std::vector<Quaybell::Service> out;
    _VXArrayEnumerateAllValues(db().store(), data.services, [&](uint32_t, uint32_t unit, bool*) {
      const Quaybell::Service* service = Quaybell::Service::Get(db(), unit);
      EXPECT_TRUE(service);
      if (service) out.push_back(*service);
    });
    return out;
  }
  // One registered service of one dictionary.
  Quaybell::Service only(const Entries& entries, const std::string& identifier = "org.sample.app") {
    const QBBundleID unit = addBundle(identifier);
    EXPECT_EQ(registerServices(unit, {dictionary(entries)}), 0);
    std::vector<Quaybell::Service> all = services();
    EXPECT_EQ(all.size(), 1u);
    // front() may not be called on an empty vector, and EXPECT_EQ does not stop the test, so a
    // missing service gives a blank one.
    return all.empty() ? Quaybell::Service{} : all.front();
  }
  // "class:tag" of each entry of a type list, in order.
  std::vector<std::string> tags(VXStoreUnitID list) {
    // Turns class string IDs back into map names. A class that belongs to no map gets an empty
    // name from operator[], so its entry reads ":tag" and the comparison shows it.
    std::map<VXStringID, std::string> classes;
    for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map)
      classes[db().schema().bindingMaps[map].bindingClass] = _QBDatabaseGetBindingMapDebugName(db(), map);
    std::vector<std::string> out;
    _QBBindingListEnumerate(db(), list, [&](VXStringID cls, VXStringID tag, bool*) {
      out.push_back(classes[cls] + ":" + db().text(tag));
    });
    return out;
  }

  // A new database for the next case.
  void fresh() { scratchHolder = std::make_unique<tablestest::ScratchDatabase>(); }
  std::string mapName(QBBindingMapID map) { return _QBDatabaseGetBindingMapDebugName(db(), map); }
  // Goes through the holder at each call; a reference kept across fresh() would point at a
  // destroyed database.
  tablestest::ScratchDatabase& db() { return *scratchHolder; }

  std::unique_ptr<tablestest::ScratchDatabase> scratchHolder = std::make_unique<tablestest::ScratchDatabase>();
  QBBundleData data{};
};

TEST_F(ServiceRegistration, FieldsOfAServiceAndItsTimeout) {
  const Quaybell::Service service = only({{"_QBBundleLibraryDelegate", text("Helper")},
                                          {"RZPortName", text("SampleApp")},
                                          {"RZMessage", text("makeThing")},
                                          {"RZMenuItem", menuItem("Make Thing")},
                                          {"RZKeyEquivalent", dictionary({{"default", text("T")}})},
                                          {"RZUserData", text("payload")},
                                          {"RZTimeout", text("3000")}});
  EXPECT_EQ(db().text(service.delegate), "Helper");
  EXPECT_EQ(db().text(service.port), "SampleApp");
  EXPECT_EQ(db().text(service.message), "makeThing");
  EXPECT_EQ(db().text(service.menuItem), "Make Thing");
  EXPECT_EQ(db().text(service.keyEquivalent), "T");
  EXPECT_EQ(db().text(service.userData), "payload");
  EXPECT_EQ(service.timeout, 3000);
  EXPECT_EQ(service.flags, 0);

  // -5 becomes -1 both as a number and as text, and a boolean or a missing key gives the same -1.
  // Text that holds no number gives 0 instead: "soon" is not treated as absent.
  const struct {
    const char* name;
    kr::Ref<KRTypeRef> value;
    int32_t timeout;
  } cases[] = {
      {"number", number(3000), 3000},   {"text", text("3000"), 3000}, {"negative", number(-5), -1},
      {"negative text", text("-5"), -1}, {"boolean", yes(), -1},       {"absent", nullptr, -1},
      {"words", text("soon"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the database is replaced. data still holds the array ID of the old one until only()
    // calls addBundle(), which overwrites it.
    fresh();
    Entries entries = {{"RZMessage", text("m")}};
    if (c.value) entries.emplace_back("RZTimeout", c.value);
    EXPECT_EQ(only(entries).timeout, c.timeout);
  }
}

// Each given value has the wrong class at some level: a number for the port, a string for the menu
// item, a number under "default", a string where the type array belongs. Even a usable type name
// such as public.text is not taken without its array.
TEST_F(ServiceRegistration, MalformedFieldsAreLeftEmptyAndTheServiceIsStillStored) {
  const Quaybell::Service service = only({{"RZPortName", number(4)},
                                          {"RZMenuItem", text("not a dictionary")},
                                          {"RZKeyEquivalent", dictionary({{"default", number(1)}})},
                                          {"RZSendTypes", text("public.text")}});
  EXPECT_EQ(service.port, 0u);
  EXPECT_EQ(service.message, 0u);
  EXPECT_EQ(service.menuItem, 0u);
  EXPECT_EQ(service.keyEquivalent, 0u);
  EXPECT_EQ(service.sendTypes, 0u);
  EXPECT_EQ(service.returnTypes, 0u);
}

// Four send types go in and three come out, in order. "Public.Plain-Text" passes as an identifier
// and is stored as public.plain-text; the number 3 is skipped; "SamplePboardType" and the dynamic
// "dyn.ah62d" are not declarable, so they go to the pasteboard map unchanged.
TEST_F(ServiceRegistration, TypesAreDeclarableIdentifiersLowerCasedOrPasteboardTypesAsTheyStand) {
  const Quaybell::Service service =
      only({{"RZSendTypes", array({text("Public.Plain-Text"), number(3), text("SamplePboardType"), text("dyn.ah62d")})},
            {"RZReturnTypes", texts({"public.image"})}});
  EXPECT_EQ(tags(service.sendTypes),
            (std::vector<std::string>{mapName(kQBBindingMapJWX) + ":public.plain-text",
                                      mapName(kQBBindingMapRZPasteboard) + ":SamplePboardType",
                                      mapName(kQBBindingMapRZPasteboard) + ":dyn.ah62d"}));
  EXPECT_EQ(tags(service.returnTypes), std::vector<std::string>{mapName(kQBBindingMapJWX) + ":public.image"});

  // An empty array and no key both give no list.
  fresh();
  const Quaybell::Service empty = only({{"RZSendTypes", texts({})}});
  EXPECT_EQ(empty.sendTypes, 0u);
  EXPECT_EQ(empty.returnTypes, 0u);
}

// The denylist flag needs both the bundle identifier and the menu title to match, with case
// ignored: COM.ORVANE.shellwright with "new shell AT folder" is caught, while either half alone
// gives 0. A service that sets RZRestricted gets only kFlagRestricted, even when the denylist
// matches too; the two flags are not combined.
TEST_F(ServiceRegistration, RestrictedServicesAndTheDenylist) {
  const struct {
    const char* name;
    const char* bundle;
    Entries entries;
    uint8_t flags;
  } cases[] = {
      {"denylisted in other case", "COM.ORVANE.shellwright", {{"RZMenuItem", menuItem("new shell AT folder")}},
       Quaybell::Service::kFlagRestrictedByDenyList},
      {"denylisted but restricted", "com.orvane.Shellwright",
       {{"RZMenuItem", menuItem("New Shell at Folder")}, {"RZRestricted", yes()}}, Quaybell::Service::kFlagRestricted},
      {"restricted", "org.sample.app", {{"RZRestricted", yes()}}, Quaybell::Service::kFlagRestricted},
      {"another bundle's item", "org.sample.app", {{"RZMenuItem", menuItem("New Shell at Folder")}}, 0},
      {"another item of the bundle", "com.orvane.Shellwright", {{"RZMenuItem", menuItem("Open Shell")}}, 0},
      {"no menu item", "com.orvane.Shellwright", {{"RZMessage", text("m")}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    EXPECT_EQ(only(c.entries, c.bundle).flags, c.flags);
  }
  EXPECT_TRUE(_QBServiceIsOnDenylist(KRSTR("com.orvane.glossary"), KRSTR("LOOK UP IN GLOSSARY")));
  // A null bundle identifier matches nothing, although the title is one the denylist holds for a
  // bundle.
  EXPECT_FALSE(_QBServiceIsOnDenylist(nullptr, KRSTR("Look Up in Glossary")));
}

TEST_F(ServiceRegistration, TheServicesValueAndItsElements) {
  const QBBundleID unit = addBundle();
  EXPECT_EQ(_QBRegisterServices(db(), unit, &data, nullptr), 0);
  EXPECT_EQ(registerServices(unit, {}), 0);
  // The cast gets a dictionary past the compiler, so the class has to be checked at run time. It
  // gives kQBDataErr, but with null bundle data the answer is kQBParamErr: that check comes before
  // the one on the class.
  kr::Ref<KRTypeRef> notArray = dictionary({});
  EXPECT_EQ(_QBRegisterServices(db(), unit, &data, static_cast<KRArrayRef>(notArray.get())), kQBDataErr);
  EXPECT_EQ(_QBRegisterServices(db(), unit, nullptr, static_cast<KRArrayRef>(notArray.get())), kQBParamErr);
  EXPECT_TRUE(services().empty());

  // The string element is skipped without an error, and the dictionary before it is still stored.
  EXPECT_EQ(registerServices(unit, {dictionary({{"RZMessage", text("one")}}), text("two")}), 0);
  ASSERT_EQ(services().size(), 1u);
  EXPECT_EQ(services()[0].bundle, unit);
  EXPECT_EQ(db().text(services()[0].message), "one");
}

TEST_F(ServiceRegistration, AServiceWhoseTypesDoNotFitIsDroppedAndTheNextStored) {
  std::vector<std::string> many;
  for (int i = 0; i < 2500; ++i) many.push_back("SampleType" + std::to_string(i));
  const QBBundleID unit = addBundle();
  // Taken before registering, so the difference at the end counts only lists made for the two
  // services.
  const uint32_t listsBefore = db().unitCount(db().schema().bindingListTable);
  // The first service has a send list that fits and a return list of 2500 types that does not, so
  // it is given up when part of its data is already stored. The call still returns 0 and goes on
  // to the second.
  EXPECT_EQ(registerServices(unit, {dictionary({{"RZMessage", text("big")}, {"RZSendTypes", texts({"public.text"})},
                                                {"RZReturnTypes", texts(many)}}),
                                    dictionary({{"RZMessage", text("small")}, {"RZSendTypes", texts({"public.text"})}})}),
            0);
  const std::vector<Quaybell::Service> stored = services();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(db().text(stored[0].message), "small");
  // The dropped service's send list went with it.
  EXPECT_EQ(db().unitCount(db().schema().bindingListTable), listsBefore + 1);
}

}  // namespace
