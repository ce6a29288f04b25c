// Template applications over a scratch root: create, finalize and the check
// before a launch; what tampering, an update and a deleted record do to that
// check; the vault's record, mode and read checks; bundle validation; the
// creation constructor's refusals; the protection registry.
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/System/SystemTestSupport.h"
#include "Platform/TestSupport.h"
#include "Quaybell/TemplateApplications/QBTemplateApplication.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Security/WyrCodeSigner.h"
#include "System/ProtectedBundles.h"
#include "System/Sandbox.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"
#include "TemplateScratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using namespace Quaybell::TemplateApps;

namespace {

// The create call hands over a reference that adopt takes on without adding another, so the
// returned Ref is the sole owner of the URL.
kr::Ref<KRURLRef> fileURL(const fs::path& p, bool directory) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(p.string()).get(), kKRURLPOSIXPathStyle, directory));
}

// A missing error reads as code 0, so a check for a negative code fails with a plain mismatch
// instead of a crash when no error was set.
int64_t codeOf(const RZError* e) { return e ? e->code() : 0; }

// Goes one level down the error chain. The pointer is borrowed from the user info of e, so it is
// valid only while the caller keeps the outer error alive.
const RZError* underlyingOf(const RZError* e) {
  if (!e || !e->userInfo()) return nullptr;
  KRTypeRef u = KRDictionaryGetValue(e->userInfo(), RZUnderlyingErrorKey);
  return static_cast<const RZError*>(u);
}

// An error that is absent or has no user info gives an empty string, which lets the assertions
// stream the result without checking the pointer first.
std::string descriptionOf(const RZError* e) {
  if (!e || !e->userInfo()) return {};
  return textOf(asRZString(KRDictionaryGetValue(e->userInfo(), RZLocalizedDescriptionKey)));
}

// lstat looks at the entry itself and doesn't follow a symbolic link. The mask keeps the
// permission, set-id and sticky bits and drops the file type, so the result compares directly with
// values such as 0700. The struct starts zeroed because the status of lstat isn't looked at.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The parse error is dropped, so a file that doesn't parse shows up here as a null result. Callers
// pass the result through asRZDictionary, which also turns a property list of another type into
// null.
kr::Ref<KRPropertyListRef> readPlist(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  return kr::adopt(KRPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr));
}

// ASSERT_TRUE needs a function returning void, and its failure leaves just this helper: the
// calling test is marked failed but runs on.
void writePlist(KRTypeRef plist, const fs::path& p, KRPropertyListFormat format = kKRPropertyListXMLFormat_v1_0) {
  auto data = kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(plist), format, 0, nullptr));
  ASSERT_TRUE(data);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), KRDataGetLength(data));
}

// Gives each test its own scratch root with the environment pointing at it. A template goes
// through make, create and finalize in that order, and launchCheck then asks whether it may be
// launched; tests stop at the stage they need or damage something between two stages.
class TemplateApps : public ::testing::Test {
 protected:
  // The members are constructed before SetUp runs, so QB_ROOT and HOME are already in place when
  // the scratch area is prepared.
  void SetUp() override { templatetest::prepareScratch(root_.path(), work()); }
  // Runs before the member destructors, while the directory still exists and the environment still
  // points into it.
  void TearDown() override { templatetest::releaseScratch(root_.path()); }

  fs::path work() const { return root_.path() / "work"; }
  // The vault folder (made when missing).
  fs::path vault() const {
    // The first argument asks for the folder to be made, and the call also resets its mode. Using
    // this helper therefore changes the disk, which matters to a test that looks at the mode.
    kr::Ref<KRURLRef> url = _QBTemplateApplication::dataVaultURL(true, nullptr);
    EXPECT_TRUE(url);
    fs::path p = textOf(pathOf(url));
    // rfind with position 0 is a starts-with test. It guards against a run that would write its
    // records into a vault outside the scratch root.
    EXPECT_EQ(p.string().rfind(root_.path().string(), 0), 0u) << "the vault lies under QB_ROOT";
    return p;
  }

  kr::Ref<_QBTemplateApplication> make(const char* name = "Note.app", kr::Ref<const RZError>* error = nullptr) {
    // This overload describes a new template and writes no bundle; that is left to create. It
    // refuses a path that already exists, so a test that creates several bundles must give each
    // its own name. The null arguments leave out extra Info.plist keys and launch arguments.
    return _QBTemplateApplication::newWithURL(fileURL(work() / name, true), KRSTR("Note"), KRSTR("com.example.tpl"),
                                             KRSTR("com.example.proxy"), nullptr, nullptr, nullptr, nullptr, error);
  }

  // A created and finalized template.
  kr::Ref<_QBTemplateApplication> finalized(const char* name = "Note.app") {
    // Each step tests app first, so a refused construction is reported as a failure and not
    // dereferenced. The object is returned even when a step failed, which is why callers assert on
    // it and some also run the launch check before going on.
    kr::Ref<_QBTemplateApplication> app = make(name);
    kr::Ref<const RZError> error;
    EXPECT_TRUE(app && app->create(nullptr, &error)) << descriptionOf(error.get());
    EXPECT_TRUE(app && app->finalize(nullptr, &error)) << descriptionOf(error.get());
    return app;
  }

