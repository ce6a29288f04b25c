// Translocation over both facilities on real folders: the default one leaves
// every application in place; the copying one moves it under the runtime
// folder and maps it back. Also the stable generic target, the argument
// checks, and the launch analytics' path buckets.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/security/QBAppTranslocationResult.h"
#include "Quaybell/security/QBTranslocation.h"
#include "Security/WyrTranslocate.h"
#include "Source/security/SecurityTestSupport.h"
#include "base/QBBundleObjects.h"
#include "bundlereading/QBBundleObjects.h"
#include "filesystem/FSNode.h"
#include "tables/QBSecurityServices.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/database/LocalDatabaseScope.h"
#include "Source/tables/ScopedHooks.h"
#include "registration/QBFindOrRegisterServices.h"
#include "tables/QBRegistrationServices.h"
#include "Quaybell/registration/QBRegistrationInfo.h"

namespace fs = std::filesystem;
using namespace sectest;

namespace {

// Whether the URL is marked as a folder is read from the disk at the time of the call, so a folder
// has to be created before its node is made; a path that is not there is treated as a file. The
// error is dropped and the result may be null, so tests that go on to use the node assert it
// first.
kr::Ref<FSNode> nodeAt(const fs::path& path) {
  kr::Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, str(path.string()).get(), kKRURLPOSIXPathStyle, fs::is_directory(path)));
  kr::Ref<const RZError> error;
  return FSNode::nodeWithURL(url.get(), 0, &error);
}

// Needs a node that is not null. Trailing separators are dropped so that the text compares equal
// to paths built with fs::path: "/a/Tool.app/" gives "/a/Tool.app", while "/" alone stays as it is
// because of the length check.
std::string pathOf(const FSNode* node) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(node->URL(), kKRURLPOSIXPathStyle));
  std::string text(kr::utf8(path.get()));
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// A missing error reads as 0, so a failure message that prints 0 means the call failed without
// setting one.
int64_t statusOf(const kr::Ref<const RZError>& error) { return error ? error->code() : 0; }

// Each test gets its own runtime folder and its own small application in the Downloads folder of a
// scratch home. The constructor body runs after all the members below are set up, so the
// environment already names the runtime folder when that folder is created.
class TranslocationTest : public ::testing::Test {
 protected:
  TranslocationTest() {
    fs::create_directories(runtime_);
    fs::create_directories(app_ / "Contents");
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before a test copies or reads it.
    std::ofstream(app_ / "Contents" / "Info.plist") << "<plist/>";
  }
  struct Translocation {
    kr::Ref<FSNode> effective, secure, root;
    // Starts as true, so a test that expects false also proves that the call wrote the flag.
    Boolean translocated = true;
  };
  // Asks without a context and with unit 0, so no bundle record takes part and the application is
  // handled the standard way. A failure is only recorded, since gtest's ASSERT macros cannot be
  // used in a function that returns a value; the caller still gets whatever was filled in and has
  // to assert what it needs.
  Translocation translocate(const FSNode* node) {
    Translocation t;
    kr::Ref<const RZError> error;
    EXPECT_TRUE(_QBGetTranslocatedAppNodeAndSecureDirectory(nullptr, 0, node, &t.effective, &t.secure, &t.root,
                                                            &t.translocated, &error))
        << statusOf(error);
    return t;
  }

  // The order of these members matters: runtime_ is built from the tree in root_, runtimeEnv_
  // takes the text of runtime_, and app_ lies in the home of root_. They are destroyed in reverse,
  // so the tree outlives everything that points into it.
  SecurityRoot root_;
  fs::path runtime_ = fs::path(root_.tree().root()) / "run";
  fstest::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.c_str()};
  fs::path app_ = fs::path(root_.home()) / "Downloads" / "Tool.app";
};

