// Data-container personalities: synthesized from the registered owner,
// stored and read back by the marker and version rules, refused for items
// that are no data containers.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/tables/QBDataContainerPersonality.h"
#include "tables/QBBindingServices.h"
#include "tables/QBIconServices.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRecordServices.h"

#include <cstring>

namespace {

using namespace nodetest;
using nodeextras::ContextDatabase;
using Quaybell::DataContainerPersonality::synthesizeDataContainerPersonality;

// A record of the fake records subsystem: the unit it stands for.
class TestRecord final : public RZObject {
  RZ_DECLARE_CLASS(TestRecord);
  // The data pointer is only borrowed: it points to gApplication or gPlugin, which outlive every
  // record made from them.
  explicit TestRecord(VXStoreUnitID u, const void* d) : unit(u), data(d) {}
  VXStoreUnitID unit;
  const void* data;
};
RZ_REGISTER_CLASS(TestRecord, RZObject);

// The service hooks in SetUp are lambdas without captures, so what they hand out has to live at
// namespace scope. SetUp refills both structures for each test.
QBBundleData gApplication{};
QBBundleBaseData gPlugin{};
// Set from the fixture's database in SetUp, so that the record hook can pass a context to the
// blocks it runs.
QBContext* gContext = nullptr;

kr::Ref<KRSetRef> keySet(std::initializer_list<const char*> keys) {
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  // Each key is a temporary string that is gone after this statement; the set's type callbacks
  // keep it alive.
  for (const char* k : keys) KRSetAddValue(set.get(), kr::makeString(k).get());
  return kr::Ref<KRSetRef>(set.get());
}

// A null dictionary gives an empty set, so a failed call shows up as a mismatch of keys and not as
// a crash. Every key has to be a string, as the cast is unchecked. The result is sorted, which
// makes the dictionary's own order irrelevant.
std::set<std::string> keysOf(KRDictionaryRef d) {
  std::set<std::string> out;
  if (d)
    KRDictionaryApplyFunction(d, [](const void* k, const void*, void* into) {
      // The lambda captures nothing, so the output set travels through the untyped context
      // argument.
      static_cast<std::set<std::string>*>(into)->insert(std::string(kr::utf8(static_cast<KRStringRef>(k))));
    }, &out);
  return out;
}

// Null and values of another type give "(none)", which matches no expected text. The length is
// passed on explicitly because the bytes carry no terminator.
std::string dataText(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRDataGetTypeID()) return "(none)";
  KRDataRef d = static_cast<KRDataRef>(value);
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(d)), size_t(KRDataGetLength(d)));
}

// Fixture in which exactly two owners exist: the application com.example.tool as unit 5 and the
// plug-in com.example.widget as unit 9. Synthesis asks the hooked binding and plug-in services for
// the owner, turns it into a TestRecord, and takes the persistent identifier and icon from that
// record through the other hooks. The tests then read and write personalities on one container
// folder, with read for the normal path and store for states the setter would not produce.
class PersonalityTest : public PlatformRoot {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    gContext = database.get();
    kr::Ref<KRMutableDictionaryRef> names = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(names.get(), KRSTR("en"), KRSTR("Tool"));
    KRDictionarySetValue(names.get(), KRSTR("de"), KRSTR("Werkzeug"));
    // The globals survive from one test to the next, while the localized names belong to this
    // test's database, so both structures are cleared before they are filled again.
    gApplication = {};
    gApplication.base.localizedDisplayName = Quaybell::LocalizedString::Add(database.db, names.get(), KRSTR("Tool"));
    gPlugin = {};
    // The plug-in gets its name in the short display name alone, so a name in its personality
    // proves that this field was used.
    gPlugin.localizedShortDisplayName = Quaybell::LocalizedString::Add(database.db, names.get(), KRSTR("Tool"));