  // The check the launch engine makes, as the engine calls it.
  kr::Ref<const RZError> launchCheck(_QBTemplateApplication* app) {
    auto parameters = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                          &kKRTypeDictionaryValueCallBacks));
    KRErrorRef error = nullptr;
    // The C entry point hands over a reference to the error, which is adopted into the returned
    // Ref below. The result is thus inverted: null means the launch is allowed.
    Boolean ok = _QBTemplateApplicationCheckSignatureBeforeLaunch(app->url(), parameters, &error);
    // The Boolean and the error must agree: success leaves the error null and a refusal sets it.
    // Callers can then judge by the error alone.
    EXPECT_EQ(ok, error == nullptr);
    return kr::Ref<const RZError>::adopt(error);
  }

  testsupport::TempDir root_;
  // Must stay below root_, whose path it reads while being constructed. Destruction runs in
  // reverse, so the variable is restored before the directory goes away.
  testsupport::ScopedEnv rootEnv_{"QB_ROOT", root_.path().c_str()};
  // The path is absolute, yet the protection registry turns up under home/ inside root_, because
  // it is resolved below QB_ROOT.
  testsupport::ScopedEnv homeEnv_{"HOME", "/home"};
};

TEST_F(TemplateApps, CreatedBundleHoldsOnlyTheInfoDictionaryOfItsTemplate) {
  kr::Ref<_QBTemplateApplication> app = make();
  ASSERT_TRUE(app);
  kr::Ref<const RZError> error;
  ASSERT_TRUE(app->create(nullptr, &error)) << descriptionOf(error.get());
  // The UUID is chosen when the object is made. It has to turn up unchanged as the identifier's
  // suffix, in the bundle's parameters and, once finalized, as the record's file name.
  const std::string uuid = textOf(uuidString(app->applicationUUID()));
  EXPECT_EQ(textOf(app->bundleIdentifier()), "com.example.tpl." + uuid);
  // 32 hexadecimal digits and 4 hyphens make 36 characters.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "the canonical upper-case form";
  std::vector<std::string> top;
  // The order of directory entries is unspecified, but the comparison expects exactly one entry,
  // so no sorting is needed. A stray second file would fail it too.
  for (auto& e : fs::directory_iterator(work() / "Note.app")) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{"Contents"});

  kr::Ref<KRPropertyListRef> plist = readPlist(work() / "Note.app/Contents/Info.plist");
  KRDictionaryRef info = asRZDictionary(plist.get());
  ASSERT_TRUE(info);
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(info, KRSTR("KRBundleIdentifier")))), "com.example.tpl." + uuid);
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(info, KRSTR("KRBundleName")))), "Note");
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(info, KRSTR("QBTemplateApplication")), kKRBooleanTrue));
  KRDictionaryRef parameters = asRZDictionary(KRDictionaryGetValue(info, KRSTR("QBTemplateApplicationParameters")));
  ASSERT_TRUE(parameters);
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(parameters, KRSTR("KRBundleIdentifier")))), "com.example.proxy");
  // The test process is the creator here, and this is the fixed team that unsigned code gets.
  // Validation later compares this key with the team of the requestor.
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(parameters, KRSTR("teamIdentifier")))), "0000000000");
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(parameters, KRSTR("TemplateAppUUID")))), uuid);
  // make passes no arguments, so the bundle carries the default marker and has no arguments key at
  // all, rather than an empty array.
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(parameters, KRSTR("defaultarguments")), kKRBooleanTrue));
  EXPECT_FALSE(KRDictionaryGetValue(parameters, KRSTR("arguments")));

  // Read back from the bundle, the object is the same template.
  kr::Ref<_QBTemplateApplication> read = _QBTemplateApplication::newWithURL(app->url(), nullptr, nullptr, &error);
  ASSERT_TRUE(read);
  EXPECT_TRUE(KREqual(read->applicationUUID(), app->applicationUUID()));
  EXPECT_EQ(textOf(read->proxyHostBundleIdentifier()), "com.example.proxy");
  EXPECT_TRUE(read->validateTemplateApplicationBundle(nullptr, &error)) << descriptionOf(error.get());

  // A never finalized template has no record: refused.
  kr::Ref<const RZError> refused = launchCheck(app.get());
  EXPECT_EQ(codeOf(refused.get()), -10827);
  // The outer -10827 is the same for every refusal tested here; the underlying code tells the
  // cause. -10411 stands for a missing record, and deleting the record of a finalized template
  // gives it as well.
  EXPECT_EQ(codeOf(underlyingOf(refused.get())), -10411);
}

