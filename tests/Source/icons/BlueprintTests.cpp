// Blueprints and volume bindings: the flags, special folders, file types and
// bindings chosen from an item's resource values (faked for the cases a
// machine cannot show, real files, links, alias files and bookmarks for the
// rest), the UI agent's access answer, and the volume classification.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DWQ/DWQCollections.h"
#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURLResources.h"
#include "Log/Log.h"
#include "Log/Sink.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingBlueprint.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/VolumeBindings.h"
#include "Support/LogCapture.h"
#include "icons/BindingServices.h"
#include "icons/BlueprintServices.h"
#include "Support/ScratchFolder.h"

using namespace Quaybell::Icons;
using Log::CaptureSink;
using qbtest::logged;

namespace {

// The comma expression calls the setter while this file's static objects are initialised, so the
// switch is already on when a test body runs. The constant exists only to carry that call.
const bool kPrivateDataShown = (Log::setPrivateDataShown(true), true);

constexpr OSType C(const char (&s)[5]) {
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}

kr::Ref<KRStringRef> S(const std::string& text) { return kr::makeString(text); }
// A null string reads as "(none)", which keeps it apart from an empty string in comparisons and
// avoids building a std::string from a null pointer.
std::string str(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "(none)"; }

// The caller says whether the path is a folder, which lets invented paths such as /q/stuff stand
// for folders. The length is passed along because the path goes in as bytes. kr::adopt takes over
// the reference the create call returns.
kr::Ref<KRURLRef> pathURL(const std::string& path, bool directory) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), directory));
}
// Gives "(none)" for a null URL and also when the conversion reports failure. In the second case
// the buffer was never initialised, so it must not be read.
std::string pathOf(KRURLRef url) {
  if (!url) return "(none)";
  uint8_t buffer[2048];
  return KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer) ? reinterpret_cast<char*>(buffer) : "(none)";
}

// Resource values of a fake item.
struct Values {
  // The map orders its keys by the reference itself, not by the text, and does not own them. They
  // must therefore be the lasting key constants: two equal strings made separately would count as
  // two keys.
  std::map<KRStringRef, kr::Ref<KRTypeRef>> entries;
  // Setting a key again replaces its value. Arguments are often temporaries such as S(path) that
  // end with the statement, so the entry holds its own kr::Ref and not the bare pointer. Returning
  // *this lets the test tables chain calls in one expression.
  Values& set(KRStringRef key, KRTypeRef value) {
    entries[key] = kr::Ref<KRTypeRef>(value);
    return *this;
  }
  Values& flag(KRStringRef key, bool on = true) { return set(key, on ? kKRBooleanTrue : kKRBooleanFalse); }
  Values& canonical(const std::string& path) { return set(kKRURLCanonicalPathKey, S(path)); }
  Values& path(const std::string& path) { return set(kKRURLPathKey, S(path)); }
  Values& dir() { return flag(kKRURLIsDirectoryKey); }
  Values& package() { return dir().flag(kKRURLIsPackageKey); }
  // The first 16 Pathwick bytes: type code (native order) and flags word.
  Values& pathwick(OSType type, uint16_t flags, size_t length = 32) {
    // The type goes to bytes 0 to 3 and the flags to bytes 8 and 9; everything else stays zero. A
    // length of 12 has room for both, so the table row that expects such data to be ignored shows
    // that the length alone decides there, not a missing field.
    std::vector<uint8_t> bytes(length, 0);
    if (length >= 4) std::memcpy(bytes.data(), &type, 4);
    if (length >= 10) std::memcpy(bytes.data() + 8, &flags, 2);
    return set(_kKRURLPathwickInfoKey, kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size()))));
  }
  Values& resourceForkSize(int64_t size) {
    return set(_kKRURLFileSizeOfResourceForkKey, kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &size)));
  }
  // Builds a new dictionary on each call and hands its reference to the caller, which has to
  // release it. The tests wrap the result in kr::adopt for that. Later changes to the entries do
  // not reach a dictionary already given out.
  KRDictionaryRef copy() const {
    KRMutableDictionaryRef d =
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
    for (const auto& [key, value] : entries) KRDictionarySetValue(d, key, value);
    return d;
  }
};

// Fake items by path: the blueprint reads their values from here, and a
// sandboxed process asks a fake agent that answers `agentFlags`.
struct FakeItems {
  // The hooks installed below are lambdas without captures, so they can reach only static state.
  // That is why the items, the switches and the record of requests are shared statics and not
  // members of one object.
  static std::map<std::string, Values>& items() {
    static std::map<std::string, Values> shared;
    return shared;
  }
  static inline int asked = 0;
  static inline std::string askedPath;
  static inline int64_t askedCommand = 0;
  static inline bool sandboxed = false;
  static inline bool agentAnswers = true;
  static inline uint64_t agentFlags = 0;

