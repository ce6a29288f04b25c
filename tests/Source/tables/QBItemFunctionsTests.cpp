// The item functions of the public interface on items under a temporary
// root, with contexts over a scratch store a read service in this process
// serves; binding, registration, types and security faked through their
// contracts.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFSRef.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/tables/QBItemFunctions.h"
#include "Quaybell/tables/QBNodeAttributes.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBTypeServices.h"

#include <cstring>

namespace {

using namespace nodetest;

// The fakes have no captures and log here instead. The tests compare the whole list, so it also
// shows which calls never reached a contract.
std::vector<std::string> gCalls;

// A null string becomes "(none)", which lets the fakes log optional arguments and the tests
// compare results without a null check.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "(none)"; }
std::string pathOf(KRURLRef url) {
  if (!url) return "(none)";
  kr::Ref<KRStringRef> p = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return text(p.get());
}
// This URL names no file, so it leads the functions under test down the path that asks about a
// scheme and not about a node.
kr::Ref<KRURLRef> webURL() { return kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/"), nullptr)); }

class ItemFunctionsTest : public PlatformRoot {
 protected:
  void SetUp() override {
    // The base class has to be set up first, because the items below are created in its tree.
    PlatformRoot::SetUp();
    gCalls.clear();
    app = tree.dir("Applications/Viewer.app");
    doc = tree.file("doc.txt");
    Quaybell::BindingServices binding;
    // No binding is ever found through this entry, whatever the item, so the tests see how the
    // functions behave without a handler.
    binding._QBGetBindingForNodeOrSchemeOrJWX = [](QBContext*, const FSNodePropertyProviding*, KRStringRef,
                                                   KRStringRef, QBBundleID, QBRolesMask, const QBBundleClass*,
                                                   uint64_t, Quaybell::BindingServices::Binding*) -> OSStatus {
      return -10814;
    };
    binding._QBCanBundleHandleNodeOrSchemeOrJWX = [](QBContext*, QBBundleID bundle, const FSNodePropertyProviding* node,
                                                     KRStringRef, KRStringRef, QBRolesMask roles) -> Boolean {
      kr::Ref<KRStringRef> extension = node->extensionWithError(nullptr);
      // The unit and the roles are logged so that a test can see what was passed on: "node 9 2" is
      // unit 9, as handed out by the registration fake, with roles 2.
      gCalls.push_back("node " + std::to_string(bundle) + " " + std::to_string(roles));
      return text(extension.get()) == "txt";
    };
    binding._QBCanBundleHandleURL = [](QBContext*, QBBundleID, KRURLRef url, QBRolesMask) -> Boolean {
      kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
      gCalls.push_back("url " + text(scheme.get()));
      return text(scheme.get()) == "https";
    };
    binding.QBCopyDefaultApplicationURLForURL = [](KRURLRef url, QBRolesMask,
                                                   kr::Ref<const RZError>* error) -> KRURLRef {
      // Paths ending in .txt get the application; all others get -10814. A new URL is made because
      // the caller releases what it receives, while gAppFolder is only borrowed.
      if (pathOf(url).ends_with(".txt")) return KRURLCreateCopyAppendingPathComponent(nullptr, gAppFolder, KRSTR(""), true);
      *error = Quaybell::makeRZError(RZOSStatusErrorDomain, -10814, "test", 0);
      return nullptr;
    };
    binding.BindingEvaluator_getLocalizedKindStringForJWX = [](KRStringRef type, KRStringRef, QBContext*, KRArrayRef,
                                                               kr::Ref<const RZError>*) -> KRStringRef {
      // leak() gives the string's ownership to the caller, as an entry that returns a raw owned
      // pointer requires.
      return kr::makeString("Kind of " + text(type)).leak();
    };
    binding.BindingEvaluator_getBoundBundleURLs = [](QBContext*, const Quaybell::BindingServices::BundleInfoEvaluation& e,
                                                     kr::Ref<const RZError>* error) -> KRArrayRef {
      // The log line holds the evaluation as the function under test filled it in, with absent
      // names as "(none)". The limit shows whether one application or all of them were asked for.
      gCalls.push_back("bound " + text(e.bundleIdentifier) + " " + text(e.bundleName) + " " +
                       std::to_string(e.creator) + " limit " + std::to_string(e.limit));
      if (text(e.bundleIdentifier) == "com.example.none") {
        *error = Quaybell::makeRZError(RZOSStatusErrorDomain, -10814, "test", 0);
        return nullptr;
      }
      const void* url = gAppFolder;
      return KRArrayCreate(nullptr, &url, 1, &kKRTypeArrayCallBacks);
    };
    Quaybell::RegistrationServices registration;
    registration._QBFindOrRegisterBundleNode = [](QBContext*, FSNode*, QBContainerID, uint32_t options, KRDictionaryRef,
                                                  QBBundleID* outUnit, const QBBundleData**) -> OSStatus {
      // Registration always succeeds with unit 9 and logs its options in decimal, which is how
      // they appear in the expected lists.
      gCalls.push_back("register " + std::to_string(options));
      *outUnit = 9;
      return 0;
    };
    Quaybell::TypeServices types;
    // Only three pairs of tag class and tag are declared. Null for all others makes the caller try
    // its next source or give up.
    types.JWTypeCreatePreferredIdentifierForTag = [](KRStringRef tagClass, KRStringRef tag, KRStringRef) -> KRStringRef {
      const std::string c = text(tagClass), t = text(tag);
      if (c == "com.orvane.ostype" && t == "TEXT") return kr::makeString("public.plain-text").leak();
      if (c == "public.mime-type" && t == "text/html") return kr::makeString("public.html").leak();
      if (c == "public.filename-extension" && t == "md") return kr::makeString("com.example.markdown").leak();
      return nullptr;
    };
    types.JWCreateStringForOSType = [](uint32_t code) -> KRStringRef {
      if (code == 0x01020304) return nullptr;  // no string form
      // The highest byte comes first: 0x54455854 splits into 0x54, 0x45, 0x58 and 0x54, which
      // spells "TEXT", the tag the fake above maps to public.plain-text.
      const char chars[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
      return KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(chars), 4, kKRStringEncodingUTF8, false);
    };
    Quaybell::SecurityServices security;
    security._QBSetNodeQuarantineProperties = [](const FSNode*, Boolean hasValue, KRDictionaryRef) -> OSStatus {
      gCalls.push_back(hasValue ? "quarantine set" : "quarantine removed");
      return 0;
    };
    // A shared_ptr<void> remembers how to destroy what it was made from, so guards of four
    // different types fit in one vector. Each covers its own contract, so the order of their
    // removal does not matter.
    hooks_.push_back(std::make_shared<qbtest::ScopedHooks<Quaybell::BindingServices>>(binding));
    hooks_.push_back(std::make_shared<qbtest::ScopedHooks<Quaybell::RegistrationServices>>(registration));
    hooks_.push_back(std::make_shared<qbtest::ScopedHooks<Quaybell::TypeServices>>(types));
    hooks_.push_back(std::make_shared<qbtest::ScopedHooks<Quaybell::SecurityServices>>(security));
    appURL = fstest::fileURL(app, true);
    // The static pointer is borrowed from appURL and is valid only as long as the fixture. It
    // exists because the fakes cannot reach a member.
    gAppFolder = appURL.get();
    served.start(database.db);
  }
  void TearDown() override {
    // The fakes go first, so none is still installed while the base class takes the tree down.
    hooks_.clear();
    PlatformRoot::TearDown();
  }
  // A failed conversion is reported with the path but does not stop the test, so later checks may
  // then fail on the same item.
  FSRef ref(const std::string& path) {
    FSRef r{};
    EXPECT_TRUE(KRURLGetFSRef(fstest::fileURL(path).get(), &r)) << path;
    return r;
  }

  static inline KRURLRef gAppFolder = nullptr;
  std::string app, doc;
  kr::Ref<KRURLRef> appURL;
  nodeextras::ContextDatabase database;
  // Members are destroyed in reverse order, so the service declared here goes away before the
  // database it serves.
  nodeextras::ServedDatabase served;

 private:
  std::vector<std::shared_ptr<void>> hooks_;
};

TEST_F(ItemFunctionsTest, ItemInformationByURLAndReference) {
  QBItemInfoRecord record{};
  EXPECT_EQ(QBCopyItemInfoForURL(nullptr, 0x04, &record), -50);
  EXPECT_EQ(QBCopyItemInfoForURL(fstest::fileURL(doc).get(), 0x04, nullptr), -50);
  // Only failure is required for a missing file; the exact status is left open.
  EXPECT_NE(QBCopyItemInfoForURL(fstest::fileURL(tree.path("missing")).get(), 0x04, &record), 0);
  ASSERT_EQ(QBCopyItemInfoForURL(fstest::fileURL(doc).get(), 0x05, &record), 0);
  EXPECT_EQ(record.flags, 0x1u);
  EXPECT_EQ(text(record.extension), "txt");
  // The extension in the record is owned by the caller and has to be released after a successful
  // call.
  KRRelease(record.extension);

  FSRef r = ref(doc);
  ASSERT_EQ(QBCopyItemInfoForRef(&r, 0x04, &record), 0);
  EXPECT_EQ(record.flags, 0x1u);
  // A zeroed reference is a valid pointer that names no item, so the answer is -43 and not the -50
  // given for null arguments.
  FSRef none{};
  EXPECT_EQ(QBCopyItemInfoForRef(&none, 0x04, &record), -43);
}

TEST_F(ItemFunctionsTest, Attributes) {
  FSRef r = ref(doc);
  KRTypeRef value = nullptr;
  EXPECT_EQ(QBCopyItemAttribute(&r, 0, kQBItemRoleHandlerDisplayName, &value), -10662);
  EXPECT_EQ(QBCopyItemAttribute(&r, 0, KRSTR("QBItemUnknown"), &value), -50);
  EXPECT_EQ(QBCopyItemAttribute(nullptr, 0, kQBItemExtension, &value), -50);
  ASSERT_EQ(QBCopyItemAttribute(&r, 0, kQBItemExtension, &value), 0);
  EXPECT_EQ(text(static_cast<KRStringRef>(value)), "txt");
  KRRelease(value);
  // Of the four calls above, the one with a null reference stops before it registers anything. The
  // number 33554432 is 0x2000000.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"register 33554432", "register 33554432", "register 33554432"}));

  // The URL wins over the reference.
  const std::string other = tree.file("other.md");
  kr::Ref<KRURLRef> otherURL = fstest::fileURL(other);
  // Both members are set, to files with different extensions. The "md" found below can only come
  // from the URL, as the reference leads to a .txt file.
  QBExtendedFSRefInfo info{&r, otherURL.get()};
  kr::Ref<KRArrayRef> names = nodeextras::strings({"QBItemExtension"});
  KRDictionaryRef attributes = nullptr;
  ASSERT_EQ(_QBCopyItemAttributesForRefInfo(&info, 0, names.get(), &attributes), 0);
  // The value belongs to the dictionary, so only the dictionary is released.
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(attributes, kQBItemExtension))), "md");
  KRRelease(attributes);
  QBExtendedFSRefInfo empty{nullptr, nullptr};
  EXPECT_EQ(_QBCopyItemAttributesForRefInfo(&empty, 0, names.get(), &attributes), -50);
  KRStringRef type = nullptr;
  EXPECT_EQ(_QBCopyTypeIdentifierForItemRefInfo(nullptr, 0, &type), -50);
  EXPECT_EQ(_QBCopyTypeIdentifierForItemRefInfo(&empty, 0, &type), -50);

  // Only the quarantine properties can be set.
  kr::Ref<KRDictionaryRef> properties = kr::adopt(static_cast<KRDictionaryRef>(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks)));
  kr::Ref<KRArrayRef> array = nodeextras::strings({"x"});
  gCalls.clear();
  // The attribute is checked before the value: a dictionary is refused with -10663 here, while the
  // right attribute with an array gives -50. Neither call reaches the security fake, as the log
  // below shows.
  EXPECT_EQ(QBSetItemAttribute(&r, 0, kQBItemDisplayName, properties.get()), -10663);
  EXPECT_EQ(QBSetItemAttribute(&r, 0, kQBItemQuarantineProperties, array.get()), -50);
  // The null object, unlike a null pointer, is a real value, and it asks for the properties to be
  // removed. An empty dictionary in the next call still counts as setting them.
  EXPECT_EQ(QBSetItemAttribute(&r, 0, kQBItemQuarantineProperties, kKRNull), 0);
  EXPECT_EQ(QBSetItemAttribute(&r, 0, KRSTR("QBItemQuarantineProperties"), properties.get()), 0);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"quarantine removed", "quarantine set"}));
}