TEST_F(TemplateApps, FinalizedTemplatePassesAndIsRecordedAndProtected) {
  kr::Ref<_QBTemplateApplication> app = finalized();
  ASSERT_TRUE(app);
  EXPECT_FALSE(launchCheck(app.get())) << "a finalized template passes";

  // The vault: 0700, its record named by the UUID, with every key.
  EXPECT_EQ(modeOf(vault()), 0700);
  const std::string uuid = textOf(uuidString(app->applicationUUID()));
  const fs::path recordPath = vault() / "HashesV1" / (uuid + ".plist");
  kr::Ref<KRPropertyListRef> plist = readPlist(recordPath);
  KRDictionaryRef record = asRZDictionary(plist.get());
  ASSERT_TRUE(record);
  for (const char* key : {"version", "uuid", "url", "name", "bundleIdentifier", "teamIdentifier", "signing-identifier",
                          "proxyHostBundleIdentifier", "uniquehash"})
    EXPECT_TRUE(KRDictionaryGetValue(record, kr::makeString(key).get())) << key;
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(record, KRSTR("url")))).rfind("file://", 0), 0u);
  KRArrayRef versions = asRZArray(KRDictionaryGetValue(record, KRSTR("version")));
  ASSERT_TRUE(versions);
  // Reading a record demands the number 100 in this list, and writing appends the framework
  // version when it isn't there yet. A first record therefore has two entries.
  EXPECT_EQ(KRArrayGetCount(versions), 2);
  EXPECT_EQ(KRDataGetLength(asRZData(KRDictionaryGetValue(record, KRSTR("uniquehash")))), 32) << "one SHA-256 cdhash";

  // Protected: registered, write bits gone, sandbox writes denied inside.
  const fs::path bundle = work() / "Note.app";
  // The lookup is given a file deep inside the bundle and answers with the bundle's root, so one
  // registry entry covers the whole tree.
  EXPECT_EQ(sys::protectedBundleContaining((bundle / "Contents/Info.plist").string()), bundle.string());
  EXPECT_TRUE(sys::protectedBundleHasException(bundle.string(), kSandboxAppBundlePlatformTeamId,
                                               "com.orvane.stratabase.uiagent"));
  // 0222 selects the write bits of owner, group and others; none of them may remain.
  EXPECT_EQ(modeOf(bundle / "Contents/Info.plist") & 0222, 0);
  EXPECT_EQ(modeOf(root_.path() / "home/Library/Sandbox/ProtectedBundles"), 0600);
  // sandbox_check gives 1 for denied and 0 for allowed. The second call, on the parent folder,
  // shows that the denial ends at the bundle and doesn't spread to its surroundings.
  EXPECT_EQ(sandbox_check(getpid(), "file-write-data", SANDBOX_FILTER_PATH, (bundle / "Contents").c_str()), 1);
  EXPECT_EQ(sandbox_check(getpid(), "file-write-data", SANDBOX_FILTER_PATH, work().c_str()), 0);

  // Reading the record back gives the template.
  kr::Ref<const RZError> error;
  // Goes from the UUID alone to the vault record and builds the object from that, so URL and
  // display name must have survived the round trip through the stored property list.
  kr::Ref<_QBTemplateApplication> fromVault =
      _QBTemplateApplication::newWithTemplateApplicationUUID(app->applicationUUID(), nullptr, &error);
  ASSERT_TRUE(fromVault) << descriptionOf(error.get());
  EXPECT_TRUE(KREqual(fromVault->url(), app->url())) << "the absolute URL, not a relative path";
  EXPECT_EQ(textOf(fromVault->displayName()), "Note");

  // Lifting the protection gives the bits back; lifting it twice is fine.
  EXPECT_TRUE(app->markAsImmutable(false, nullptr, &error));
  EXPECT_NE(modeOf(bundle / "Contents/Info.plist") & S_IWUSR, 0);
  EXPECT_FALSE(sys::protectedBundleContaining(bundle.string()));
  EXPECT_TRUE(app->markAsImmutable(false, nullptr, &error));
}

TEST_F(TemplateApps, TamperingIsRefusedBeforeLaunch) {
  struct Case {
    const char* name;
    std::function<void(_QBTemplateApplication&, const fs::path& bundle, const fs::path& record)> tamper;
    // Expected code of the error beneath the common -10827, which is what tells the cases apart.
    int64_t underlying;
  } cases[] = {
      {"changed file",
       [](_QBTemplateApplication& app, const fs::path& bundle, const fs::path&) {
         // finalize took the write bits away, so the protection has to be lifted before the file
         // can be appended to. Lifting it leaves the vault record alone.
         ASSERT_TRUE(app.markAsImmutable(false, nullptr, nullptr));
         // A single added newline is enough: it changes the signed bytes without touching any key
         // the template is read by.
         std::ofstream(bundle / "Contents/Info.plist", std::ios::app) << "\n";
       },
       -10401},
      {"another signature",
       [](_QBTemplateApplication& app, const fs::path& bundle, const fs::path&) {
         ASSERT_TRUE(app.markAsImmutable(false, nullptr, nullptr));
         // Signing again gives the bundle a signature that fits its contents, so this case isn't
         // caught as a changed file. What no longer fits is the signature recorded at finalize,
         // hence -10410 and not -10401.
         sec::SigningRequest request;
         request.identifier = "com.example.other";
         ASSERT_EQ(sec::signCode(bundle.string(), request), 0);
       },
       -10410},
      {"deleted record", [](_QBTemplateApplication&, const fs::path&, const fs::path& record) { fs::remove(record); },
       -10411},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns the first space into a hyphen: "changed file" becomes changed-file.app. A case name
    // must contain a space, since replace throws when find returns npos.
    const std::string name = std::string(c.name).replace(std::string(c.name).find(' '), 1, "-") + ".app";
    kr::Ref<_QBTemplateApplication> app = finalized(name.c_str());
    ASSERT_TRUE(app);
    // The check has to pass before the tampering; otherwise the refusal below could come from a
    // template that was never launchable.
    ASSERT_FALSE(launchCheck(app.get()));
    const fs::path record = vault() / "HashesV1" / (textOf(uuidString(app->applicationUUID())) + ".plist");
    c.tamper(*app, work() / name, record);
    kr::Ref<const RZError> refused = launchCheck(app.get());
    EXPECT_EQ(codeOf(refused.get()), -10827);
    EXPECT_EQ(descriptionOf(refused.get()), "Returning kQBNoExecutableErr because template application validation failed.");
    // An ASSERT that fails inside a tamper function ends just that function, so this loop goes on
    // to the check and prints the underlying description to show what was actually found.
    EXPECT_EQ(codeOf(underlyingOf(refused.get())), c.underlying) << descriptionOf(underlyingOf(refused.get()));
  }
}