  // Member initialisers run before the constructor body, so these two copies hold the services as
  // they were before the fakes go in. Moving the assignments into the body after the hooks are set
  // would save the fakes instead.
  BlueprintServices savedBlueprint = blueprintServices();
  BindingServices savedBinding = bindingServices();
  FakeItems() {
    // The list of requested keys is ignored, and a known path answers with whatever its Values
    // hold. A path that was not added answers null, which is how the tests make an item
    // unreadable.
    blueprintServices().copyResourceValues = [](KRURLRef url, KRArrayRef) -> KRDictionaryRef {
      auto found = items().find(pathOf(url));
      return found == items().end() ? nullptr : found->second.copy();
    };
    blueprintServices().isSandboxed = [] { return sandboxed; };
    // The request is counted and its contents recorded before the decision whether to answer, so
    // an agent that stays silent still counts as asked once. A missing path is stored as an empty
    // string because std::string cannot be built from null.
    blueprintServices().sendAgentRequest = [](dwq_object_t request) -> dwq_object_t {
      ++asked;
      askedCommand = dwq_dictionary_get_int64(request, "cmd");
      const char* p = dwq_dictionary_get_string(request, "path");
      askedPath = p ? p : "";
      if (!agentAnswers) return nullptr;
      dwq_object_t reply = dwq_dictionary_create(nullptr, nullptr, 0);
      dwq_dictionary_set_uint64(reply, "flags", agentFlags);
      return reply;
    };
    // No database here: bundles have no stored facts.
    bindingServices().loadBundleInfo = [](KRURLRef, BundleInfo*) { return false; };
  }
  // The statics outlive this object, so it must clear the items and put the switches back;
  // otherwise the next test would start with this one's fake items or a sandboxed process. It also
  // returns both service tables to the saved copies.
  ~FakeItems() {
    blueprintServices() = savedBlueprint;
    bindingServices() = savedBinding;
    items().clear();
    asked = 0;
    sandboxed = false;
    agentAnswers = true;
    agentFlags = 0;
  }
};

// Owns one binding count and gives it back when the scope ends, including when a failed ASSERT
// returns early. Copying is deleted because two holders of one pointer would release the same
// count twice. A null binding is accepted at construction, but the arrow does not check for it, so
// tests assert on b first where null is possible.
struct Held {
  Binding* b;
  explicit Held(Binding* binding) : b(binding) {}
  ~Held() {
    if (b) BindingManager::Release(b, false);
  }
  Held(const Held&) = delete;
  Binding* operator->() const { return b; }
};

std::string home() {
  kr::Ref<KRStringRef> h = kr::adopt(KRCopyHomeDirectoryPath());
  return str(h);
}

}  // namespace

// ---- Blueprints from resource values ---------------------------------------------------------

