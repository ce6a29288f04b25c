// Item-information records of items under a temporary root, the application
// flags of Info dictionaries, and the named-attribute dispatch; registration
// and binding faked through their contracts.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/tables/QBItemInfo.h"
#include "Quaybell/tables/QBNodeAttributes.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace nodetest;
using nodeextras::ContextDatabase;

constexpr uint32_t kAPPL = 0x4150504C, kTEXT = 0x54455854, kQUAY = 0x51554159, kUnknown = 0x3F3F3F3F;

QBBundleData gRegistered{};
int gRegistrations = 0;

kr::Ref<KRDictionaryRef> dict(std::initializer_list<std::pair<const char*, KRTypeRef>> entries) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [k, v] : entries) KRDictionarySetValue(d.get(), kr::makeString(k).get(), v);
  return kr::Ref<KRDictionaryRef>(d.get());
}

class ItemInfoTest : public PlatformRoot {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    gRegistered = {};
    gRegistered._itemFlags = 0x880 | 0x1;  // native, scriptable; the file bit is not read
    gRegistered.base._sliceMask = kQBSliceMaskX86_64;
    gRegistrations = 0;
    Quaybell::RegistrationServices registration;
    registration._QBFindOrRegisterBundleNode = [](QBContext*, FSNode* node, QBContainerID, uint32_t, KRDictionaryRef,
                                                  QBBundleID* outUnit, const QBBundleData** outData) -> OSStatus {
      ++gRegistrations;
      kr::Ref<KRStringRef> name = node->nameWithError(nullptr);
      if (kr::utf8(name.get()) != "Registered.app") return -10811;
      *outUnit = 2;
      *outData = &gRegistered;
      return 0;
    };
    Quaybell::BindingServices binding;
    binding._QBGetBindingForNodeOrSchemeOrJWX = [](QBContext*, const FSNodePropertyProviding* node, KRStringRef,
                                                   KRStringRef, QBBundleID, QBRolesMask, const QBBundleClass*,
                                                   uint64_t, Quaybell::BindingServices::Binding* out) -> OSStatus {
      kr::Ref<KRStringRef> extension = node->extensionWithError(nullptr);
      if (kr::utf8(extension.get()) != "sh") return -10814;
      *out = {5, nullptr, 0, nullptr};
      return 0;
    };
    Quaybell::TypeServices types;
    types.JWCreateStringForOSType = [](uint32_t code) -> KRStringRef {
      const char text[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
      return KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text), 4, kKRStringEncodingUTF8, false);
    };
    registration_ = std::make_unique<qbtest::ScopedHooks<Quaybell::RegistrationServices>>(registration);
    binding_ = std::make_unique<qbtest::ScopedHooks<Quaybell::BindingServices>>(binding);
    types_ = std::make_unique<qbtest::ScopedHooks<Quaybell::TypeServices>>(types);
  }
  void TearDown() override {
    types_.reset();
    binding_.reset();
    registration_.reset();
    PlatformRoot::TearDown();
  }

  std::string executable(const std::string& name) {
    const std::string path = tree.file(name, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string typed(const std::string& name, uint32_t type) {
    const std::string path = tree.file(name);
    set(path, _kKRURLPathwickInfoKey, rz::object(pathwick(type).get()));
    return path;
  }

  ContextDatabase database;

 private:
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::RegistrationServices>> registration_;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::BindingServices>> binding_;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::TypeServices>> types_;
};

TEST_F(ItemInfoTest, RecordsOfItems) {
  const std::string hidden = tree.file(".notes.txt");
  set(hidden, RZURLHasHiddenExtensionKey, rz::object(kKRBooleanTrue));
  tree.file("Kit.framework/Contents/PkgInfo", "FMWK????");
  tree.file("Tool.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>QBPrefersClassic</key><true/>"
            "<key>RZServices</key><array/></dict></plist>");
  tree.dir("Registered.app");
  const std::string plain = tree.file("plain.txt");
  struct Case {
    const char* what;
    std::string path;
    bool withContext;
    QBItemInfoRequest request;
    QBItemInfoFlags flags;
    uint32_t type, creator;
    const char* extension;  // null: none
  } cases[] = {
      {"hidden name and extension, 0x40 alone", hidden, false, 0x40, 0x100040, 0, 0, nullptr},
      {"file without codes", plain, true, 0x03, 0x1, kUnknown, kUnknown, "txt"},
      {"file with a type code only", typed("doc.txt", kTEXT), true, 0x02, 0x1, kTEXT, kUnknown, nullptr},
      {"symbolic link", tree.link("link", plain), true, 0x04, 0x30, 0, 0, nullptr},
      {"alias file", aliasFile(tree.path("alias"), plain), true, 0x04, 0x11, 0, 0, nullptr},
      {"volume root, kind flags", "/", true, 0x04, 0x1008, 0, 0, nullptr},
      {"volume root, codes", "/", true, 0x02, 0x8, 0, 0, nullptr},
      {"framework package", tree.path("Kit.framework"), true, 0x06, 0x0A, 0x464D574B, kUnknown, nullptr},
      {"executable without extension", executable("tool"), true, 0x04, 0x2001, 0, 0, nullptr},
      {"executable an application opens", executable("script.sh"), true, 0x04, 0x1, 0, 0, nullptr},
      {"single-file application without unit or fork", typed("app1", kAPPL), true, 0x10, 0x85, 0, 0, nullptr},
      {"application folder by its Info dictionary", tree.path("Tool.app"), true, 0x10, 0x20048E, 0, 0, nullptr},
      {"registered application by its unit", tree.path("Registered.app"), true, 0x10,
       0x0E | 0x880 | kQBItemInfoHasX86_64Slice, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gRegistrations = 0;
    QBItemInfoRecord record{};
    ASSERT_EQ(_QBCopyInfoForNode(c.withContext ? database.get() : nullptr, node(c.path).get(), c.request, &record), 0);
    EXPECT_EQ(record.flags, c.flags) << std::hex << record.flags;
    EXPECT_EQ(record.fileType, c.type);
    EXPECT_EQ(record.creator, c.creator);
    EXPECT_EQ(record.extension ? std::string(kr::utf8(record.extension)) : "(none)",
              c.extension ? c.extension : "(none)");
    if (record.extension) KRRelease(record.extension);
  }
  // The framework package was never registered for its codes.
  gRegistrations = 0;
  QBItemInfoRecord record{};
  ASSERT_EQ(_QBCopyInfoForNode(database.get(), node(tree.path("Kit.framework")).get(), 0x02, &record), 0);
  EXPECT_EQ(gRegistrations, 0);

  QBItemInfoFlags flags = 0;
  ASSERT_TRUE(_QBGetItemInfoFlagsForNode(database.get(), node(executable("run")).get(), &flags, nullptr));
  EXPECT_EQ(flags, 0x2001u);
}

TEST(ApplicationFlagsFromPlist, Table) {
  kr::Ref<KRDictionaryRef> empty = dict({});
  struct Case {
    const char* what;
    kr::Ref<KRDictionaryRef> plist;
    bool isPackage, hasTessaly, hasCodeFragments;
    QBItemInfoFlags flags;
    bool script;
  } cases[] = {
      {"nothing, code fragments", nullptr, false, false, true, 0x100, false},
      {"empty dictionary, code fragments", empty, false, false, true, 0x100, false},
      {"nothing", nullptr, false, false, false, 0x80, false},
      {"nothing, Tessaly", nullptr, false, true, false, 0x280, false},
      {"nothing, package", nullptr, true, false, true, 0, false},
      {"requires Classic", dict({{"QBRequiresClassic", kKRBooleanTrue}}), false, true, false, 0x100, false},
      {"requires Tessaly", dict({{"QBRequiresTessaly", kKRBooleanTrue}}), false, false, false, 0x80, false},
      {"prefers Tessaly", dict({{"QBPrefersTessaly", kKRBooleanTrue}}), false, false, false, 0x280, false},
      {"prefers Classic with services",
       dict({{"QBPrefersClassic", kKRBooleanTrue}, {"RZServices", empty.get()}}), false, false, false, 0x200480, false},
      {"other keys, Tessaly", dict({{"X", kKRBooleanTrue}}), false, true, false, 0x280, false},
      {"scriptable with custom service types",
       dict({{"RZOrvaneScriptEnabled", kKRBooleanTrue}, {"TQCustomServiceTypes", empty.get()}}), false, false, false,
       0x20880, false},
      {"applet signature", dict({{"KRBundleSignature", KRSTR("aplt")}}), false, false, false, 0x80, true},
      {"droplet signature", dict({{"KRBundleSignature", KRSTR("dplt")}}), false, false, false, 0x80, true},
      {"applet key", dict({{"TQIsApplet", kKRBooleanTrue}}), false, false, false, 0x80, true},
      {"other signature", dict({{"KRBundleSignature", KRSTR("APPL")}}), false, false, false, 0x80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Boolean script = !c.script;
    EXPECT_EQ(_QBGetApplicationFlagsFromPlist(c.plist.get(), nullptr, c.isPackage, c.hasTessaly, c.hasCodeFragments,
                                              &script),
              c.flags);
    EXPECT_EQ(bool(script), c.script);
  }
}

TEST_F(ItemInfoTest, APackageWithAMainScriptIsAScriptApplication) {
  tree.file("Script.app/Contents/Resources/Scripts/main.scpt", "script");
  tree.dir("Folder.app/Contents/Resources/Scripts/main.scpt");
  Boolean script = false;
  (void)_QBGetApplicationFlagsFromPlist(nullptr, node(tree.path("Script.app")).get(), true, false, false, &script);
  EXPECT_TRUE(script);
  (void)_QBGetApplicationFlagsFromPlist(nullptr, node(tree.path("Folder.app")).get(), true, false, false, &script);
  EXPECT_FALSE(script) << "main.scpt must be a regular file";
}

TEST_F(ItemInfoTest, NamedAttributes) {
  const std::string doc = typed("doc.txt", kTEXT);
  KRDictionaryRef attributes = nullptr;
  // A name outside the table fails the whole call.
  kr::Ref<KRArrayRef> bogus = nodeextras::strings({"QBItemDisplayName", "QBItemBogus"});
  EXPECT_EQ(_QBCopyNodeAttributes(database.get(), node(doc).get(), bogus.get(), 0, &attributes), -50);
  EXPECT_EQ(attributes, nullptr);

  // Names made at run time are found by equality; codes as strings (a
  // missing one as '????'); a missing handler is left out.
  kr::Ref<KRArrayRef> names = nodeextras::strings(
      {"QBItemExtension", "QBItemFileType", "QBItemFileCreator", "QBItemRoleHandlerDisplayName", "QBItemIsInvisible"});
  ASSERT_EQ(_QBCopyNodeAttributes(database.get(), node(doc).get(), names.get(), 0, &attributes), 0);
  kr::Ref<KRDictionaryRef> got = kr::adopt(attributes);
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(got.get(), kQBItemExtension))), "txt");
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(got.get(), kQBItemFileType))), "TEXT");
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(got.get(), kQBItemFileCreator))), "????");
  EXPECT_EQ(KRDictionaryGetValue(got.get(), kQBItemRoleHandlerDisplayName), nullptr);
  EXPECT_EQ(KRDictionaryGetValue(got.get(), kQBItemIsInvisible), kKRBooleanFalse);

  // The exported constants themselves, and one copier's own status.
  kr::Ref<FSNode> other = node(typed("other", kQUAY));
  QBNodeAttributeState state{database.get(), other.get(), 0, 1};
  kr::Ref<KRStringRef> type = kr::adopt(static_cast<KRStringRef>(_QBCopyNodeAttributeWithState(&state, kQBItemFileType)));
  EXPECT_EQ(state.status, 0);
  EXPECT_EQ(kr::utf8(type.get()), "QUAY");
  kr::Ref<KRTypeRef> none = kr::adopt(_QBCopyNodeAttributeWithState(&state, kQBItemExtension));
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_EQ(state.status, 0);
  (void)_QBCopyNodeAttributeWithState(&state, KRSTR("QBItemNothing"));
  EXPECT_EQ(state.status, -50);

  // Finding the bundle first: registered unless only looked up; volumes never.
  gRegistrations = 0;
  kr::Ref<KRArrayRef> one = nodeextras::strings({"QBItemExtension"});
  ASSERT_EQ(_QBFindBundleAndCopyNodeAttributes(database.get(), node(doc).get(), one.get(), 0, &attributes), 0);
  KRRelease(attributes);
  EXPECT_EQ(gRegistrations, 1);
  ASSERT_EQ(_QBFindBundleAndCopyNodeAttributes(database.get(), node(doc).get(), one.get(), 0x400, &attributes), 0);
  KRRelease(attributes);
  ASSERT_EQ(_QBFindBundleAndCopyNodeAttributes(database.get(), node("/").get(), one.get(), 0, &attributes), 0);
  KRRelease(attributes);
  EXPECT_EQ(gRegistrations, 1);
}

}  // namespace
