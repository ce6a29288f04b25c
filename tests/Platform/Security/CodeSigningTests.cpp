/*
 * Signs small bundles and lone executables in temporary folders, damages them or their trust
 * store, and checks which status the reading side reports. Signing mostly goes through sign() and
 * reading through sec::Code::createStatic, checkValidity and copySigningInformation; two tests
 * take the C interface instead. The trust store in force is picked by environment variables that a
 * fixture holds while it lives, so the fixture must exist before any signing or checking. The last
 * tests leave bundles aside and call the manifest parser, the trust store lookup and the key
 * functions directly.
 */
#include "Security/WyrStaticCode.h"

#include "SigningTestSupport.h"
#include "Security/CodeManifest.h"
#include "Security/CodeResources.h"
#include "Security/TrustStore.h"
#include "Security/YJDigest.h"
#include "Security/WyrCodeSigner.h"
#include "Kelvane/KRErrorFactory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

using namespace signtest;

namespace {

constexpr const char* kSandbox = "com.orvane.security.app-sandbox";

// Reads the name from the same /bin/sleep that the bundles get as their executable, so it matches
// them on whatever machine the tests run.
std::string machineArchitecture() {
  int fd = ::open("/bin/sleep", O_RDONLY | O_CLOEXEC);
  std::string name = sec::elfArchitecture(fd);
  ::close(fd);
  return name;
}

// Null comes back both when no code object can be made and when the object gives no information;
// only the status tells the two apart. A new object is made on each call, so a second call after a
// change to the files does not lean on the first object.
kr::Ref<KRDictionaryRef> infoOf(const fs::path& path, OSStatus* status, std::string_view architecture = {}) {
  auto code = sec::Code::createStatic(path.string(), architecture, status);
  if (!code) return nullptr;
  return code->copySigningInformation(status);
}

// A null dictionary, a missing key and a value that is not a string all give "", so a comparison
// with a non-empty expectation fails as a test instead of crashing.
std::string stringValue(KRDictionaryRef dict, KRStringRef key) {
  KRTypeRef v = dict ? KRDictionaryGetValue(dict, key) : nullptr;
  return v && KRGetTypeID(v) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v))) : "";
}

// The base class is built first, so the keys, the store folder and QB_TRUST_STORE are in place
// before the bundle is made and signed. Destruction runs the other way round, and the temporary
// folder goes last with the base.
struct SignedBundle : TestTrustStore {
  fs::path bundle = makeBundle(dir.path(), "Viewer", "com.example.viewer", "/bin/sleep");
  SignedBundle() {
    auto ents = entitlements({{kSandbox, kKRBooleanTrue}, {"com.example.level", KRSTR("high")}});
    // EXPECT rather than ASSERT, because googletest's fatal assertions cannot be used in a
    // constructor. A failed signing is thus recorded but the test goes on with an unsigned bundle.
    EXPECT_EQ(sign(bundle, trusted.privateKeyPEM, "ABCDE12345", ents), 0);
  }
};