TEST(BindingBlueprints, ValuesDecideFlagsSpecialFoldersFileTypesAndClasses) {
  // Must exist before the first blueprint or binding is made, since both read resource values
  // through the hooks it installs.
  FakeItems fake;
  const std::string h = home();
  // The home rows below are built by adding to this path. Without a home folder they would test
  // paths that begin with "(none)", so the test stops here.
  ASSERT_NE(h, "(none)");
  struct Case {
    const char* name;
    // Serves twice: as the key under which the fake stores the values and as the path of the URL
    // handed to the blueprint. Both must agree, or the item turns into an unreadable one.
    std::string path;
    bool directory;
    Values values;
    // The expected bits add up. A read-only folder is 0x2 for the directory plus 0x200, giving
    // 0x202, and an unreadable one is 0x2 plus 0x100, giving 0x102. A folder that is neither
    // readable nor writable gets 0x400 alone, so 0x402 and not 0x302.
    uint64_t flags;
    uint64_t special;
    OSType fileType;
    BindingClass cls;
  };
  // Several rows come in pairs that differ in one value, which pins down the rule. Share.APPEX as
  // a package has 0x2042, while Share.appex as a mere folder has 0x2, so the extension needs the
  // package key and its case does not matter. The executable key gives a file 0x1 but adds nothing
  // to a folder. An empty resource fork cancels the custom icon of a file, but not that of a
  // folder.
  const std::vector<Case> cases = {
      {"plain file", "/q/note.txt", false, Values().canonical("/q/note.txt"), 0, kSpecialFolderNone, C("????"), kFileInfoBindingClass},
      {"file without extension", "/q/README", false, Values().canonical("/q/README"), 0, kSpecialFolderNone, 0, kFileInfoBindingClass},
      {"plain folder", "/q/stuff", true, Values().canonical("/q/stuff").dir(), 0x2, kSpecialFolderNone, C("fldr"), kFileInfoBindingClass},
      {"home", h, true, Values().canonical(h).dir(), 0x2, kSpecialFolderHome, C("ufld"), kFileInfoBindingClass},
      {"home Documents", h + "/Documents", true, Values().canonical(h + "/Documents").dir(), 0x2, kSpecialFolderDocuments, C("docs"), kFileInfoBindingClass},
      {"home Public", h + "/Public", true, Values().canonical(h + "/Public").dir(), 0x2, kSpecialFolderPublic, C("pubf"), kFileInfoBindingClass},
      {"home Applications", h + "/Applications", true, Values().canonical(h + "/Applications").dir(), 0x2, kSpecialFolderApplications, C("apps"), kFileInfoBindingClass},
      {"inside home Library", h + "/Library/Caches", true, Values().canonical(h + "/Library/Caches").dir(), 0x2, kSpecialFolderNone, C("fldr"), kFileInfoBindingClass},
      {"cloud drive Desktop", h + "/Library/CloudStorage/Nimbrel Drive/Desktop", true,
       Values().canonical(h + "/Library/CloudStorage/Nimbrel Drive/Desktop").dir(), 0x2, kSpecialFolderDesktop, C("desk"), kFileInfoBindingClass},
      {"Utilities", "/Applications/Utilities", true, Values().canonical("/Applications/Utilities").dir(), 0x2, kSpecialFolderUtilities, 0x757469C4, kFileInfoBindingClass},
      {"Users", "/Users", true, Values().canonical("/Users").dir(), 0x2, kSpecialFolderUsers, 0x77666C64, kFileInfoBindingClass},
      {"System", "/System", true, Values().canonical("/System").dir(), 0x2, kSpecialFolderSystem, C("hlds"), kFileInfoBindingClass},
      {"System Library", "/System/Library", true, Values().canonical("/System/Library").dir(), 0x2, kSpecialFolderLibrary, C("extn"), kFileInfoBindingClass},
      {"internal Developer", "/OrvaneInternal/Developer", true, Values().canonical("/OrvaneInternal/Developer").dir(), 0x2, kSpecialFolderDeveloper, C("devf"), kFileInfoBindingClass},
      {"Utilities elsewhere", "/q/Utilities", true, Values().canonical("/q/Utilities").dir(), 0x2, kSpecialFolderNone, C("fldr"), kFileInfoBindingClass},
      // Without a canonical path the URL's path gives parent, name and extension.
      {"path key only", h + "/Music", true, Values().path(h + "/Music").dir(), 0x2, kSpecialFolderMusic, 0x73706B69, kFileInfoBindingClass},
      {"appex in capitals", "/q/Share.APPEX", true, Values().canonical("/q/Share.APPEX").package(), 0x2042, kSpecialFolderNone, C("????"), kBundleBindingClass},
      {"app not an application", "/q/Tool.app", true, Values().canonical("/q/Tool.app").package().flag(kKRURLIsApplicationKey, false),
       0x62, kSpecialFolderNone, C("????"), kBundleBindingClass},
      {"canned search", "/q/myDocuments.cannedSearch", true, Values().canonical("/q/myDocuments.cannedSearch").package(),
       0x2042, kSpecialFolderNone, C("????"), kBundleBindingClass},
      {"appex not a package", "/q/Share.appex", true, Values().canonical("/q/Share.appex").dir(), 0x2, kSpecialFolderNone, C("????"), kFileInfoBindingClass},
      {"executable file", "/q/tool", false, Values().canonical("/q/tool").flag(kKRURLIsExecutableKey), 0x1, kSpecialFolderNone, 0, kFileInfoBindingClass},
      {"executable folder", "/q/bin", true, Values().canonical("/q/bin").dir().flag(kKRURLIsExecutableKey), 0x2, kSpecialFolderNone, C("fldr"), kFileInfoBindingClass},
      {"locked", "/q/locked.txt", false, Values().canonical("/q/locked.txt").flag(kKRURLIsUserImmutableKey), 0x80, kSpecialFolderNone, C("????"), kFileInfoBindingClass},
      {"read-only folder", "/q/ro", true, Values().canonical("/q/ro").dir().flag(kKRURLIsWritableKey, false), 0x202, kSpecialFolderNone, C("fldr"), kFileInfoBindingClass},
      {"drop box", "/q/db", true, Values().canonical("/q/db").dir().flag(kKRURLIsReadableKey, false), 0x102, kSpecialFolderNone, C("fldr"), kFileInfoBindingClass},
      {"private folder", "/q/pv", true, Values().canonical("/q/pv").dir().flag(kKRURLIsReadableKey, false).flag(kKRURLIsWritableKey, false),
       0x402, kSpecialFolderNone, C("fldr"), kFileInfoBindingClass},
      {"a link is no alias", "/q/both", false, Values().canonical("/q/both").flag(kKRURLIsSymbolicLinkKey).flag(kKRURLIsAliasFileKey),
       0x4, kSpecialFolderNone, 0, kLinkBindingClass},
      {"alias", "/q/alias", false, Values().canonical("/q/alias").flag(kKRURLIsAliasFileKey), 0x8, kSpecialFolderNone, 0, kLinkBindingClass},
      {"type from Pathwick", "/q/letter", false, Values().canonical("/q/letter").pathwick(C("TEXT"), 0), 0, kSpecialFolderNone, C("TEXT"), kFileInfoBindingClass},
      {"short Pathwick ignored", "/q/short.txt", false, Values().canonical("/q/short.txt").pathwick(C("TEXT"), 0x0400, 12), 0, kSpecialFolderNone, C("????"), kFileInfoBindingClass},
      {"custom icon, fork unknown", "/q/c1.txt", false, Values().canonical("/q/c1.txt").pathwick(0, 0x0400), 0x10, kSpecialFolderNone, C("????"), kCustomBindingClass},
      {"custom icon, empty fork", "/q/c2.txt", false, Values().canonical("/q/c2.txt").pathwick(0, 0x0400).resourceForkSize(0), 0, kSpecialFolderNone, C("????"), kFileInfoBindingClass},
      {"custom icon, fork", "/q/c3.txt", false, Values().canonical("/q/c3.txt").pathwick(0, 0x0400).resourceForkSize(300), 0x10, kSpecialFolderNone, C("????"), kCustomBindingClass},
      {"custom folder icon, empty fork", "/q/cf", true, Values().canonical("/q/cf").dir().pathwick(0, 0x0400).resourceForkSize(0), 0x12, kSpecialFolderNone, C("fldr"), kCustomBindingClass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values have to be in place before the blueprint is constructed. Entries from earlier
    // rows stay in the map, which does no harm because each lookup uses the full path.
    FakeItems::items()[c.path] = c.values;
    kr::Ref<KRURLRef> url = pathURL(c.path, c.directory);
    BindingBlueprint blueprint(url.get());
    EXPECT_EQ(blueprint.flags(), c.flags);
    EXPECT_EQ(blueprint.specialFolderType(), c.special);
    EXPECT_EQ(blueprint.fileType(), c.fileType);
    // Goes from the URL through the manager, using the same fake values as the blueprint above, so
    // a mismatch between the two shows up within one row.
    Held binding(BindingManager::CreateWithURL(url, false));
    ASSERT_NE(binding.b, nullptr);
    EXPECT_EQ(binding->getBindingClass(), c.cls);
    if (c.cls == kCustomBindingClass) {
      // Over the binding the item would otherwise have had.
      auto* custom = static_cast<CustomBinding*>(binding.b);
      ASSERT_NE(custom->base(), nullptr);
      EXPECT_EQ(custom->base()->getBindingClass(), kFileInfoBindingClass);
      EXPECT_EQ(custom->base()->getType(), c.fileType);
      EXPECT_EQ(pathOf(static_cast<KRURLRef>(custom->getResource())), c.path);
    }
  }
  // An item whose values cannot be read: a file binding of nothing.
  kr::Ref<KRURLRef> unknown = pathURL("/q/unreadable.txt", false);
  BindingBlueprint empty(unknown.get());
  EXPECT_EQ(empty.flags(), 0u);
  EXPECT_EQ(empty.specialFolderType(), kSpecialFolderNotComputed);
  EXPECT_EQ(empty.extension(), nullptr);
  Held binding(BindingManager::CreateWithURL(unknown, false));
  EXPECT_EQ(binding->getBindingClass(), kFileInfoBindingClass);
  EXPECT_EQ(binding->getType(), 0u);
  EXPECT_EQ(binding->getBindingFlags(), 0u);
}

TEST(BindingBlueprints, TheRootBecomesACustomIconOverTheDataVolume) {
  FakeItems fake;
  // The same string is the key of the fake entry and the expected result, so it is built with
  // kr::places::rooted and not written out as a plain literal.
  const std::string data = kr::places::rooted("/System/Volumes/Data");
  FakeItems::items()["/"] = Values().canonical("/").path("/").dir().flag(kKRURLIsVolumeKey);
  FakeItems::items()[data] = Values().canonical(data).path(data).dir().flag(kKRURLIsVolumeKey);
  kr::Ref<KRURLRef> root = pathURL("/", true);
  BindingBlueprint blueprint(root.get());
  EXPECT_EQ(pathOf(blueprint.url()), data);
  // 0x1012 is 0x1000 for the volume, 0x10 for the custom icon and 0x2 for the directory. The
  // unsubstituted case further down has 0x1002, the same value without the icon bit.
  EXPECT_EQ(blueprint.flags(), 0x1012u);  // the substituted volume gets the custom-icon flag
  Held binding(BindingManager::CreateWithURL(root, false));
  ASSERT_EQ(binding->getBindingClass(), kCustomBindingClass);
  EXPECT_EQ(pathOf(static_cast<KRURLRef>(binding->getResource())), data);
  auto* custom = static_cast<CustomBinding*>(binding.b);
  ASSERT_NE(custom->base(), nullptr);
  EXPECT_EQ(custom->base()->getBindingClass(), kVolumeBindingClass);
  // The root's own values travel with the substituted ones.
  KRDictionaryRef substituted = nullptr;
  KRURLRef substitutedURL = nullptr;
  kr::Ref<KRDictionaryRef> rootValues = kr::adopt(FakeItems::items()["/"].copy());
  // The call looks up the data volume's values through the fake hook. On success it fills both
  // out-parameters with references the caller owns, hence the two kr::adopt calls. ASSERT keeps
  // the test from going on with pointers that were not filled.
  ASSERT_TRUE(BindingBlueprint::copySubstitutedURLAndProperties(rootValues, &substitutedURL, &substituted));
  kr::Ref<KRDictionaryRef> merged = kr::adopt(substituted);
  kr::Ref<KRURLRef> mergedURL = kr::adopt(substitutedURL);
  EXPECT_TRUE(KRDictionaryGetValue(merged, S("com.orvane.Glyphworks.originalProperties")) != nullptr);

  // When the data volume cannot be read nothing is replaced: the root's own
  // volume binding, no custom icon.
  FakeItems::items().erase(data);
  // With the entry erased, the hook returns null for the data volume. A new blueprint is needed
  // because the first one already holds the substituted URL and flags.
  BindingBlueprint unsubstituted(root.get());
  EXPECT_EQ(pathOf(unsubstituted.url()), "/");
  EXPECT_EQ(unsubstituted.flags(), 0x1002u);
  Held volume(BindingManager::CreateWithURL(root, false));
  EXPECT_EQ(volume->getBindingClass(), kVolumeBindingClass);
  // Only the root is substituted.
  FakeItems::items()["/q"] = Values().canonical("/q").path("/q").dir().flag(kKRURLIsVolumeKey);
  kr::Ref<KRDictionaryRef> other = kr::adopt(FakeItems::items()["/q"].copy());
  EXPECT_FALSE(BindingBlueprint::copySubstitutedURLAndProperties(other, &substitutedURL, &substituted));
}

TEST(BindingBlueprints, ASandboxedProcessAsksTheAgentAboutFoldersItCannotFullyUse) {
  FakeItems fake;
  // The agent's answer is read as two bits: 4 for readable and 2 for writable. So 6 leaves no
  // access flag, 4 means read-only, 2 means drop box and 0 means private. 0xF9 | 2 is 0xFB, where
  // bit 2 is set and bit 4 is clear, so the result is a drop box whatever the other bits say.
  // Without an answer the item's own values decide.
  struct Case {
    const char* name;
    bool sandboxed;
    bool readable, writable;
    bool answers;
    uint64_t agentFlags;
    int asked;
    uint64_t accessFlag;
  };
  const Case cases[] = {
      {"full access asks nothing", true, true, true, true, 0, 0, 0},
      {"read-only, agent says read-write", true, true, false, true, 6, 1, 0},
      {"read-only, agent agrees", true, true, false, true, 4, 1, kBindingFlagReadOnlyFolder},
      {"read-only, agent says nothing", true, true, false, true, 0, 1, kBindingFlagPrivateFolder},
      {"only bits 2 and 4 count", true, false, false, true, 0xF9 | 2, 1, kBindingFlagDropBox},
      {"no agent", true, true, false, false, 0, 1, kBindingFlagReadOnlyFolder},
      {"not sandboxed", false, true, false, true, 6, 0, kBindingFlagReadOnlyFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The statics carry over from one row to the next, so each pass sets all the switches and
    // zeroes the counter before it builds the blueprint. The item's path stays the same and its
    // values are replaced.
    FakeItems::sandboxed = c.sandboxed;
    FakeItems::agentAnswers = c.answers;
    FakeItems::agentFlags = c.agentFlags;
    FakeItems::asked = 0;
    FakeItems::items()["/q/box"] = Values().canonical("/q/box").dir().flag(kKRURLIsReadableKey, c.readable).flag(kKRURLIsWritableKey, c.writable);
    kr::Ref<KRURLRef> url = pathURL("/q/box", true);
    BindingBlueprint blueprint(url.get());
    // Checked before flags() is called, so the request has to be made while the blueprint is being
    // constructed.
    EXPECT_EQ(FakeItems::asked, c.asked);
    // The mask 0x700 covers the three access bits 0x100, 0x200 and 0x400. It drops the directory
    // bit, which is set in all these rows.
    EXPECT_EQ(blueprint.flags() & 0x700, c.accessFlag);
    // The recorded command and path keep their contents from an earlier request, so they say
    // something only about rows in which the agent was asked.
    if (c.asked) {
      EXPECT_EQ(FakeItems::askedCommand, 5);
      EXPECT_EQ(FakeItems::askedPath, "/q/box");
    }
  }
}

// ---- Real files, links, alias files and bookmarks ------------------------------------------------

namespace {

class DiskItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string that stays alive
    // while the folder pointer is used.
    std::string folderText = qbtest::scratchPattern("qb-blueprints-XXXXXX");
    char* folder = folderText.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The temporary folder may itself be reached through a symbolic link. The canonical form
    // removes such links, so that paths built from dir_ match the canonical paths read from the
    // items.
    dir_ = std::filesystem::canonical(folder).string();
    std::ofstream(dir_ + "/note.txt") << "x";
    std::filesystem::create_directory(dir_ + "/Folder");
    ASSERT_EQ(symlink((dir_ + "/note.txt").c_str(), (dir_ + "/link").c_str()), 0);
    // Only the bundle lookup is replaced here. Resource values and bookmarks come from the real
    // services, unlike in the tests that use FakeItems.
    bindingServices().loadBundleInfo = [](KRURLRef, BundleInfo*) { return false; };
  }
  void TearDown() override {
    bindingServices() = saved_;
    std::filesystem::remove_all(dir_);
  }
  kr::Ref<KRURLRef> url(const std::string& name, bool directory = false) { return pathURL(dir_ + "/" + name, directory); }
  // Bookmark data of an item; with type binding data, the same bookmark
  // recording that data as the item's "_KRURLTypeBindingKey" (the value its
  // property provider would have given).
  kr::Ref<KRDataRef> bookmark(const std::string& name, KRDataRef typeBinding = nullptr, bool directory = false) {
    // These are the values the bookmark records beside the item's location. A blueprint made from
    // the bookmark can use them later, even when the item is gone.
    const void* keys[] = {kKRURLIsSymbolicLinkKey, kKRURLIsDirectoryKey, kKRURLCanonicalPathKey, kKRURLIsAliasFileKey,
                          kKRURLIsPackageKey};
    kr::Ref<KRArrayRef> keyArray = kr::adopt(KRArrayCreate(nullptr, keys, 5, &kKRTypeArrayCallBacks));
    kr::Ref<KRDataRef> made = kr::adopt(KRURLCreateBookmarkData(nullptr, url(name, directory), 0, keyArray, nullptr, nullptr));
    if (!made || !typeBinding) return made;
    // The rewrite relies on the data's layout: eight bytes of header, a four-byte length, then a
    // property list from byte 12 on. The pointer looks into the bookmark's own storage, so made
    // must stay alive until the header has been copied at the end.
    const uint8_t* bytes = KRDataGetBytePtr(made);
    kr::Ref<KRDataRef> list = kr::adopt(KRDataCreate(nullptr, bytes + 12, KRDataGetLength(made) - 12));
    // Mutable containers are requested because the next step adds a key to the top dictionary,
    // which a list read in the ordinary way would not allow.
    kr::Ref<KRPropertyListRef> recorded =
        kr::adopt(KRPropertyListCreateWithData(nullptr, list, kKRPropertyListMutableContainers, nullptr, nullptr));
    if (!recorded) return nullptr;
    KRDictionarySetValue(static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<const void*>(recorded.get()))),
                         _kKRURLTypeBindingKey, typeBinding);
    kr::Ref<KRDataRef> written = kr::adopt(KRPropertyListCreateData(nullptr, recorded, kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
    std::vector<uint8_t> out(bytes, bytes + 8);
    const uint32_t length = static_cast<uint32_t>(KRDataGetLength(written));
    // The list has grown, so its length is written afresh, lowest byte first. A length of 300, or
    // 0x12C, becomes 2C 01 00 00. Keeping the old value would cut off the end of the list.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    out.insert(out.end(), KRDataGetBytePtr(written), KRDataGetBytePtr(written) + length);
    return kr::adopt(KRDataCreate(nullptr, out.data(), static_cast<KRIndex>(out.size())));
  }

  // Initialised when the fixture object is built, before SetUp replaces the hook, so TearDown
  // restores the original services. GoogleTest builds a new fixture for each test.
  BindingServices saved_ = bindingServices();
  std::string dir_;
};

}  // namespace