TEST_F(TranslocationTest, DefaultFacilityLeavesEveryApplicationInPlace) {
  // A null value selects the default facility; the other tests set "copy" for the copying one.
  fstest::ScopedEnv facility("QB_TRANSLOCATION", nullptr);
  kr::Ref<FSNode> node = nodeAt(app_);
  ASSERT_TRUE(node);
  Translocation t = translocate(node.get());
  ASSERT_TRUE(t.effective && t.secure && t.root);
  EXPECT_FALSE(t.translocated);
  // With nothing moved, the effective application, the secure directory and the root are all the
  // node that was passed in.
  for (const kr::Ref<FSNode>& n : {t.effective, t.secure, t.root}) EXPECT_TRUE(n->equals(*node));

  // Set to true first, so that the false expected below can only come from the call.
  Boolean translocated = true;
  kr::Ref<const RZError> error;
  EXPECT_TRUE(_QBIsNodeTranslocated(node.get(), &translocated, &error));
  EXPECT_FALSE(translocated);
  kr::Ref<const FSNode> original = _QBGetUntranslocatedNodeForNode(node.get(), &error);
  ASSERT_TRUE(original);
  EXPECT_TRUE(original->equals(*node));
  // Leaving the application in place also means that not even the folder for copies is made.
  EXPECT_FALSE(fs::exists(runtime_ / "AppTranslocation"));

  // The tables' hooks are these answers now.
  kr::Ref<const FSNode> viaTables = Quaybell::securityServices()._QBGetUntranslocatedNodeForNode(node.get(), &error);
  ASSERT_TRUE(viaTables);
  EXPECT_TRUE(viaTables->equals(*node));
}

TEST_F(TranslocationTest, CopyingFacilityTranslocatesAndMapsBack) {
  fstest::ScopedEnv facility("QB_TRANSLOCATION", "copy");
  kr::Ref<FSNode> node = nodeAt(app_);
  ASSERT_TRUE(node);
  Translocation t = translocate(node.get());
  ASSERT_TRUE(t.effective);
  EXPECT_TRUE(t.translocated);
  const std::string effective = pathOf(t.effective.get());
  // Searching backwards from position 0 can only match at the start, so this is a "begins with"
  // test. The added separator keeps a sibling whose name merely starts with AppTranslocation from
  // passing.
  EXPECT_EQ(effective.rfind((runtime_ / "AppTranslocation").string() + "/", 0), 0u) << effective;
  EXPECT_EQ(fs::path(effective).filename(), "Tool.app");
  EXPECT_TRUE(fs::exists(fs::path(effective) / "Contents" / "Info.plist")) << "the application's files are there";
  // In a standard translocation the copied application serves as secure directory and root too.
  // The generic translocation of a wrapper, tested further down, returns different nodes for them.
  EXPECT_TRUE(t.secure->equals(*t.effective));
  EXPECT_TRUE(t.root->equals(*t.effective));

  kr::Ref<const RZError> error;
  // The one flag is used for both questions: it goes from false to true for the copy and back to
  // false for the original, so each call has to write its own answer.
  Boolean translocated = false;
  ASSERT_TRUE(_QBIsNodeTranslocated(t.effective.get(), &translocated, &error));
  EXPECT_TRUE(translocated);
  ASSERT_TRUE(_QBIsNodeTranslocated(node.get(), &translocated, &error));
  EXPECT_FALSE(translocated) << "the original is not";

  // A node inside the translocation maps to the same place in the original.
  kr::Ref<FSNode> inner = nodeAt(fs::path(effective) / "Contents" / "Info.plist");
  ASSERT_TRUE(inner);
  kr::Ref<const FSNode> original = _QBGetUntranslocatedNodeForNode(inner.get(), &error);
  ASSERT_TRUE(original) << statusOf(error);
  EXPECT_EQ(pathOf(original.get()), (app_ / "Contents" / "Info.plist").string());
  // The top of the copy, with no path left over below it, maps to the original application itself.
  original = _QBGetUntranslocatedNodeForNode(t.effective.get(), &error);
  ASSERT_TRUE(original);
  EXPECT_TRUE(original->equals(*node));

  // Translocating what is already translocated leaves it where it is.
  Translocation again = translocate(t.effective.get());
  EXPECT_FALSE(again.translocated);
}

