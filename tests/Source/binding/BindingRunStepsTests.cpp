// The steps of an evaluation over fixture stores with the built-in types:
// the user's weak and strong bindings (a real document on disk) before the
// claims, the tag, scheme and parent claims of declared and dynamic types,
// the Windows-executable error, claim
// substitution and the icon filter, with their order, reasons and trace.
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Source/binding/TraceFile.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/types/TypeTestSupport.h"
#include "Source/binding/UnoverridableType.h"
#include "binding/BindingAdmission.h"
#include "binding/BindingRun.h"
#include "binding/MallocZoneResource.h"
#include "binding/QBHandlerPref.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/tables/QBAlias.h"
#include "filesystem/FSMimic.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSNode.h"
#include "Support/ScratchFolder.h"

namespace {

using Quaybell::BindingEvaluator;
using namespace Quaybell::BindingEvaluation;
namespace fs = std::filesystem;

// Gives each test a fresh store with the built-in types, one mounted container and two rival
// applications, Viewer and Editor, with equal claims. A test adds claims or user choices, calls
// run() with an evaluator and compares the bundles in order; last_ keeps the full bindings of the
// latest run for closer checks.
class RunSteps : public ::testing::Test {
 protected:
  RunSteps() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    (void)db_.loadPellmark();
    // One mounted volume holds every application, so that nodes resolve.
    const QBContainerData volume{0, kQBContainerStateMounted, 0, 0, 1, factory_.alias("/"), 0};
    // A failed add leaves the identifier at 0, which the applications then carry as their
    // container. A fatal assertion cannot be used here, since it returns from the function and a
    // constructor does not allow that.
    if (_QBContainerAdd(db_, &container_, volume) != 0) container_ = 0;
    viewer_ = add("com.example.Viewer", "/opt/Viewer.app");
    editor_ = add("com.example.Editor", "/opt/Editor.app");
  }
  // An application claiming the extensions "view" and "viewer" and the
  // scheme "viewer", or nothing.
  QBBundleID add(const char* identifier, const std::string& path, bool claims = true) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = path;
    spec.withService = false;
    spec.container = container_;
    // Clearing both lists leaves an application with no claims from the spec, so when it turns up
    // in a result, the claim that the test added itself is the cause.
    if (!claims) spec.extensions = spec.schemes = {};
    return factory_.add(spec);
  }
  VXStringID string(const char* text) { return _QBDatabaseCreateStringForKRString(db_, kr::makeString(text).get(), true); }
  // The user's handler of the tag for the roles.
  void prefer(const char* tag, QBBindingMapID map, uint32_t roles, const char* handler,
              QBVersionNumber version = _kQBVersionNumberNull) {
    // Tag and handler are stored as string units of the same database, so the preference belongs
    // to this fixture's store alone. The null version stands for a choice made without one.
    QBHandlerPref::SetRoleHandlerForTag(db_, string(tag), map, roles, string(handler), version);
  }
  // Takes the evaluator by value, so the added option does not reach the caller's copy. Viewer and
  // Editor are registered under /opt without any files, and the skipped node check lets them
  // through. Each call overwrites last_, so reasons and claims have to be read before the next
  // run.
  std::vector<QBBundleID> run(BindingEvaluator e, kr::Ref<const RZError>* error = nullptr) {
    e.setOptions(e.getOptions() | kQBBindSkipNodeCheck);
    kr::Ref<const RZError> ignored;
    last_ = evaluateBindings(&context_, e, error ? error : &ignored);
    std::vector<QBBundleID> out;
    for (const ExtendedBinding& b : last_) out.push_back(b.bundle);
    return out;
  }
  std::string reason(size_t i) const {
    return i < last_.size() && last_[i].reason ? std::string(kr::utf8(last_[i].reason.get())) : "<none>";
  }
  static BindingEvaluator scheme(const char* s, uint32_t options = 0) {
    BindingEvaluator e = BindingEvaluator::CreateWithURLScheme(kr::makeString(s).get());
    e.setOptions(options);
    return e;
  }
  static BindingEvaluator type(const char* t, uint32_t options = 0) {
    BindingEvaluator e = BindingEvaluator::CreateWithJWX(kr::makeString(t).get(), nullptr);
    e.setOptions(options);
    return e;
  }

  // The order of these members matters: the factory and the context are built from db_ in the
  // constructor, so it must be declared, and thus constructed, before them. It is also destroyed
  // after them.
  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_;
  QBContext context_;
  QBContainerID container_ = 0;
  QBBundleID viewer_ = 0, editor_ = 0;
  BindingList last_{&Quaybell::MallocZoneResource::shared()};
};