TEST_F(ItemFunctionsTest, KindStringsOfTypes) {
  struct Case {
    const char* what;
    uint32_t type;
    KRStringRef extension;
    OSStatus status;
    std::string kind;
  } cases[] = {
      {"declared extension", 0, KRSTR("md"), 0, "Kind of com.example.markdown"},
      {"undeclared extension, declared code", 0x54455854, KRSTR("zzz"), 0, "Kind of public.plain-text"},
      {"no extension, no code", 0x3F3F3F3F, nullptr, -50, ""},
      {"undeclared extension, no code", 0, KRSTR("zzz"), -50, ""},
      {"a code without a string form", 0x01020304, nullptr, -4960, ""},
  };
  // The extension is tried first and the code second. With "zzz" and 0x54455854 the extension
  // finds no type, the code becomes "TEXT", and the kind is that of public.plain-text. Both 0 and
  // 0x3F3F3F3F count as no code, which leaves nothing to look up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KRStringRef kind = nullptr;
    EXPECT_EQ(QBCopyKindStringForTypeInfo(c.type, 0x51554159, c.extension, &kind), c.status);
    // On failure the out value has to stay null, which is compared as an empty text.
    EXPECT_EQ(kind ? text(kind) : "", c.kind);
    if (kind) KRRelease(kind);
  }
  KRStringRef kind = nullptr;
  ASSERT_EQ(QBCopyKindStringForMIMEType(KRSTR("text/html"), &kind), 0);
  EXPECT_EQ(text(kind), "Kind of public.html");
  KRRelease(kind);
  EXPECT_EQ(QBCopyKindStringForMIMEType(nullptr, &kind), -50);
}