TEST_F(TranslocationTest, CopyingFacilityDeletesOnlyItsOwnCopies) {
  fstest::ScopedEnv facility("QB_TRANSLOCATION", "copy");
  // The temporary node lives until the end of the full expression, so the raw pointer stays valid
  // for the whole call.
  Translocation t = translocate(nodeAt(app_).get());
  ASSERT_TRUE(t.translocated);
  const fs::path copy = pathOf(t.effective.get());
  // A plain reference rather than a kr::Ref: if a call sets it, the test has to release it, as is
  // done after the refused deletion below.
  KRErrorRef failure = nullptr;
  EXPECT_TRUE(WyrTranslocateDeleteSecureDirectory(t.effective->URL(), &failure));
  EXPECT_FALSE(fs::exists(copy));
  // Two levels up from the copy is the UUID folder, with one more folder between it and Tool.app.
  // Checking it shows that the deletion leaves no empty folders of that copy behind.
  EXPECT_FALSE(fs::exists(copy.parent_path().parent_path())) << "its UUID folder goes too";
  EXPECT_TRUE(fs::exists(app_ / "Contents" / "Info.plist")) << "the original stays";

  // A registry entry planted beside a folder outside the runtime folder
  // makes it look translocated, but it is never removed.
  fs::path victim = fs::path(root_.home()) / "Documents";
  fs::create_directories(victim);
  // The suffix is appended to the text of the path, not added as a component, so the entry becomes
  // a sibling named "Documents.qbtranslocation-original" and not a file inside the folder.
  std::ofstream(victim.string() + ".qbtranslocation-original") << app_.string();
  kr::Ref<FSNode> node = nodeAt(victim);
  EXPECT_FALSE(WyrTranslocateDeleteSecureDirectory(node->URL(), &failure));
  if (failure) KRRelease(failure);
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(TranslocationTest, MissingArgumentsAndNodesThatAreNoVolumes) {
  kr::Ref<FSNode> node = nodeAt(app_);
  Boolean flag = false;
  // Every row is one call with a bad argument. The error is a parameter, so that the loop can give
  // each row a fresh, empty one and no row passes on the error of the row before.
  struct Case {
    const char* what;
    std::function<Boolean(kr::Ref<const RZError>*)> call;
  } cases[] = {
      {"no node", [&](kr::Ref<const RZError>* e) { return _QBIsNodeTranslocated(nullptr, &flag, e); }},
      {"no out flag", [&](kr::Ref<const RZError>* e) { return _QBIsNodeTranslocated(node.get(), nullptr, e); }},
      {"mount point: no node", [&](kr::Ref<const RZError>* e) { return _QBIsNodeTranslocatedMountPoint(nullptr, &flag, e); }},
      {"mount point: a folder", [&](kr::Ref<const RZError>* e) { return _QBIsNodeTranslocatedMountPoint(node.get(), &flag, e); }},
  };
  for (const Case& c : cases) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(c.call(&error)) << c.what;
    // This checks the error as well as the refusal: a call that returned false without an error
    // would read as 0 here.
    EXPECT_EQ(statusOf(error), kQBParamErr) << c.what;
  }
  // The root folder is a real volume, so the same question that was refused for an ordinary folder
  // now succeeds and answers no. The flag is set to true beforehand to show that the answer was
  // written.
  kr::Ref<FSNode> volume = nodeAt("/");
  ASSERT_TRUE(volume && volume->isVolume());
  kr::Ref<const RZError> error;
  flag = true;
  EXPECT_TRUE(_QBIsNodeTranslocatedMountPoint(volume.get(), &flag, &error)) << statusOf(error);
  EXPECT_FALSE(flag);
}

