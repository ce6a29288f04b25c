// The steps of an evaluation over fixture stores with the built-in types:
// the user's weak and strong bindings (a real document on disk) before the
// claims, the tag, scheme and parent claims of declared and dynamic types,
// the Windows-executable error, claim
// substitution and the icon filter, with their order, reasons and trace.
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Source/binding/TraceFile.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "binding/BindingRun.h"
#include "binding/MallocZoneResource.h"
#include "binding/QBHandlerPref.h"
#include "filesystem/FSNode.h"

namespace {

using Quaybell::BindingEvaluator;
using namespace Quaybell::BindingEvaluation;
namespace fs = std::filesystem;

class RunSteps : public ::testing::Test {
 protected:
  RunSteps() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    (void)db_.loadPellmark();
    // One mounted volume holds every application, so that nodes resolve.
    const QBContainerData volume{0, kQBContainerStateMounted, 0, 0, 1, factory_.alias("/"), 0};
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
    if (!claims) spec.extensions = spec.schemes = {};
    return factory_.add(spec);
  }
  VXStringID string(const char* text) { return _QBDatabaseCreateStringForKRString(db_, kr::makeString(text).get(), true); }
  // The user's handler of the tag for the roles.
  void prefer(const char* tag, QBBindingMapID map, uint32_t roles, const char* handler,
              QBVersionNumber version = _kQBVersionNumberNull) {
    QBHandlerPref::SetRoleHandlerForTag(db_, string(tag), map, roles, string(handler), version);
  }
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
  ASSERT_NE(last_[0].claim, 0u);
  EXPECT_EQ(last_[0].claimData->bundle, editor_);
  EXPECT_TRUE(last_[0].claimData->flags & kQBClaimFlagURLType) << "the claim of the scheme";
  EXPECT_NE(trace.text().find("Had claimless binding"), std::string::npos);
  // The fixture's claims name no icon files: nothing remains.
  kr::Ref<const RZError> error;
  EXPECT_TRUE(run(scheme("viewer", kQBBindRequireIcon), &error).empty());
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  EXPECT_NE(trace.text().find("no icon (required one): "), std::string::npos);
}

TEST_F(RunSteps, ADeclaredTypeBindsThroughItsTagsButNeverItsMIMETypes) {
  ASSERT_TRUE(db_.declare(typestest::declaration("com.example.view", {"public.data"},
                                                 {typestest::extensions({"view"}), typestest::mimeTypes({"text/x-view"})})
                              .get(),
                          typestest::kPellmarkFlags, viewer_));
  const QBBundleID mime = add("com.example.Mime", "/opt/Mime.app", false);
  ASSERT_TRUE(factory_.claim(mime, kQBClaimFlagDocumentType, kQBBindingMapMIME, {"text/x-view"}));
  const QBBundleID data = add("com.example.Data", "/opt/Data.app", false);
  ASSERT_TRUE(factory_.claim(data, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"public.data"}));
  bindingtest::TraceFile trace;
  EXPECT_EQ(run(type("com.example.view", kQBBindTrackReasons)), (std::vector<QBBundleID>{viewer_, editor_, data}));
  EXPECT_EQ(reason(0), "Claim in binding map Extension (beat next because desperation (bundle ID))");
  EXPECT_EQ(reason(2), "Parent of claim in binding map JWX");
  EXPECT_NE(trace.text().find("Will bind to tag claims (regular file? 0; resolvable? 0; package? 0; AVCHD? 0; tagged JWX? 1)"),
            std::string::npos);
}

TEST_F(RunSteps, ADynamicTypeBindsThroughTheTagsTheStoreKnowsAndItsParents) {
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
  void SetUp() override {
    char name[] = "/tmp/bindingsteps.XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    root_ = name;
    document_ = root_ + "/Report.view";
    std::ofstream(document_) << "text";
    fs::create_directories(root_ + "/alpha.app/Contents");
    alpha_ = add("com.example.Alpha", root_ + "/alpha.app");
  }
  void TearDown() override { fs::remove_all(root_); }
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
    ASSERT_EQ(::lsetxattr(document_.c_str(), "user.com.orvane.Quaybell.OpenWith", KRDataGetBytePtr(bytes.get()),
                          size_t(KRDataGetLength(bytes.get())), 0),
              0);
  }
  BindingEvaluator document(uint32_t options = kQBBindTrackReasons) {
    BindingEvaluator e =
        BindingEvaluator::CreateWithNode(FSNode::nodeWithFileSystemRepresentation(document_.c_str(), 0, nullptr).get());
    e.setOptions(options);
    return e;
  }
  std::string root_, document_;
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
  EXPECT_EQ(run(document()), (std::vector<QBBundleID>{alpha_, viewer_, editor_}));
  EXPECT_EQ(reason(0), "Strong Binding");
  EXPECT_EQ(reason(1), "Claim in binding map Extension (beat next because desperation (bundle ID))");
  // A weak binding of another bundle follows the strong one, unordered.
  prefer("view", kQBBindingMapExtension, kQBHandlerPrefAllRoles, "com.example.editor");
  EXPECT_EQ(run(document()), (std::vector<QBBundleID>{alpha_, editor_, viewer_}));
  EXPECT_EQ(reason(1), "Weak Binding");
}

}  // namespace