TEST(CodeSigning, SignedBundleYieldsItsEntitlementsAndTeam) {
  SignedBundle f;
  // Starts at a value other than 0, so that the 0 asserted below must have been written by the
  // call.
  OSStatus status = 1;
  auto info = infoOf(f.bundle, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(stringValue(info, kWyrCodeInfoIdentifier), "com.example.viewer");
  EXPECT_EQ(stringValue(info, kWyrCodeInfoTeamIdentifier), "ABCDE12345");
  auto ents = static_cast<KRDictionaryRef>(KRDictionaryGetValue(info, kWyrCodeInfoEntitlementsDict));
  ASSERT_TRUE(ents);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(ents, KRSTR("com.orvane.security.app-sandbox")), kKRBooleanTrue));
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(ents, KRSTR("com.example.level")), KRSTR("high")));
  // One code-directory hash: the SHA-256 of the manifest as stored.
  auto hashes = static_cast<KRArrayRef>(KRDictionaryGetValue(info, kWyrCodeInfoCdHashes));
  ASSERT_TRUE(hashes);
  ASSERT_EQ(KRArrayGetCount(hashes), 1);
  auto cdhash = static_cast<KRDataRef>(KRArrayGetValueAtIndex(hashes, 0));
  std::string manifest = readFile(f.bundle / "Contents" / "_CodeSignature" / "Manifest");
  // Hashes the raw bytes of the file, not a parsed and rewritten manifest; any difference in how
  // the manifest is written out would change the hash.
  auto expected = sec::sha256({reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()});
  // The comparison below walks the 32 bytes of the expected digest, so the length has to be
  // asserted before the data is read.
  ASSERT_EQ(KRDataGetLength(cdhash), 32);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), KRDataGetBytePtr(cdhash)));
  // With a single hash in the array, the unique value has to be that same hash.
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(info, kWyrCodeInfoUnique), cdhash));
  auto plist = static_cast<KRDictionaryRef>(KRDictionaryGetValue(info, kWyrCodeInfoPList));
  EXPECT_EQ(stringValue(plist, KRSTR("KRBundleIdentifier")), "com.example.viewer");

  // Flags of 0 ask for the full check, resources included, which reading the information above
  // does not cover.
  auto code = sec::Code::createStatic(f.bundle.string(), {}, &status);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->checkValidity(0), 0);
}

// Every change after signing, and every signature the store does not back,
// leaves the code without entitlements or team.
TEST(CodeSigning, ChangedOrUntrustedCodeYieldsNothing) {
  // One way of spoiling a freshly signed bundle, with the status that a full validity check must
  // then give.
  struct Case {
    const char* name;
    std::function<void(SignedBundle&)> change;
    OSStatus expected;
    bool resourcesOnly;  // only a full validity check notices it
  };
  const Case cases[] = {
      {"executable changed",
       [](SignedBundle& f) { std::ofstream(bundleExecutable(f.bundle), std::ios::app) << "x"; }, errWyrCSSignatureFailed,
       false},
      {"manifest changed",
       [](SignedBundle& f) {
         fs::path m = f.bundle / "Contents" / "_CodeSignature" / "Manifest";
         std::string text = readFile(m);
         // The manifest keeps the team as plain text, and both names have 10 characters, so the
         // edited file has the same length and still parses. Only the signed bytes differ, which
         // is why this case expects a failed signature where the garbled manifest expects an
         // invalid one. Were the team not found, replace would throw.
         size_t at = text.find("ABCDE12345");
         text.replace(at, 10, "ZZZZZ99999");
         writeFile(m, text);
       },
       errWyrCSSignatureFailed, false},
      {"manifest garbled", [](SignedBundle& f) { writeFile(f.bundle / "Contents/_CodeSignature/Manifest", "bplist00junk"); },
       errWyrCSSignatureInvalid, false},
      {"signature removed", [](SignedBundle& f) { fs::remove(f.bundle / "Contents/_CodeSignature/Signature"); },
       errWyrCSSignatureInvalid, false},
      {"untrusted key",
       [](SignedBundle& f) {
         // Signs the bundle a second time, over its good signature. The new signature matches the
         // manifest, but its public key is not in the store, so the fault is one of trust and not
         // of a broken seal.
         auto ents = entitlements({{kSandbox, kKRBooleanTrue}});
         EXPECT_EQ(sign(f.bundle, f.untrusted.privateKeyPEM, "ABCDE12345", ents), 0);
       },
       errWyrCSSignatureUntrusted, false},
      {"key removed from the store", [](SignedBundle& f) { fs::remove(f.store / "test.pem"); },
       errWyrCSSignatureUntrusted, false},
      {"store writable by others", [](SignedBundle& f) { ::chmod(f.store.c_str(), 0777); },
       errWyrCSSignatureUntrusted, false},
      {"key file writable by the group", [](SignedBundle& f) { ::chmod((f.store / "test.pem").c_str(), 0664); },
       errWyrCSSignatureUntrusted, false},
      {"store is a link",
       [](SignedBundle& f) {
         // The link leads to the same folder with the same key file and modes, so the link itself
         // is the only reason left to refuse the store.
         fs::rename(f.store, f.dir.path() / "real");
         fs::create_directory_symlink(f.dir.path() / "real", f.store);
       },
       errWyrCSSignatureUntrusted, false},
      {"Info.plist changed", [](SignedBundle& f) { std::ofstream(f.bundle / "Contents/Info.plist", std::ios::app) << " "; },
       errWyrCSInfoPlistFailed, false},
      {"resource changed", [](SignedBundle& f) { writeFile(f.bundle / "Contents/Resources/strings.txt", "bye\n"); },
       errWyrCSBadResource, true},
      {"resource added", [](SignedBundle& f) { writeFile(f.bundle / "Contents/Resources/extra.txt", "x"); },
       errWyrCSBadResource, true},
      {"resource made executable",
       [](SignedBundle& f) { ::chmod((f.bundle / "Contents/Resources/strings.txt").c_str(), 0755); },
       errWyrCSBadResource, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, with its own keys, store and bundle, keeps one change from
    // reaching the next case.
    SignedBundle f;
    c.change(f);
    OSStatus status = 0;
    // Creating the object succeeds for every case, even with a garbled manifest or a missing
    // signature; the faults show only when the object is checked or asked for information.
    auto code = sec::Code::createStatic(f.bundle.string(), {}, &status);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->checkValidity(0), c.expected);
    // Overwrites the status from createStatic, so the expectations on status in both branches
    // below are about reading the information.
    auto info = code->copySigningInformation(&status);
    if (c.resourcesOnly) {
      // Resources are sealed but checked only by a full validity check.
      EXPECT_EQ(code->checkValidity(kWyrCSDoNotValidateResources), 0);
      EXPECT_EQ(status, 0);
    } else {
      // The flags do not soften these faults. The first case counts too: a changed executable must
      // still be reported although kWyrCSDoNotValidateExecutable is passed.
      EXPECT_EQ(code->checkValidity(kWyrCSDoNotValidateResources | kWyrCSDoNotValidateExecutable), c.expected);
      EXPECT_EQ(status, c.expected);
      EXPECT_FALSE(info);
      // identity() is a separate way to the same facts and has to refuse with the same status, or
      // a caller using it would accept code that the dictionary call turns down.
      sec::CodeIdentity identity;
      EXPECT_EQ(code->identity(&identity), c.expected);
    }
  }
}