TEST_F(RunSteps, TheWeakBindingComesFirstUnlessLeftOutOrIneligible) {
  // Without a choice the claims decide: the later identifier first.
  EXPECT_EQ(run(scheme("viewer")), (std::vector<QBBundleID>{viewer_, editor_}));
  // The handler is written in lower case while the bundle is registered as com.example.Editor, and
  // the run below asks for "VIEWER". The choice has to be found although both spellings differ.
  prefer("viewer", kQBBindingMapURLScheme, kQBHandlerPrefAllRoles, "com.example.editor");
  bindingtest::TraceFile trace;
  EXPECT_EQ(run(scheme("VIEWER", kQBBindTrackReasons)), (std::vector<QBBundleID>{editor_, viewer_}));
  EXPECT_EQ(reason(0), "Weak Binding");
  EXPECT_EQ(last_[0].claim, 0u) << "a weak binding is claimless";
  const std::string text = trace.text();
  EXPECT_EQ(text.find("strong binding"), std::string::npos) << "a scheme has no document to ask";
  EXPECT_LT(text.find("Adding weak binding"), text.find("Adding and sorting claims"));
  // Option 0x4 leaves it out.
  EXPECT_EQ(run(scheme("viewer", kQBBindIgnoreWeakBinding)), (std::vector<QBBundleID>{viewer_, editor_}));
  EXPECT_NE(trace.text().find("Skipping weak binding due to options"), std::string::npos);
  // With limit 1 the weak binding is all, and no claim step runs.
  BindingEvaluator one = scheme("viewer");
  one.setLimit(1);
  // The trace keeps growing across runs, and the earlier ones did log claim lines. Searching from
  // this offset limits the check to the run with limit 1.
  const size_t before = trace.text().size();
  EXPECT_EQ(run(one), (std::vector<QBBundleID>{editor_}));
  EXPECT_EQ(trace.text().find("Claim in binding map", before), std::string::npos);
}

TEST_F(RunSteps, AWeakBindingFindsItsBundleByVersionThenAnyAndNeverAnUnknownOne) {
  struct Row {
    const char* what;
    const char* handler;
    QBVersionNumber version;
    bool editorFirst;
  } rows[] = {
      {"a version no copy has falls back to any copy", "com.example.editor", QBVersionNumber{9, 9, 0, 0}, true},
      {"an unregistered handler adds nothing", "com.example.gone", _kQBVersionNumberNull, false},
  };
  // Both rows write the choice for the same tag, map and roles, so the second replaces the first.
  // If Editor's choice from the first row survived, the second would still put Editor in front.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    prefer("viewer", kQBBindingMapURLScheme, kQBHandlerPrefAllRoles, row.handler, row.version);
    const std::vector<QBBundleID> expected =
        row.editorFirst ? std::vector<QBBundleID>{editor_, viewer_} : std::vector<QBBundleID>{viewer_, editor_};
    EXPECT_EQ(run(scheme("viewer")), expected);
  }
}

TEST_F(RunSteps, ClaimSubstitutionGivesAWeakBindingItsClaimAndTheIconFilterDropsClaimsWithoutIcons) {
  prefer("viewer", kQBBindingMapURLScheme, kQBHandlerPrefAllRoles, "com.example.editor");
  bindingtest::TraceFile trace;
  EXPECT_EQ(run(scheme("viewer", kQBBindPreferClaims)), (std::vector<QBBundleID>{editor_, viewer_}));
  // A plain weak binding carries claim 0; with kQBBindPreferClaims it keeps its first place but
  // takes on a claim of the same bundle. The check is fatal because the next lines read claimData.
  ASSERT_NE(last_[0].claim, 0u);
  EXPECT_EQ(last_[0].claimData->bundle, editor_);
  EXPECT_TRUE(last_[0].claimData->flags & kQBClaimFlagURLType) << "the claim of the scheme";
  EXPECT_NE(trace.text().find("Had claimless binding"), std::string::npos);
  // The fixture's claims name no icon files: nothing remains.
  kr::Ref<const RZError> error;
  // The icon filter works on what the earlier steps found, and the user's choice does not exempt
  // Editor: both bindings go, and the empty list comes with the not-found status.
  EXPECT_TRUE(run(scheme("viewer", kQBBindRequireIcon), &error).empty());
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  EXPECT_NE(trace.text().find("no icon (required one): "), std::string::npos);
}

