// Applications that might execute a document they do not claim, over
// fixture applications in a scratch database and documents on disk; and the
// binding checks of a file's assessment over applications registered where
// they lie.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Kelvane/KRURLResources.h"
#include "Quaybell/binding/QBStrongBinding.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleData.h"
#include "VXStore/VXArray.h"
#include "filesystem/FSNode.h"
#include "security/QBContentSniffing.h"
#include "security/QBDownloadAssessment.h"
#include "security/QBRiskPolicy.h"
#include "Source/security/SecurityTestSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ContainerTestSupport.h"
#include "Source/types/TypeTestSupport.h"

using namespace Quaybell::security;

namespace {

// Two fixtures share one scratch database, one parsed policy and one folder tree. The first writes
// bundle and claim units and puts the question about an unclaimed document straight to
// appMayTreatUnclaimedDocumentUnsafely. The second builds on it, rewrites the units to match their
// folders on disk, and runs the whole of assessDownload, comparing level, category and content
// type as one string. Units, claims and bindings must be in the store before the question is put,
// and the URL facts must be switched on for as long as assessments run.
constexpr const char* kPolicy = R"(<?xml version="1.0"?><plist><dict>
  <key>QBRiskCategoryUnsafeExecutable</key><dict>
    <key>QBRiskCategoryContentTypes</key><array><string>public.shell-script</string></array>
    <key>QBRiskCategoryExtensions</key><array><string>exe</string><string>run</string></array>
    <key>QBRiskCategoryOSTypes</key><array><string>APPL</string></array></dict>
  <key>QBRiskCategorySafe</key><dict>
    <key>QBRiskCategoryContentTypes</key><array><string>public.plain-text</string></array></dict>
</dict></plist>)";

class UnclaimedDocumentsTest : public ::testing::Test {
 protected:
  UnclaimedDocumentsTest() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    (void)db_.loadPellmark();
    // Held by pointer so that the scope can begin after loadPellmark has run, instead of among the
    // member initialisers.
    local_ = std::make_unique<typestest::LocalDatabaseScope>(db_);
    RiskPolicyFiles files;
    // The policy goes through a file and the real loader, so the tests depend on its keys being
    // parsed as well as on the rules. The other fields of files keep their defaults.
    files.systemPolicy = root_.tree().file("System", kPolicy);
    loadRiskPolicy(policy_, &context_, files);
    // This container at "/" is where add puts a bundle when the caller gives no other.
    mounted_ = containertest::addContainer(
        db_, QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0}, "/");
  }
  // Makes a real folder under Applications and a bundle unit that points to it. The schemes are
  // emptied and the service left out, so the extensions given here, and types added later by
  // claimTypes, are what the bundle claims.
  QBBundleID add(const char* identifier, std::vector<std::string> extensions, QBBundleFlags flags = 0,
                 QBBundleMoreFlags moreFlags = 0, QBContainerID container = 0) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = root_.tree().dir(std::string("Applications/") + identifier + ".app");
    spec.extensions = std::move(extensions);
    spec.schemes = {};
    spec.flags = flags;
    spec.moreFlags = moreFlags;
    spec.withService = false;
    // A container of 0 stands for "not given" and falls back to the mounted one.
    spec.container = container ? container : mounted_;
    return factory_.add(spec);
  }
  // Adds a claim of type identifiers under the roles to the bundle's claims.
  void claimTypes(QBBundleID unit, std::vector<std::string> types, QBRolesMask roles) {
    const VXStoreUnitID claim = factory_.claim(unit, kQBClaimFlagDocumentType, kQBBindingMapJWX, types);
    // Units are changed by copying them out, editing the copy and writing it back whole. The roles
    // have to be set this way because the factory's claim call takes none.
    QBClaimData claimData = *_QBClaimGet(db_, claim);
    claimData.roles = roles;
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().claimTable, claim, 0, sizeof claimData, &claimData), 0);
    // The claim is of no use until the bundle lists it. The old identifiers are read out, the new
    // one is appended, and a fresh array takes the place of the old in data.claims. A bundle
    // without claims has 0 there, so the enumeration is skipped and the list starts with the new
    // claim alone.
    QBBundleData data = *_QBBundleGet(db_, unit);
    std::vector<uint32_t> claims;
    if (data.claims)
      _VXArrayEnumerateAllValues(db_.store(), data.claims, [&](uint32_t, uint32_t value, bool*) { claims.push_back(value); });
    claims.push_back(claim);
    data.claims = factory_.numbers(claims);
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }
  // The bundle data is fetched from the store at the moment of the call, so what claimTypes wrote
  // before is taken into account.
  bool unsafe(QBBundleID unit, const std::string& document) {
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(document.c_str(), 0, nullptr);
    return appMayTreatUnclaimedDocumentUnsafely(&context_, unit, _QBBundleGet(db_, unit), node.get(), policy_);
  }

  // Declared first, so the folder tree is destroyed after the members below, which work on files
  // inside it.
  sectest::SecurityRoot root_;
  // Must stay above factory_ and context_: members are initialised in the order of declaration,
  // and both are built from this one.
  typestest::TypeDatabase db_{typestest::defaultSessionKey()};
  tablestest::BundleFactory factory_;
  QBContext context_;
  std::unique_ptr<typestest::LocalDatabaseScope> local_;
  RiskPolicy policy_;
  QBContainerID mounted_ = 0;
};

