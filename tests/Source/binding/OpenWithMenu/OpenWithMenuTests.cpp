// The open-with menu over a served database of registered applications,
// with the desktop UI library loaded at run time: the item arrays of fixture
// selections, the menu order and marks, and the chooser panel's enable,
// filter and selection rules.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBOpenWithMenu.h"
#include "Quaybell/binding/QBStrongBinding.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Source/binding/QueryFixture.h"
#include "Source/tables/ScopedHooks.h"
#include "Support/LogCapture.h"
#include "binding/QBOpenWithMenu.h"
#include "binding/QBOpenWithMenuServices.h"
#include "open/QBAppLinkMenuHooks.h"
#include "database/QBDatabaseContext.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "types/JWTypeEvaluator.h"

namespace {

using kr::Ref;
namespace owm = Quaybell::OpenWithMenu;

// RTLD_GLOBAL matters here: deskcraftClass and runsOf look symbols up through RTLD_DEFAULT, which
// finds a run-time library only when it was opened into the global scope. The handle is not
// closed, so once a test has loaded the library it stays for the rest of the process.
void* loadDeskcraft() { return ::dlopen(QB_DESKCRAFT_LIBRARY, RTLD_NOW | RTLD_GLOBAL); }
// RTLD_NOLOAD makes this a pure question: dlopen gives a handle if the library is already resident
// and null otherwise, without loading it. A plain dlopen would bring about the very state that is
// being asked for.
bool deskcraftLoaded() { return ::dlopen(QB_DESKCRAFT_LIBRARY, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD) != nullptr; }
// The exported symbol is a variable that holds the class pointer, so the address from dlsym is
// read through once. A missing symbol gives null, and the tests call through the result without a
// check, so the library has to be loaded before any use.
const DCClass* deskcraftClass(const char* name) {
  void* symbol = ::dlsym(RTLD_DEFAULT, name);
  return symbol ? *static_cast<const DCClass* const*>(symbol) : nullptr;
}

int64_t statusOf(const RZError* error) { return error ? error->code() : 0; }

// A missing string reads as "(none)", which keeps it apart from an empty one. The store item test
// relies on this to notice an absent option, and the panel test to expect a panel with no message.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(none)"); }

// The array hands back an untyped pointer, which is cast to kr::Object first and then down to the
// item class, so that each step starts from a real type. No reference is taken: the item is good
// only as long as something else, usually the array, holds it. The const is dropped because tests
// perform the item's action.
RZMenuItem* itemAt(KRArrayRef items, KRIndex i) {
  return const_cast<RZMenuItem*>(static_cast<const RZMenuItem*>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(items, i))));
}

// One line per item: "---" for a separator, else the title, the tag when
// nonzero and "(off)" when disabled.
std::vector<std::string> linesOf(KRArrayRef items) {
  std::vector<std::string> lines;
  // A null array counts as empty. A construction that failed therefore shows up as a readable
  // mismatch of lines instead of a crash.
  for (KRIndex i = 0, n = items ? KRArrayGetCount(items) : 0; i < n; ++i) {
    RZMenuItem* item = itemAt(items, i);
    if (item->isSeparatorItem()) {
      lines.push_back("---");
      continue;
    }
    std::string line = text(item->title());
    // Tag first, then the mark, so the disabled placeholder with tag 4 becomes "<None> #4 (off)".
    // An ordinary application item has tag 0 and shows its bare title.
    if (item->tag) line += " #" + std::to_string(item->tag);
    if (!item->enabled) line += " (off)";
    lines.push_back(line);
  }
  return lines;
}

// An item's title runs with their colours: "Editor[labelColor] (2.1)[secondaryLabelColor]".
std::string runsOf(const RZMenuItem* item) {
  std::string out;
  const RZMutableAttributedString* title = item->attributedTitle();
  if (!title) return "(none)";
  // The key for the colour attribute is read out of the loaded library, because the attribute is
  // matched by the library's own constant. The symbol is a variable holding the string, hence the
  // dereference, and the library must be loaded by now.
  KRStringRef key = *static_cast<const KRStringRef*>(::dlsym(RTLD_DEFAULT, "RZForegroundColorAttributeName"));
  // The callback gets one run at a time, with the range counted from the start of the whole
  // string. "Viewer (default)" in two colours comes as (0, 6) and (6, 10), which gives
  // "Viewer[labelColor] (default)[secondaryLabelColor]". A run without a colour is written as
  // "[none]".
  title->enumerateAttribute(key, KRRangeMake(0, title->length()), [&](KRTypeRef value, KRRange range, bool*) {
    kr::Ref<KRStringRef> whole = title->string();
    kr::Ref<KRStringRef> part = kr::adopt(KRStringCreateWithSubstring(nullptr, whole.get(), range));
    auto* color = static_cast<const RZColor*>(static_cast<const kr::Object*>(value));
    out += text(part.get()) + "[" + (color ? text(color->name()) : "none") + "]";
  });
  return out;
}

// A universal link for the tests: an object with a description.
class FakeLink final : public RZObject {
  RZ_DECLARE_CLASS(FakeLink);
};
RZ_REGISTER_CLASS(FakeLink, RZObject);

// One link that the fake link service should return: the application it binds to and the two flags
// by which the menu orders links or drops them.
struct LinkSpec {
  QBBundleID bundle;
  bool enabled;
  bool webCredentials;
};
// Read anew at each call of the fake service, so a test can fill it after SetUp has installed the
// hooks.
std::vector<LinkSpec> gLinks;
// The links the fake has made, in the order of gLinks, so tests can check by identity which link
// an item carries. When it was cleared beforehand and is still empty, the service was not asked at
// all.
std::vector<Ref<const RZObject>> gLinkObjects;

// The menu's delegate, recording what it hears.
class RecordingDelegate final : public RZObject, public QBOpenWithMenuDelegate {
  RZ_DECLARE_CLASS(RecordingDelegate);

 public:
  // The mask of delegate calls this object says it answers, returned by respondsTo. All four are
  // on, and a test may clear bits before it builds a menu.
  uint32_t answers = kDidSelectItem | kOtherPanelPrompt | kOtherPanelDidSelectApplication | kOtherPanelDidFilterToRecommended;
  std::vector<std::string> heard;
  uint32_t respondsTo() const noexcept override { return answers; }
  void openWithMenuDidSelectItem(RZMenuItem*, KRURLRef url) override { heard.push_back("selected " + querytest::pathOf(url)); }
  Ref<KRStringRef> openWithMenuOtherPanelPrompt() override { return kr::makeString("Pick"); }
  void openWithMenuOtherPanelDidSelectApplicationAtURL(KRURLRef url, bool recommended) override {
    heard.push_back("panel selected " + querytest::pathOf(url) + (recommended ? " recommended" : " other"));
  }
  void openWithMenuOtherPanelDidFilterToRecommendedApplications(bool recommended) override {
    heard.push_back(recommended ? "filter recommended" : "filter all");
  }
};
RZ_REGISTER_CLASS(RecordingDelegate, RZObject);