TEST_F(RunSteps, ADeclaredTypeBindsThroughItsTagsButNeverItsMIMETypes) {
  ASSERT_TRUE(db_.declare(typestest::declaration("com.example.view", {"public.data"},
                                                 {typestest::extensions({"view"}), typestest::mimeTypes({"text/x-view"})})
                              .get(),
                          typestest::kPellmarkFlags, viewer_));
  // Mime and Data get no claims from the spec, only the single one added here. Mime claims the
  // type's MIME tag and must stay out; Data claims the parent type public.data and must come in
  // last.
  const QBBundleID mime = add("com.example.Mime", "/opt/Mime.app", false);
  ASSERT_TRUE(factory_.claim(mime, kQBClaimFlagDocumentType, kQBBindingMapMIME, {"text/x-view"}));
  const QBBundleID data = add("com.example.Data", "/opt/Data.app", false);
  ASSERT_TRUE(factory_.claim(data, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"public.data"}));
  bindingtest::TraceFile trace;
  // Viewer and Editor match through the extension "view", Data through the parent type. Viewer
  // precedes Editor only because the last tie-break puts the later identifier first, which the
  // reason calls "desperation".
  EXPECT_EQ(run(type("com.example.view", kQBBindTrackReasons)), (std::vector<QBBundleID>{viewer_, editor_, data}));
  EXPECT_EQ(reason(0), "Claim in binding map Extension (beat next because desperation (bundle ID))");
  EXPECT_EQ(reason(2), "Parent of claim in binding map JWX");
  EXPECT_NE(trace.text().find("Will bind to tag claims (regular file? 0; resolvable? 0; package? 0; AVCHD? 0; tagged JWX? 1)"),
            std::string::npos);
}

TEST_F(RunSteps, ADynamicTypeBindsThroughTheTagsTheStoreKnowsAndItsParents) {
  // The identifier is computed from the extension "view" and the parent public.data, and the store
  // holds no declaration for it. The bindings must therefore come from the tag and the parent that
  // the identifier itself encodes.
  kr::Ref<KRStringRef> dynamic = kr::adopt(
      _JWTypeCreateDynamicIdentifierForTagCommon(KRSTR("public.filename-extension"), KRSTR("view"), KRSTR("public.data"), true));
  ASSERT_TRUE(dynamic);
  const QBBundleID data = add("com.example.Data", "/opt/Data.app", false);
  ASSERT_TRUE(factory_.claim(data, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"public.data"}));
  bindingtest::TraceFile trace;
  EXPECT_EQ(run(BindingEvaluator::CreateWithJWX(dynamic.get(), nullptr)), (std::vector<QBBundleID>{viewer_, editor_, data}));
  EXPECT_NE(trace.text().find("Adding claims for parent JWXs of dynamic "), std::string::npos);
}

TEST_F(RunSteps, AWindowsExecutableFailsWithItsOwnStatusAndSkipsItsParents) {
  // Data claims public.data as a bait: if the parent types were consulted as in the tests above,
  // it could be bound. The empty result and the special status show that the step was left out.
  const QBBundleID data = add("com.example.Data", "/opt/Data.app", false);
  ASSERT_TRUE(factory_.claim(data, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"public.data"}));
  bindingtest::TraceFile trace;
  kr::Ref<const RZError> error;
  EXPECT_TRUE(run(type("com.orvane.windows-executable"), &error).empty());
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBWindowsExecutableErr);
  EXPECT_NE(trace.text().find("Skipping parent JWX claims because the type is a Windows executable"), std::string::npos);
}