// Without a key nobody vouches for a team or for entitlements, so asking for either is an error
// and not silently dropped. What is left is the identifier, the hashes and the ad-hoc flag, with a
// manifest but no Signature file.
TEST(CodeSigning, AdhocSignatureIsIdentityOnly) {
  TestTrustStore store;
  fs::path bundle = makeBundle(store.dir.path(), "Tool", "com.example.tool", "/bin/sleep");
  // Both refused requests come before the good one, so they run on a bundle that is still
  // unsigned.
  EXPECT_EQ(sign(bundle, std::nullopt, "ABCDE12345"), errWyrCSInvalidAttributeValues);
  EXPECT_EQ(sign(bundle, std::nullopt, {}, entitlements({{kSandbox, kKRBooleanTrue}})), errWyrCSInvalidAttributeValues);
  ASSERT_EQ(sign(bundle, std::nullopt), 0);
  EXPECT_FALSE(fs::exists(bundle / "Contents/_CodeSignature/Signature"));
  OSStatus status = 1;
  auto info = infoOf(bundle, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(stringValue(info, kWyrCodeInfoIdentifier), "com.example.tool");
  int32_t flags = 0;
  ASSERT_TRUE(KRNumberGetValue(static_cast<KRNumberRef>(KRDictionaryGetValue(info, kWyrCodeInfoFlags)),
                               kKRNumberSInt32Type, &flags));
  // Masked before comparing, so other flag bits may be set without failing the test.
  EXPECT_EQ(flags & kWyrCodeSignatureAdhoc, kWyrCodeSignatureAdhoc);
  EXPECT_FALSE(KRDictionaryGetValue(info, kWyrCodeInfoTeamIdentifier));
  EXPECT_FALSE(KRDictionaryGetValue(info, kWyrCodeInfoEntitlementsDict));
  // An ad-hoc seal still catches a changed executable.
  std::ofstream(bundleExecutable(bundle), std::ios::app) << "x";
  // A new object is made after the change. There is no signature to fail here; the status comes
  // from the executable no longer matching what the ad-hoc manifest sealed.
  auto code = sec::Code::createStatic(bundle.string(), {}, &status);
  EXPECT_EQ(code->checkValidity(0), errWyrCSSignatureFailed);
}

// Separates the failures by where they arise: a wrong architecture, a missing executable or a
// missing path already stops createStatic, while unsigned code gives an object and fails only when
// its information is read.
TEST(CodeSigning, ArchitecturesAndUnsignedCode) {
  TestTrustStore store;
  fs::path bundle = makeBundle(store.dir.path(), "Arch", "com.example.arch", "/bin/sleep");
  OSStatus status = 0;
  // Unsigned: the code exists, its information does not.
  auto info = infoOf(bundle, &status, machineArchitecture());
  EXPECT_EQ(status, errWyrCSUnsigned);
  ASSERT_EQ(sign(bundle, store.trusted.privateKeyPEM, "ABCDE12345"), 0);
  info = infoOf(bundle, &status, machineArchitecture());
  EXPECT_EQ(status, 0);
  // The bundle is validly signed by now, so the refusal is due to the architecture asked for and
  // not to the signature.
  EXPECT_FALSE(sec::Code::createStatic(bundle.string(), "arm64e", &status));
  EXPECT_EQ(status, errWyrCSBadObjectFormat);
  // A bundle without an executable has no architecture at all.
  fs::path bare = makeBundle(store.dir.path(), "Bare", "com.example.bare");
  // The refusal depends on an architecture being named: the C interface test further down opens
  // and signs a bundle without an executable, naming none.
  EXPECT_FALSE(sec::Code::createStatic(bare.string(), machineArchitecture(), &status));
  EXPECT_EQ(status, errWyrCSBadObjectFormat);
  EXPECT_FALSE(sec::Code::createStatic((store.dir.path() / "missing.app").string(), {}, &status));
  EXPECT_EQ(status, errWyrCSStaticCodeNotFound);
}

// A bundle's executable is the one its Info.plist names as it is now: a
// rewrite of the file in place with the same size and modification time, or
// a new file in its place, is read again.
TEST(CodeSigning, TheExecutableFollowsTheInfoPlistAsItChanges) {
  TestTrustStore store;
  fs::path bundle = makeBundle(store.dir.path(), "Arch", "com.example.arch", "/bin/sleep");
  const fs::path info = bundle / "Contents" / "Info.plist";
  const std::string named = readFile(info);
  std::string renamed = named;
  // The searched text has 21 characters (8 for the opening tag, 4 for the name, 9 for the closing
  // tag) and so has its replacement. The tags belong to the search so that it hits the
  // executable's name; the identifier ends in a lower-case "arch" and does not match.
  renamed.replace(renamed.find("<string>Arch</string>"), 21, "<string>Arcx</string>");
  ASSERT_EQ(renamed.size(), named.size());
  struct stat before;
  ASSERT_EQ(::stat(info.c_str(), &before), 0);
  // Opening for both input and output neither truncates nor recreates the file, so it stays the
  // same file and equal-length text covers the old bytes. The stream is a temporary, closed at the
  // end of its statement; this has to happen before the times are put back, since a later flush
  // would move the modification time again. Size and modification time are then as before, and
  // only the contents and the change time kept by the system differ.
  const auto rewriteInPlace = [&](const std::string& text) {
    std::ofstream(info, std::ios::in | std::ios::out | std::ios::binary) << text;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, info.c_str(), times, 0), 0);
  };
  // Renaming within one folder puts a different file at the path in a single step, with its own
  // times. This is the other way an Info.plist gets changed, beside the rewrite in place.
  const auto replace = [&](const std::string& text) {
    writeFile(bundle / "Contents" / "Info.new", text);
    fs::rename(bundle / "Contents" / "Info.new", info);
  };
  // Steps run in order on one bundle and build on each other, so reordering them changes what is
  // tested: each step after the first flips the answer of the one before.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool found;
  };
  const Step steps[] = {
      {"as made", [] {}, true},
      {"rewritten in place to name a missing executable", [&] { rewriteInPlace(renamed); }, false},
      {"rewritten in place back", [&] { rewriteInPlace(named); }, true},
      {"replaced by one naming a missing executable", [&] { replace(renamed); }, false},
      {"replaced back", [&] { replace(named); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The second look finds the file unchanged since the first, so an answer remembered from the
    // first look has to be right as well, for refusals as much as for successes.
    for (int again = 0; again < 2; ++again) {
      OSStatus status = 0;
      EXPECT_EQ(bool(sec::Code::createStatic(bundle.string(), machineArchitecture(), &status)), step.found);
      EXPECT_EQ(status, step.found ? 0 : errWyrCSBadObjectFormat);
    }
  }
}

// A single file has no Contents folder to hold a signature, so it goes into a neighbour with
// ".qbsig" added to the name. Moving the executable without that neighbour would leave the
// signature behind.
TEST(CodeSigning, LoneExecutableCarriesItsSignatureBesideIt) {
  TestTrustStore store;
  fs::path tool = store.dir.path() / "tool";
  fs::copy_file("/bin/sleep", tool);
  ASSERT_EQ(sign(tool, store.trusted.privateKeyPEM, "ABCDE12345", entitlements({{"com.example.x", kKRBooleanTrue}})), 0);
  EXPECT_TRUE(fs::exists(store.dir.path() / "tool.qbsig"));
  OSStatus status = 1;
  auto info = infoOf(tool, &status);
  ASSERT_EQ(status, 0);
  // The request names no identifier and there is no Info.plist to supply one, so the file name
  // serves.
  EXPECT_EQ(stringValue(info, kWyrCodeInfoIdentifier), "tool");
  EXPECT_EQ(stringValue(info, kWyrCodeInfoTeamIdentifier), "ABCDE12345");
  // Only the executable is touched; the signature beside it stays as written and no longer fits.
  std::ofstream(tool, std::ios::app) << "x";
  info = infoOf(tool, &status);
  EXPECT_EQ(status, errWyrCSSignatureFailed);
}

// The path the platform's generated bundles take: a bundle with only an
// Info.plist, signed ad hoc through the C interface.
TEST(CodeSigning, CInterfaceSignsGeneratedBundlesAdhoc) {
  TestTrustStore store;
  fs::path bundle = makeBundle(store.dir.path(), "Template", "com.example.template");
  // makeBundle always writes a resource, so the folder is removed to leave Info.plist alone under
  // Contents.
  fs::remove_all(bundle / "Contents" / "Resources");
  auto url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(bundle.c_str()), KRIndex(bundle.string().size()), true));
  WyrStaticCodeRef code = nullptr;
  ASSERT_EQ(WyrStaticCodeCreateWithPath(url, 0, &code), 0);
  // Unsigned code can be opened, which signing needs: the signer below is given this very object.
  EXPECT_EQ(WyrStaticCodeCheckValidity(code, 0, nullptr), errWyrCSUnsigned);

  int32_t sha256 = kWyrCodeSignatureHashSHA256;
  auto digest = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &sha256));
  auto params = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(params, kWyrCodeSignerIdentifier, KRSTR("com.example.template"));
  WyrCodeSignerRef signer = nullptr;
  // Ad-hoc signing has to be asked for. Leaving the identity out is an error, while an explicit
  // null identity means no key.
  EXPECT_EQ(WyrCodeSignerCreate(params, 0, &signer), errWyrCSInvalidAttributeValues);  // no identity
  KRDictionarySetValue(params, kWyrCodeSignerIdentity, kKRNull);
  KRDictionarySetValue(params, kWyrCodeInfoDigestAlgorithm, digest.get());
  ASSERT_EQ(WyrCodeSignerCreate(params, 0, &signer), 0);
  ASSERT_EQ(WyrCodeSignerAddSignatureWithErrors(signer, code, 0, nullptr), 0);

  KRDictionaryRef info = nullptr;
  KRErrorRef error = nullptr;
  // Checks the object that was opened before signing and reported as unsigned above, so it has to
  // notice the signature added since.
  ASSERT_EQ(WyrStaticCodeCheckValidityWithErrors(code, 0, nullptr, &error), 0);
  ASSERT_EQ(WyrCodeCopySigningInformation(code, 0, &info), 0);
  auto hashes = static_cast<KRArrayRef>(KRDictionaryGetValue(info, kWyrCodeInfoCdHashes));
  ASSERT_EQ(KRArrayGetCount(hashes), 1);
  // Takes a reference of its own, because the dictionary holding the hash is released next while
  // the hash is compared at the end of the test.
  auto first = kr::Ref<KRTypeRef>(KRDictionaryGetValue(info, kWyrCodeInfoUnique));
  KRRelease(info);

  // A changed Info.plist breaks the seal; signing again gives another hash.
  std::ofstream(bundle / "Contents/Info.plist", std::ios::app) << " ";
  WyrStaticCodeRef again = nullptr;
  ASSERT_EQ(WyrStaticCodeCreateWithPath(url, 0, &again), 0);
  EXPECT_EQ(WyrStaticCodeCheckValidity(again, 0, nullptr), errWyrCSInfoPlistFailed);
  // The same signer is used a second time, and it replaces a seal that is already broken, so
  // signing must not insist on the old signature being valid.
  ASSERT_EQ(WyrCodeSignerAddSignature(signer, again, 0), 0);
  ASSERT_EQ(WyrCodeCopySigningInformation(again, 0, &info), 0);
  // The hash is that of the manifest, which covers Info.plist, so even one added space has to give
  // another value.
  EXPECT_FALSE(KREqual(first.get(), KRDictionaryGetValue(info, kWyrCodeInfoUnique)));
  KRRelease(info);
  KRRelease(again);
  KRRelease(signer);
  KRRelease(code);
}