TEST_F(UnclaimedDocumentsTest, Applications) {
  // The name has no extension for the policy's lists to match. What sets the file apart is its #!
  // line and the mode 0755 given next.
  const std::string tool = root_.tree().file("docs/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  const std::string notes = root_.tree().file("docs/notes.txt", "words");
  const std::string program = root_.tree().file("docs/setup.exe", "MZ");
  const std::string installer = root_.tree().file("docs/installer.run", "data");

  // Claims nothing at all, so the two terminal cases differ in the document alone: the script with
  // execute bits against the text file.
  const QBBundleID terminal = add("com.example.Terminal", {}, 0, kQBBundleMoreFlagHasShellRole);
  // The policy lists exe as unsafe, but the document of this case is itself an .exe file, so the
  // application claims it. The expected answer is false, as it is for the runner with
  // installer.run.
  const QBBundleID wildcard = add("com.example.Anything", {"exe"}, kQBBundleFlagWildcard);
  const QBBundleID plain = add("com.example.Notes", {"txt"});
  const QBBundleID runner = add("com.example.Runner", {"run"});
  const QBBundleID scripts = add("com.example.Scripts", {});
  claimTypes(scripts, {"public.shell-script"}, kQBRolesEditor);
  // Differs from the scripts application in the role alone. With the same type and the same
  // document, Editor gives true and Importer gives false.
  const QBBundleID indexer = add("com.example.Indexer", {});
  claimTypes(indexer, {"public.shell-script"}, kQBRolesImporter);

  struct Case {
    const char* name;
    QBBundleID app;
    std::string document;
    bool unsafe;
  };
  // The runner shows the rule with one application and two documents. It claims run, which the
  // policy lists as unsafe. notes.txt does not end in run, so it is unclaimed and the answer is
  // true; installer.run is claimed through that same extension, so the answer is false.
  const Case cases[] = {
      {"a shell opening an executable file", terminal, tool, true},
      {"a shell opening a plain document lists nothing unsafe", terminal, notes, false},
      {"the wildcard flag without the shell role", wildcard, program, false},
      {"nothing unsafe claimed", plain, program, false},
      {"an unsafe extension claimed, the document not", runner, notes, true},
      {"an unsafe extension claimed and the document through it", runner, installer, false},
      {"an unsafe type claimed as editor, the document not", scripts, notes, true},
      {"an unsafe type claimed under no opening role", indexer, notes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsafe(c.app, c.document), c.unsafe);
  }
}

// What the URL properties will tell of items, as the binding checks need it:
// content types by the name's extension, from the table a test fills, and
// that folders named "….app" are applications. Nothing is answered outside
// such a test.
struct ItemFacts {
  // Static because the provider is registered as a plain function with a null context, so the
  // callback has no object from which to read its facts.
  static inline std::map<std::string, std::string> typesByExtension;
  static inline bool answering = false;
  // Fills in both properties whichever keys were asked for, and returns true on every path, also
  // when it has nothing to tell.
  static Boolean prepare(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef*, const void* const*, KRIndex, void*,
                         KRErrorRef*) {
    if (!answering) return true;
    kr::Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(url));
    const std::string text(kr::utf8(name.get()));
    // The last dot counts: "plain.txt" gives "txt". A name without a dot, such as "runnable" or
    // the icon file's, gives an empty extension, for which the table here has no entry.
    const size_t dot = text.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Whether the item is an application is answered for every name, but a type is set only when
    // the table knows the extension. For "memo.qqq" the type stays unset, which is what the case
    // of an item of no type depends on.
    _KRURLFileCacheSetPropertyValueForKey(cache, kKRURLIsApplicationKey,
                                          extension == "app" ? kKRBooleanTrue : kKRBooleanFalse);
    const auto it = typesByExtension.find(extension);
    if (it != typesByExtension.end())
      _KRURLFileCacheSetPropertyValueForKey(cache, kKRURLTypeIdentifierKey, kr::makeString(it->second).get());
    return true;
  }
  // Registers the provider once per process and answers for a scope.
  struct Scope {
    explicit Scope(std::map<std::string, std::string> types) {
      // Static, so that the address passed to the registration stays valid after this constructor
      // returns.
      static const _KRURLFilePropertyProviderCallbacks callbacks = {nullptr, &prepare, nullptr, nullptr};
      // A function-local static is initialised once, so later scopes skip the registration. The
      // provider stays registered between scopes, which is why answering has to switch it off.
      static const bool registered = [] {
        const KRStringRef keys[] = {kKRURLTypeIdentifierKey, kKRURLIsApplicationKey};
        _KRURLRegisterFilePropertyProvider(&callbacks, nullptr, keys, 2);
        return true;
      }();
      (void)registered;
      typesByExtension = std::move(types);
      // Switched on after the table is filled; the destructor goes the other way round and
      // switches off before clearing.
      answering = true;
    }
    ~Scope() {
      answering = false;
      typesByExtension.clear();
    }
  };
};