TEST_F(DiskItems, FilesFoldersLinksAndAliasFilesGetTheirBindings) {
  Held file(BindingManager::CreateWithURL(url("note.txt"), false));
  EXPECT_EQ(file->getBindingClass(), kFileInfoBindingClass);
  EXPECT_EQ(str(file->getExtension()), "txt");
  Held folder(BindingManager::CreateWithURL(url("Folder", true), false));
  EXPECT_EQ(folder->getBindingClass(), kFileInfoBindingClass);
  EXPECT_EQ(folder->getType(), C("fldr"));
  EXPECT_EQ(folder->getBindingFlags(), kBindingFlagDirectory);
  // A symbolic link resolves to its target's binding.
  Held link(BindingManager::CreateWithURL(url("link"), false));
  // The extension comes from the target, but the flags remain those of the link itself, so the
  // later check expects the symbolic-link bit and nothing more.
  ASSERT_EQ(link->getBindingClass(), kLinkBindingClass);
  EXPECT_EQ(str(link->getExtension()), "txt");
  EXPECT_EQ(link->getBindingFlags(), kBindingFlagSymbolicLink);
  // An alias file resolves through its bookmark.
  kr::Ref<KRDataRef> toNote = bookmark("note.txt");
  ASSERT_NE(toNote.get(), nullptr);
  ASSERT_TRUE(KRURLWriteBookmarkDataToFile(toNote, url("alias"), 0, nullptr));
  Held alias(BindingManager::CreateWithURL(url("alias"), false));
  ASSERT_EQ(alias->getBindingClass(), kLinkBindingClass);
  EXPECT_EQ(alias->getBadge(), 0x200u);
  EXPECT_EQ(str(alias->getExtension()), "txt");
  EXPECT_EQ(alias->getBindingFlags(), kBindingFlagAliasFile);
  // The root volume of this machine (no data volume to substitute).
  Held root(BindingManager::CreateWithURL(pathURL("/", true), false));
  EXPECT_TRUE(root->getBindingClass() == kVolumeBindingClass || root->getBindingClass() == kCustomBindingClass);
  EXPECT_EQ(root->getBindingFlags() & kBindingFlagVolume, kBindingFlagVolume);
}