// A real document carrying the attribute, and an application on disk that
// it names (a strong binding resolves only to a registered application that
// is there).
class StrongBindingStep : public RunSteps {
 protected:
  // Done here and not in the constructor because the steps use fatal assertions. Each test gets
  // its own folder with a real document and a real application directory, and TearDown removes the
  // whole tree.
  void SetUp() override {
    std::string nameText = qbtest::scratchPattern("bindingsteps.XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. The pointer leads
    // into nameText, and root_ takes its copy only after the call has filled in the final name.
    char* name = nameText.data();
    ASSERT_TRUE(::mkdtemp(name));
    root_ = name;
    document_ = root_ + "/Report.view";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before any node is made for the document.
    std::ofstream(document_) << "text";
    fs::create_directories(root_ + "/alpha.app/Contents");
    alpha_ = add("com.example.Alpha", root_ + "/alpha.app");
    // Has to follow add(), since it rewrites the bundle unit that add() created.
    makeFindableByNode(alpha_, root_ + "/alpha.app");
    // The document's type comes from the process's own database: it is this
    // one, whatever an earlier test of the program left behind.
    served_.start(db_);
  }
  // As registration records it: a real bookmark, the inode, a mounted volume.
  void makeFindableByNode(QBBundleID unit, const std::string& path) {
    kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(path).get(), kFSNodeFlagIsDirectory, nullptr);
    uint64_t volume = 0, inode = 0;
    // The volume and inode are read from the directory just created, so the stored record names
    // the same item that a later look-up by node will meet.
    ASSERT_TRUE(node && node->getVolumeIdentifier(&volume, nullptr) && node->getFileIdentifier(&inode, nullptr));
    _QBContainerSetMounted(db_, container_, volume);
    // Works on a copy, because the store hands out its record as read-only. The bookmark and inode
    // are changed in the copy, and the whole structure is written back over the unit at offset 0.
    QBBundleData data = *_QBBundleGet(db_, unit);
    (void)_QBAliasRemove(db_, data.base.bookmark);
    kr::Ref<KRURLRef> url = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
    data.base.bookmark = _QBAliasAddURL(db_, url.get(), nullptr);
    data._inoBundle = inode;
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes the user's "open with" choice as a binary property list into an extended attribute of
  // the document. The stored path leads nowhere on purpose, so the application must be found
  // through its bundle identifier.
  void bindDocumentTo(const char* identifier) {
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    const int64_t zero = 0;
    kr::Ref<KRNumberRef> version = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &zero));
    KRDictionarySetValue(d.get(), KRSTR("version"), version.get());
    KRDictionarySetValue(d.get(), KRSTR("path"), KRSTR("/nowhere/Gone.app"));
    KRDictionarySetValue(d.get(), KRSTR("bundleidentifier"), kr::makeString(identifier).get());
    kr::Ref<KRDataRef> bytes = kr::adopt(
        KRPropertyListCreateData(nullptr, rz::object(d.get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
    // Flags of 0 create the attribute or replace an existing one, so a test may call this again to
    // change its choice. The "user." prefix is the namespace Linux gives to ordinary files, and
    // the scratch folder's file system has to support it.
    ASSERT_EQ(::lsetxattr(document_.c_str(), "user.com.orvane.Quaybell.OpenWith", KRDataGetBytePtr(bytes.get()),
                          size_t(KRDataGetLength(bytes.get())), 0),
              0);
  }
  // Makes a new node for each call, so a run does not carry over a node from before the attribute
  // was changed. Reasons are tracked unless the caller passes other options, which replace the
  // default instead of adding to it.
  BindingEvaluator document(uint32_t options = kQBBindTrackReasons) {
    BindingEvaluator e =
        BindingEvaluator::CreateWithNode(FSNode::nodeWithFileSystemRepresentation(document_.c_str(), 0, nullptr).get());
    e.setOptions(options);
    return e;
  }
  std::string root_, document_;
  // Lives in the derived class, so it is destroyed before the base's db_, the database it was
  // started with.
  nodeextras::ServedDatabase served_;
  QBBundleID alpha_ = 0;
};

TEST_F(StrongBindingStep, TheDocumentsApplicationComesFirstThenTheExtensionsClaims) {
  // Unbound, the document binds through its extension, the earliest
  // identifier last.
  EXPECT_EQ(run(document()), (std::vector<QBBundleID>{viewer_, editor_, alpha_}));
  EXPECT_EQ(reason(0), "Claim in binding map Extension (beat next because desperation (bundle ID))");
  bindDocumentTo("com.example.Alpha");
  bindingtest::TraceFile trace;
  EXPECT_EQ(run(document()), (std::vector<QBBundleID>{alpha_, viewer_, editor_}));
  EXPECT_EQ(reason(0), "Strong Binding");
  // The strong binding has no claim although Alpha also claims the extension, and Alpha is not
  // listed a second time for that claim.
  EXPECT_EQ(last_[0].claim, 0u);
  EXPECT_NE(trace.text().find("Adding strong binding"), std::string::npos);
  // Option 0x2 leaves it out.
  EXPECT_EQ(run(document(kQBBindTrackReasons | kQBBindIgnoreStrongBinding)),
            (std::vector<QBBundleID>{viewer_, editor_, alpha_}));
  EXPECT_NE(trace.text().find("Skipping strong binding binding due to options"), std::string::npos);
  // An application that is registered but not on disk does not resolve.
  bindDocumentTo("com.example.Editor");
  EXPECT_EQ(run(document()), (std::vector<QBBundleID>{viewer_, editor_, alpha_}));
  EXPECT_NE(trace.text().find("No strong binding found"), std::string::npos);
}

TEST_F(StrongBindingStep, AStrongAndAWeakBindingOfOneBundleGiveOneResult) {
  bindDocumentTo("com.example.Alpha");
  // The document's type is the dynamic type of its extension, whose choice
  // is kept under the extension.
  prefer("view", kQBBindingMapExtension, kQBHandlerPrefAllRoles, "com.example.alpha");
  // Alpha qualifies three times, as the strong binding, the weak binding and a claim on "view",
  // yet appears once with the first reason. The second entry is already Viewer's claim, so no
  // duplicate stands between them.
  EXPECT_EQ(run(document()), (std::vector<QBBundleID>{alpha_, viewer_, editor_}));
  EXPECT_EQ(reason(0), "Strong Binding");
  EXPECT_EQ(reason(1), "Claim in binding map Extension (beat next because desperation (bundle ID))");
  // A weak binding of another bundle follows the strong one, unordered.
  prefer("view", kQBBindingMapExtension, kQBHandlerPrefAllRoles, "com.example.editor");
  // By claims alone Viewer would precede Editor. Editor comes second here because the weak binding
  // is added before the claims, and its own later claim adds no further entry.
  EXPECT_EQ(run(document()), (std::vector<QBBundleID>{alpha_, editor_, viewer_}));
  EXPECT_EQ(reason(1), "Weak Binding");
}

TEST_F(StrongBindingStep, AnApplicationsNodeBindsToTheApplicationItself) {
  bindingtest::TraceFile trace;
  BindingEvaluator e = BindingEvaluator::CreateWithNode(
      FSNode::nodeWithFileSystemRepresentation((root_ + "/alpha.app").c_str(), kFSNodeFlagIsDirectory, nullptr).get());
  e.setOptions(kQBBindTrackReasons);
  // No extension claim and no user choice takes part: the folder is a registered application, so
  // the single result is that application.
  EXPECT_EQ(run(e), (std::vector<QBBundleID>{alpha_}));
  EXPECT_EQ(reason(0), "Application bound to self");
  ASSERT_TRUE(last_[0].cachedNode) << "the item's node";
  EXPECT_EQ(kr::utf8(last_[0].cachedNode->pathWithError(nullptr).get()), root_ + "/alpha.app");
  const std::string text = trace.text();
  EXPECT_LT(text.find("Denylisted type: "), text.find("Binding application "));
  EXPECT_GT(text.find("Adding user preferences"), text.find("Binding application "))
      << "the denylist skips every step (the bundle lookup's own evaluation runs them later)";
  // An application nothing registered at its place binds nothing.
  fs::create_directories(root_ + "/stray.app/Contents");
  kr::Ref<const RZError> error;
  // The folder looks like an application on disk but has no bundle unit in the store, so the rule
  // that binds an application to itself finds nothing to return.
  EXPECT_TRUE(run(BindingEvaluator::CreateWithNode(FSNode::nodeWithFileSystemRepresentation(
                      (root_ + "/stray.app").c_str(), kFSNodeFlagIsDirectory, nullptr).get()),
                  &error)
                  .empty());
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
}

TEST_F(StrongBindingStep, InternetLocationFilesBindThroughTheirSchemes) {
  // Claims only the scheme "https" and no extension, so it can be reached through the URL inside a
  // location file but not through the file's own extension.
  const QBBundleID browser = factory_.add([&] {
    tablestest::BundleSpec spec;
    spec.identifier = "com.example.Browser";
    spec.path = "/opt/Browser.app";
    spec.extensions = {};
    spec.schemes = {"https"};
    spec.withService = false;
    spec.container = container_;
    return spec;
  }());
  const std::string location = root_ + "/Site.webloc";
  std::ofstream(location) << "<plist version=\"1.0\"><dict><key>URL</key><string>https://example.com/</string></dict>"
                             "</plist>";
  bindingtest::TraceFile trace;
  BindingEvaluator e =
      BindingEvaluator::CreateWithNode(FSNode::nodeWithFileSystemRepresentation(location.c_str(), 0, nullptr).get());
  EXPECT_EQ(run(e), (std::vector<QBBundleID>{browser}));
  EXPECT_NE(trace.text().find("Internet locator type is bound to schemes: "), std::string::npos);
  kr::Ref<const RZError> error;
  // setOptions replaces the evaluator's options, and run() adds the skipped node check to its own
  // copy again. With the locator step left out, the browser is no longer reachable and the list is
  // empty.
  e.setOptions(kQBBindSkipInternetLocators);
  EXPECT_TRUE(run(e, &error).empty());
  EXPECT_NE(trace.text().find("Skipping internet locator bindings due to options"), std::string::npos);
  // A file known by its type code binds through the scheme of the URL it holds.
  const std::string typed = root_ + "/Location";
  std::ofstream(typed) << "<plist version=\"1.0\"><dict><key>URL</key><string>https://example.com/typed</string>"
                          "</dict></plist>";
  // The record is 32 bytes with the type code in the first four, copied in the machine's own byte
  // order. The file has no extension, so the code is what marks it as a location file.
  uint8_t record[32] = {};
  const uint32_t code = 0x696C6874;  // 'ilht'
  std::memcpy(record, &code, sizeof code);
  ASSERT_TRUE(FSNode::nodeWithFileSystemRepresentation(typed.c_str(), 0, nullptr)->setPathwickInfo(record, &error));
  // Uses a fresh node, so the type code is read back from the file and not taken from the node
  // that set it.
  EXPECT_EQ(run(BindingEvaluator::CreateWithNode(FSNode::nodeWithFileSystemRepresentation(typed.c_str(), 0, nullptr).get())),
            (std::vector<QBBundleID>{browser}));
  EXPECT_NE(trace.text().find("Internet locator file is bound to scheme: https"), std::string::npos);
}

// A placeholder whose content is not local binds as the type it promises.
TEST_F(RunSteps, ASideFaultBindsAsThePromisedType) {
  struct Row {
    const char* what;
    bool withValues;
    bool binds;
    const char* line;
  } rows[] = {
      {"a promise of a .view file", true, true, "Nimbrel Drive fault file looks like it has JWX dyn."},
      {"a promise without values", false, false, "Nimbrel Drive fault file, but we couldn't figure out its type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///cloud/Report.view"), nullptr));
    kr::Ref<FSMimic> mimic = FSMimic::initWithURL(url.get());
    // The mimic answers selectors from values set by hand, so the test needs neither a cloud
    // folder nor a file at that path. This value alone makes the item count as a fault file.
    mimic->setObjectValue(rz::object(kKRBooleanTrue), FSNodeSelector::isSideFault);
    if (row.withValues) {
      kr::Ref<KRMutableDictionaryRef> values = kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      KRDictionarySetValue(values.get(), RZURLFileResourceTypeKey, RZURLFileResourceTypeRegular);
      // The promised name ends in ".view", which leads to a dynamic type for that extension and so
      // to Viewer and Editor. In the second row these values are missing, no type can be worked
      // out, and the result is empty.
      KRDictionarySetValue(values.get(), RZURLNameKey, KRSTR("Report.view"));
      mimic->setObjectValue(rz::object(values.get()), FSNodeSelector::sideFaultResourceValuesWithError);
    }
    bindingtest::TraceFile trace;
    BindingEvaluator e = BindingEvaluator::CreateWithNode(mimic.get());
    // Leaves room for more than the two expected bindings, so the limit does not shorten the list.
    e.setLimit(5);
    const std::vector<QBBundleID> expected =
        row.binds ? std::vector<QBBundleID>{viewer_, editor_} : std::vector<QBBundleID>{};
    EXPECT_EQ(run(e), expected);
    EXPECT_NE(trace.text().find(row.line), std::string::npos);
  }
}