// The calls with an error out-parameter hand the failure status to the
// installed error factory instead of reporting no error.
std::vector<KRErrorInfo> gErrorsMade;
// Returning null makes the callers' error stay null, so the test looks at the recorded details
// instead of an error object.
KRErrorRef recordError(const KRErrorInfo* info) {
  gErrorsMade.push_back(*info);
  return nullptr;
}

TEST(CodeSigning, CallsWithErrorsReportTheFailureStatus) {
  TestTrustStore store;
  fs::path bundle = makeBundle(store.dir.path(), "Reported", "com.example.reported");
  auto url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(bundle.c_str()), KRIndex(bundle.string().size()), true));
  WyrStaticCodeRef code = nullptr;
  ASSERT_EQ(WyrStaticCodeCreateWithPath(url, 0, &code), 0);
  // The list is global and outlives a test, so it is emptied before the counted calls.
  gErrorsMade.clear();
  _KRSetErrorFactory(recordError);
  KRErrorRef error = nullptr;
  // Between installing the factory and resetting it only EXPECT is used: a failing ASSERT would
  // leave the test early with the recorder still installed for later tests.
  EXPECT_EQ(WyrStaticCodeCheckValidityWithErrors(code, 0, nullptr, &error), errWyrCSUnsigned);
  EXPECT_EQ(WyrCodeSignerAddSignatureWithErrors(nullptr, code, 0, &error), errWyrCSInvalidObjectRef);
  // Without a place for the error the factory is not called, though the status is the same. Three
  // failing calls therefore leave two records.
  EXPECT_EQ(WyrStaticCodeCheckValidityWithErrors(code, 0, nullptr, nullptr), errWyrCSUnsigned);
  _KRSetErrorFactory(nullptr);
  EXPECT_EQ(error, nullptr);
  // Asserted, since the entries 0 and 1 are read below.
  ASSERT_EQ(gErrorsMade.size(), 2u);
  for (const KRErrorInfo& info : gErrorsMade) {
    EXPECT_TRUE(KREqual(info.domain, KRSTR("RZOSStatusErrorDomain")));
    EXPECT_FALSE(info.codeIsLinuxErrno);
  }
  EXPECT_EQ(gErrorsMade[0].code, errWyrCSUnsigned);
  EXPECT_EQ(gErrorsMade[1].code, errWyrCSInvalidObjectRef);
  KRRelease(code);
}