TEST_F(TemplateApps, UpdateRefusesTheLaunchUntilTheNextFinalize) {
  kr::Ref<_QBTemplateApplication> app = finalized();
  ASSERT_TRUE(app);
  kr::Ref<const RZError> error;
  // update lifts the protection and makes the record's hash unusable for the check, but keeps the
  // record. That is why the underlying code below is -10826 and not the -10411 of a missing
  // record.
  ASSERT_TRUE(app->update(nullptr, &error)) << descriptionOf(error.get());
  EXPECT_FALSE(sys::protectedBundleContaining((work() / "Note.app").string()));
  kr::Ref<const RZError> refused = launchCheck(app.get());
  EXPECT_EQ(codeOf(refused.get()), -10827);
  EXPECT_EQ(codeOf(underlyingOf(refused.get())), -10826);

  // The caller changes the bundle while it is unprotected, then finalizes.
  kr::Ref<KRPropertyListRef> info = app->infoPList(&error);
  ASSERT_TRUE(asRZDictionary(info.get()));
  // The property list read from the bundle isn't to be altered in place, so the change goes into a
  // mutable copy that writeInfoPList then stores.
  auto changed = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, asRZDictionary(info.get())));
  KRDictionarySetValue(changed, KRSTR("KRBundleName"), KRSTR("Renamed"));
  ASSERT_TRUE(app->writeInfoPList(changed, &error));
  ASSERT_TRUE(app->finalize(nullptr, &error)) << descriptionOf(error.get());
  // The same object passes again although its Info.plist differs from the first finalize: the
  // second finalize recorded the bundle as it stands now.
  EXPECT_FALSE(launchCheck(app.get()));
}

TEST_F(TemplateApps, CheckBeforeLaunchWithoutURLOrParametersIsAParameterError) {
  KRErrorRef error = nullptr;
  EXPECT_FALSE(_QBTemplateApplicationCheckSignatureBeforeLaunch(nullptr, nullptr, &error));
  EXPECT_EQ(codeOf(error), -50);
  // The raw interface leaves the caller owning the error, and no Ref has taken it over here.
  KRRelease(error);
}

TEST_F(TemplateApps, VaultRecordsAreReadOnlyWithFormat100AndTheirExactUUID) {
  kr::Ref<_QBTemplateApplication> app = make();
  ASSERT_TRUE(app);
  const std::string uuid = textOf(uuidString(app->applicationUUID()));
  kr::Ref<const RZError> error;
  // Writes the record directly, without create or finalize: reading the vault back needs no bundle
  // on disk. The read that follows proves the unmodified record is accepted, so the cases below
  // fail for their one change.
  ASSERT_TRUE(app->writeToDataVault(app->infoForDataVault(nullptr), &error)) << descriptionOf(error.get());
  const fs::path recordPath = vault() / "HashesV1" / (uuid + ".plist");
  ASSERT_TRUE(app->readFromDataVault(&error));

  std::string lower = uuid;
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // An array of the right shape whose one number is 99 shows that the reader looks for 100 itself
  // and isn't content with any list of versions.
  int32_t other = 99;
  auto ninetyNine = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &other));
  const void* lacking[] = {ninetyNine.get()};
  struct Case {
    const char* name;
    const char* key;
    // Holds its own reference, because the temporaries in the table below are released once their
    // initializer ends. Null means the key is removed instead of replaced.
    kr::Ref<KRTypeRef> value;
    const char* description;
  } cases[] = {
      {"version without 100", "version",
       kr::Ref<KRTypeRef>(kr::adopt(KRArrayCreate(nullptr, lacking, 1, &kKRTypeArrayCallBacks)).get()),
       "The template application information version in the data vault is corrupt"},
      {"version not an array", "version", kr::Ref<KRTypeRef>(KRSTR("100")),
       "The template application information version in the data vault is corrupt"},
      {"lower-case uuid", "uuid", kr::Ref<KRTypeRef>(kr::makeString(lower).get()),
       "The template application information uuid in the data vault is corrupt"},
      {"no uuid", "uuid", nullptr, "The template application information uuid in the data vault is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from a complete record for each case, so the damage of one case doesn't carry
    // over into the next.
    auto record = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, app->infoForDataVault(nullptr)));
    if (c.value)
      KRDictionarySetValue(record, kr::makeString(c.key).get(), c.value.get());
    else
      KRDictionaryRemoveValue(record, kr::makeString(c.key).get());
    // Goes around writeToDataVault, which would add the current version to the list. The file is
    // binary here, so the refusals also show that the reader gets as far as the keys in that
    // format.
    writePlist(record.get(), recordPath, kKRPropertyListBinaryFormat_v1_0);
    // Cleared so that an error left by the previous case can't satisfy the checks below.
    error = nullptr;
    EXPECT_FALSE(app->readFromDataVault(&error));
    EXPECT_EQ(codeOf(error.get()), -43);
    EXPECT_EQ(descriptionOf(error.get()), c.description);
  }
  // Bytes that are no property list fail with the parse error.
  std::ofstream(recordPath, std::ios::trunc) << "\x01\x02 not a plist <";
  error = nullptr;
  EXPECT_FALSE(app->readFromDataVault(&error));
  EXPECT_TRUE(error);
}