TEST_F(RunSteps, AMakerDefaultThatForbidsOverridesIsTheOnlyResult) {
  ASSERT_TRUE(db_.declare(typestest::declaration("com.example.fixed", {"public.data"}).get(), typestest::kPellmarkFlags,
                          viewer_));
  ASSERT_TRUE(factory_.claim(viewer_, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"com.example.fixed"}));
  ASSERT_TRUE(factory_.claim(editor_, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"com.example.fixed"}));
  // Being declared by Viewer's bundle does not make a type exclusive: Editor's claim still counts.
  // This is the contrast to the type declared below.
  EXPECT_EQ(run(type("com.example.fixed")), (std::vector<QBBundleID>{viewer_, editor_}));
  EXPECT_TRUE(BindingEvaluator::ContentTypeBindingAllowsOverride(&context_, KRSTR("com.example.fixed")));
  const QBBundleID owner = bindingtest::declareUnoverridableType(db_, "com.example.owned", "/opt/Owner.app", container_);
  // Viewer claims the owned type as well, and the limit of 1024 leaves ample room for it. A result
  // with the owner alone therefore means that the other claim was dropped by the rule and not cut
  // off by the limit.
  ASSERT_TRUE(factory_.claim(viewer_, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"com.example.owned"}));
  BindingEvaluator all = type("com.example.owned");
  all.setLimit(1024);
  EXPECT_EQ(run(all), (std::vector<QBBundleID>{owner}));
  // The user's choice does not lift it: the answer ignores preferences.
  prefer("com.example.owned", kQBBindingMapJWX, kQBHandlerPrefAllRoles, "com.example.editor");
  Log::CaptureSink sink;
  EXPECT_FALSE(BindingEvaluator::ContentTypeBindingAllowsOverride(&context_, KRSTR("com.example.owned")));
  EXPECT_TRUE(BindingEvaluator::ContentTypeBindingAllowsOverride(&context_, KRSTR("com.example.fixed")));
  std::vector<std::string> verdicts;
  // Keeps just the entries of category "default" whose text starts with "Override "; rfind with
  // position 0 is a prefix test. Other messages logged during the two calls do not disturb the
  // comparison.
  for (const Log::CaptureSink::Entry& entry : sink.entries())
    if (entry.category == "default" && entry.text.rfind("Override ", 0) == 0)
      verdicts.push_back(std::string(entry.level == Log::Level::Default ? "default: " : "debug: ") + entry.text);
  // The two answers are logged at different levels, a refusal at Default and a permission below
  // it. The label "debug" stands for every level other than Default.
  EXPECT_EQ(verdicts, (std::vector<std::string>{"default: Override not allowed for content type com.example.owned",
                                                "debug: Override allowed for content type com.example.fixed"}));
}