TEST_F(TranslocationTest, GenericTargetIsStableForOnePlaceAndUser) {
  // Both folders are called "Wrapper" and differ only in the application around them, so the
  // different targets expected below must come from the whole path and not from the last name.
  fs::create_directories(app_ / "Wrapper");
  fs::path other = fs::path(root_.home()) / "Other.app" / "Wrapper";
  fs::create_directories(other);
  kr::Ref<FSNode> wrapper = nodeAt(app_ / "Wrapper");
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> first = kr::adopt(_QBTargetGenericTranslocationURLForNode(wrapper.get(), &error));
  // A second node is made for the same folder, which shows that the target depends on the place
  // and not on the node object.
  kr::Ref<KRURLRef> second = kr::adopt(_QBTargetGenericTranslocationURLForNode(nodeAt(app_ / "Wrapper").get(), &error));
  kr::Ref<KRURLRef> elsewhere = kr::adopt(_QBTargetGenericTranslocationURLForNode(nodeAt(other).get(), &error));
  ASSERT_TRUE(first && second && elsewhere) << statusOf(error);
  EXPECT_TRUE(KREqual(first.get(), second.get()));
  EXPECT_FALSE(KREqual(first.get(), elsewhere.get()));

  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(first.get(), kKRURLPOSIXPathStyle));
  fs::path target(std::string(kr::utf8(path.get())));
  char resolved[PATH_MAX];
  // The target is given with symbolic links resolved, so the runtime folder has to be resolved as
  // well before the two are compared; a linked temporary folder would otherwise fail the test. The
  // target lies directly in the runtime folder, not under AppTranslocation.
  ASSERT_TRUE(::realpath(runtime_.c_str(), resolved));
  EXPECT_EQ(target.parent_path(), fs::path(resolved));
  const std::string name = target.filename().string();
  // 36 characters are 32 hexadecimal digits and 4 hyphens. The version digit opens the third
  // group, at index 8 + 1 + 4 + 1 = 14. The size is asserted first so that the index is within the
  // text.
  ASSERT_EQ(name.size(), 36u);
  EXPECT_EQ(name[14], '5') << "a name-based UUID of version 5";
  EXPECT_EQ(name.find_first_of("abcdef"), std::string::npos) << "uppercase";
}