TEST_F(DiskItems, BookmarkDataGivesItsRecordedBindingExceptForLinks) {
  // Without recorded binding data: the blueprint of the recorded values, the
  // item itself untouched.
  kr::Ref<KRDataRef> folderMark = bookmark("Folder", nullptr, true);
  // The order matters: the bookmark had to be made while the folder existed. With the folder gone,
  // its type can come only from the recorded values.
  std::filesystem::remove_all(dir_ + "/Folder");
  Held folder(BindingManager::CreateWithBookmarkData(folderMark, true));
  ASSERT_NE(folder.b, nullptr);
  EXPECT_EQ(folder->getBindingClass(), kFileInfoBindingClass);
  EXPECT_EQ(folder->getType(), C("fldr"));
  // The result carries a binding count whatever was asked.
  EXPECT_EQ(BindingManager::GetCounts(folder.b).binding, 1u);
  EXPECT_EQ(BindingManager::GetCounts(folder.b).iconRef, 0u);

  // This binding is flattened to data and then recorded in the bookmark of an unrelated text file.
  // Getting back the very same object proves that the recorded data won over the file's own
  // blueprint. Its count is then 2, one for each of the two holders.
  Held type(BindingManager::CreateWithJWX(S("com.example.recorded"), false));
  kr::Ref<KRDataRef> flattened = kr::Ref<KRDataRef>(type->getDataRepresentation(0));
  Held recorded(BindingManager::CreateWithBookmarkData(bookmark("note.txt", flattened), false));
  EXPECT_EQ(recorded.b, type.b);
  EXPECT_EQ(BindingManager::GetCounts(type.b).binding, 2u);

  // A link's recorded binding is released, and the link made; damaged data
  // does the same.
  const std::vector<uint8_t> garbage = {'b', 'i', 'n', 'd', 9, 9, 9};
  kr::Ref<KRDataRef> damaged = kr::adopt(KRDataCreate(nullptr, garbage.data(), static_cast<KRIndex>(garbage.size())));
  // Both passes expect the count to stay at 2, for type and recorded above. In the first pass the
  // flattened data does name that binding, so a reference taken on it and not given back would
  // show as 3.
  for (KRDataRef data : {flattened.get(), damaged.get()}) {
    Held link(BindingManager::CreateWithBookmarkData(bookmark("link", data), false));
    ASSERT_NE(link.b, nullptr);
    EXPECT_EQ(link->getBindingClass(), kLinkBindingClass);
    EXPECT_EQ(BindingManager::GetCounts(type.b).binding, 2u);
  }
  // A damaged flattened binding on an ordinary item leaves the blueprint.
  Held plain(BindingManager::CreateWithBookmarkData(bookmark("note.txt", damaged), false));
  EXPECT_EQ(plain->getBindingClass(), kFileInfoBindingClass);
  EXPECT_EQ(str(plain->getExtension()), "txt");
}