// Applications registered where they lie, so that the real look-ups find
// them by their nodes: in the container of the test's volume, with their
// bookmark, inode and modification date up to date.
class AssessmentBindingTest : public UnclaimedDocumentsTest {
 protected:
  AssessmentBindingTest() {
    QBContainerData container{};
    kr::Ref<FSNode> folder =
        FSNode::nodeWithFileSystemRepresentation(root_.tree().root().c_str(), kFSNodeFlagIsDirectory, nullptr);
    // Finds or makes the container for the test tree's folder and stores its identifier in this
    // class's local_, which application passes on to add.
    EXPECT_TRUE(_QBContainerFindOrRegisterWithNode(&context_, folder.get(), 0, &local_, &container, nullptr, nullptr));
  }
  // The factory's unit is not enough for a look-up by node, so the bookmark, inode and times are
  // replaced with those of the folder that add made. The return value is the unit's identifier.
  QBBundleID application(const char* identifier, std::vector<std::string> extensions, uint32_t creator = 0) {
    const QBBundleID unit = add(identifier, std::move(extensions), 0, 0, local_);
    const std::string path = pathOf(identifier);
    QBBundleData data = *_QBBundleGet(db_, unit);
    // The bookmark already in the unit is removed and a new one is made from the URL of the folder
    // itself.
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), true));
    (void)_QBAliasRemove(db_, data.base.bookmark);
    data.base.bookmark = _QBAliasAddURL(db_, url.get(), nullptr);
    struct stat facts {};
    EXPECT_EQ(::stat(path.c_str(), &facts), 0);
    data._inoBundle = facts.st_ino;
    double modified = 0;  // absolute time, as units record it
    EXPECT_TRUE(node(path, kFSNodeFlagIsDirectory)->getContentModificationDate(&modified, nullptr));
    // The unit keeps whole seconds, so the fraction is cut off.
    data._mtime = int32_t(modified);
    // Puts the registration later than the folder's last change: a folder modified at 700000000
    // counts as registered at 700001000.
    data.base.registrationTime = data._mtime + 1000;
    data.revision = kQBBundleDataRevision;
    data._hfsCreator = creator;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
    return unit;
  }
  // Must build the same path as add does; the look-ups by node start from here.
  std::string pathOf(const char* identifier) { return root_.tree().path(std::string("Applications/") + identifier + ".app"); }
  kr::Ref<FSNode> node(const std::string& path, FSNodeFlags flags = 0) {
    return FSNode::nodeWithFileSystemRepresentation(path.c_str(), flags, nullptr);
  }
  // A document with the type and creator codes (0: none) in its file
  // information.
  std::string document(const std::string& name, uint32_t type = 0, uint32_t creator = 0) {
    const std::string path = root_.tree().file("docs/" + name, "words");
    if (type || creator) {
      // The type takes bytes 0 to 3 and the creator bytes 4 to 7, each in the machine's own byte
      // order; the rest stays zero. On a little-endian machine 0x54455854 is stored as 54 58 45
      // 54.
      uint8_t info[32] = {};
      std::memcpy(info, &type, sizeof type);
      std::memcpy(info + 4, &creator, sizeof creator);
      // Flags of 0 create the attribute or replace it. The expectation fails on a file system
      // without user extended attributes, so the scratch folder must lie on one that has them.
      EXPECT_EQ(::setxattr(path.c_str(), "user.com.orvane.PathwickInfo", info, sizeof info, 0), 0);
    }
    return path;
  }
  void bindStrongly(const std::string& document, const char* application) {
    kr::Ref<const RZError> error;
    EXPECT_TRUE(Quaybell::SetStrongBindingForNode(&context_, node(document).get(), 0,
                                                  node(pathOf(application), kFSNodeFlagIsDirectory).get(), &error))
        << (error ? error->code() : 0);
  }
  // Level, category and content type of the assessment of the document.
  std::string assess(const std::string& document, const char* openingApp = nullptr) {
    kr::Ref<FSNode> app = openingApp ? node(pathOf(openingApp), kFSNodeFlagIsDirectory) : nullptr;
    kr::Ref<KRMutableDictionaryRef> result = assessDownload(&context_, node(document).get(), app.get(), nullptr, policy_);
    if (!result) return "(no result)";
    const std::optional<int64_t> level = fstest::intOf(sectest::get(result.get(), "QBDownloadRiskLevelKey"));
    return (level ? std::to_string(*level) : "-") + " " + sectest::textOf(result.get(), "QBDownloadRiskCategoryKey") +
           " " + sectest::textOf(result.get(), "QBDownloadContentTypeKey");
  }

  // Hides the base class's local_, which is the database scope. In this class the name means the
  // container that holds the test's applications.
  QBContainerID local_ = 0;
};