// A registered wrapper bundle: its "Wrapper" folder is mounted (copied, by
// the copying facility) at the stable generic target, and the application is
// reached inside the mount; without a wrapped path it is translocated the
// standard way; a failed mount fails the whole translocation.
TEST_F(TranslocationTest, GenericTranslocationOfARegisteredWrapper) {
  fstest::ScopedEnv facility("QB_TRANSLOCATION", "copy");
  const fs::path wrapper = fs::path(root_.home()) / "Downloads" / "Game.app";
  fs::create_directories(wrapper / "Wrapper" / "Inner.app" / "Contents");
  std::ofstream(wrapper / "Wrapper" / "Inner.app" / "Contents" / "Info.plist") << "<plist/>";
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  tablestest::BundleFactory factory(db);
  // A wrapper unit at the folder with the wrapped relative path (none for null).
  const auto registerWrapper = [&](const char* wrapped) {
    tablestest::BundleSpec spec;
    spec.identifier = "com.example.Game";
    spec.path = wrapper.string();
    spec.moreFlags = kQBBundleMoreFlagIsWrapper;
    const QBBundleID unit = factory.add(spec);
    // The record is copied, changed and written back whole. Working on a copy keeps the data valid
    // whatever adding the string does to the store. An offset of 0 stands for no wrapped path.
    QBBundleData data = *_QBBundleGet(db, unit);
    data.wrappedRelativePath = wrapped ? db.string(wrapped) : 0;
    EXPECT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data), 0);
    return unit;
  };
  kr::Ref<FSNode> node = nodeAt(wrapper);
  ASSERT_TRUE(node);
  kr::Ref<const RZError> error;
  // Worked out once, before anything is mounted. The target is the same for every call on this
  // folder, so one path serves all the cases below.
  kr::Ref<KRURLRef> target =
      kr::adopt(_QBTargetGenericTranslocationURLForNode(nodeAt(wrapper / "Wrapper").get(), &error));
  ASSERT_TRUE(target) << statusOf(error);
  kr::Ref<KRStringRef> targetPath = kr::adopt(KRURLCopyFileSystemPath(target.get(), kKRURLPOSIXPathStyle));
  // Trailing separators have to go: fs::path("/run/X/").parent_path() is "/run/X" and not "/run",
  // which would break the check of the root below.
  std::string mountText(kr::utf8(targetPath.get()));
  while (mountText.size() > 1 && mountText.back() == '/') mountText.pop_back();
  const fs::path mount(mountText);

  struct Case {
    const char* name;
    const char* wrapped;
    std::string effective;  // empty: the call fails
  };
  // The wrapped path counts from the bundle, but the mount holds the contents of "Wrapper". That
  // first component is therefore taken off: "Wrapper/Inner.app" becomes "Inner.app" under the
  // mount. The test does not remove the mount between rows, so the later rows run with the target
  // already there, and the failing row comes last.
  const Case cases[] = {
      {"the application inside the mount", "Wrapper/Inner.app", (mount / "Inner.app").string()},
      {"leading separators after the folder name are dropped", "Wrapper//Inner.app", (mount / "Inner.app").string()},
      {"a path outside the folder gives the mount itself", "Inner.app", mount.string()},
      {"an application missing from the mount fails, and the mount goes", "Wrapper/Missing.app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row adds another unit at the same path; passing the unit to the call picks the record
    // with this row's wrapped path.
    const QBBundleID unit = registerWrapper(c.wrapped);
    Translocation t;
    // Cleared so that an error seen below belongs to this call.
    error = nullptr;
    const bool ok = _QBGetTranslocatedAppNodeAndSecureDirectory(&context, unit, node.get(), &t.effective, &t.secure,
                                                                &t.root, &t.translocated, &error);
    // This holds only while nothing has been translocated the standard way, which is why the
    // wrapper without a wrapped path is tried after the loop.
    EXPECT_FALSE(fs::exists(runtime_ / "AppTranslocation")) << "never translocated the standard way";
    if (c.effective.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(error);
      EXPECT_FALSE(fs::exists(mount));
      continue;
    }
    ASSERT_TRUE(ok) << statusOf(error);
    EXPECT_TRUE(t.translocated);
    EXPECT_EQ(pathOf(t.effective.get()), c.effective);
    EXPECT_EQ(pathOf(t.secure.get()), mount.string());
    // Here the three nodes have separate roles: the application, the mount that contains it, and
    // the folder in which the mount lies.
    EXPECT_EQ(pathOf(t.root.get()), mount.parent_path().string());
    EXPECT_TRUE(fs::exists(mount / "Inner.app" / "Contents" / "Info.plist")) << "the wrapped files are there";
  }

  // Without a wrapped path the wrapper is translocated as a whole.
  const QBBundleID plain = registerWrapper(nullptr);
  Translocation t;
  ASSERT_TRUE(_QBGetTranslocatedAppNodeAndSecureDirectory(&context, plain, node.get(), &t.effective, &t.secure,
                                                          &t.root, &t.translocated, &error))
      << statusOf(error);
  EXPECT_TRUE(t.translocated);
  EXPECT_EQ(pathOf(t.effective.get()).rfind((runtime_ / "AppTranslocation").string() + "/", 0), 0u);
  EXPECT_EQ(fs::path(pathOf(t.effective.get())).filename(), "Game.app");

  // A wrapper without its folder cannot be translocated at all.
  fs::remove_all(wrapper / "Wrapper");
  const QBBundleID hollow = registerWrapper("Wrapper/Inner.app");
  error = nullptr;
  EXPECT_FALSE(_QBGetTranslocatedAppNodeAndSecureDirectory(&context, hollow, node.get(), &t.effective, &t.secure,
                                                           &t.root, &t.translocated, &error));
  EXPECT_TRUE(error);
}