// Extends the registered viewer, editor and browser with a store application, three documents and
// fake icon and link services. SetUp loads the UI library and brings the bundle records in line
// with the folders on disk; the helpers then build inputs and menus, and linesOf turns a menu into
// text that can be compared. Tests that replace further services nest their own hooks inside the
// ones installed here.
class OpenWithMenu : public querytest::Registered {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the bodies may use the library's
    // classes without checking for it. TearDown still runs in that case, with the hooks possibly
    // not yet set.
    ASSERT_TRUE(loadDeskcraft()) << ::dlerror();
    querytest::Registered::SetUp();
    using typestest::declaration;
    (void)db.declare(declaration("public.directory").get(), typestest::kPellmarkFlags, 0);
    (void)db.declare(declaration("public.folder", {"public.directory"}).get(), typestest::kPellmarkFlags, 0);
    (void)db.declare(declaration("com.orvane.package", {"public.directory"}).get(), typestest::kPellmarkFlags, 0);
    (void)db.declare(declaration("com.orvane.application", {"com.orvane.package"},
                                 {{"public.filename-extension", {"app"}}})
                         .get(),
                     typestest::kPellmarkFlags, 0);
    // The types declared above form a chain from directory over package to application, with the
    // extension "app" on the last. The panel tests depend on that difference between a plain
    // folder and an application folder. The store application is registered so that the store item
    // has something to point to.
    store = app("com.orvane.wickmart", "Applications/Wickmart.app");
    // The base fixture has registered these three, but their records do not yet match the folders
    // on disk. Each is settled in the same way as the applications that a test adds through app().
    settle(viewer, viewerPath);
    settle(editor, editorPath);
    settle(browser, browserPath);
    document = tree.file("Documents/report.view");
    second = tree.file("Documents/other.view");
    // No application claims this extension. The file does exist, which separates "nothing opens
    // it" from a file that cannot be reached.
    unknown = tree.file("Documents/notes.zzz");
    // Both lists are globals and outlive a test, so leftovers of an earlier test in the same
    // process have to go.
    gLinks.clear();
    gLinkObjects.clear();
    // Starts from the services in force and replaces two of them, so the rest keep their present
    // behaviour. The struct is a copy: the changes count only once it is handed to the scoped
    // hooks below.
    Quaybell::OpenWithMenuServices fakes = Quaybell::Hooks<Quaybell::OpenWithMenuServices>::get();
    // The fake icon is a number holding the bundle's ID. A test can thus read from an item's image
    // which application the icon was requested for.
    fakes.iconForBundle = [](QBContext*, QBBundleID bundle, const QBBundleData*, KRURLRef) -> KRTypeRef {
      const int64_t value = bundle;
      return KRNumberCreate(nullptr, kKRNumberSInt64Type, &value);
    };
    fakes.universalLinks = [](QBContext* context, KRURLRef) {
      std::vector<owm::UniversalLink> links;
      for (const LinkSpec& spec : gLinks) {
        owm::UniversalLink link;
        // A fresh object for each spec and each call, kept in gLinkObjects as well as in the link.
        // It is recorded before the menu sorts or drops anything, so dropped links are in the list
        // too.
        gLinkObjects.push_back(kr::Ref<const RZObject>::adopt(new FakeLink));
        link.link = gLinkObjects.back();
        link.isEnabled = spec.enabled;
        link.isWebCredentialsLink = spec.webCredentials;
        link.binding.bundle = spec.bundle;
        // Looked up in the database of the calling context at the time of the call, so the link
        // carries the record as it stands after any change a test has made.
        link.binding.bundleData = _QBBundleGet(context->db.get(), spec.bundle);
        links.push_back(std::move(link));
      }
      return links;
    };
    hooks = std::make_unique<qbtest::ScopedHooks<Quaybell::OpenWithMenuServices>>(fakes);
  }
  // An application folder as registration left it: its extension hidden,
  // its modification date the one its unit records (so lookups by node
  // find the unit rather than ask for it to be registered again).
  // Registration records a real bookmark, the inode and the mounted volume.
  void settle(QBBundleID unit, const std::string& path) {
    set(path, kKRURLHasHiddenExtensionKey, rz::object(kKRBooleanTrue));
    // The pair is access time, then modification time, and the second is the one that has to agree
    // with the unit. Both are given because utimes sets them together.
    const struct timeval times[2] = {{1678306200, 0}, {1678306200, 0}};
    EXPECT_EQ(::utimes(path.c_str(), times), 0) << path;
    Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(path).get(), kFSNodeFlagIsDirectory, nullptr);
    uint64_t volume = 0, inode = 0;
    // The volume and inode come from the real folder, since the record must name the file that is
    // actually there. A failed assertion leaves only this helper; the caller goes on and the test
    // is marked as failed.
    ASSERT_TRUE(node && node->getVolumeIdentifier(&volume, nullptr) && node->getFileIdentifier(&inode, nullptr));
    _QBContainerSetMounted(db, mounted, volume);
    // The record is copied, changed and written back whole from offset 0. The old bookmark is
    // removed while the copy still holds its ID, and after that the field takes the new one.
    QBBundleData data = *_QBBundleGet(db, unit);
    (void)_QBAliasRemove(db, data.base.bookmark);
    data.base.bookmark = _QBAliasAddURL(db, url(path).get(), nullptr);
    data._inoBundle = inode;
    ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }
  // Makes the folder, registers it and settles the record, in that order, since settling reads
  // both. A test that wants the application among the candidates calls claimType afterwards; the
  // store application goes without and appears only as the store item.
  QBBundleID app(const std::string& identifier, const std::string& relative) {
    const std::string path = tree.dir(relative);
    const QBBundleID unit = bundle(identifier, path, {});
    settle(unit, path);
    return unit;
  }

  void TearDown() override {
    // The hooks go first, in the reverse order of SetUp, so the earlier services are back before
    // the base fixture takes down what the fakes were used with.
    hooks.reset();
    querytest::Registered::TearDown();
  }

  // Writes the version and short version string into a bundle's unit.
  void setVersion(QBBundleID unit, const char* version) {
    // The parsed number and the text are written together because the menu uses both: candidates
    // are ordered by the number, and titles show the text. With only one of them changed, order
    // and title would disagree.
    QBBundleData data = *_QBBundleGet(db, unit);
    QBVersionNumber parsed{};
    (void)_QBVersionNumberMakeWithString(&parsed, kr::makeString(version).get());
    data.base.version = parsed;
    data.shortVersionString = factory.string(version);
    EXPECT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }

  // The array has to hold its own reference to the URL, as the local one ends with this function.
  // The address is a plain web page, so the inputs have a URL but no file.
  static Ref<KRArrayRef> webPage() {
    Ref<KRURLRef> page = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/page"), nullptr));
    const void* values[] = {page.get()};
    return kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  }

  // A caller's accessory view controller with a view.
  static Ref<RZViewController> accessoryController() {
    // The classes are made by name through the loaded library, so it must be present. What kind of
    // view it is does not matter: the tests count the views or compare the pointer.
    Ref<RZObject> made = deskcraftClass("RZViewController")->make();
    auto controller = Ref<RZViewController>(static_cast<RZViewController*>(made.get()));
    Ref<RZObject> view = deskcraftClass("RZTextField")->make();
    controller->view = Ref<RZView>(static_cast<RZView*>(view.get()));
    return controller;
  }

  // Keeps the order of the paths and does not check that they exist, which lets a test pass the
  // path of a missing file. The result is an immutable copy, so nothing can grow it while a menu
  // or a state uses it.
  Ref<KRArrayRef> inputsOf(std::initializer_list<std::string> paths) {
    Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const std::string& path : paths) KRArrayAppendValue(array.get(), url(path).get());
    return kr::adopt(KRArrayCreateCopy(nullptr, array.get()));
  }

  // The constructor is handed a valid place for the error in every case. A test that does not care
  // about the error passes nothing, and it ends in the local.
  Ref<KRArrayRef> menuFor(QBOpenWithMenuConstructor* constructor, Ref<const RZError>* error = nullptr) {
    Ref<const RZError> ignored;
    return constructor->constructMenuItemsReturningError(error ? error : &ignored);
  }

  // Builds a menu with the contextual presets. A null argument skips its setter, so that input
  // stays the empty array a new constructor starts with. The constructor ends with this function,
  // so each test that uses this helper also depends on the items outliving it.
  Ref<KRArrayRef> contextualMenu(KRArrayRef urls, KRArrayRef types = nullptr, Ref<const RZError>* error = nullptr) {
    Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::init();
    if (urls) constructor->setURLs(urls);
    if (types) constructor->setContentTypes(types);
    return menuFor(constructor.get(), error);
  }

  QBBundleID store = 0;
  std::string document, second, unknown;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::OpenWithMenuServices>> hooks;
};

// ---- The library's presence ----------------------------------------------------------

