// The service data event ("ocon") over the event library staged in the
// build's platform root: the item walk as one table of events, services and
// provider answers (service choice by conformance, pasteboard tags and the
// text fallbacks, restricted services, malformed items before and after an
// accepted one), what the provider receives, and the handler without a
// provider.
#include "Platform/TestSupport.h"
#include "Support/PlatformRootCopy.h"
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPasteboard.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRServiceProviders.h"
#include "Quaybell/open/QBServiceDataEvent.h"
#include "open/QBServiceDataItems.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXString.h"
#include "tables/QBService.h"

namespace {

namespace S = Quaybell::ServiceData;

// The type codes the table gives its items. fakeTypes turns the first three into identifiers. The
// container code has no entry there, so the type of such an item has to come from the property
// list in its bytes.
constexpr DescType kUTF8 = OV_FOURCC('u', 't', 'f', '8');
constexpr DescType kUTF16 = OV_FOURCC('u', 't', '1', '6');
constexpr DescType kJPEG = OV_FOURCC('J', 'P', 'E', 'G');
constexpr DescType kJWXContainer = OV_FOURCC('j', 'w', 'x', 'c');

// The bytes go into the event with an explicit length, so one field serves for plain text,
// stand-alone image bytes and the XML of a container alike.
struct Item {
  DescType type;
  std::string bytes;
};

// Builds the property list of a container item. With withData false the "data" key is left out
// entirely, which gives the table its malformed container. With it true the provider is expected
// to read "hi".
std::string jwxc(const char* type, bool withData) {
  std::string body = std::string("<key>jwx</key><string>") + type + "</string>";
  if (withData) body += "<key>data</key><data>aGk=</data>";
  return "<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// What the provider saw: "<message>|<user data>|<type>=<bytes>" per call.
struct Provider {
  // The provider is passed as a plain function pointer and can carry no state of its own, so what
  // it saw and what it answers are static. They outlive a row and a test, and have to be cleared
  // before each.
  static inline std::vector<std::string> calls;
  static inline std::vector<bool> answers;  // per call; true when it runs out
  static inline std::string lastType;
  static Boolean provide(int32_t, KRStringRef message, KRStringRef pasteboardName, KRStringRef userData, int32_t,
                         KRTypeRef* result) {
    // Item 1 holds the data under the type the item resolved to.
    KRPasteboardRef pasteboard = KRPasteboardCreateWithName(pasteboardName);
    // A dash stands for "nothing found", so a pasteboard without any of the four types shows up in
    // the recorded call as "-=-" instead of looking like empty data.
    std::string data = "-";
    lastType = "-";
    // The first type with data wins and ends the search. A type added to the table's items must be
    // added here too, or its call is recorded without data.
    for (const char* type : {"public.jpeg", "public.utf8-plain-text", "public.utf16-plain-text", "com.example.custom"}) {
      kr::Ref<KRDataRef> bytes = kr::adopt(KRPasteboardCopyData(pasteboard, 1, kr::makeString(type).get()));
      if (!bytes) continue;
      lastType = type;
      data = std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(bytes.get())), size_t(KRDataGetLength(bytes.get())));
      break;
    }
    // The bytes were copied into a string above, so nothing still points into the pasteboard when
    // it is released.
    KRPasteboardRelease(pasteboard);
    calls.push_back(std::string(kr::utf8(message)) + "|" + (userData ? std::string(kr::utf8(userData)) : "-") + "|" +
                    lastType + "=" + data);
    *result = kr::makeString("result").leak();  // released by the handler
    // The call was recorded just above, so the first call has index 0. With answers {false} the
    // first call is refused and a second would be accepted.
    const size_t index = calls.size() - 1;
    return index < answers.size() ? answers[index] : true;
  }
};