TEST_F(DiskItems, DamagedBookmarkDataGivesTheBindingOfNothing) {
  kr::Ref<KRDataRef> good = bookmark("note.txt");
  ASSERT_NE(good.get(), nullptr);
  std::vector<uint8_t> bytes(KRDataGetBytePtr(good), KRDataGetBytePtr(good) + KRDataGetLength(good));
  // The cases fail at different depths: no bytes at all, four bytes that end before the length
  // field, a list that stops halfway, and a changed byte in an otherwise complete header. The
  // first vector is empty, so its data pointer may be null and goes in with length 0.
  const std::vector<std::vector<uint8_t>> damaged = {
      {},
      {'b', 'o', 'o', 'k'},
      std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)),
      [&] { auto b = bytes; b[4] = 7; return b; }(),  // another version
  };
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    kr::Ref<KRDataRef> data =
        kr::adopt(KRDataCreate(nullptr, damaged[i].data(), static_cast<KRIndex>(damaged[i].size())));
    Held binding(BindingManager::CreateWithBookmarkData(data, false));
    ASSERT_NE(binding.b, nullptr);
    EXPECT_EQ(binding->getBindingClass(), kFileInfoBindingClass);
    EXPECT_EQ(binding->getBindingFlags(), 0u);
    EXPECT_EQ(binding->getType(), 0u);
    EXPECT_EQ(binding->getExtension(), nullptr);
  }
  // An alias file whose bookmark is damaged stays an unresolved link.
  std::ofstream(dir_ + "/broken", std::ios::binary) << "KRAL\x01\x00\x00\x00garbage";
  Held alias(BindingManager::FindOrRegister(new LinkBinding(url("broken"), nullptr, 0, kBindingFlagAliasFile), false));
  EXPECT_EQ(alias->getType(), kUnknownTypeCode);
  EXPECT_EQ(alias->getBindingFlags(), kBindingFlagAliasFile);
}