// What registration is asked during an examination: the daemon's requests
// (a unit is made for each in the test's database) and the registrations of
// translocated nodes with their options.
struct Registrar {
  // The hooks are plain function pointers and carry no state, so what they need and record is
  // static. The database has to be set before dispatch is called, since it is used without a
  // check.
  static inline tablestest::ScratchDatabase* db = nullptr;
  static inline std::vector<std::string> requested, registered;

  // Stands in for the daemon: it notes the requested path, adds a unit for it with a fixed
  // identifier, hands back the unit's number and reports success with 0.
  static OSStatus dispatch(QBContext*, const QBRegistrationInfo*, KRDataRef, KRURLRef url, KRDictionaryRef,
                           uint32_t* unitOut, kr::Ref<KRArrayRef>*, uint8_t*) {
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    requested.emplace_back(kr::utf8(path.get()));
    tablestest::BundleSpec spec;
    spec.identifier = "com.example.Tool";
    spec.path = requested.back();
    *unitOut = tablestest::BundleFactory(*db).add(spec);
    return 0;
  }
  // Only takes notes and reports success; nothing enters the database. The options must equal the
  // public interface value exactly, so one extra bit would be noted as "other".
  static Boolean registerNode(QBContext*, FSNode* node, uint32_t options, uint32_t, kr::Ref<const RZError>*) {
    registered.push_back(pathOf(node) + (options == kQBRegisterPublicInterface ? " public" : " other"));
    return true;
  }
};

// The one call for other programs: the application at a URL is found or
// registered in this process's database, then translocated (or not) by the
// facility in use, and a translocated copy is registered too; an item that is
// not there gives no result.
TEST_F(TranslocationTest, ExaminingAndTranslocatingAnApplicationAtAURL) {
  tablestest::ScratchDatabase db(dbtest::defaultSessionKey());
  dbtest::LocalDatabaseScope local(db);
  Registrar::db = &db;
  Quaybell::FindOrRegisterServices findOrRegister;
  findOrRegister.dispatchRegistration = &Registrar::dispatch;
  qbtest::ScopedHooks<Quaybell::FindOrRegisterServices> dispatching(findOrRegister);
  // Starts from the hooks already installed and replaces a single one, so the rest of the
  // registration services keep working during the examination.
  Quaybell::RegistrationServices registration = Quaybell::Hooks<Quaybell::RegistrationServices>::get();
  registration._QBRegisterBundleNode = &Registrar::registerNode;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> registering(registration);

  // The URL belongs to a temporary node. Wrapping it in a Ref without adopt keeps a reference of
  // its own, so it survives the node.
  kr::Ref<KRURLRef> url = kr::Ref<KRURLRef>(nodeAt(app_)->URL());
  const std::string original = pathOf(nodeAt(app_).get());
  // Goes through a node so that both sides of a comparison are written the same way. The node is
  // not checked for null, so the URLs are looked at before the secure directory is abandoned.
  const auto pathOfURL = [](KRURLRef u) { return pathOf(FSNode::nodeWithURL(u, 0, nullptr).get()); };
  // The cast gives both list elements the same type; a bare nullptr beside a string literal would
  // not compile here.
  for (const char* facility : {static_cast<const char*>(nullptr), "copy"}) {
    SCOPED_TRACE(facility ? facility : "default");
    fstest::ScopedEnv chosen("QB_TRANSLOCATION", facility);
    Registrar::requested.clear();
    Registrar::registered.clear();
    kr::Ref<const RZError> error;
    std::unique_ptr<QBAppTranslocationResult> result =
        QBAppTranslocationResult::examineAndTranslocateApplicationAtURL(url.get(), &error);
    ASSERT_TRUE(result) << statusOf(error);
    ASSERT_FALSE(Registrar::requested.empty());
    EXPECT_EQ(fs::path(Registrar::requested[0]).lexically_normal(), fs::path(original).lexically_normal());
    EXPECT_TRUE(KREqual(result->originalApplicationURL(), url.get()));
    const std::string effective = pathOfURL(result->effectiveApplicationURL());
    if (!facility) {
      EXPECT_EQ(effective, original);
      EXPECT_TRUE(Registrar::registered.empty()) << "nothing translocated, nothing more registered";
    } else {
      EXPECT_EQ(effective.rfind((runtime_ / "AppTranslocation").string() + "/", 0), 0u) << effective;
      EXPECT_TRUE(fs::exists(fs::path(effective) / "Contents" / "Info.plist"));
      // Exactly one registration is expected: the copy, with the public interface option. The
      // original came in through the daemon's request instead.
      EXPECT_EQ(Registrar::registered, std::vector<std::string>{effective + " public"});
    }
    EXPECT_EQ(pathOfURL(result->secureDirectoryURL()), effective);
    kr::Ref<KRURLRef> mapped = kr::adopt(result->mapRelativePathToEffectiveURL(KRSTR("Contents")));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(pathOfURL(mapped.get()), effective + "/Contents");
    // Also called when nothing was translocated. The secure directory is then the application
    // itself, as the comparison above shows, so abandoning it must not delete anything; the last
    // check of the loop holds it to that.
    result->abandonSecureDirectory();
    if (facility) {
      EXPECT_FALSE(fs::exists(effective)) << "the copy is abandoned";
    }
    EXPECT_TRUE(fs::exists(app_));
  }

  kr::Ref<const RZError> error;
  // Built directly and marked as a folder, because nodeAt would take the mark from the disk, where
  // there is no such item.
  kr::Ref<KRURLRef> missing = kr::adopt(KRURLCreateWithFileSystemPath(
      nullptr, str((fs::path(root_.home()) / "Missing.app").string()).get(), kKRURLPOSIXPathStyle, true));
  EXPECT_FALSE(QBAppTranslocationResult::examineAndTranslocateApplicationAtURL(missing.get(), &error));
  EXPECT_TRUE(error);
  // The database is a local of this test and the static pointer would outlive it.
  Registrar::db = nullptr;
}