TEST_F(ItemFunctionsTest, ExtensionHiding) {
  EXPECT_EQ(QBSetExtensionHiddenForURL(nullptr, true), -50);
  // Hiding comes first so that the second round has a set flag to clear.
  for (Boolean hide : {Boolean(true), Boolean(false)}) {
    ASSERT_EQ(QBSetExtensionHiddenForURL(fstest::fileURL(doc).get(), hide), 0);
    kr::Ref<const kr::Object> value;
    ASSERT_TRUE(node(doc)->getResourceValue(&value, RZURLHasHiddenExtensionKey, kFSNodeResourceValueAllowIO, nullptr));
    // The value is compared by address with the one true object. The round with false therefore
    // proves only that the value is something else than true.
    EXPECT_EQ(value.get() == static_cast<const kr::Object*>(static_cast<KRTypeRef>(kKRBooleanTrue)), bool(hide));
  }
  FSRef r = ref(doc);
  EXPECT_EQ(QBSetExtensionHiddenForRef(&r, true), 0);
}

TEST_F(ItemFunctionsTest, WhichApplicationOpensAnItem) {
  // Starting from true shows that a failing call clears the answer: the call with a null URL must
  // leave false behind.
  Boolean accepts = true;
  EXPECT_EQ(QBCanURLAcceptURL(fstest::fileURL(doc).get(), appURL.get(), 2, 0, nullptr), -50);
  EXPECT_EQ(QBCanURLAcceptURL(nullptr, appURL.get(), 2, 0, &accepts), -50);
  EXPECT_FALSE(accepts);
  ASSERT_EQ(QBCanURLAcceptURL(fstest::fileURL(doc).get(), appURL.get(), 2, 0, &accepts), 0);
  EXPECT_TRUE(accepts);
  ASSERT_EQ(QBCanURLAcceptURL(webURL().get(), appURL.get(), 2, 0, &accepts), 0);
  EXPECT_TRUE(accepts);
  // Each successful call registers the application and then asks about the item, the file by node
  // and the web address by scheme. The two refused calls add nothing. The number 167772160 is
  // 0xA000000, that is 0x8000000 and 0x2000000.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"register 167772160", "node 9 2", "register 167772160", "url https"}));
  accepts = true;
  EXPECT_NE(QBCanURLAcceptURL(fstest::fileURL(doc).get(), fstest::fileURL(tree.path("gone.app"), true).get(), 2, 0,
                              &accepts),
            0);
  EXPECT_FALSE(accepts);

  FSRef appRef{};
  KRURLRef url = nullptr;
  ASSERT_EQ(QBGetApplicationForURL(fstest::fileURL(doc).get(), 2, &appRef, &url), 0);
  // Paths are compared instead of URLs, since the same folder can be reached through URLs made in
  // different ways, such as the file reference URL below.
  EXPECT_EQ(pathOf(url), pathOf(appURL.get()));
  KRRelease(url);
  kr::Ref<KRURLRef> back = kr::adopt(_KRURLCreateFileReferenceURLFromFSRef(nullptr, &appRef));
  EXPECT_EQ(pathOf(back.get()), pathOf(appURL.get()));
  // The old pointer was just released. Clearing it gives the null check after the failing call a
  // meaning.
  url = nullptr;
  EXPECT_EQ(QBGetApplicationForURL(webURL().get(), 2, nullptr, &url), -10814);
  EXPECT_EQ(url, nullptr);
}