// The types of the table: OSType codes, conformance and pasteboard tags.
S::TypeQuestions fakeTypes() {
  S::TypeQuestions types;
  // Static, so the lambda below can use the map without capturing it and it is still there after
  // this function has returned.
  static const std::map<std::string, std::vector<std::string>> conforms = {
      {"public.utf8-plain-text", {"public.plain-text", "public.text", "public.data"}},
      {"public.utf16-plain-text", {"public.plain-text", "public.text", "public.data"}},
      {"public.jpeg", {"public.image", "public.data"}},
      {"com.example.custom", {"public.data"}},
  };
  // Looks up one level only and doesn't follow the chain, so each entry must list all the types
  // above it: public.jpeg names both public.image and public.data.
  types.conformsTo = [](KRStringRef a, KRStringRef b) {
    // Equality comes before the map, so a type conforms to itself even without an entry of its
    // own.
    if (KREqual(a, b)) return true;
    auto found = conforms.find(std::string(kr::utf8(a)));
    if (found == conforms.end()) return false;
    for (const std::string& up : found->second)
      if (up == kr::utf8(b)) return true;
    return false;
  };
  types.equal = [](KRStringRef a, KRStringRef b) { return KREqual(a, b); };
  // Null means that the code has no identifier. The row with the 'xxxx' item depends on this: the
  // walk stops there and the JPEG behind it is not offered.
  types.identifierForOSType = [](DescType code) -> kr::Ref<KRStringRef> {
    if (code == kUTF8) return kr::makeString("public.utf8-plain-text");
    if (code == kUTF16) return kr::makeString("public.utf16-plain-text");
    if (code == kJPEG) return kr::makeString("public.jpeg");
    return nullptr;
  };
  // Only UTF-8 text carries the string pasteboard tag. UTF-16 text gets an empty list, so its row
  // can reach service 2 only through the fallback and not through a tag.
  types.pasteboardTypesOf = [](KRStringRef type) {
    std::vector<kr::Ref<KRStringRef>> tags;
    if (kr::utf8(type) == "public.utf8-plain-text") tags.push_back(kr::makeString("RZStringPboardType"));
    return tags;
  };
  return types;
}

// Services by ID: 1 "Image" takes public.image; 2 "Strings" only the
// pasteboard type RZStringPboardType; 3 "Restricted" takes com.example.custom
// and needs the sender's name; 4 has no message; 5 "Plain" takes
// public.utf16-plain-text.
S::Services services(const std::vector<uint32_t>& ids) {
  // Entries are added in the order of the IDs given, so a row such as {2, 1} also fixes the order
  // in which the walk sees its services.
  S::Services out;
  for (uint32_t id : ids) {
    if (id == 1) out.typeIdentifiers.emplace_back(kr::makeString("public.image"), 1);
    if (id == 2) out.pasteboardTypes.emplace_back(kr::makeString("RZStringPboardType"), 2);
    if (id == 3) out.typeIdentifiers.emplace_back(kr::makeString("com.example.custom"), 3);
    if (id == 4) out.typeIdentifiers.emplace_back(kr::makeString("public.data"), 4);
    if (id == 5) out.typeIdentifiers.emplace_back(kr::makeString("public.utf16-plain-text"), 5);
  }
  // The ID is used directly as an index into the six names, so it must lie between 0 and 5. A new
  // service needs its name added here as well as its type above.
  out.read = [](uint32_t id) -> std::optional<S::ServiceStrings> {
    static const char* names[] = {"", "Image", "Strings", "Restricted", "", "Plain"};
    S::ServiceStrings strings;
    // Service 4 keeps a null message, which is what its row checks: it takes public.data, so a
    // JPEG would otherwise match it.
    if (id != 4) strings.message = kr::makeString(std::string("handle") + names[id]);
    strings.menuItem = kr::makeString(std::string("Menu") + names[id]);
    if (id == 2) strings.userData = kr::makeString("user-data");
    // Flag 0x1 marks service 3 as restricted. In the expected calls it turns the NO after the
    // message name into YES, followed by the sender's name.
    strings.flags = id == 3 ? 0x1 : 0;
    return strings;
  };
  return out;
}

class ServiceDataEvent : public ::testing::Test {
 protected:
  testsupport::TempDir root_;
  void SetUp() override {
    // A copy of the build's root, where the event library is staged (the
    // processes' homes lie below it).
    ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, root_.path()));
    setenv("QB_ROOT", root_.path().c_str(), 1);
    Provider::calls.clear();
    Provider::answers.clear();
  }

  // The handler's result for an event whose direct object lists the items.
  OSStatus run(const std::vector<Item>& items, const S::Services& services, const char* sender = "Sender") {
    OrvaneEvent event{};
    OVInitializeDesc(&event);
    // EXPECT is used throughout because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns a status.
    EXPECT_EQ(OVCreateOrvaneEvent(OV_FOURCC('a', 'e', 'v', 't'), OV_FOURCC('o', 'c', 'o', 'n'), nullptr,
                                  kOVAutoGenerateReturnID, kOVAnyTransactionID, &event),
              0);
    OVDescList list{};
    EXPECT_EQ(OVCreateList(nullptr, 0, false, &list), 0);
    // Positions in a descriptor list count from 1, so items[0] is put at 1.
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(OVPutPtr(&list, long(i + 1), items[i].type, items[i].bytes.data(), OVSize(items[i].bytes.size())), 0);
    EXPECT_EQ(OVPutParamDesc(&event, kOVKeyDirectObject, &list), 0);
    OVDisposeDesc(&list);
    S::TypeQuestions types = fakeTypes();
    // A std::string must not be built from a null pointer, so a null sender becomes an empty name
    // here. The lambda below tests the pointer itself and answers null for it.
    const std::string senderName = sender ? sender : "";
    const OSStatus status = S::handleItems(&event, &Provider::provide, services, types,
                                           [&](const OrvaneEvent*) -> kr::Ref<KRStringRef> {
                                             return sender ? kr::makeString(senderName) : nullptr;
                                           });
    OVDisposeDesc(&event);
    return status;
  }
};