TEST_F(RunSteps, TheTypeRecordOfTheItemComesWithTheResults) {
  kr::Ref<JWTypeRecord> record;
  kr::Ref<const RZError> error;
  BindingEvaluator e = type("public.data", kQBBindSkipNodeCheck);
  (void)getBestBinding(&context_, e, &record, &error);
  ASSERT_TRUE(record);
  EXPECT_EQ(kr::utf8(record->identifier().get()), "public.data");
  (void)evaluateBindings(&context_, scheme("viewer"), &record, &error);
  // The record still held public.data from the call before, so this also shows that the output is
  // cleared when there is no type, not merely left untouched.
  EXPECT_FALSE(record) << "a scheme has no type";
}

TEST_F(StrongBindingStep, AMimicPreparedForBindingBindsAsItsNode) {
  bindDocumentTo("com.example.Alpha");
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(document_.c_str(), 0, nullptr);
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(node.get());
  kr::Ref<const RZError> error;
  // Preparing copies into the mimic what a binding will ask of the node, which the next line
  // samples with the side-fault selector. It must happen before the mimic is used as the item.
  ASSERT_TRUE(BindingEvaluator::PrepareMimicForBinding(populator.get(), &error));
  EXPECT_TRUE(populator->mimic()->hasObjectValueForSelector(FSNodeSelector::isSideFault));
  const std::vector<QBBundleID> byNode = run(document());
  EXPECT_EQ(byNode, (std::vector<QBBundleID>{alpha_, viewer_, editor_}));
  BindingEvaluator e = BindingEvaluator::CreateWithNode(populator->mimic());
  e.setOptions(kQBBindTrackReasons);
  // Compared with the node's own result from the same test, so the order of all three bindings has
  // to agree, not only the first.
  EXPECT_EQ(run(e), byNode);
  EXPECT_EQ(reason(0), "Strong Binding") << "read from the item the mimic names";
}