TEST_F(TranslocationTest, ResultMapsRelativePathsAndAbandonsItsSecureDirectory) {
  fstest::ScopedEnv facility("QB_TRANSLOCATION", "copy");
  Translocation t = translocate(nodeAt(app_).get());
  ASSERT_TRUE(t.translocated);
  kr::Ref<KRURLRef> original = kr::Ref<KRURLRef>(nodeAt(app_)->URL());
  // Put together by hand from the four URLs, so that mapping and abandoning are tested without a
  // database or registration.
  QBAppTranslocationResult result(original.get(), t.effective->URL(), t.secure->URL(), t.root->URL());
  kr::Ref<KRURLRef> mapped = kr::adopt(result.mapRelativePathToEffectiveURL(KRSTR("Contents/Info.plist")));
  ASSERT_TRUE(mapped);
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(mapped.get(), kKRURLPOSIXPathStyle));
  EXPECT_EQ(std::string(kr::utf8(path.get())), pathOf(t.effective.get()) + "/Contents/Info.plist");
  EXPECT_TRUE(fs::exists(std::string(kr::utf8(path.get()))));
  result.abandonSecureDirectory();
  // The node still holds its URL after the folder is gone, so its path can be asked for here.
  EXPECT_FALSE(fs::exists(pathOf(t.secure.get())));
  EXPECT_TRUE(fs::exists(app_));
}

TEST_F(TranslocationTest, OriginalWrapperNeedsATranslocatableWrappedBundle) {
  QBContext none;
  kr::Ref<const RZError> error;
  // An arbitrary starting value: the failing call has to leave it untouched.
  QBBundleID wrapper = 7;
  EXPECT_FALSE(_QBGetOriginalWrapperForTranslocatedWrappedBundle(&none, 12, nullptr, nodeAt(app_).get(), &wrapper,
                                                                 nullptr, &error));
  EXPECT_EQ(statusOf(error), -10814);
  EXPECT_EQ(wrapper, 7u);
}