TEST_F(ServiceDataEvent, ItemWalksAsOneTable) {
  const struct {
    const char* what;
    std::vector<Item> items;
    std::vector<uint32_t> services;
    std::vector<bool> answers;
    const char* sender;
    // -1708 is expected wherever no item was accepted, even when the first item is malformed. The
    // errors -1701 and -1703 of a malformed container come out only after an earlier item was
    // accepted.
    OSStatus expected;
    // One entry per provider call, built from menu item, message and restriction, then user data,
    // then type and bytes. An empty list asserts that the provider was not called at all.
    std::vector<std::string> calls;
  } rows[] = {
      {"an image reaches the service of a type it conforms to", {{kJPEG, "jpg"}}, {2, 1}, {}, "Sender", 0,
       {"MenuImage$$handleImage$$NO|-|public.jpeg=jpg"}},
      {"the provider refuses: not handled", {{kJPEG, "jpg"}}, {1}, {false}, "Sender", -1708,
       {"MenuImage$$handleImage$$NO|-|public.jpeg=jpg"}},
      {"no service takes part (send and return types)", {{kJPEG, "jpg"}}, {}, {}, "Sender", -1708, {}},
      {"UTF-16 text falls back to the string pasteboard type", {{kUTF16, "u16"}}, {1, 2}, {}, "Sender", 0,
       {"MenuStrings$$handleStrings$$NO|user-data|public.utf16-plain-text=u16"}},
      {"UTF-8 text reaches it through its pasteboard tags", {{kUTF8, "u8"}}, {2}, {}, "Sender", 0,
       {"MenuStrings$$handleStrings$$NO|user-data|public.utf8-plain-text=u8"}},
      {"UTF-8 text takes a UTF-16 service by equality", {{kUTF8, "u8"}}, {5}, {}, "Sender", 0,
       {"MenuPlain$$handlePlain$$NO|-|public.utf8-plain-text=u8"}},
      {"an item no service takes is skipped, the next one goes", {{kUTF8, "u8"}, {kJPEG, "j"}},
       {1}, {}, "Sender", 0, {"MenuImage$$handleImage$$NO|-|public.jpeg=j"}},
      {"an item of a type without identifier stops the walk", {{OV_FOURCC('x', 'x', 'x', 'x'), "?"}, {kJPEG, "j"}},
       {1}, {}, "Sender", -1708, {}},
      {"a restricted service gets the sender's name", {{kJWXContainer, jwxc("com.example.custom", true)}}, {3}, {},
       "Sender", 0, {"MenuRestricted$$handleRestricted$$YES$$Sender|-|com.example.custom=hi"}},
      {"a restricted service without the sender's name is not offered",
       {{kJWXContainer, jwxc("com.example.custom", true)}}, {3}, {}, nullptr, -1708, {}},
      {"a service without a message is skipped", {{kJPEG, "jpg"}}, {4}, {}, "Sender", -1708, {}},
      {"a container without data first: nothing offered", {{kJWXContainer, jwxc("public.jpeg", false)}, {kJPEG, "j"}},
       {1}, {}, "Sender", -1708, {}},
      {"a container without data after an accepted item", {{kJPEG, "j"}, {kJWXContainer, jwxc("public.jpeg", false)}},
       {1}, {}, "Sender", -1701, {"MenuImage$$handleImage$$NO|-|public.jpeg=j"}},
      {"a container that is no dictionary after an accepted item",
       {{kJPEG, "j"}, {kJWXContainer, "<plist version=\"1.0\"><array/></plist>"}}, {1}, {}, "Sender", -1703,
       {"MenuImage$$handleImage$$NO|-|public.jpeg=j"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // SetUp runs once per test and not per row, so the calls of the row before have to be dropped
    // here.
    Provider::calls.clear();
    Provider::answers = row.answers;
    EXPECT_EQ(run(row.items, services(row.services), row.sender), row.expected);
    // Compares the whole list, so a surplus call fails the row as much as a missing one.
    EXPECT_EQ(Provider::calls, row.calls);
  }
}

TEST_F(ServiceDataEvent, WithoutAProviderTheEventIsNotHandled) {
  // Takes away any registered provider first, so the result below doesn't depend on what ran
  // earlier in the process.
  KRServiceControllerRegisterProvider(nullptr);
  EXPECT_EQ(_QBHandle_ocon_Event(nullptr, nullptr, nullptr), -1708);
}

// The services a bundle unit offers, read from a scratch database: only a
// service with send types and no return types takes part, each send type in
// the list of its class.
TEST(ServiceDataServices, OnlyServicesThatTakeDataAndReturnNoneTakePart) {
  tablestest::ScratchDatabase db;
  tablestest::BundleFactory factory(db);
  // Writes one binding list and returns its unit. The class of each entry is read from the schema
  // by its map, and the last argument is true only for type identifiers.
  auto list = [&](std::initializer_list<std::pair<QBBindingMapID, const char*>> entries) {
    QBBindingListBuffer buffer;
    _QBBindingListBufferInit(db, &buffer);
    for (const auto& [map, tag] : entries)
      EXPECT_TRUE(_QBBindingListBufferAppendRZString(db, &buffer, db.schema().bindingMaps[map].bindingClass,
                                                     kr::makeString(tag).get(), map == kQBBindingMapJWX));
    VXStoreUnitID unit = 0;
    EXPECT_EQ(_QBBindingListCreate(db, &buffer, &unit), 0);
    return unit;
  };
  // The message is the name with "do" in front and the menu item is the plain name, so the checks
  // below can tell the two strings apart.
  auto service = [&](const char* name, VXStoreUnitID send, VXStoreUnitID give, uint8_t flags) {
    return Quaybell::Service::Add(db, 0x40, 0, 0, db.string(std::string("do") + name), db.string(name), 0,
                                  db.string("data"), 30, send, give, flags);
  };
  const VXStoreUnitID takes =
      service("Takes", list({{kQBBindingMapJWX, "public.utf8-plain-text"}, {kQBBindingMapRZPasteboard, "RZStringPboardType"}}),
              0, 1);
  const VXStoreUnitID gives =
      service("Gives", list({{kQBBindingMapJWX, "public.jpeg"}}), list({{kQBBindingMapJWX, "public.png"}}), 0);
  const VXStoreUnitID none = service("Nothing", 0, 0, 0);
  QBBundleData bundle{};
  // The service to be found stands between the two that must be left out, so taking just the first
  // or the last would fail.
  bundle.services = factory.numbers({gives, takes, none});
  const S::Services found = S::collectServices(db, &bundle);
  // ASSERT, because the next lines index the vector and must not run when it is empty.
  ASSERT_EQ(found.typeIdentifiers.size(), 1u);
  EXPECT_EQ(kr::utf8(found.typeIdentifiers[0].first.get()), "public.utf8-plain-text");
  EXPECT_EQ(found.typeIdentifiers[0].second, takes);
  ASSERT_EQ(found.pasteboardTypes.size(), 1u);
  EXPECT_EQ(kr::utf8(found.pasteboardTypes[0].first.get()), "RZStringPboardType");
  std::optional<S::ServiceStrings> strings = found.read(takes);
  ASSERT_TRUE(strings);
  EXPECT_EQ(kr::utf8(strings->message.get()), "doTakes");
  EXPECT_EQ(kr::utf8(strings->menuItem.get()), "Takes");
  EXPECT_EQ(kr::utf8(strings->userData.get()), "data");
  EXPECT_EQ(strings->flags, 1);

  // An application whose only service also returns data handles nothing.
  QBBundleData onlyGives{};
  onlyGives.services = factory.numbers({gives});
  const S::Services noneFound = S::collectServices(db, &onlyGives);
  EXPECT_TRUE(noneFound.typeIdentifiers.empty() && noneFound.pasteboardTypes.empty());
}

}  // namespace