    Quaybell::BindingServices binding;
    binding.BindingEvaluator_getBestBindingForApplicationIdentifier =
        [](QBContext*, KRStringRef identifier, bool, Quaybell::BindingServices::Binding* out,
           kr::Ref<const RZError>*) {
          // An unknown identifier fails without filling the error, which sends the lookup on with
          // no application found.
          if (kr::utf8(identifier) != "com.example.tool") return false;
          *out = {5, &gApplication, 0, nullptr};
          return true;
        };
    Quaybell::PluginServices plugins;
    plugins._QBPluginFindWithInfo = [](_QBDatabase*, KRStringRef, KRStringRef identifier, uint32_t, FSNode*,
                                       VXStoreUnitID* outUnit, kr::Ref<const RZError>*) -> const void* {
      // For an unknown identifier the unit is zeroed as well as the data, so no stale number is
      // left with the caller.
      const bool found = kr::utf8(identifier) == "com.example.widget";
      *outUnit = found ? 9 : 0;
      return found ? &gPlugin : nullptr;
    };
    Quaybell::RecordServices records;
    // The record remembers unit and data, and the identifier and block hooks below answer from
    // these two alone.
    records.QBApplicationRecord_init = [](QBContext*, QBBundleID unit, const QBBundleData* data,
                                          kr::Ref<const RZError>*) -> const RZObject* {
      return new TestRecord(unit, data);
    };
    records.QBApplicationExtensionRecord_init = [](QBContext*, VXStoreUnitID unit,
                                                   const void* data) -> const RZObject* {
      return new TestRecord(unit, data);
    };
    records.QBRecord_persistentIdentifier = [](const RZObject* record) -> KRDataRef {
      // The unit number becomes part of the identifier: unit 5 gives "pi-5" and unit 9 gives
      // "pi-9". The tests can thus tell from the stored bytes which owner was used.
      const std::string pi = "pi-" + std::to_string(static_cast<const TestRecord*>(record)->unit);
      return KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(pi.data()), KRIndex(pi.size()));
    };
    records.QBRecord_URL = [](const RZObject*) -> KRURLRef {
      return KRURLCreateWithFileSystemPath(nullptr, KRSTR("/Applications/Tool.app"), kKRURLPOSIXPathStyle, true);
    };
    // Runs the block at once, with the unit and data the record was made with, so the block sees
    // gApplication or gPlugin again.
    records.QBRecord_performBlockWithContext = [](const RZObject* record,
                                                  const Quaybell::RecordServices::Block& block) {
      const auto* r = static_cast<const TestRecord*>(record);
      block(gContext, r->unit, r->data);
    };
    Quaybell::IconServices icons;
    // The same four bytes for any URL, enough to tell real icon data from an ersatz icon, which is
    // a record object.
    icons.GWIcns_copyICNSDataForURL = [](KRURLRef, kr::Ref<const RZError>*) -> KRDataRef {
      return KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("icns"), 4);
    };
    binding_ = std::make_unique<qbtest::ScopedHooks<Quaybell::BindingServices>>(binding);
    plugins_ = std::make_unique<qbtest::ScopedHooks<Quaybell::PluginServices>>(plugins);
    records_ = std::make_unique<qbtest::ScopedHooks<Quaybell::RecordServices>>(records);
    icons_ = std::make_unique<qbtest::ScopedHooks<Quaybell::IconServices>>(icons);
    // The folder is named after the fake application. The calls that take only a node or URL are
    // given no other identifier, so this name has to stay equal to the one the binding hook
    // accepts.
    container = tree.dir("Users/u/Library/Containers/com.example.tool");
  }
  void TearDown() override {
    // The hooks go in the reverse order of their installation, and before the base class takes its
    // own state down.
    icons_.reset();
    records_.reset();
    plugins_.reset();
    binding_.reset();
    PlatformRoot::TearDown();
  }

  // Null keys ask for everything. The result is adopted, so the caller's reference releases it.
  kr::Ref<KRDictionaryRef> read(KRSetRef keys, kr::Ref<const RZError>* error = nullptr) {
    return kr::adopt(_QBDataContainerPersonalityGetInfoInternal(database.get(), node(container).get(), keys, error));
  }
  // Writes the attribute and the marker separately, without the setter under test. This allows
  // pairs such as a newer version with the marker, or a valid dictionary without it.
  void store(KRTypeRef plist, bool marker) {
    kr::Ref<KRDataRef> data = kr::adopt(
        KRPropertyListCreateData(nullptr, static_cast<const kr::Object*>(plist), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
    ASSERT_TRUE(node(container)->setExtendedAttribute(data.get(), KRSTR("com.orvane.data-container-personality"), 1,
                                                      nullptr));
    uint8_t record[32] = {};
    // The present 32 bytes are read first so that the write below changes the marker bit and keeps
    // the rest.
    ASSERT_TRUE(node(container)->getPathwickInfo(record, nullptr));
    // The marker is bit 0x04 of byte 9: a byte of 0x01 becomes 0x05 with the marker, and 0x05
    // becomes 0x01 without it.
    record[9] = marker ? uint8_t(record[9] | 0x04) : uint8_t(record[9] & ~0x04);
    ASSERT_TRUE(node(container)->setPathwickInfo(record, nullptr));
  }

  ContextDatabase database;
  std::string container;

 private:
  // Held by pointer because the hook tables are filled only in SetUp, after the fixture has been
  // constructed, and are dropped in TearDown before it is destroyed.
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::BindingServices>> binding_;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::PluginServices>> plugins_;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::RecordServices>> records_;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::IconServices>> icons_;
};

TEST_F(PersonalityTest, SynthesizedFromTheOwner) {
  kr::Ref<KRDictionaryRef> full =
      kr::adopt(synthesizeDataContainerPersonality(database.get(), KRSTR("com.example.tool"), nullptr, false, nullptr));
  // The comparison is exact, so it also shows that a full personality carries no "ersatz" key.
  EXPECT_EQ(keysOf(full.get()), (std::set<std::string>{"version", "pi", "name", "icon"}));
  EXPECT_EQ(dataText(KRDictionaryGetValue(full.get(), KRSTR("pi"))), "pi-5");
  EXPECT_EQ(dataText(KRDictionaryGetValue(full.get(), KRSTR("icon"))), "icns");
  KRDictionaryRef names = static_cast<KRDictionaryRef>(KRDictionaryGetValue(full.get(), KRSTR("name")));
  ASSERT_TRUE(names);
  // The German entry shows that the whole table of translations was copied, as "Tool" alone could
  // also come from the default name.
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(names, KRSTR("de")))), "Werkzeug");

  // Ersatz: marked, the record itself as the icon; only the keys asked for.
  kr::Ref<KRDictionaryRef> ersatz =
      kr::adopt(synthesizeDataContainerPersonality(database.get(), KRSTR("com.example.tool"), nullptr, true, nullptr));
  // Compares addresses, which works because the true boolean is a single shared object.
  EXPECT_EQ(KRDictionaryGetValue(ersatz.get(), KRSTR("ersatz")), kKRBooleanTrue);
  const kr::Object* icon = static_cast<const kr::Object*>(KRDictionaryGetValue(ersatz.get(), KRSTR("icon")));
  EXPECT_TRUE(icon && dynamic_cast<const TestRecord*>(icon));
  kr::Ref<KRDictionaryRef> named = kr::adopt(
      synthesizeDataContainerPersonality(database.get(), KRSTR("com.example.tool"), keySet({"name"}).get(), true, nullptr));
  // The key filter covers "version" and "ersatz" too: neither appears, although an ersatz
  // personality was requested.
  EXPECT_EQ(keysOf(named.get()), (std::set<std::string>{"name"}));

  // A plug-in owner (its short name), and no owner at all.
  kr::Ref<KRDictionaryRef> widget = kr::adopt(
      synthesizeDataContainerPersonality(database.get(), KRSTR("com.example.widget"), nullptr, false, nullptr));
  EXPECT_EQ(dataText(KRDictionaryGetValue(widget.get(), KRSTR("pi"))), "pi-9");
  EXPECT_TRUE(KRDictionaryGetValue(widget.get(), KRSTR("name")));
  // Neither the binding hook nor the plug-in hook knows this identifier, and without an owner
  // there is no personality at all, not an empty one.
  EXPECT_EQ(synthesizeDataContainerPersonality(database.get(), KRSTR("com.example.none"), nullptr, false, nullptr),
            nullptr);
}