TEST_F(TranslocationTest, LaunchAnalyticsEvents) {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
  // The sender refers to the local list of events, so it is taken out again right after the launch
  // call. Values are flattened to text: strings as they are, booleans as "true" or "false", and
  // everything else as the word "number".
  Quaybell::security::setAnalyticsSender([&](const char* name, KRDictionaryRef event) {
    std::map<std::string, std::string> values;
    const KRIndex count = KRDictionaryGetCount(event);
    std::vector<const void*> keys(static_cast<size_t>(count)), items(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(event, keys.data(), items.data());
    for (KRIndex i = 0; i < count; ++i) {
      KRTypeRef v = static_cast<KRTypeRef>(items[size_t(i)]);
      std::string text = KRGetTypeID(v) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v)))
                         : KRGetTypeID(v) == KRBooleanGetTypeID() ? (KRBooleanGetValue(static_cast<KRBooleanRef>(v)) ? "true" : "false")
                                                                  : "number";
      values[std::string(kr::utf8(static_cast<KRStringRef>(keys[size_t(i)])))] = text;
    }
    events.emplace_back(name, values);
  });
  // Replaces the empty property list from the fixture. It has an identifier and a version but no
  // short version, which is where the "none" expected below comes from.
  std::ofstream(app_ / "Contents" / "Info.plist", std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>KRBundleIdentifier</key><string>com.example.Tool</string>"
         "<key>KRBundleVersion</key><string>12</string></dict></plist>\n";
  // The platform's bundles, as the bundle-reading subsystem installs them.
  Quaybell::setBundleObjects(Quaybell::BundleReading::platformBundleObjects());
  _QBTranslocateStatwellAppLaunch(nodeAt(app_).get());
  Quaybell::security::setAnalyticsSender(nullptr);
  // Asserted before events[0] is read.
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.first, "com.orvane.Quaybell.applaunch");
  // The whole map is compared, so the first event may carry nothing but the bucket. The bucket
  // must also be sent as a string: a numeric 3 would have been flattened to "number".
  EXPECT_EQ(events[0].second, (std::map<std::string, std::string>{{"path_bucket", "3"}})) << "~/Downloads";
  // Not every event names a bundle. Without this flag the loop would pass even if none did.
  bool sawBundle = false;
  for (const auto& e : events)
    if (e.second.count("bundle_identifier")) {
      sawBundle = true;
      EXPECT_EQ(e.second.at("bundle_identifier"), "com.example.Tool");
      EXPECT_EQ(e.second.at("bundle_version"), "12");
      EXPECT_EQ(e.second.at("bundle_short_version"), "none");
    }
  EXPECT_TRUE(sawBundle);
}

// The home folder is passed in, so no environment or real folder is needed and the paths need not
// exist.
TEST(TranslocationPathBuckets, HomeFoldersApplicationsAndElsewhere) {
  using Quaybell::security::translocationPathBucket;
  const std::string home = "/home/ann";
  // Home is matched by whole components: "/home/annex" begins with the text "/home/ann" but counts
  // as elsewhere. The same folder name also counts differently by place: Applications gives 1
  // inside the home folder and 0 at the top level. Documents gives 5, yet a Library folder below
  // it turns that into 4.
  struct Case {
    const char* path;
    int bucket;
  } cases[] = {
      {"/home/ann/Downloads/Tool.app", 3},
      {"/home/ann/Applications/Tool.app", 1},
      {"/home/ann/Desktop/Tool.app", 2},
      {"/home/ann/Documents/Library/Tool.app", 4},  // the first matching component, wherever it is
      {"/home/ann/Documents/Tool.app", 5},
      {"/home/annex/Downloads/Tool.app", 6},  // not inside the home folder
      {"/Applications/Tool.app", 0},
      {"/Volumes/Disk/Tool.app", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(translocationPathBucket(c.path, home), c.bucket) << c.path;
}

}  // namespace