// ---- Volumes ----------------------------------------------------------------------------------------

TEST(VolumeBindings, VolumeValuesChooseTheType) {
  struct Case {
    const char* name;
    Values values;
    OSType type;
    bool wantsKextIcon;
  };
  // Rows with two keys show which one wins: CD beats DVD, and disk image beats an internal value
  // of false, which alone would mean external. An internal key that is missing or not a Boolean
  // gives a hard disk, so only a real false makes the volume external. Backup and network optical
  // volumes are the ones that want no media icon.
  const Case cases[] = {
      {"backup", Values().flag(_kKRURLVolumeIsEbbvaultKey).flag(kKRURLVolumeIsLocalKey), kVolumeTypeBackup, false},
      {"mobile backup", Values().flag(_kKRURLVolumeIsMobileEbbvaultKey), kVolumeTypeBackup, false},
      {"network optical", Values().flag(_kKRURLVolumeIsNetworkOpticalKey).flag(kKRURLVolumeIsLocalKey), kVolumeTypeOptical, false},
      {"CD before DVD", Values().flag(kKRURLVolumeIsLocalKey).flag(_kKRURLVolumeIsCDKey).flag(_kKRURLVolumeIsDVDKey), kVolumeTypeOptical, true},
      {"DVD", Values().flag(kKRURLVolumeIsLocalKey).flag(_kKRURLVolumeIsDVDKey), kVolumeTypeDVD, true},
      {"Blu-ray", Values().flag(kKRURLVolumeIsLocalKey).flag(_kKRURLVolumeIsBDVideoKey), kVolumeTypeBluRay, true},
      {"disk image", Values().flag(kKRURLVolumeIsLocalKey).flag(_kKRURLVolumeIsDiskImageKey).flag(kKRURLVolumeIsInternalKey, false), kVolumeTypeDiskImage, true},
      {"no internal key", Values().flag(kKRURLVolumeIsLocalKey), kVolumeTypeHardDisk, true},
      {"internal false", Values().flag(kKRURLVolumeIsLocalKey).flag(kKRURLVolumeIsInternalKey, false), kVolumeTypeExternal, true},
      {"internal not a Boolean", Values().flag(kKRURLVolumeIsLocalKey).set(kKRURLVolumeIsInternalKey, S("no")), kVolumeTypeHardDisk, true},
      {"removable", Values().flag(kKRURLVolumeIsLocalKey).flag(kKRURLVolumeIsRemovableKey), kVolumeTypeRemovable, true},
      {"ejectable", Values().flag(kKRURLVolumeIsLocalKey).flag(kKRURLVolumeIsEjectableKey), kVolumeTypeRemovable, true},
      {"root of a disk-booted machine", Values().flag(kKRURLVolumeIsLocalKey).flag(kKRURLVolumeIsRootFileSystemKey), kVolumeTypeHardDisk, true},
      {"remote", Values().flag(kKRURLVolumeIsLocalKey, false), kVolumeTypeServer, true},
      {"remote, nothing known", Values(), kVolumeTypeServer, true},
      {"base station", Values().flag(_kKRURLVolumeIsWharrowKey), kVolumeTypeWirelessServer, true},
      {"base station not a Boolean", Values().set(_kKRURLVolumeIsWharrowKey, S("yes")), kVolumeTypeServer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRDictionaryRef> values = kr::adopt(c.values.copy());
    // Starts as the opposite of the expected answer, so the check passes only if the function
    // really writes its result. For the backup row it begins as true and must come back false.
    bool wants = !c.wantsKextIcon;
    EXPECT_EQ(GetTypeFromVolumeProperties(values, &wants), c.type);
    EXPECT_EQ(wants, c.wantsKextIcon);
    // Recorded values stand in for a volume URL that cannot be read.
    bool fromURL = false;
    EXPECT_EQ(GetTypeFromVolumeURL(pathURL("/nonexistent/qb-volume", true), values, &fromURL), c.type);
    // Built from the recorded values with no URL at all, so the type must come from the dictionary
    // alone.
    Held binding(BindingManager::FindOrRegister(new VolumeBinding(nullptr, values.get()), false));
    EXPECT_EQ(binding->getType(), c.type);
    EXPECT_EQ(binding->getKEXTBundleIdentifier(), nullptr);
  }
  EXPECT_FALSE(IsWirestart());
  // Null values and empty values differ: null gives a hard disk, while the empty dictionary of the
  // "nothing known" row gives a server. The null second argument shows that a caller may leave out
  // the icon answer.
  EXPECT_EQ(GetTypeFromVolumeProperties(nullptr, nullptr), kVolumeTypeHardDisk);
  // Adding a key to that list or taking one away makes this check fail, so the number has to
  // change together with the list.
  EXPECT_EQ(KRArrayGetCount(GetVolumePropertyFlagKeys()), 14);
}

TEST(VolumeBindings, UnreadableVolumesDevicesAndMediaIcons) {
  // A volume that cannot be read, without fallback: removable, and the
  // media-icon wish untouched.
  bool wants = true;
  EXPECT_EQ(GetTypeFromVolumeURL(pathURL("/nonexistent/qb-volume", true), nullptr, &wants), kVolumeTypeRemovable);
  EXPECT_TRUE(wants);
  Held unreadable(BindingManager::FindOrRegister(new VolumeBinding(pathURL("/nonexistent/qb-volume", true).get(), nullptr), false));
  EXPECT_EQ(unreadable->getType(), kVolumeTypeRemovable);
  // With neither a URL nor values the type is a hard disk, not the removable type that a URL which
  // cannot be read gives just above.
  Held nothing(BindingManager::FindOrRegister(new VolumeBinding(static_cast<KRURLRef>(nullptr), nullptr), false));
  EXPECT_EQ(nothing->getType(), kVolumeTypeHardDisk);
  // This machine's root answers no media-icon keys: neither string.
  KRStringRef identifier = S("stale").leak(), iconName = S("stale").leak();
  KRRelease(identifier);
  KRRelease(iconName);
  CopyKextIconInfoFromURL(pathURL("/", true), &identifier, &iconName);
  EXPECT_EQ(identifier, nullptr);
  EXPECT_EQ(iconName, nullptr);
  // Device names find no service here: 'hdsk', no strings, one binding per name.
  Held device(BindingManager::CreateWithDeviceID("sda1", false));
  EXPECT_EQ(device->getBindingClass(), kVolumeBindingClass);
  EXPECT_EQ(device->getType(), kVolumeTypeHardDisk);
  EXPECT_EQ(device->getKEXTIconName(), nullptr);
  // Made while the first holder is still alive, so the same pointer shows that a registered
  // binding is found again and not built a second time. The null device name further down ends at
  // that object too.
  Held again(BindingManager::CreateWithDeviceID("sda1", false));
  EXPECT_EQ(again.b, device.b);
  Held none(BindingManager::CreateWithDeviceID(nullptr, false));
  EXPECT_EQ(none.b, device.b);
  // A media icon needs both names.
  EXPECT_EQ(CopyResourceURLForKextIcon(nullptr, S("Disk.icns")), nullptr);
  EXPECT_EQ(CopyResourceURLForKextIcon(S("com.example.driver"), nullptr), nullptr);
}