// The binding checks of a file's assessment: a strong binding to another
// application than the one that would open it, an opening application that
// does not claim the file, and the application of the file's creator code. The fixture's policy calls plain text safe, so doubt shows as
// level 2 in place of 0.
TEST_F(AssessmentBindingTest, BindingChecks) {
  // Must live until the loop is over, since the types are looked up during assess. Leaving qqq out
  // of the table is deliberate: Notes claims it, yet it has no type.
  ItemFacts::Scope facts(std::map<std::string, std::string>{{"txt", "public.plain-text"}});
  // The codes "TEXT", "NOTE", "OTHR", "icon" and "MACS".
  constexpr uint32_t kText = 0x54455854, kNotes = 0x4E4F5445, kOther = 0x4F544852, kIcon = 0x69636F6E,
                     kMACS = 0x4D414353;
  // Notes and Editor both claim txt. The case of own.txt, bound to Notes and opened by no named
  // application, expects Notes to count as the document's own application.
  application("com.example.Notes", {"txt", "qqq"}, kNotes);
  application("com.example.Editor", {"txt"});
  application("com.example.Runner", {"run"});  // claims what the policy calls unsafe
  application("com.example.Other", {"other"});

  struct Case {
    const char* name;
    std::string document;
    const char* strongBinding;  // the application the document names, or none
    const char* openingApp;
    const char* expected;
  };
  // Each case has a document of its own, so a binding set for one cannot reach another. "opened"
  // and "created" differ in the creator code alone: none gives level 2, while OTHR, which no
  // application here has, gives 4. The icon file's creator has no application either but stays at
  // 2. Documents without an extension get public.plain-text from their type code, because the
  // table has nothing for them.
  const Case cases[] = {
      {"opened by the application that claims it", document("plain.txt"), nullptr, nullptr,
       "0 QBRiskCategorySafe public.plain-text"},
      {"a strong binding to another application redirects it", document("redirected.txt"), "com.example.Other",
       nullptr, "4 QBRiskCategoryHasRedirectedBinding public.plain-text"},
      {"a strong binding to its own application does not", document("own.txt"), "com.example.Notes", nullptr,
       "0 QBRiskCategorySafe public.plain-text"},
      {"a redirected item of no type keeps its level and category", document("memo.qqq"), "com.example.Other",
       nullptr, "4 QBRiskCategoryHasRedirectedBinding (none)"},
      {"opened, unclaimed, by an application that claims unsafe items", document("runnable", kText), nullptr,
       "com.example.Runner", "6 QBRiskCategoryUnsafeExecutable public.plain-text"},
      {"opened, unclaimed, by an application of nothing unsafe: doubt", document("opened", kText), nullptr,
       "com.example.Other", "2 QBRiskCategoryUnknown public.plain-text"},
      {"the same with a creator code that no application handles", document("created", kText, kOther), nullptr,
       "com.example.Other", "4 QBRiskCategoryHasRedirectedBinding public.plain-text"},
      // (its content type is the dynamic type of its type code)
      {"the same for a custom folder icon file", document("Icon\r", kIcon, kMACS), nullptr, "com.example.Other",
       "2 QBRiskCategoryUnknown dyn.ah62d4rv4gk80w25tr2"},
      {"a strong binding to the opening application", document("chosen.txt"), "com.example.Editor",
       "com.example.Editor", "0 QBRiskCategorySafe public.plain-text"},
      {"the creator's application is the opening one", document("notes.txt", kText, kNotes), nullptr,
       "com.example.Notes", "0 QBRiskCategorySafe public.plain-text"},
      {"the opening application claims it, without a creator code", document("edited.txt"), nullptr,
       "com.example.Editor", "0 QBRiskCategorySafe public.plain-text"},
      {"the creator's application is another than the opening one: doubt", document("elsewhere.txt", kText, kNotes),
       nullptr, "com.example.Editor", "2 QBRiskCategoryUnknown public.plain-text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The binding is recorded on the document before it is assessed; a null name leaves it
    // unbound.
    if (c.strongBinding) bindStrongly(c.document, c.strongBinding);
    EXPECT_EQ(assess(c.document, c.openingApp), c.expected);
  }
}

}  // namespace