// What the manifest reader refuses, each a small change of a good manifest.
TEST(CodeManifest, MalformedManifestsAreRefused) {
  // The unchanged manifest must survive writing and parsing first; otherwise the refusals below
  // would prove nothing about the individual changes.
  sec::CodeManifest good;
  good.identifier = "com.example.good";
  good.teamIdentifier = "ABCDE12345";
  good.executable = "Contents/HaldenOS/Good";
  good.architecture = "x86_64";
  good.executableHash = sec::SHA256Digest{};
  good.resourcesHash = sec::SHA256Digest{};
  ASSERT_TRUE(sec::parseCodeManifest(sec::serializeCodeManifest(good)));

  // The change is applied to a copy of the good manifest, so each refusal belongs to that change
  // alone.
  struct Case {
    const char* name;
    std::function<void(sec::CodeManifest&)> change;
  };
  const Case cases[] = {
      {"identifier with a slash", [](sec::CodeManifest& m) { m.identifier = "com/example"; }},
      {"identifier ..", [](sec::CodeManifest& m) { m.identifier = ".."; }},
      {"identifier with a newline", [](sec::CodeManifest& m) { m.identifier = "a\nb"; }},
      {"team with a space", [](sec::CodeManifest& m) { m.teamIdentifier = "ABC DE"; }},
      {"executable climbing out", [](sec::CodeManifest& m) { m.executable = "Contents/../../x"; }},
      {"absolute executable", [](sec::CodeManifest& m) { m.executable = "/bin/sh"; }},
      {"executable without a hash", [](sec::CodeManifest& m) { m.executableHash.reset(); }},
      {"odd architecture", [](sec::CodeManifest& m) { m.architecture = "X86 64"; }},
      {"ad hoc with a team", [](sec::CodeManifest& m) { m.flags = kWyrCodeSignatureAdhoc; }},
      {"ad hoc with entitlements",
       [](sec::CodeManifest& m) {
         // A team on an ad-hoc manifest is refused by itself, as the case before shows, so it is
         // cleared here to leave the entitlements as the only fault.
         m.teamIdentifier.clear();
         m.flags = kWyrCodeSignatureAdhoc;
         m.entitlements = entitlements({{"x", kKRBooleanTrue}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sec::CodeManifest m = good;
    c.change(m);
    // Goes through the written form, because the rules are tested where the manifest is read:
    // bytes from a disk need not come from this serializer.
    auto bytes = sec::serializeCodeManifest(m);
    EXPECT_FALSE(sec::parseCodeManifest(bytes));
  }
  // Unknown keys, wrong types and sizes, and other forms of text.
  const char* texts[] = {
      "<plist><dict><key>version</key><integer>1</integer><key>identifier</key><string>a</string>"
      "<key>flags</key><integer>0</integer><key>digest-algorithm</key><integer>2</integer>"
      "<key>resources-hash</key><data>AAAA</data></dict></plist>",
      "<plist><dict><key>version</key><integer>2</integer><key>identifier</key><string>a</string>"
      "<key>flags</key><integer>0</integer><key>digest-algorithm</key><integer>2</integer></dict></plist>",
      "<plist><dict><key>version</key><integer>1</integer><key>identifier</key><string>a</string>"
      "<key>flags</key><integer>-1</integer><key>digest-algorithm</key><integer>2</integer></dict></plist>",
      "<plist><dict><key>version</key><integer>1</integer><key>identifier</key><string>a</string>"
      "<key>flags</key><integer>0</integer><key>digest-algorithm</key><integer>2</integer>"
      "<key>extra</key><true/></dict></plist>",
      "<plist><array/></plist>",
      "{ version = 1; }",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The length leaves out the terminating zero, which is not part of the text. In the first text
    // the hash "AAAA" is base64 for 3 bytes, where a SHA-256 digest needs 32.
    EXPECT_FALSE(sec::parseCodeManifest({reinterpret_cast<const uint8_t*>(text), std::strlen(text)}));
  }
}

TEST(TrustStore, DefaultStoreLiesUnderThePlatformRootAndBelongsToRoot) {
  TempDir root;
  // The override has to be out of the way, or a QB_TRUST_STORE set outside the test would win and
  // QB_ROOT would not decide the path.
  ScopedEnv noOverride("QB_TRUST_STORE", nullptr);
  ScopedEnv env("QB_ROOT", root.path().c_str());
  fs::path store = root.path() / "System/Library/Security/CodeSigningKeys";
  EXPECT_EQ(sec::trustStorePath(), store.string());
  auto pair = *sec::generateKeyPair(sec::SigningAlgorithm::ecdsaP256);
  auto key = sec::parsePublicKey(pair.publicKeyPEM);
  ASSERT_TRUE(key);
  fs::create_directories(store);
  ::chmod(store.c_str(), 0755);
  // The file name plays no part in the lookup, which goes by the key's identifier.
  writeFile(store / "k.pem", pair.publicKeyPEM);
  // Trusted only when root owns the store: a process of another user cannot
  // trust a folder it made itself.
  EXPECT_EQ(sec::trustedKeyWithID(key->keyID).has_value(), geteuid() == 0);
  if (geteuid() == 0) {
    // Only root may give a file away, hence the branch. The folder still belongs to root, so the
    // refusal shows that the key file's own owner counts too.
    ASSERT_EQ(::chown((store / "k.pem").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(sec::trustedKeyWithID(key->keyID));
  }
}

TEST(SigningKeys, BothAlgorithmsSignAndVerify) {
  std::string message = "manifest bytes";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  for (auto algorithm : {sec::SigningAlgorithm::ed25519, sec::SigningAlgorithm::ecdsaP256}) {
    SCOPED_TRACE(std::string(sec::signingAlgorithmName(algorithm)));
    auto pair = sec::generateKeyPair(algorithm);
    ASSERT_TRUE(pair);
    auto key = sec::parsePublicKey(pair->publicKeyPEM);
    auto signature = sec::signMessage(pair->privateKeyPEM, bytes);
    ASSERT_TRUE(key && signature);
    EXPECT_EQ(key->algorithm, algorithm);
    // The identifier made from the private key while signing must equal the one made from the
    // public key, since that is how a signature finds its key in the store.
    EXPECT_EQ(signature->keyID, key->keyID);
    EXPECT_TRUE(sec::verifySignature(*key, bytes, signature->bytes));
    std::string other = message + ".";
    // One added character must break the signature; without this, a verifier that accepts
    // everything would pass the test.
    EXPECT_FALSE(sec::verifySignature(*key, {reinterpret_cast<const uint8_t*>(other.data()), other.size()},
                                      signature->bytes));
  }
  // The PEM frame is well formed but its body decodes to just 3 bytes, so the refusal has to come
  // from the contents.
  EXPECT_FALSE(sec::parsePublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
}

}  // namespace