TEST_F(ItemFunctionsTest, ApplicationsByDescription) {
  KRURLRef url = nullptr;
  // A code of 0x3F3F3F3F counts as no code, just like 0, so with no identifier or name there is
  // nothing to search for. Empty strings count as missing too.
  EXPECT_EQ(QBFindApplicationForInfo(0x3F3F3F3F, nullptr, nullptr, nullptr, &url), -50);
  EXPECT_EQ(QBFindApplicationForInfo(0, KRSTR(""), KRSTR(""), nullptr, &url), -50);
  ASSERT_EQ(QBFindApplicationForInfo(0, nullptr, KRSTR("Viewer"), nullptr, &url), 0);
  EXPECT_EQ(pathOf(url), pathOf(appURL.get()));
  KRRelease(url);
  // The status comes from the binding fake's error and is passed through unchanged.
  EXPECT_EQ(QBFindApplicationForInfo(0, KRSTR("com.example.none"), nullptr, nullptr, &url), -10814);

  kr::Ref<const RZError> error;
  EXPECT_EQ(QBCopyApplicationURLsForBundleIdentifier(KRSTR(""), &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);
  kr::Ref<KRArrayRef> urls = kr::adopt(QBCopyApplicationURLsForBundleIdentifier(KRSTR("com.example.viewer"), &error));
  ASSERT_TRUE(urls);
  EXPECT_EQ(KRArrayGetCount(urls.get()), 1);
  // Only the searches that had something to look for reached the binding contract. Finding a
  // single application asks with limit 1, while listing all URLs of an identifier asks with limit
  // 0.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"bound (none) Viewer 0 limit 1", "bound com.example.none (none) 0 limit 1",
                                              "bound com.example.viewer (none) 0 limit 0"}));
}

}  // namespace