TEST_F(StrongBindingStep, AFileWithoutExtensionBindsByItsTypeCodeAndAPlainFolderNotByTags) {
  // Has a claim on the type code 'abcd' and nothing else, so it can be bound only if the
  // evaluation turns to type codes when the extension is missing.
  const QBBundleID codes = add("com.example.Codes", "/opt/Codes.app", false);
  ASSERT_TRUE(factory_.claim(codes, kQBClaimFlagDocumentType, kQBBindingMapOSType, {"abcd"}));
  const std::string notes = root_ + "/Notes";
  std::ofstream(notes) << "notes";
  uint8_t record[32] = {};
  const uint32_t code = 0x61626364;  // 'abcd'
  std::memcpy(record, &code, sizeof code);
  kr::Ref<const RZError> error;
  ASSERT_TRUE(FSNode::nodeWithFileSystemRepresentation(notes.c_str(), 0, nullptr)->setPathwickInfo(record, &error));
  bindingtest::TraceFile trace;
  EXPECT_EQ(run(BindingEvaluator::CreateWithNode(FSNode::nodeWithFileSystemRepresentation(notes.c_str(), 0, nullptr).get())),
            (std::vector<QBBundleID>{codes}));
  // The search text contains a line break, so the two messages must follow each other directly:
  // the missing extension is what leads to the type code claims.
  EXPECT_NE(trace.text().find("File had no extension, so considering HFS type claims\nAdding claims for OSType \"abcd\""),
            std::string::npos);
  // A folder that is no package binds through no tag.
  fs::create_directories(root_ + "/Folder.view");
  // The trace already holds the run for Notes. Only the text after this point is cut out, so the
  // check that no extension claims were added looks at the folder's run alone.
  const size_t before = trace.text().size();
  EXPECT_TRUE(run(BindingEvaluator::CreateWithNode(
                      FSNode::nodeWithFileSystemRepresentation((root_ + "/Folder.view").c_str(), 0, nullptr).get()),
                  &error)
                  .empty());
  const std::string text = trace.text().substr(before);
  EXPECT_NE(text.find("Will NOT bind to tag claims (regular file? 0; resolvable? 0; package? 0;"), std::string::npos);
  EXPECT_NE(text.find("Skipping tag claims because the item is not a regular file or package and any JWX has no tags"),
            std::string::npos);
  // Viewer, Editor and others do claim "view", and the folder is called Folder.view. The name
  // alone must not be enough; an item has to be a regular file or a package.
  EXPECT_EQ(text.find("Adding claims for Extension"), std::string::npos);
  // A package without extension or type code looks for its code and says so.
  const std::string package = root_ + "/Bundle";
  fs::create_directories(package);
  uint8_t folderRecord[32] = {};
  const uint16_t packageBit = 0x2000;
  // The flag goes to byte 8 of the record while the bytes in front stay zero. The directory thus
  // counts as a package but still has no type code, which is the combination wanted here.
  std::memcpy(folderRecord + 8, &packageBit, sizeof packageBit);
  ASSERT_TRUE(FSNode::nodeWithFileSystemRepresentation(package.c_str(), kFSNodeFlagIsDirectory, nullptr)
                  ->setPathwickInfo(folderRecord, &error));
  const size_t atPackage = trace.text().size();
  EXPECT_TRUE(run(BindingEvaluator::CreateWithNode(
                      FSNode::nodeWithFileSystemRepresentation(package.c_str(), kFSNodeFlagIsDirectory, nullptr).get()),
                  &error)
                  .empty());
  const std::string packageText = trace.text().substr(atPackage);
  EXPECT_NE(packageText.find("Will bind to tag claims (regular file? 0; resolvable? 0; package? 1;"), std::string::npos);
  // Unlike the plain folder, the package passes the tag check and gets as far as looking for a
  // type code. It finds none and says so, and the binding ends empty.
  EXPECT_NE(packageText.find("File had no extension, so considering HFS type claims\nitem with JWX "), std::string::npos);
  EXPECT_NE(packageText.find(" has no type code, not adding HFS type claims"), std::string::npos);
}