TEST_F(TemplateApps, WritingARecordAppendsThisVersionOnce) {
  kr::Ref<_QBTemplateApplication> app = make();
  ASSERT_TRUE(app);
  int32_t format = 100;
  auto hundred = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &format));
  // Versions may be of mixed type: a string and the number 100. The 100 has to be included, or the
  // read below would refuse the record as corrupt.
  const void* older[] = {KRSTR("0.0.1"), hundred.get()};
  auto record = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, app->infoForDataVault(nullptr)));
  KRDictionarySetValue(record, KRSTR("version"), kr::adopt(KRArrayCreate(nullptr, older, 2, &kKRTypeArrayCallBacks)).get());
  kr::Ref<const RZError> error;
  ASSERT_TRUE(app->writeToDataVault(record, &error));
  kr::Ref<KRDictionaryRef> read = app->readFromDataVault(&error);
  ASSERT_TRUE(read);
  KRArrayRef versions = asRZArray(KRDictionaryGetValue(read, KRSTR("version")));
  ASSERT_EQ(KRArrayGetCount(versions), 3);
  // The two older entries stay in front and the current version goes to the end: 2 + 1 gives 3,
  // with the new one at index 2.
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(versions, 2), _QBTemplateApplication::frameworkVersionForDataVaultVersion()));
  // The list now already contains this version, so writing the record once more must leave it at 3
  // instead of growing it on each write.
  ASSERT_TRUE(app->writeToDataVault(read, &error));
  EXPECT_EQ(KRArrayGetCount(asRZArray(KRDictionaryGetValue(app->readFromDataVault(&error), KRSTR("version")))), 3);
}

TEST_F(TemplateApps, VaultFolderIsMadePrivateAgain) {
  const fs::path folder = vault();
  chmod(folder.c_str(), 0755);
  kr::Ref<const RZError> error;
  // Asking for the folder is what restores the mode, even when it exists already. This call comes
  // before the mode is read, though vault() below makes the same request.
  ASSERT_TRUE(_QBTemplateApplication::dataVaultURL(true, &error));
  EXPECT_EQ(modeOf(vault()), 0700);
  ASSERT_TRUE(_QBTemplateApplication::hashesV1InDataVaultURL(true, &error));
  EXPECT_TRUE(fs::is_directory(vault() / "HashesV1"));
}

TEST(TemplateVersion, FrameworkVersionIsTheRunAfterTheMarker) {
  // In the second row the "v" after the marker is skipped and the run of digits and dots ends at
  // the hyphen, giving 12.3.4. Another project name, a marker with nothing after it and a null
  // string fall back to "100".
  struct Case {
    const char* text;
    const char* version;
  } cases[] = {
      {"PROJECT:Quaybell-0.1\n", "0.1"},
      {"@(#)PROJECT:Quaybell-v12.3.4-beta\n", "12.3.4"},
      {"PROJECT:Other-1.0\n", "100"},
      {"PROJECT:Quaybell-\n", "100"},
      {nullptr, "100"},
  };
  for (const Case& c : cases) EXPECT_EQ(frameworkVersionFromVersionString(c.text), c.version) << (c.text ? c.text : "null");
  EXPECT_EQ(textOf(_QBTemplateApplication::frameworkVersionForDataVaultVersion()),
            frameworkVersionFromVersionString(_QuaybellVersionString));
}