// The steps share one container and build on each other's state, so their order matters.
// Throughout, the "ersatz" key tells a synthesized answer from a stored one.
TEST_F(PersonalityTest, StoredAndReadByMarkerAndVersion) {
  // Nothing stored: synthesized, ersatz.
  kr::Ref<KRDictionaryRef> info = read(nullptr);
  EXPECT_EQ(KRDictionaryGetValue(info.get(), KRSTR("ersatz")), kKRBooleanTrue);

  // Written with an icon: marked, read back whole whatever keys are asked.
  kr::Ref<KRDictionaryRef> written =
      kr::adopt(synthesizeDataContainerPersonality(database.get(), KRSTR("com.example.tool"), nullptr, false, nullptr));
  kr::Ref<const RZError> error;
  ASSERT_TRUE(_QBDataContainerPersonalitySetInfoInternal(database.get(), node(container).get(), written.get(), &error));
  // Only "name" is requested, yet four keys come back: the filter shapes synthesized
  // personalities, not stored ones.
  info = read(keySet({"name"}).get());
  EXPECT_EQ(keysOf(info.get()), (std::set<std::string>{"version", "pi", "name", "icon"}));
  EXPECT_EQ(KRDictionaryGetValue(info.get(), KRSTR("ersatz")), nullptr);

  // Removed: the marker stays, the read fails and a personality is synthesized.
  ASSERT_TRUE(_QBDataContainerPersonalityRemoveInfo(fstest::fileURL(container, true).get(), nullptr));
  info = read(nullptr);
  EXPECT_EQ(KRDictionaryGetValue(info.get(), KRSTR("ersatz")), kKRBooleanTrue);

  int64_t one = 1, zero = 0;
  kr::Ref<KRNumberRef> v1 = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
  kr::Ref<KRNumberRef> v0 = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &zero));
  kr::Ref<KRMutableDictionaryRef> newer = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Version 1 is already too new for the reader, which accepts 0.
  KRDictionarySetValue(newer.get(), KRSTR("version"), v1.get());
  kr::Ref<KRMutableDictionaryRef> noIcon = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(noIcon.get(), KRSTR("version"), v0.get());
  KRDictionarySetValue(noIcon.get(), KRSTR("pi"), kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("x"), 1)).get());
  // A valid property list whose root is an array, so decoding succeeds and only the check for a
  // dictionary can reject it.
  kr::Ref<KRArrayRef> list = nodeextras::strings({"version"});
  // The stored values are borrowed from the references above, which outlive the table. An expected
  // error of 0 stands for no error object.
  struct Case {
    const char* what;
    KRTypeRef stored;
    bool marker;
    bool synthesized;
    int64_t error;
  } cases[] = {
      {"version 0 with the marker", noIcon.get(), true, false, 0},
      {"version 0 without the marker", noIcon.get(), false, true, 0},
      {"newer version", newer.get(), true, true, -10650},
      {"no dictionary", list.get(), true, true, -10817},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites both the attribute and the marker, so nothing carries over from the
    // case before.
    store(c.stored, c.marker);
    kr::Ref<const RZError> readError;
    info = read(nullptr, &readError);
    // A rejected attribute still yields a personality. For the newer version the caller gets a
    // synthesized dictionary and, beside it, error -10650. A missing marker is no failure and
    // reports nothing.
    ASSERT_TRUE(info);
    EXPECT_EQ(KRDictionaryGetValue(info.get(), KRSTR("ersatz")) == kKRBooleanTrue, c.synthesized);
    EXPECT_EQ(readError ? readError->code() : 0, c.error);
  }

  // Written without an icon: the marker is not set, so it is not read back.
  store(noIcon.get(), false);
  ASSERT_TRUE(_QBDataContainerPersonalitySetInfoInternal(database.get(), node(container).get(), noIcon.get(), nullptr));
  info = read(nullptr);
  EXPECT_EQ(KRDictionaryGetValue(info.get(), KRSTR("ersatz")), kKRBooleanTrue);

  // Written from the identifier: synthesized with an icon, so marked.
  ASSERT_TRUE(_QBDataContainerPersonalitySetInfoWithApplicationIdentifierInternal(
      database.get(), node(container).get(), KRSTR("com.example.tool"), nullptr));
  info = read(nullptr);
  // Real icon bytes, not a record, show that the full form was stored. The marker was clear
  // before, so it was this setter that set it.
  EXPECT_EQ(dataText(KRDictionaryGetValue(info.get(), KRSTR("icon"))), "icns");
  EXPECT_EQ(KRDictionaryGetValue(info.get(), KRSTR("ersatz")), nullptr);
  EXPECT_FALSE(_QBDataContainerPersonalitySetInfoWithApplicationIdentifierInternal(
      database.get(), node(container).get(), KRSTR("com.example.none"), nullptr));
}