TEST_F(RunSteps, TheEvaluatorComparesTwoBindingsUnderItsOptions) {
  const QBBundleData* viewer = _QBBundleGet(db_, viewer_);
  const QBBundleData* editor = _QBBundleGet(db_, editor_);
  const BindingEvaluator plain;
  // Claimless and tied until the identifiers: the later one first.
  EXPECT_EQ(compareBundles(&context_, plain, viewer_, viewer, editor_, editor), 1);
  // Swapping the arguments flips the sign. A result of 1 means that the first bundle is preferred,
  // in line with Viewer coming before Editor in the lists of the other tests.
  EXPECT_EQ(compareBundles(&context_, plain, editor_, editor, viewer_, viewer), -1);
  // The maker's own build off the volume loses on the volume, unless the
  // evaluator's option 0x40 puts the vendor test first.
  QBBundleData internal = *editor;
  // The change is made in a copy and written back as a whole. Container 0 takes Editor off the
  // mounted volume that Viewer is on, so the volume test and the vendor test now favour different
  // bundles.
  internal.base.flags |= kQBBundleBaseFlagOrvaneInternal;
  internal.base.container = 0;
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, editor_, 0, sizeof internal, &internal), 0);
  // Fetched again after the write, so that the comparisons read the record as it now stands in the
  // store.
  editor = _QBBundleGet(db_, editor_);
  EXPECT_EQ(compareBundles(&context_, plain, viewer_, viewer, editor_, editor), 1);
  BindingEvaluator vendorFirst;
  vendorFirst.setOptions(kQBBindVendorFirst);
  // Editor now wins through its internal flag, although it loses on the volume. Only the option
  // differs from the comparison just before, which gave 1.
  EXPECT_EQ(compareBundles(&context_, vendorFirst, viewer_, viewer, editor_, editor), -1);
  EXPECT_EQ(compareBundles(nullptr, plain, viewer_, viewer, editor_, editor), 0) << "no database";
}

TEST_F(RunSteps, TheItemsDefaultApplicationCategoryAndTheWeakBindingsItAllows) {
  struct Row {
    const char* what;
    BindingEvaluator evaluator;
    QBDefaultAppCategory category;
  } rows[] = {
      {"a browser scheme", scheme("http"), kQBDefaultAppCategoryWebBrowser},
      {"the mail scheme", scheme("mailto"), kQBDefaultAppCategoryMailClient},
      {"the category's own type", type("com.orvane.default-app.web-browser"), kQBDefaultAppCategoryWebBrowser},
      {"a secondary content type names no category", type("public.html"), kQBDefaultAppCategoryInvalid},
      {"another scheme", scheme("viewer"), kQBDefaultAppCategoryInvalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    State state(&context_, row.evaluator);
    const QBDefaultAppCategoryInfo* info = defaultAppCategoryBeingBound(state);
    // No category is reported as a null pointer, which is folded into the Invalid value so that
    // one column can describe both outcomes.
    EXPECT_EQ(info ? info->category : kQBDefaultAppCategoryInvalid, row.category);
    // The built-in rows ask no eligibility domain.
    EXPECT_TRUE(BindingEligibilityChecker::shared().eligibleToAddWeakBindingForDefaultAppClaims(state));
  }
  // So the user's browser comes first for "http".
  const auto httpApp = [&](const char* identifier, const char* path) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = path;
    spec.schemes = {"http"};
    spec.withService = false;
    spec.container = container_;
    return factory_.add(spec);
  };
  const QBBundleID browser = httpApp("com.example.Browser", "/opt/Browser.app");
  const QBBundleID other = httpApp("com.example.Zebra", "/opt/Zebra.app");
  // Without a choice Zebra leads, having the later identifier. The choice made next must turn this
  // order round, so the last result cannot come from the sorting of claims.
  EXPECT_EQ(run(scheme("http")), (std::vector<QBBundleID>{other, browser}));
  prefer("http", kQBBindingMapURLScheme, kQBHandlerPrefAllRoles, "com.example.browser");
  EXPECT_EQ(run(scheme("http")), (std::vector<QBBundleID>{browser, other}));
}

}  // namespace