TEST_F(TemplateApps, ValidationRefusesWhatATemplateMayNotHold) {
  struct Case {
    const char* name;
    // Damages either the files on disk or the info dictionary, which the loop writes back
    // afterwards. Changes to info reach the bundle only if the Info.plist on disk is still a
    // dictionary.
    std::function<void(const fs::path& bundle, KRMutableDictionaryRef info)> change;
    const char* description;  // null: validation passes
  } cases[] = {
      {"untouched", [](const fs::path&, KRMutableDictionaryRef) {}, nullptr},
      {"icon in other case", [](const fs::path& b, KRMutableDictionaryRef) { std::ofstream(b / "ICON\r") << ""; }, nullptr},
      {"extraneous file", [](const fs::path& b, KRMutableDictionaryRef) { std::ofstream(b / "run.sh") << "x"; },
       "Extraneous file run.sh in .app bundle"},
      {"no Contents", [](const fs::path& b, KRMutableDictionaryRef) { fs::remove_all(b / "Contents"); },
       "./Contents/ is not a directory"},
      {"Info.plist a folder",
       [](const fs::path& b, KRMutableDictionaryRef) {
         fs::remove(b / "Contents/Info.plist");
         fs::create_directory(b / "Contents/Info.plist");
       },
       "Info.plist isn't a regular file"},
      {"empty Info.plist", [](const fs::path& b, KRMutableDictionaryRef) { std::ofstream(b / "Contents/Info.plist", std::ios::trunc); },
       "Info.plist must be readable and non-empty"},
      {"array Info.plist",
       [](const fs::path& b, KRMutableDictionaryRef) {
         // An empty array is a well-formed property list, so this shows that parsing isn't enough:
         // the root must be a dictionary.
         writePlist(kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks)).get(), b / "Contents/Info.plist");
       },
       "Info.plist must be a property list"},
      {"flag not YES",
       [](const fs::path&, KRMutableDictionaryRef i) { KRDictionarySetValue(i, KRSTR("QBTemplateApplication"), KRSTR("YES")); },
       "_kQBApplicationIsTemplateApplicationKey is not @YES"},
      {"no parameters",
       [](const fs::path&, KRMutableDictionaryRef i) { KRDictionaryRemoveValue(i, KRSTR("QBTemplateApplicationParameters")); },
       "Info.plist must contain _kQBApplicationTemplateApplicationParametersKey key"},
      {"parameters not a dictionary",
       [](const fs::path&, KRMutableDictionaryRef i) {
         KRDictionarySetValue(i, KRSTR("QBTemplateApplicationParameters"), KRSTR("x"));
       },
       "_kQBApplicationTemplateApplicationParametersKey is not a dictionary"},
      {"another team",
       [](const fs::path&, KRMutableDictionaryRef i) {
         // The nested dictionary is replaced through a copy: copy it, change the team, put it back
         // into info. The new team differs from the 0000000000 of the test process, which is the
         // mismatch validation must find.
         auto p = kr::adopt(KRDictionaryCreateMutableCopy(
             nullptr, 0, asRZDictionary(KRDictionaryGetValue(i, KRSTR("QBTemplateApplicationParameters")))));
         KRDictionarySetValue(p, KRSTR("teamIdentifier"), KRSTR("ABCDE12345"));
         KRDictionarySetValue(i, KRSTR("QBTemplateApplicationParameters"), p.get());
       },
       "team identifier must match that of requestor."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered names, V0.app, V1.app and so on, keep the cases apart, since a new template can't
    // be made at a path that exists.
    const std::string name = "V" + std::to_string(n++) + ".app";
    kr::Ref<_QBTemplateApplication> app = make(name.c_str());
    ASSERT_TRUE(app && app->create(nullptr, nullptr));
    const fs::path bundle = work() / name;
    kr::Ref<KRPropertyListRef> plist = readPlist(bundle / "Contents/Info.plist");
    auto info = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, asRZDictionary(plist.get())));
    c.change(bundle, info);
    // Writes info back only while the file is a regular, non-empty dictionary. Without this test
    // the write would repair the cases that emptied the file or replaced it with an array, and
    // would fail on those that removed it or made it a folder.
    if (fs::is_regular_file(bundle / "Contents/Info.plist") && fs::file_size(bundle / "Contents/Info.plist") > 0 &&
        asRZDictionary(readPlist(bundle / "Contents/Info.plist").get()))
      writePlist(info.get(), bundle / "Contents/Info.plist");
    kr::Ref<const RZError> error;
    bool ok = app->validateTemplateApplicationBundle(nullptr, &error);
    if (!c.description) {
      EXPECT_TRUE(ok) << descriptionOf(error.get());
      // Passing cases stop here; what follows, including the refusal by finalize, applies to a
      // bundle that failed validation.
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(codeOf(error.get()), -10401);
    EXPECT_EQ(descriptionOf(error.get()), c.description);
    // A bundle that fails validation is not finalized.
    EXPECT_FALSE(app->finalize(nullptr, nullptr));
  }
}

TEST_F(TemplateApps, CreationConstructorRefusesBadArguments) {
  // Has to exist before the loop, as the last row expects the refusal for a URL that is already
  // taken.
  fs::create_directories(work() / "Taken.app");
  struct Case {
    const char* path;
    KRStringRef name, prefix, proxy;
    const char* description;
  } cases[] = {
      {"Note.APP", KRSTR("Note"), KRSTR("p"), KRSTR("h"), "A template application URL must have the .app extension."},
      {"Note.app", KRSTR(""), KRSTR("p"), KRSTR("h"), "A valid display name must be provided."},
      {"Note.app", nullptr, KRSTR("p"), KRSTR("h"), "A valid display name must be provided."},
      {"Note.app", KRSTR("Note"), nullptr, KRSTR("h"), "A template application bundle identifier must be provided."},
      {"Note.app", KRSTR("Note"), KRSTR("p"), nullptr, "A template application host bundle identifier must be provided."},
      {"Taken.app", KRSTR("Note"), KRSTR("p"), KRSTR("h"), "The template application url must not already exist."},
  };
  // Each row breaks one argument and leaves the others acceptable. The first shows that the
  // extension is compared with its case: Note.APP isn't accepted as .app.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    kr::Ref<const RZError> error;
    EXPECT_FALSE(_QBTemplateApplication::newWithURL(fileURL(work() / c.path, true), c.name, c.prefix, c.proxy, nullptr,
                                                    nullptr, nullptr, nullptr, &error));
    EXPECT_EQ(codeOf(error.get()), -50);
    EXPECT_EQ(descriptionOf(error.get()), c.description);
    ASSERT_TRUE(error && error->userInfo());
    // The error also records the source position where it was raised, under these two keys.
    EXPECT_TRUE(KRDictionaryGetValue(error->userInfo(), KRSTR("__file__")));
    EXPECT_TRUE(KRDictionaryGetValue(error->userInfo(), KRSTR("__line__")));
  }
  kr::Ref<const RZError> error;
  // The missing URL is tested apart from the table, whose path is joined to the work folder and so
  // can't stand for null.
  EXPECT_FALSE(_QBTemplateApplication::newWithURL(nullptr, KRSTR("Note"), KRSTR("p"), KRSTR("h"), nullptr, nullptr,
                                                  nullptr, nullptr, &error));
  EXPECT_EQ(descriptionOf(error.get()), "A template application URL must be provide");
  // A create whose parent folder is missing leaves nothing behind.
  kr::Ref<_QBTemplateApplication> orphan = _QBTemplateApplication::newWithURL(
      fileURL(work() / "missing/Note.app", true), KRSTR("Note"), KRSTR("p"), KRSTR("h"), nullptr, nullptr, nullptr,
      nullptr, &error);
  // Construction succeeds although the parent folder doesn't exist; the failure comes from create.
  // It must not make the missing parent on the way, as the last check confirms.
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->create(nullptr, &error));
  EXPECT_FALSE(fs::exists(work() / "missing"));
}