TEST(OpenWithMenuWithoutDeskcraft, FailsWith78UntilTheLibraryIsLoadedThenSucceeds) {
  // The first half needs a process that has not loaded the library. As nothing here unloads it, a
  // run in which a fixture test came first cannot provide that, and the test is skipped rather
  // than failed.
  if (deskcraftLoaded()) GTEST_SKIP() << "the library is already loaded in this process";
  owm::Options options = owm::kOptionsForContextualApplicationSelection;
  // With binding forced to fail, the candidate list is empty whatever is registered, so this test
  // can do without the fixture's database. The store item is switched off as well, because no
  // store application has been set up here.
  options.internal.alwaysFailToBind = 1;
  options.showWickmartMenuItem = 0;
  Ref<KRArrayRef> types = nodeextras::strings({"com.example.doc"});
  // 14 is the roles mask that a new constructor starts with, as the presets test checks. The other
  // tests that build a state by hand pass the same value.
  owm::State state(types.get(), 14, options, nullptr, {}, nullptr);
  {
    Log::CaptureSink sink;
    Ref<const RZError> error;
    EXPECT_FALSE(owm::getOpenWithMenu(state, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(text(error->domain()), text(RZPOSIXErrorDomain));
    EXPECT_EQ(error->code(), 78);
    EXPECT_TRUE(qbtest::logged(sink, "Deskcraft wasn't loaded in this process"));
  }
  {
    // An Other item's choice in a process without the panel class shows
    // nothing and says so.
    struct LoneItem final : RZMenuItem {
      // The item is derived from the base class in place, since deskcraftClass would find no item
      // class before the library is loaded.
      LoneItem() : RZMenuItem(kr::makeString(""), kr::makeString(""), false) {}
    };
    auto item = kr::Ref<RZMenuItem>::adopt(new LoneItem);
    Log::CaptureSink sink;
    owm::presentOpenWithOtherPanel(state, item.get(), nullptr);
    EXPECT_TRUE(qbtest::logged(sink, "Failed to create RZOpenPanel."));
    // A failed presentation must leave nothing behind on the item. Compare the panel test, where
    // the delegate stays attached after a successful one.
    EXPECT_FALSE(item->associatedObject(owm::otherPanelDelegateKey()));
  }
  ASSERT_TRUE(loadDeskcraft()) << ::dlerror();
  Ref<const RZError> error;
  // The same state is used again on purpose: the failure must not have been remembered, so loading
  // the library is enough to make the next attempt work.
  Ref<KRArrayRef> items = owm::getOpenWithMenu(state, &error);
  ASSERT_TRUE(items) << (error ? text(rz::description(error.get()).get()) : "");
  EXPECT_EQ(linesOf(items.get()), (std::vector<std::string>{"<None> #4 (off)", "---", "Other… #2"}));
}

TEST(OpenWithMenuConstructorTest, PurposesAndPresets) {
  // Purpose 0 is the contextual menu and 1 the default-application menu. Values on either side, 2
  // and -1, must fall back to the contextual presets and log a fault that names the number.
  struct Case {
    long purpose;
    bool contextual;
    bool fault;
  } cases[] = {{0, true, false}, {1, false, false}, {2, true, true}, {-1, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    Log::CaptureSink sink;
    Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::initForPurpose(c.purpose);
    EXPECT_EQ(constructor->showWickmartMenuItem(), c.contextual);
    EXPECT_EQ(constructor->showOtherMenuItem(), c.contextual);
    EXPECT_EQ(constructor->allowMenuWithNoApplications(), c.contextual);
    EXPECT_EQ(constructor->areUniversalLinksIncluded(), c.contextual);
    // These three and the empty inputs do not depend on the purpose. The inputs are empty arrays
    // rather than null, so their count can be taken at once.
    EXPECT_TRUE(constructor->isStronglyBoundApplicationIncluded());
    EXPECT_FALSE(constructor->isOtherPanelAlwaysModal());
    EXPECT_EQ(constructor->rolesMask(), 14u);
    EXPECT_EQ(KRArrayGetCount(constructor->URLs()), 0);
    EXPECT_EQ(KRArrayGetCount(constructor->contentTypes()), 0);
    // Checked in both directions: the message must appear for the unknown purposes and must be
    // absent for the known ones.
    EXPECT_EQ(qbtest::logged(sink, "Unexpected Open With menu purpose " + std::to_string(c.purpose) +
                                       "--treating like Pathwick."),
              c.fault);
  }
  Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::init();
  constructor->setOtherPanelAlwaysModal(true);
  constructor->setShowWickmartMenuItem(false);
  EXPECT_TRUE(constructor->isOtherPanelAlwaysModal());
  EXPECT_FALSE(constructor->showWickmartMenuItem());
  EXPECT_TRUE(constructor->showOtherMenuItem()) << "a setter changes only its own flag";
}

// The menu order of candidates: names (localized, case-insensitive,
// numeric), then versions newest first, then for one name and version the
// application (the same identifier is one candidate, different ones are
// told apart by URL).
TEST(OpenWithMenuOrder, BundleInfoCompare) {
  // Fills only the fields the comparison is tested on. The node supplies the URL that decides
  // last, when name and version are equal and the identifiers differ.
  auto info = [](const char* name, const char* version, const char* identifier, const char* path) {
    owm::BundleInfo b;
    b.name = kr::makeString(name);
    QBVersionNumber parsed{};
    (void)_QBVersionNumberMakeWithString(&parsed, kr::makeString(version).get());
    b.version = parsed;
    b.versionString = kr::makeString(version);
    b.bundleIdentifier = kr::makeString(identifier);
    b.node = FSNode::nodeWithPath(kr::makeString(path).get(), kFSNodeFlagIsDirectory, nullptr);
    return b;
  };
  // Each pair isolates one rule. As text "10" sorts before "9", but by value App 9 comes first.
  // "editor" and "Editor" are equal names, so version 2 goes ahead of 1. 10.0 is newer than 2.0
  // and so comes first. Identifiers that differ only in case are one application, although the
  // URLs differ. With two identifiers the URL decides, and /B sorts after /A.
  struct Case {
    const char* what;
    owm::BundleInfo a, b;
    KRComparisonResult expected;
  } cases[] = {
      {"names by value of their digits", info("App 9", "1", "a", "/A/App9.app"), info("App 10", "1", "b", "/A/App10.app"),
       kKRCompareLessThan},
      {"names without case", info("editor", "1", "a", "/A/e.app"), info("Editor", "2", "b", "/A/E.app"),
       kKRCompareGreaterThan},
      {"version numbers, not their text", info("Editor", "10.0", "a", "/A/1.app"), info("Editor", "2.0", "b", "/A/2.app"),
       kKRCompareLessThan},
      {"one application registered twice", info("Editor", "1.0", "com.example.Editor", "/A/Editor.app"),
       info("Editor", "1.0", "com.example.editor", "/B/Editor.app"), kKRCompareEqualTo},
      {"two applications of one name and version", info("Editor", "1.0", "com.one.Editor", "/B/Editor.app"),
       info("Editor", "1.0", "com.two.Editor", "/A/Editor.app"), kKRCompareGreaterThan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a.compare(c.b), c.expected);
    // Swapping the sides must flip the sign, and equal must stay equal. A sort gives unpredictable
    // results if its comparison breaks this rule.
    EXPECT_EQ(c.b.compare(c.a), KRComparisonResult(-c.expected)) << "the order is antisymmetric";
  }
}

// ---- Item arrays -----------------------------------------------------------------------

TEST_F(OpenWithMenu, ItemArraysOfFixtureSelections) {
  // No expected title below shows this version: the number is added only when two candidates share
  // a name, as the test of equal names shows.
  setVersion(editor, "1.0");
  // A null urls or types means that input is not set at all. In the expected lines tag 1 is the
  // store item, 2 the Other item and 4 the disabled placeholder. The candidates for several files
  // are those that open all of them, so one file without an application empties the list. The
  // store item depends on there being exactly one file, not on whether anything opens it.
  struct Case {
    const char* what;
    Ref<KRArrayRef> urls;
    Ref<KRArrayRef> types;
    std::vector<std::string> lines;
  } cases[] = {
      {"one file: the default first, one separator, the store and Other items",
       inputsOf({document}),
       nullptr,
       {"Viewer (default)", "---", "Editor", "---", "Wickmart… #1", "Other… #2"}},
      {"several files: no store item",
       inputsOf({document, second}),
       nullptr,
       {"Viewer (default)", "---", "Editor", "---", "Other… #2"}},
      {"a type only: no node, so no store item",
       nullptr,
       nodeextras::strings({"com.example.doc"}),
       {"Viewer (default)", "---", "Editor", "---", "Other… #2"}},
      {"nothing opens it: <None>, then the extras",
       inputsOf({unknown}),
       nullptr,
       {"<None> #4 (off)", "---", "Wickmart… #1", "Other… #2"}},
      {"files that share no application: <None>",
       inputsOf({document, unknown}),
       nullptr,
       {"<None> #4 (off)", "---", "Other… #2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<const RZError> error;
    Ref<KRArrayRef> items = contextualMenu(c.urls.get(), c.types.get(), &error);
    ASSERT_TRUE(items) << statusOf(error.get());
    EXPECT_EQ(linesOf(items.get()), c.lines);
  }
}

TEST_F(OpenWithMenu, ApplicationItemsCarryTheirURLIconHandlerAndColours) {
  Ref<RecordingDelegate> delegate = kr::Ref<RecordingDelegate>::adopt(new RecordingDelegate);
  std::vector<std::string> handled;
  Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::init();
  constructor->setURLs(inputsOf({document}).get());
  // The menu does not keep its delegate alive. The test holds the only lasting reference and drops
  // it further down to see what the items do then.
  constructor->setDelegate(delegate.get(), delegate.get());
  constructor->setSelectionHandler([&](RZMenuItem* item, KRURLRef app) {
    handled.push_back(text(item->title()) + " -> " + querytest::pathOf(app));
  });
  Ref<KRArrayRef> items = menuFor(constructor.get());
  ASSERT_TRUE(items);
  RZMenuItem* viewerItem = itemAt(items.get(), 0);
  EXPECT_EQ(runsOf(viewerItem), "Viewer[labelColor] (default)[secondaryLabelColor]");
  // The item's represented object is the application's URL, stored as a general object. It goes
  // through an untyped pointer to get back to the URL type.
  EXPECT_EQ(querytest::pathOf(static_cast<KRURLRef>(static_cast<const void*>(viewerItem->representedObject.get()))),
            viewerPath);
  int64_t icon = 0;
  ASSERT_TRUE(viewerItem->image);
  (void)KRNumberGetValue(static_cast<KRNumberRef>(viewerItem->image.get()), kKRNumberSInt64Type, &icon);
  EXPECT_EQ(icon, int64_t(viewer));
  EXPECT_FALSE(_associatedUniversalLink(viewerItem));
  EXPECT_FALSE(viewerItem->submenu) << "no debug submenu without debug";

  // The items keep working after the construction returned and the
  // constructor is gone.
  constructor = nullptr;
  // Index 2 is Editor, since the separator takes index 1. The editor is chosen before the viewer,
  // so the records below also show that each item reports its own application and not the first or
  // the last one built.
  itemAt(items.get(), 2)->performAction();
  viewerItem->performAction();
  EXPECT_EQ(handled, (std::vector<std::string>{"Editor -> " + editorPath, "Viewer (default) -> " + viewerPath}));
  EXPECT_EQ(delegate->heard, (std::vector<std::string>{"selected " + editorPath, "selected " + viewerPath}));
  delegate = nullptr;
  viewerItem->performAction();
  EXPECT_EQ(handled.size(), 3u) << "a delegate that is gone is not sent anything; the handler still runs";
}

TEST_F(OpenWithMenu, DefaultHandlerSelection) {
  // Same document as the contextual case, different presets. The viewer is still first and set
  // apart by a separator, but its title has no suffix.
  Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::initForDefaultApplicationSelection();
  constructor->setURLs(inputsOf({document}).get());
  Ref<KRArrayRef> items = menuFor(constructor.get());
  EXPECT_EQ(linesOf(items.get()), (std::vector<std::string>{"Viewer", "---", "Editor"}))
      << "no suffix, no store or Other item";
  // New URLs replace the earlier ones on the same constructor. The contextual menu answers this
  // file with a disabled <None> item; here the result is null and the error says why.
  constructor->setURLs(inputsOf({unknown}).get());
  Ref<const RZError> error;
  EXPECT_FALSE(menuFor(constructor.get(), &error));
  EXPECT_EQ(statusOf(error.get()), kQBApplicationNotFoundErr) << "nothing to open is an error";
}

// With the device-management framework, the items of applications with a
// policy get the blocked mark when the answer arrives (here at once, on the
// main thread): set for a nonzero policy, cleared for zero; an application
// without an answer keeps no mark.
TEST_F(OpenWithMenu, DeviceManagementPoliciesMarkTheItems) {
  // Taken from the hooks now in force, which are those of SetUp, so the fake icons and links stay
  // while the policy calls are replaced.
  Quaybell::OpenWithMenuServices fakes = Quaybell::Hooks<Quaybell::OpenWithMenuServices>::get();
  fakes.deviceManagementLoaded = [] { return true; };
  fakes.canUseYBR = [] { return true; };
  fakes.getYBRPolicies = [](KRSetRef identifiers, Quaybell::OpenWithMenuServices::PoliciesHandler handler) {
    // Viewer, Editor and Other are asked about in one request. The store application is not among
    // them, which fits the last check below.
    EXPECT_EQ(KRSetGetCount(identifiers), 3);
    const int64_t one = 1, zero = 0;
    Ref<KRNumberRef> blocked = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
    Ref<KRNumberRef> allowed = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &zero));
    // Other is left out of the answer on purpose, to test an application that was asked about but
    // got no policy.
    const void* keys[] = {KRSTR("com.example.Viewer"), KRSTR("com.example.Editor")};
    const void* values[] = {blocked.get(), allowed.get()};
    Ref<KRDictionaryRef> policies = kr::adopt(
        KRDictionaryCreate(nullptr, keys, values, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // The answer comes before the request returns, so the menu must cope with a handler that runs
    // while the call is still in progress. The marks can then be checked without waiting.
    handler(policies.get(), nullptr);
  };
  // Lives until the end of the test body, so it is undone before TearDown removes the outer hooks.
  // The two must end in the reverse order of their installation.
  qbtest::ScopedHooks<Quaybell::OpenWithMenuServices> installed(fakes);
  const QBBundleID other = app("com.example.Other", "Applications/Other.app");
  claimType(other, kQBHandlerRankAlternate);
  Ref<KRArrayRef> items = contextualMenu(inputsOf({document}).get());
  ASSERT_EQ(linesOf(items.get()),
            (std::vector<std::string>{"Viewer (default)", "---", "Editor", "Other", "---", "Wickmart… #1", "Other… #2"}));
  // Two flags, because "has a mark that is off" and "has no mark" are different results: the first
  // follows from a zero policy, the second from no answer.
  struct Mark {
    bool has, blocked;
    bool operator==(const Mark&) const = default;
  };
  auto markOf = [&](KRIndex i) { return Mark{itemAt(items.get(), i)->hasBlockedMark(), itemAt(items.get(), i)->showsBlockedByHourwarden()}; };
  // Positions count the separators at 1 and 4: the viewer is at 0, the editor at 2, Other at 3 and
  // the store item at 5.
  EXPECT_EQ(markOf(0), (Mark{true, true}));
  EXPECT_EQ(markOf(2), (Mark{true, false}));
  EXPECT_EQ(markOf(3), (Mark{false, false}));
  EXPECT_EQ(markOf(5), (Mark{false, false})) << "the store item is never marked";
}

// The store item opens a search for the document with the store
// application, asking for every role and allowing the open's error and
// conflict interfaces; the selection handler is not told.
std::vector<std::string> gOpened;
TEST_F(OpenWithMenu, StoreItemSearchesWithTheStoreApplication) {
  gOpened.clear();
  Quaybell::OpenWithMenuServices fakes = Quaybell::Hooks<Quaybell::OpenWithMenuServices>::get();
  // Records the request as one line of text instead of opening anything: the application, the
  // documents between angle brackets, then the three options. An option that is absent is written
  // as "(none)", which is looked for below.
  fakes.openURLsWithApplication = [](KRArrayRef urls, KRURLRef application, KRDictionaryRef options,
                                     Quaybell::OpenWithMenuServices::OpenCompletion completion) {
    std::string line = querytest::pathOf(application) + " <";
    for (const std::string& path : querytest::pathsOf(urls)) line += " " + path;
    line += " >";
    for (const char* key : {"_kQBOpenOptionAllowErrorUIKey", "_kQBOpenOptionAllowConflictResolutionUIKey",
                            "_kQBOpenOptionRolesMaskKey"}) {
      KRTypeRef value = KRDictionaryGetValue(options, kr::makeString(key).get());
      line += " " + text(value ? rz::description(static_cast<const kr::Object*>(value)).get() : nullptr);
    }
    gOpened.push_back(line);
    // Completes at once with neither result nor error, so the item's action ends like a successful
    // open.
    completion(nullptr, nullptr);
  };
  qbtest::ScopedHooks<Quaybell::OpenWithMenuServices> installed(fakes);
  int selected = 0;
  Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::init();
  constructor->setURLs(inputsOf({document}).get());
  constructor->setSelectionHandler([&](RZMenuItem*, KRURLRef) { ++selected; });
  Ref<KRArrayRef> items = menuFor(constructor.get());
  // The store item is next to last, directly before the Other item. The tag is checked before it
  // is used.
  RZMenuItem* storeItem = itemAt(items.get(), KRArrayGetCount(items.get()) - 2);
  ASSERT_EQ(storeItem->tag, owm::kTagWickmart);
  EXPECT_EQ(querytest::pathOf(static_cast<KRURLRef>(static_cast<const void*>(storeItem->representedObject.get()))),
            tree.path("Applications/Wickmart.app"));
  storeItem->performAction();
  ASSERT_EQ(gOpened.size(), 1u);
  // Cuts the record after the closing bracket, so application and documents are compared exactly.
  // The option texts that follow depend on how values describe themselves and are only searched.
  EXPECT_EQ(gOpened[0].substr(0, gOpened[0].find(" > ") + 3),
            tree.path("Applications/Wickmart.app") + " < " + document + " > ");
  EXPECT_EQ(gOpened[0].find("(none)"), std::string::npos) << gOpened[0];
  // 4294967295 is 2 to the 32nd minus 1, a roles mask with every bit set, unlike the 14 with which
  // the menu itself looks for applications.
  EXPECT_NE(gOpened[0].find("4294967295"), std::string::npos) << gOpened[0];
  EXPECT_EQ(selected, 0);
}

// A type that nothing claims itself gets a second evaluation that also
// takes the claims of its wildcard parents; a default-handler menu never
// makes it.
TEST_F(OpenWithMenu, WildcardParentsOnlyOnASecondTry) {
  using typestest::declaration;
  (void)db.declare(declaration("com.example.anything", {}, {}, {{"JWTypeIsWildcard", kKRBooleanTrue}}).get(),
                   typestest::kPellmarkFlags, 0);
  (void)db.declare(declaration("com.example.child", {"com.example.anything"}).get(), typestest::kPellmarkFlags, 0);
  // Only the wildcard parent is claimed. The first evaluation of the child type finds nobody, and
  // the second reaches this claim through the parent, so Browser in the result proves that the
  // second one ran.
  const VXStoreUnitID claim =
      factory.claim(browser, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"com.example.anything"});
  setRoles(claim, kQBRolesViewer);
  appendClaim(browser, claim);
  Ref<KRArrayRef> types = nodeextras::strings({"com.example.child"});
  EXPECT_EQ(linesOf(contextualMenu(nullptr, types.get()).get()),
            (std::vector<std::string>{"Browser (default)", "---", "Other… #2"}));
  // The same type and the same claim under the default-application presets. The claim is now out
  // of reach, and the empty result becomes an error.
  Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::initForDefaultApplicationSelection();
  constructor->setContentTypes(types.get());
  Ref<const RZError> error;
  EXPECT_FALSE(menuFor(constructor.get(), &error));
  EXPECT_EQ(statusOf(error.get()), kQBApplicationNotFoundErr);
}

TEST_F(OpenWithMenu, UnreachableFileFailsWithItsError) {
  Ref<const RZError> error;
  // This path is never created, unlike the document with the unclaimed extension. A file that
  // cannot be read must fail the whole menu and not end as <None>.
  EXPECT_FALSE(contextualMenu(inputsOf({tree.path("Documents/gone.view")}).get(), nullptr, &error));
  ASSERT_TRUE(error);
}

TEST_F(OpenWithMenu, StronglyBoundApplicationComesFirstWithTag16) {
  Ref<FSNode> doc = FSNode::nodeWithURL(url(document).get(), 0, nullptr);
  Ref<FSNode> editorNode = FSNode::nodeWithURL(url(editorPath).get(), 0, nullptr);
  Ref<const RZError> error;
  {
    // The context for the change is confined to its block, so it is gone before the menu is built
    // and reads the binding back.
    QBContext writing{kr::Ref<_QBDatabase>(db.get())};
    ASSERT_TRUE(Quaybell::SetStrongBindingForNode(&writing, doc.get(), 0, editorNode.get(), &error))
        << statusOf(error.get());
  }
  Ref<KRArrayRef> items = contextualMenu(inputsOf({document}).get());
  // The strongly bound application gets its own place and separator on top, while the viewer keeps
  // the default suffix. The editor is moved, not repeated, so it does not appear again among the
  // rest.
  EXPECT_EQ(linesOf(items.get()),
            (std::vector<std::string>{"Editor #16", "---", "Viewer (default)", "---", "Wickmart… #1", "Other… #2"}));

  // Documents all bound to the top-ranked application: one candidate with
  // both marks, first; documents bound to different applications: none.
  Ref<FSNode> other = FSNode::nodeWithURL(url(second).get(), 0, nullptr);
  Ref<FSNode> viewerNode = FSNode::nodeWithURL(url(viewerPath).get(), 0, nullptr);
  {
    QBContext writing{kr::Ref<_QBDatabase>(db.get())};
    ASSERT_TRUE(Quaybell::SetStrongBindingForNode(&writing, doc.get(), 0, viewerNode.get(), &error));
    ASSERT_TRUE(Quaybell::SetStrongBindingForNode(&writing, other.get(), 0, viewerNode.get(), &error));
  }
  EXPECT_EQ(linesOf(contextualMenu(inputsOf({document, second}).get()).get()),
            (std::vector<std::string>{"Viewer (default) #16", "---", "Editor", "---", "Other… #2"}));
  {
    QBContext writing{kr::Ref<_QBDatabase>(db.get())};
    ASSERT_TRUE(Quaybell::SetStrongBindingForNode(&writing, doc.get(), 0, editorNode.get(), &error));
  }
  // One document is now bound to the editor and the other to the viewer. With no common choice the
  // tag 16 disappears, and the order is that of documents without a binding.
  EXPECT_EQ(linesOf(contextualMenu(inputsOf({document, second}).get()).get()),
            (std::vector<std::string>{"Viewer (default)", "---", "Editor", "---", "Other… #2"}));

  // With debug the strongly bound application says so, and every item has
  // its submenu of details.
  owm::Options options = owm::kOptionsForContextualApplicationSelection;
  options.internal.showDebugInfo = 1;
  Ref<KRArrayRef> inputs = inputsOf({document});
  // The state is built directly because the debug flag is set in the internal options. The inputs
  // are kept in a local for as long as the state is used.
  owm::State state(inputs.get(), 14, options, nullptr, {}, nullptr);
  Ref<KRArrayRef> debug = owm::getOpenWithMenu(state, &error);
  ASSERT_TRUE(debug);
  // Without debug this item is plain "Editor" and only its tag tells that it is bound. Debug adds
  // the suffix "(current)" in the secondary colour.
  EXPECT_EQ(runsOf(itemAt(debug.get(), 0)), "Editor[labelColor] (current)[secondaryLabelColor]");
  ASSERT_TRUE(itemAt(debug.get(), 0)->submenu);
  ASSERT_FALSE(itemAt(debug.get(), 0)->submenu->items().empty());
  // The first row of the details is the application's path. It is there to be read, so it is
  // disabled.
  EXPECT_EQ(text(itemAt(debug.get(), 0)->submenu->items()[0]->title()), editorPath);
  EXPECT_FALSE(itemAt(debug.get(), 0)->submenu->items()[0]->enabled);
}

TEST_F(OpenWithMenu, UniversalLinks) {
  // The three cases in one list: the viewer's link is valid but off, the editor's is not a
  // web-credentials link, and the browser's is valid and on. So the editor is dropped, and the
  // browser moves from last to first and takes the default suffix.
  gLinks = {{viewer, false, true}, {editor, false, false}, {browser, true, true}};
  Ref<KRMutableArrayRef> inputs = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  Ref<KRURLRef> page = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/page"), nullptr));
  KRArrayAppendValue(inputs.get(), page.get());
  Ref<KRArrayRef> items = contextualMenu(inputs.get());
  const std::string link = " #" + std::to_string(owm::kTagUniversalLink);
  EXPECT_EQ(linesOf(items.get()), (std::vector<std::string>{"Browser (default)" + link, "---", "Viewer" + link, "---",
                                                             "Other… #2"}))
      << "the enabled link's application first and default; a link that is not a web-credentials link is dropped";
  // Three, although the menu shows two: the fake makes an object for the dropped link as well. The
  // indexes below therefore follow gLinks, not the menu.
  ASSERT_EQ(gLinkObjects.size(), 3u);
  // Item 0 is the browser and carries the third link; item 2, behind the separator, is the viewer
  // with the first. An item that carried another application's link would open the page in the
  // wrong place.
  EXPECT_EQ(_associatedUniversalLink(itemAt(items.get(), 0)), gLinkObjects[2].get());
  EXPECT_EQ(_associatedUniversalLink(itemAt(items.get(), 2)), gLinkObjects[0].get());

  // Universal links only count for one input, and only when asked for.
  gLinkObjects.clear();
  Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::init();
  constructor->setURLs(inputs.get());
  constructor->setUniversalLinksIncluded(false);
  // No application opens the page without the links, so switching them off leaves only the
  // placeholder. The empty list that follows shows the service was not even called, which is more
  // than its answer being ignored.
  EXPECT_EQ(linesOf(menuFor(constructor.get()).get()), (std::vector<std::string>{"<None> #4 (off)", "---", "Other… #2"}));
  EXPECT_TRUE(gLinkObjects.empty());
}

// The links of the installed services (open's app links through the web
// credentials framework, copied into the test's platform root) with the real
// binding evaluation over the registered applications: the host's approved
// association binds to the registered application of its team and comes
// first as the link's item; an unapproved association and an approved one of
// a web browser give no link.
TEST_F(OpenWithMenu, UniversalLinksOfTheWebCredentialsFrameworkBindToRegisteredApplications) {
  const std::filesystem::path framework = "System/Library/PrivateFrameworks/Tethercred.framework";
  // The recursive copy creates the framework's own folder but not the folders above it, so those
  // are made first.
  std::filesystem::create_directories((std::filesystem::path(tree.root()) / framework).parent_path());
  std::filesystem::copy(std::filesystem::path(QB_PLATFORM_ROOT) / framework, std::filesystem::path(tree.root()) / framework,
                        std::filesystem::copy_options::recursive);
  const std::string data = tree.dir("data");
  // Points the search for the associations at the test's own folder, and is undone at the end of
  // the test.
  fstest::ScopedEnv dataHome("XDG_DATA_HOME", data.c_str());
  std::filesystem::create_directories(data + "/Tethercred");
  // One entry of the associations list. All three use the same host and differ in the application
  // and the approval, so the choice among them cannot come from the address.
  auto association = [](const char* application, bool approved) {
    return std::string("<dict><key>domain</key><string>www.site.example</string><key>applicationIdentifier</key><string>") +
           application + "</string><key>approved</key>" + (approved ? "<true/>" : "<false/>") + "</dict>";
  };
  // Every registered application is of team TEAM123456.
  std::ofstream(data + "/Tethercred/Associations.plist")
      << "<plist version=\"1.0\"><dict><key>services</key><array>"
      << association("TEAM123456.com.example.Editor", false) << association("TEAM123456.com.example.Browser", true)
      << association("TEAM123456.com.example.Viewer", true) << "</array></dict></plist>";
  // Browser's association is approved like the viewer's. The web browser flag set here is the one
  // reason why it must give no link.
  QBBundleData browserData = *_QBBundleGet(db, browser);
  browserData.moreFlags |= kQBBundleMoreFlagIsWebBrowser;
  ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, browser, 0, sizeof browserData, &browserData), 0);
  Quaybell::OpenWithMenuServices installed = Quaybell::Hooks<Quaybell::OpenWithMenuServices>::get();
  // Puts the real link service back over the fake one from SetUp, while the fake icons stay.
  installed.universalLinks = &Quaybell::universalLinksForOpenWithMenu;
  qbtest::ScopedHooks<Quaybell::OpenWithMenuServices> realLinks(installed);

  // The service is called by itself before the menu is built, so a failure shows whether the link
  // or the menu is at fault. Of the three associations Editor is not approved and Browser is a web
  // browser, which leaves Viewer.
  const std::vector<owm::UniversalLink> links = installed.universalLinks(
      &context, kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://www.site.example/p"), nullptr)).get());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].binding.bundle, viewer) << "bound by the evaluation to the registered application";
  EXPECT_TRUE(links[0].isWebCredentialsLink);
  EXPECT_TRUE(links[0].isEnabled);

  Ref<KRMutableArrayRef> inputs = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  Ref<KRURLRef> page = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://www.site.example/p"), nullptr));
  KRArrayAppendValue(inputs.get(), page.get());
  Ref<KRArrayRef> items = contextualMenu(inputs.get());
  const std::vector<std::string> lines = linesOf(items.get());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Viewer (default) #" + std::to_string(owm::kTagUniversalLink)) << ::testing::PrintToString(lines);
  const RZObject* link = _associatedUniversalLink(itemAt(items.get(), 0));
  ASSERT_NE(link, nullptr);
  // The class name proves that the link came from the real service and not from the fake one,
  // whose objects are of class FakeLink.
  EXPECT_STREQ(link->rzClass()->name(), "_QBTethercredAppLink");
  for (KRIndex i = 1; i < KRArrayGetCount(items.get()); ++i)
    EXPECT_EQ(_associatedUniversalLink(itemAt(items.get(), i)), nullptr) << "one link: " << lines[size_t(i)];
}

TEST_F(OpenWithMenu, EqualNamesAreToldApartByVersion) {
  setVersion(editor, "1.0");
  // Another maker's application of the same name, newer; a third of the same
  // name and version as ours; and our own registered a second time.
  const QBBundleID newer = app("com.other.Editor", "Applications/Other/Editor.app");
  const QBBundleID twin = app("com.third.Editor", "Applications/Third/Editor.app");
  // Same identifier as the fixture's editor and the same version, only in another folder. It must
  // merge with the editor, so four applications called Editor give three items.
  const QBBundleID again = app("com.example.Editor", "Applications/Copy/Editor.app");
  for (QBBundleID unit : {newer, twin, again}) claimType(unit, kQBHandlerRankAlternate);
  setVersion(newer, "2.1");
  setVersion(twin, "1.0");
  setVersion(again, "1.0");
  Ref<KRArrayRef> items = contextualMenu(inputsOf({document}).get());
  ASSERT_TRUE(items);
  std::vector<std::string> lines = linesOf(items.get());
  // Version 2.1 comes before the two items with 1.0. Since the name is shared, each Editor shows
  // its version, while Viewer is unique and shows none.
  EXPECT_EQ(lines, (std::vector<std::string>{"Viewer (default)", "---", "Editor (2.1)", "Editor (1.0)", "Editor (1.0)",
                                             "---", "Wickmart… #1", "Other… #2"}))
      << "two different applications of one name and version stay two; one registered twice is one";
  EXPECT_EQ(runsOf(itemAt(items.get(), 2)), "Editor[labelColor] (2.1)[secondaryLabelColor]");
  std::vector<std::string> paths;
  // The two items with equal titles are at 3 and 4. Their order depends on the URLs, so the test
  // asks only that they lead to different applications.
  for (KRIndex i = 3; i <= 4; ++i)
    paths.push_back(querytest::pathOf(static_cast<KRURLRef>(static_cast<const void*>(itemAt(items.get(), i)->representedObject.get()))));
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
}

TEST_F(OpenWithMenu, ApplicationsOnRemoteVolumesAreNeverCandidates) {
  // The volume is mounted, so the application cannot be missing from the menu merely because its
  // disk is absent.
  const QBContainerID remote = containertest::addContainer(
      db, QBContainerData{0, kQBContainerStateMounted, 0, 700000001, 2, 0, 0}, tree.dir("Volumes/Remote"));
  ASSERT_NE(remote, 0u);
  tablestest::BundleSpec spec;
  spec.identifier = "com.example.Remote";
  spec.path = tree.dir("Volumes/Remote/Remote.app");
  spec.name = "Remote";
  // Everything the spec could claim by default is emptied, which leaves the claim made below as
  // the only one. With it the application would be a candidate for the document if it were on a
  // local volume.
  spec.alternateNames = {};
  spec.extensions = {};
  spec.schemes = {};
  spec.withService = false;
  spec.container = remote;
  const QBBundleID far = factory.add(spec);
  claimType(far, kQBHandlerRankOwner);
  Ref<KRArrayRef> items = contextualMenu(inputsOf({document}).get());
  for (const std::string& line : linesOf(items.get())) EXPECT_EQ(line.find("Remote"), std::string::npos) << line;
}

// ---- The chooser panel -------------------------------------------------------------------

TEST_F(OpenWithMenu, PanelEnablesWhatOpensEveryInputAndFollowsTheFilter) {
  const std::string folder = tree.dir("Applications/Utilities");
  // Has the name of an application but is not registered. The panel must refuse it under both
  // filter settings, so the extension alone does not decide.
  const std::string stray = tree.dir("Elsewhere/Stray.app");
  Ref<RecordingDelegate> delegate = kr::Ref<RecordingDelegate>::adopt(new RecordingDelegate);
  std::vector<std::string> chosen;
  Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::init();
  constructor->setURLs(inputsOf({document}).get());
  constructor->setDelegate(delegate.get(), delegate.get());
  constructor->setSelectionHandler([&](RZMenuItem*, KRURLRef app) { chosen.push_back(querytest::pathOf(app)); });
  Ref<RZViewController> controller = accessoryController();
  constructor->setOtherPanelAccessoryViewController(controller.get());
  Ref<KRArrayRef> items = menuFor(constructor.get());
  ASSERT_TRUE(items);
  RZMenuItem* other = itemAt(items.get(), KRArrayGetCount(items.get()) - 1);
  ASSERT_EQ(other->tag, owm::kTagOther);

  // The panel's answers before and after the filter is switched to all applications, for the same
  // URLs in the same order.
  std::vector<std::pair<std::string, bool>> recommended, all;
  std::string title, message, prompt;
  size_t accessoryViews = 0;
  // The script plays the user: the panel is asked about the listed URLs, then runs the function
  // below while it is open, and ends with OK and the browser as the choice.
  DCOpenPanelScript script;
  script.response = kRZModalResponseOK;
  script.url = url(browserPath);
  script.askAbout = {url(viewerPath), url(browserPath), url(folder), url(document), url(stray)};
  script.during = [&](RZOpenPanel* panel) {
    for (auto& [asked, answer] : panel->enableAnswers()) recommended.emplace_back(querytest::pathOf(asked.get()), answer);
    title = text(panel->title.get());
    message = text(panel->message.get());
    prompt = text(panel->prompt.get());
    // An assertion inside this function leaves only the function. The test continues, and the
    // comparisons after the action then show what was not recorded.
    ASSERT_TRUE(panel->accessoryView);
    auto* stack = static_cast<RZStackView*>(panel->accessoryView.get());
    accessoryViews = stack->views.size();
    // The filter row comes first and the caller's view after it. Within the row the pop-up is the
    // second view.
    ASSERT_GE(stack->views.size(), 1u);
    auto* filterRow = static_cast<RZStackView*>(stack->views[0].get());
    ASSERT_EQ(filterRow->views.size(), 2u);
    auto* popUp = static_cast<RZPopUpButton*>(filterRow->views[1].get());
    ASSERT_EQ(popUp->itemTitles.size(), 2u);
    EXPECT_EQ(text(popUp->itemTitles[1].get()), "All Applications");
    // The list of answers only grows. Its length is noted before the switch, so with five URLs the
    // first answers are at 0 to 4 and those for the new filter start at 5.
    const size_t before = panel->enableAnswers().size();
    popUp->selectItemAtIndex(1);
    for (size_t i = before; i < panel->enableAnswers().size(); ++i)
      all.emplace_back(querytest::pathOf(panel->enableAnswers()[i].first.get()), panel->enableAnswers()[i].second);
    popUp->selectItemAtIndex(0);
    // Sets the same selection twice and then another one. The delegate should hear of the viewer
    // once and then of the browser, which is not a recommended application.
    panel->setURLForSelection(url(viewerPath).get());
    panel->setURLForSelection(url(viewerPath).get());
    panel->setURLForSelection(url(browserPath).get());
  };
  deskcraftClass("RZOpenPanel")->setScript(script);
  other->performAction();
  // The script is set on the class and not on one panel, so it is cleared or the next test's panel
  // would run it, with references to locals that are gone.
  deskcraftClass("RZOpenPanel")->setScript({});

  EXPECT_EQ(title, "Choose Application");
  EXPECT_EQ(message, "Choose an application to open the document \u201creport.view\u201d.");
  EXPECT_EQ(prompt, "Pick");
  EXPECT_EQ(accessoryViews, 2u) << "the filter row and the caller's view";
  using Answers = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(recommended, (Answers{{viewerPath, true}, {browserPath, false}, {folder, true}, {document, false}, {stray, false}}))
      << "a menu application, one that cannot open the document, a folder, a document, an unregistered application";
  EXPECT_EQ(all, (Answers{{viewerPath, true}, {browserPath, true}, {folder, true}, {document, false}, {stray, false}}))
      << "all applications: every registered application, never a document";
  // The order tells the course of events: two changes of the filter, two selections in the panel,
  // and the final choice only after the panel has ended with OK. The final choice is reported like
  // that of an ordinary application item.
  EXPECT_EQ(delegate->heard,
            (std::vector<std::string>{"filter all", "filter recommended", "panel selected " + viewerPath + " recommended",
                                      "panel selected " + browserPath + " other", "selected " + browserPath}))
      << "the same application selected twice is reported once";
  EXPECT_EQ(chosen, (std::vector<std::string>{browserPath}));
  EXPECT_TRUE(other->associatedObject(owm::otherPanelDelegateKey())) << "the panel's delegate lives with the item";
}

// Runs in a copy of this program signed as sandboxed (below).
TEST_F(OpenWithMenu, SandboxedRole) {
  if (!std::getenv("QB_TEST_OPEN_WITH_SANDBOXED")) GTEST_SKIP() << "runs in the sandboxed copy";
  // Makes sure the signature took effect. Without the sandbox the expectations below would test
  // the wrong rule.
  ASSERT_TRUE(_QBIsCurrentProcessSandboxed(nullptr));
  Ref<KRArrayRef> inputs = inputsOf({document});
  owm::State state(inputs.get(), 14, owm::kOptionsForContextualApplicationSelection, nullptr, {}, nullptr);
  Ref<KRArrayRef> knownGood = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  // The delegate is given a pointer to the state, so the state is declared first and lives longer.
  // The known-good list is empty, which means each answer here comes from judging.
  Ref<owm::_QBOpenWithPanelDelegate> judge = owm::_QBOpenWithPanelDelegate::initWithState(&state, knownGood.get());
  Ref<RZObject> popUpMade = deskcraftClass("RZPopUpButton")->make();
  auto* popUp = static_cast<RZPopUpButton*>(popUpMade.get());
  popUp->itemTitles = {kr::makeString("Recommended"), kr::makeString("All")};
  // The pop-up refers to its target weakly; the local above is what keeps the delegate alive while
  // the action runs.
  popUp->target = RZWeak<const RZObject>(judge.get());
  popUp->action = [&](RZPopUpButton* sender) { judge->toggleAll(sender); };
  // Choosing the second entry runs the action, which is how the delegate learns that all
  // applications are wanted.
  popUp->selectItemAtIndex(1);
  ASSERT_TRUE(judge->allowAll());
  // In the panel test outside the sandbox this application becomes enabled once the filter is on
  // all. Here the wider filter must not change the answer.
  EXPECT_FALSE(judge->panelShouldEnableURL(nullptr, url(browserPath).get())) << "judged now";
  EXPECT_FALSE(judge->panelShouldEnableURL(nullptr, url(browserPath).get())) << "judged before: the same rule";
  EXPECT_TRUE(judge->panelShouldEnableURL(nullptr, url(viewerPath).get()));

  // The menu's panel in a sandbox without the entitlement: only the
  // caller's view.
  Ref<QBOpenWithMenuConstructor> constructor = QBOpenWithMenuConstructor::init();
  constructor->setURLs(inputs.get());
  Ref<RZViewController> controller = accessoryController();
  constructor->setOtherPanelAccessoryViewController(controller.get());
  Ref<KRArrayRef> items = menuFor(constructor.get());
  ASSERT_TRUE(items);
  std::vector<const RZView*> views;
  DCOpenPanelScript script;
  script.during = [&](RZOpenPanel* panel) {
    ASSERT_TRUE(panel->accessoryView);
    for (auto& view : static_cast<RZStackView*>(panel->accessoryView.get())->views) views.push_back(view.get());
  };
  deskcraftClass("RZOpenPanel")->setScript(script);
  itemAt(items.get(), KRArrayGetCount(items.get()) - 1)->performAction();
  deskcraftClass("RZOpenPanel")->setScript({});
  // Compared by identity: one view, and it is the caller's. Outside the sandbox the filter row
  // would come before it.
  EXPECT_EQ(views, (std::vector<const RZView*>{controller->view.get()}));
}

// A sandboxed process without the entitlement gets no filter pop-up (the
// caller's view is still shown), and an application that cannot open the
// inputs stays disabled with the filter on all applications, whether it was
// judged before or not.
TEST(OpenWithMenuSandbox, SandboxedPanelHasNoFilterAndKeepsCachedAnswersToTheSameRule) {
  signtest::TestTrustStore trust;
  const std::filesystem::path copy = trust.dir.path() / "sandboxed-menu-tests";
  // The signature goes onto a copy, so the running program stays as it is. The sandbox belongs to
  // a whole process, which is why the check needs a second one.
  std::filesystem::copy_file("/proc/self/exe", copy);
  const Ref<KRDictionaryRef> entitlements =
      signtest::entitlements({{"com.orvane.security.app-sandbox", kKRBooleanTrue}});
  ASSERT_EQ(signtest::sign(copy, trust.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()), 0);
  const std::filesystem::path output = trust.dir.path() / "output.txt";
  // The variable switches the role test on and the filter selects only that one. Output and errors
  // go to a file so that a failure in the child can be shown in this test's message.
  const std::string command = "QB_TEST_OPEN_WITH_SANDBOXED=1 '" + copy.string() +
                              "' --gtest_filter=OpenWithMenu.SandboxedRole > '" + output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string printed = fstest::readFile(output.string());
  EXPECT_EQ(status, 0) << printed;
  // The exit status is not enough: it is also 0 when the filter matches nothing or the test is
  // skipped. One passed test proves that the role really ran.
  EXPECT_NE(printed.find("[  PASSED  ] 1 test."), std::string::npos) << printed;
}

TEST_F(OpenWithMenu, JudgedApplicationsAreKeptWithoutADelegate) {
  // The known-good list stands for the menu's own applications: entered up
  // front, they are enabled without being judged, also with no delegate.
  Ref<KRArrayRef> inputs = inputsOf({document});
  owm::State state(inputs.get(), 14, owm::kOptionsForContextualApplicationSelection, nullptr, {}, nullptr);
  Ref<KRArrayRef> knownGood = inputsOf({browserPath});
  Ref<owm::_QBOpenWithPanelDelegate> judge = owm::_QBOpenWithPanelDelegate::initWithState(&state, knownGood.get());
  // The browser cannot open this document and the filter is still on recommended, so only the
  // known-good list can make this answer true.
  EXPECT_TRUE(judge->panelShouldEnableURL(nullptr, url(browserPath).get()));
  EXPECT_FALSE(judge->panelShouldEnableURL(nullptr, url(editorPath + "/../Missing.app").get()));
}

// The panel may ask from several threads: each look-up and store of the
// judged applications takes the dictionary's lock, and every thread gets the
// same answers.
TEST_F(OpenWithMenu, PanelJudgesFromManyThreads) {
  Ref<KRArrayRef> inputs = inputsOf({document});
  owm::State state(inputs.get(), 14, owm::kOptionsForContextualApplicationSelection, nullptr, {}, nullptr);
  // A null known-good list is accepted and means that nothing is known beforehand, so the threads
  // start with an empty dictionary and race to fill it.
  Ref<owm::_QBOpenWithPanelDelegate> judge = owm::_QBOpenWithPanelDelegate::initWithState(&state, nullptr);
  Ref<KRURLRef> canOpen = url(viewerPath), cannot = url(browserPath);
  // The threads only count wrong answers, and the expectation is made once after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with 25 rounds of two questions make 200 calls. The first ones judge the
      // applications and store the answers while others may already be reading them.
      for (int i = 0; i < 25; ++i) {
        if (!judge->panelShouldEnableURL(nullptr, canOpen.get())) ++wrong;
        if (judge->panelShouldEnableURL(nullptr, cannot.get())) ++wrong;
      }
    });
  // All threads must have ended before the counter is read, and before the locals they use by
  // reference go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(OpenWithMenu, PanelMessages) {
  struct Case {
    const char* what;
    Ref<KRArrayRef> urls;
    Ref<KRArrayRef> types;
    std::string message;
  } cases[] = {
      {"several inputs", inputsOf({document, second}), nullptr, "Choose an application to open 2 items."},
      {"a type without description", nullptr, nodeextras::strings({"com.example.doc"}), "(none)"},
      {"one URL", webPage(), nullptr, "Choose an application to open the URL \u201chttps://example.com/page\u201d."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<KRArrayRef> items = contextualMenu(c.urls.get(), c.types.get());
    ASSERT_TRUE(items);
    // Set beforehand so that a panel that never opened reads "not run", while one without a
    // message reads "(none)", which the second case expects.
    std::string message = "not run";
    int presentation = 0;
    DCOpenPanelScript script;
    script.during = [&](RZOpenPanel* panel) {
      message = text(panel->message.get());
      presentation = panel->presentation();
    };
    deskcraftClass("RZOpenPanel")->setScript(script);
    itemAt(items.get(), KRArrayGetCount(items.get()) - 1)->performAction();
    deskcraftClass("RZOpenPanel")->setScript({});
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(presentation, 1) << "no windows: always modal";
  }
}

}  // namespace

namespace {

// Runs in a child of its own (below), whose library bundle is read anew.
TEST_F(OpenWithMenu, StringTableRole) {
  if (!std::getenv("QB_TEST_OPEN_WITH_STRINGS")) GTEST_SKIP() << "runs in a child of its own";
  // The doubled backslash puts the escape itself into the file, to be decoded by the reader of the
  // table, while the expected text below contains the character. The leading space of the suffix
  // belongs to the table's text. The file is written before the first menu, since the texts are
  // looked up while it is built.
  tree.file("System/Library/Frameworks/Stratabase.framework/Frameworks/Quaybell.framework/Resources/en.lproj/"
            "OpenWith.strings",
            "\"OTHER_LABEL\" = \"Another Application\\u2026\";\n\"DEFAULT_APP_SUFFIX\" = \" (usual)\";\n");
  // Two documents, so there is no store item and the Other item's label stands last.
  Ref<KRArrayRef> items = contextualMenu(inputsOf({document, second}).get());
  EXPECT_EQ(linesOf(items.get()),
            (std::vector<std::string>{"Viewer (usual)", "---", "Editor", "---", "Another Application\u2026 #2"}))
      << "texts of the library's table; the English text for keys it lacks";
}

// The "OpenWith" table of the library's bundle gives the texts; a key it
// lacks keeps its English text.
TEST(OpenWithMenuStrings, TheLibrarysTableGivesTheTexts) {
  testsupport::TempDir dir;
  const std::string output = (dir.path() / "output.txt").string();
  // The path names this process by its number, because "self" would be resolved in the shell that
  // runs the command and would name the shell's program. This process waits for the command, so
  // the path stays valid.
  const std::string command = "QB_TEST_OPEN_WITH_STRINGS=1 /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=OpenWithMenu.StringTableRole > '" + output + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string printed = fstest::readFile(output);
  EXPECT_EQ(status, 0) << printed;
  // As with the sandboxed copy, a skipped role would also exit with 0, so the summary line has to
  // report one passed test.
  EXPECT_NE(printed.find("[  PASSED  ] 1 test."), std::string::npos) << printed;
}

}  // namespace