// The two refused folders fail for different reasons: one has the right name but lies outside
// Containers, the other lies inside a container without being one.
TEST_F(PersonalityTest, OnlyDataContainersHaveOne) {
  const std::string folder = tree.dir("Users/u/Library/Other/com.example.tool");
  const std::string data = tree.dir("Users/u/Library/Containers/com.example.tool/Data");
  EXPECT_TRUE(_QBURLIsDataContainer4GW(fstest::fileURL(container, true).get()));
  for (const std::string& path : {folder, data}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(_QBURLIsDataContainer4GW(fstest::fileURL(path, true).get()));
    kr::Ref<const RZError> error;
    EXPECT_EQ(_QBDataContainerPersonalityGetInfoInternal(database.get(), node(path).get(), nullptr, &error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -50);
    // Reset before each call, so that the code checked next can only come from that call.
    error = nullptr;
    // A valid personality taken from the real container, so the refusal below is due to the target
    // and not to the dictionary.
    kr::Ref<KRDictionaryRef> info = read(nullptr);
    EXPECT_FALSE(_QBDataContainerPersonalitySetInfoInternal(database.get(), node(path).get(), info.get(), &error));
    EXPECT_EQ(error ? error->code() : 0, -50);
    error = nullptr;
    EXPECT_FALSE(_QBDataContainerPersonalitySetInfoWithApplicationIdentifierInternal(
        database.get(), node(path).get(), KRSTR("com.example.tool"), &error));
    EXPECT_EQ(error ? error->code() : 0, -50);
    error = nullptr;
    EXPECT_EQ(_QBDataContainerPersonalityCopyInfo(fstest::fileURL(path, true).get(), nullptr, &error), nullptr);
    EXPECT_EQ(error ? error->code() : 0, -50);
    // After both refused setters the attribute is still absent, so the check of the item comes
    // before any write.
    EXPECT_FALSE(node(path)->extendedAttributeWithName(KRSTR("com.orvane.data-container-personality"), 1, nullptr));
  }
  EXPECT_FALSE(_QBURLIsDataContainer4GW(fstest::fileURL(tree.path("missing"), true).get()));
}

}  // namespace