TEST_F(TemplateApps, ReadingABundleRefusesIncompleteOnes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    const char* description;  // null: no object and no error
  } cases[] = {
      {"no Contents", [](const fs::path& b) { fs::create_directories(b); }, "Template application url is not a valid bundle"},
      {"no Info.plist", [](const fs::path& b) { fs::create_directories(b / "Contents"); },
       "Template application url is not a valid bundle with an Info.plist"},
      {"corrupt",
       [](const fs::path& b) {
         // The XML breaks off inside an open key element, so the file exists and has contents but
         // can't be parsed.
         fs::create_directories(b / "Contents");
         std::ofstream(b / "Contents/Info.plist") << "<plist><dict><key>";
       },
       "Template application url Info.plist is corrupt."},
      {"incomplete",
       [](const fs::path& b) {
         fs::create_directories(b / "Contents");
         // This old-style text property list parses, unlike the corrupt case, but has just a name
         // and lacks the other keys a template needs.
         std::ofstream(b / "Contents/Info.plist") << "{ KRBundleName = N; }";
       },
       "Template application url Info.plist is not complete."},
      {"no UUID",
       [](const fs::path& b) {
         fs::create_directories(b / "Contents");
         // Has the name, identifier, flag and proxy identifier, but no TemplateAppUUID among the
         // parameters. The reader then returns null without setting an error, so a caller can't
         // take a null error to mean that it got an object.
         std::ofstream(b / "Contents/Info.plist")
             << "<plist><dict><key>KRBundleName</key><string>N</string><key>KRBundleIdentifier</key><string>a.b</string>"
                "<key>QBTemplateApplication</key><true/><key>QBTemplateApplicationParameters</key><dict>"
                "<key>KRBundleIdentifier</key><string>h</string></dict></dict></plist>";
       },
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = work() / ("R" + std::to_string(n++) + ".app");
    c.build(bundle);
    kr::Ref<const RZError> error;
    EXPECT_FALSE(_QBTemplateApplication::newWithURL(fileURL(bundle, true), nullptr, nullptr, &error));
    if (c.description) {
      EXPECT_EQ(codeOf(error.get()), -50);
      EXPECT_EQ(descriptionOf(error.get()), c.description);
    } else {
      EXPECT_FALSE(error);
    }
  }
}

TEST_F(TemplateApps, ProtectionNeedsTheAuthorityEntitlement) {
  kr::Ref<_QBTemplateApplication> app = make();
  ASSERT_TRUE(app && app->create(nullptr, nullptr));
  // Withdrawn after create has succeeded, so the refusal below comes from the protection step and
  // not from making the bundle.
  setAppBundleAuthorityForTesting([] { return false; });
  kr::Ref<const RZError> error;
  EXPECT_FALSE(app->markAsImmutable(true, nullptr, &error));
  EXPECT_EQ(codeOf(error.get()), -54);
  // finalize includes the protection step and must fail with it, rather than report a template as
  // finished that remains writable.
  EXPECT_FALSE(app->finalize(nullptr, nullptr));
  EXPECT_FALSE(sys::protectedBundleContaining((work() / "Note.app").string()));
}

TEST_F(TemplateApps, TeamOfUnsignedCodeIsTheFixedOneAndTheOverrideNeedsTheEntitlement) {
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  ASSERT_TRUE(self);
  // The function returns an owned string, which adopt releases after the comparison.
  EXPECT_EQ(textOf(kr::adopt(teamIdentifierForAuditToken(self))), "0000000000");
  auto options = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(options, KRSTR("teamidentifier"), KRSTR("ABCDE12345"));
  // Without the entitlement the requested team is ignored quietly: the answer is the caller's own
  // team, not null or an error.
  EXPECT_EQ(textOf(kr::adopt(teamIdentifierForAuditTokenWithOverride(self, options))), "0000000000");
  // The token is recorded with the object.
  kr::Ref<_QBTemplateApplication> app =
      _QBTemplateApplication::initWithURL(fileURL(work() / "T.app", true), options, self);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->creatorAuditTokenP());
  // The options given to the constructor name ABCDE12345, yet the object has the same team as
  // above, so the entitlement rule holds on this path too.
  EXPECT_EQ(textOf(app->creatorTeamIdentifier()), "0000000000");
  // The constructor refuses by returning null, here for the upper-case extension and next for a
  // URL that isn't a file URL.
  EXPECT_FALSE(_QBTemplateApplication::initWithURL(fileURL(work() / "T.APP", true), nullptr, nullptr));
  EXPECT_FALSE(_QBTemplateApplication::initWithURL(
      kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/T.app"), nullptr)), nullptr, nullptr));
}

TEST_F(TemplateApps, CodingCarriesTheSevenKeys) {
  auto extra = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(extra, KRSTR("KRShortVersionString"), KRSTR("2.0"));
  const void* argv[] = {KRSTR("--fast")};
  auto arguments = kr::adopt(KRArrayCreate(nullptr, argv, 1, &kKRTypeArrayCallBacks));
  kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(
      fileURL(work() / "Note.app", true), KRSTR("Note"), KRSTR("com.example.tpl"), KRSTR("com.example.proxy"), extra,
      arguments, nullptr, nullptr, nullptr);
  ASSERT_TRUE(app);
  kr::Ref<const RZError> error;
  // Nothing is written to disk in this test: the object goes from construction straight into the
  // archive and back.
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(app.get(), true, &error);
  ASSERT_TRUE(archive) << descriptionOf(error.get());
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBTemplateApplication::staticClass(), archive, &error);
  // The unarchiver returns a general object; the cast gives null if something else was decoded,
  // which the assertion catches before the fields are read.
  const _QBTemplateApplication* copy = rz::cast<_QBTemplateApplication>(decoded.get());
  ASSERT_TRUE(copy) << descriptionOf(error.get());
  EXPECT_TRUE(KREqual(copy->url(), app->url()));
  // Also shows that decoding restores the stored UUID instead of choosing a new one. KREqual
  // compares by value, so the copy may hold separate objects.
  EXPECT_TRUE(KREqual(copy->applicationUUID(), app->applicationUUID()));
  EXPECT_TRUE(KREqual(copy->bundleIdentifier(), app->bundleIdentifier()));
  EXPECT_TRUE(KREqual(copy->proxyHostBundleIdentifier(), app->proxyHostBundleIdentifier()));
  EXPECT_TRUE(KREqual(copy->displayName(), app->displayName()));
  EXPECT_TRUE(KREqual(copy->arguments(), arguments.get()));
  EXPECT_TRUE(KREqual(copy->additionalInfoPListKeys(), extra.get()));

}

// The team of a caller is its trusted signature's: a child signed for team
// ABCDE12345 gets it, its override entitlement lets options name another,
// and without the entitlement the options change nothing.
TEST(TemplateTeams, ACallersTeamIsItsTrustedSignaturesTeam) {
  signtest::TestTrustStore trust;
  // Builds a bundle around a copy of /bin/sleep, signs it as the case asks and returns the path of
  // its executable. Signing has to come before the launch, since the team is looked up for the
  // running process.
  auto run = [&](const char* name, KRDictionaryRef ents, const std::optional<std::string>& key, const char* team) {
    fs::path bundle = signtest::makeBundle(trust.dir.path(), name, std::string("com.example.") + name, "/bin/sleep");
    EXPECT_EQ(signtest::sign(bundle, key, team, ents, 0), 0);
    return signtest::bundleExecutable(bundle);
  };
  auto options = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(options, KRSTR("teamidentifier"), KRSTR("OTHER00000"));
  auto overriding = signtest::entitlements(
      {{"com.orvane.private.quaybell.templateapp.override", kKRBooleanTrue}});
  auto plain = signtest::entitlements({{"com.example.feature", kKRBooleanTrue}});
  struct Case {
    const char* name;
    KRDictionaryRef entitlements;
    bool trusted;
    const char* team;
    const char* expected;
    // Differs from the expected team only in the Override row: the same options go to each child,
    // and just the one with the entitlement gets OTHER00000.
    const char* expectedWithOptions;
  } cases[] = {
      {"Team", plain.get(), true, "ABCDE12345", "ABCDE12345", "ABCDE12345"},
      {"Override", overriding.get(), true, "ABCDE12345", "ABCDE12345", "OTHER00000"},
      {"AdHoc", nullptr, false, "", "0000000000", "0000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a key the bundle is signed ad hoc. Such a signature vouches for no team, so that
    // child falls back to 0000000000 like unsigned code.
    fs::path exe = run(c.name, c.entitlements, c.trusted ? std::optional<std::string>(trust.trusted.privateKeyPEM) : std::nullopt,
                       c.team);
    // The 30 seconds keep the process alive while its token is used; the queries below need a
    // running child.
    systest::Child child(exe, {"sleep", "30"});
    // Waits until the child runs the bundle's executable. A token taken earlier could describe the
    // process before it switched to the signed program.
    audit_token_t token = systest::tokenOnceRunning(child, exe);
    EXPECT_EQ(textOf(kr::adopt(teamIdentifierForAuditToken(&token))), c.expected);
    EXPECT_EQ(textOf(kr::adopt(teamIdentifierForAuditTokenWithOverride(&token, options))), c.expectedWithOptions);
    // The object made for the caller takes the same team, and the caller's
    // signing facts come with it.
    testsupport::TempDir dir;
    // The path is in a fresh folder and T.app is never created: making the object for a caller
    // needs a valid URL and a token, not a bundle.
    kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::initWithURL(fileURL(dir.path() / "T.app", true), nullptr, &token);
    ASSERT_TRUE(app);
    EXPECT_EQ(textOf(app->creatorTeamIdentifier()), c.expected);
    if (c.trusted) {
      // Checked for the two children signed with a key and entitlements; the ad hoc one was given
      // none.
      EXPECT_TRUE(app->creatorEntitlements());
    }
  }
}

}  // namespace
