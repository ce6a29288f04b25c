// Info-dictionary utilities: reading a bundle's Info dictionary without the
// reserved keys, relative paths and extensions.
#include "bundlereading/QBInfoDictionaryUtilities.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/TestSupport.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Support/BundleFixtureValues.h"
#include "Quaybell/tables/QBInit.h"
#include "Log/Sink.h"
#include "filesystem/FSNode.h"
#include "settings/QBExceptions.h"

namespace {

using qbtest::BundleFixture;
using qbtest::parsePlist;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistString;
using qbtest::plistText;
using qbtest::PlistEntries;

// KREqual compares the contents, and on failure both sides are printed as property list text. The
// arguments are then evaluated a second time, so pass plain expressions without side effects.
#define EXPECT_PLIST_EQ(actual, expected) \
  EXPECT_TRUE(KREqual((actual), (expected))) << "actual:\n" << plistText(actual) << "expected:\n" << plistText(expected)

// Reserved keys have to go at the top level and also inside dictionaries held in arrays, while
// ordinary neighbours keep their values.
TEST(QBInfoDictionaryUtilities, ForgedKeysAreStrippedFromWhatIsReadFromDisk) {
  testsupport::TempDir dir;
  BundleFixture app(dir.path() / "Forger.app");
  // One reserved key sits between two ordinary ones. Two of the three entries remain in the
  // expected result, including the nested KRBundleIdentifier, which must not be mistaken for the
  // bundle's own.
  const qbtest::PlistValue declaration =
      plistDict({{"JWTypeIdentifier", plistString("com.orvane.forged")},
                 {"_QBBundleLibraryDelegate", plistString("Library/x")},
                 {"KRBundleIdentifier", plistString("com.orvane.internal")}});
  // Eleven keys go in and five come out. The six that vanish are cdhashes, the three
  // QB...Wrapped... keys and the two that start with an underscore. QBIsWrappedBundleNot only
  // begins like a reserved key, so matching by prefix would wrongly drop it.
  app.info({{"KRBundleIdentifier", plistString("com.example.forger")},
            {"cdhashes", plistArray({plistString("00")})},
            {"QBIsWrappedBundle", plistBool(true)},
            {"QBWrappedBundleInfo", plistDict({})},
            {"QBWrappedBundleRelativePathKey", plistString("Wrapper/X.app")},
            {"_QBExecutablePath", plistString("/bin/sh")},
            {"_QBBundlePlugins", plistArray({})},
            {"QBIsWrappedBundleNot", plistString("kept: not the reserved key itself")},
            {"JWExportedTypeDeclarations", plistArray({declaration, plistString("not a dictionary")})},
            {"KRBundleDocumentTypes", plistArray({plistDict({{"_QBIconPath", plistString("/etc")},
                                                             {"KRBundleTypeName", plistString("Doc")}})})},
            {"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLSchemes", plistArray({plistString("x")})}})})}});
  kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, qbtest::fixtureURL(app.path(), true)));
  kr::Ref<KRMutableDictionaryRef> info = _QBCopyBundleInfoDictionary(bundle);
  // The plain string in JWExportedTypeDeclarations stays at its place after the dictionary, so the
  // stripping has to pass over array elements of other types instead of dropping them or treating
  // them as dictionaries.
  kr::Ref<KRDictionaryRef> expected = parsePlist(plistDict(
      {{"KRBundleIdentifier", plistString("com.example.forger")},
       {"QBIsWrappedBundleNot", plistString("kept: not the reserved key itself")},
       {"JWExportedTypeDeclarations",
        plistArray({plistDict({{"JWTypeIdentifier", plistString("com.orvane.forged")},
                               {"KRBundleIdentifier", plistString("com.orvane.internal")}}),
                    plistString("not a dictionary")})},
       {"KRBundleDocumentTypes", plistArray({plistDict({{"KRBundleTypeName", plistString("Doc")}})})},
       {"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLSchemes", plistArray({plistString("x")})}})})}}));
  // Comparing the whole dictionary catches an ordinary key that was lost as well as a reserved one
  // that was left in.
  EXPECT_PLIST_EQ(info.get(), expected.get());
  // The result is a fresh mutable dictionary of the caller's.
  KRDictionarySetValue(info, KRSTR("added"), KRSTR("x"));
  // If the function handed out the bundle's own dictionary, the key set above would show up in
  // this lookup.
  EXPECT_EQ(KRBundleGetValueForInfoDictionaryKey(bundle, KRSTR("added")), nullptr);
}

// Null and an empty dictionary mean different things here: null when there was nothing to read,
// empty when everything read was reserved.
TEST(QBInfoDictionaryUtilities, BundleInfoDictionaryNoneOrEmpty) {
  testsupport::TempDir dir;
  BundleFixture empty(dir.path() / "Empty.app");
  empty.info({});
  BundleFixture missing(dir.path() / "Missing.app");
  BundleFixture onlyReserved(dir.path() / "Reserved.app");
  // The dictionary on disk has one entry, so it does not count as empty. Stripping then leaves
  // zero entries, and the caller still gets a dictionary.
  onlyReserved.info({{"_QBIsDeveloperTool", plistBool(true)}});
  for (const BundleFixture* b : {&empty, &missing}) {
    kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, qbtest::fixtureURL(b->path(), true)));
    EXPECT_FALSE(_QBCopyBundleInfoDictionary(bundle)) << b->path();
  }
  kr::Ref<KRBundleRef> reserved = kr::adopt(KRBundleCreate(nullptr, qbtest::fixtureURL(onlyReserved.path(), true)));
  kr::Ref<KRMutableDictionaryRef> info = _QBCopyBundleInfoDictionary(reserved);
  // An assertion, because the count on the next line needs a dictionary.
  ASSERT_TRUE(info);
  EXPECT_EQ(KRDictionaryGetCount(info), 0);
  EXPECT_FALSE(_QBCopyBundleInfoDictionary(nullptr));
}

// The base is matched as a plain character prefix, and one slash after it is dropped if present.
// For "/Applications/X.app//y" the rest is "//y", which becomes "/y". When nothing remains, as for
// the base itself with or without a trailing slash, the result is null.
TEST(QBInfoDictionaryUtilities, PathRelativeToBase) {
  struct Case {
    const char* path;
    const char* base;
    const char* expected;
  } cases[] = {
      {"/Applications/X.app/Contents/HaldenOS/X", "/Applications/X.app", "Contents/HaldenOS/X"},
      {"/Applications/X.app", "/Applications/X.app", nullptr},
      {"/Applications/X.app/", "/Applications/X.app", nullptr},
      {"/Applications/X.app//y", "/Applications/X.app", "/y"},
      {"/Applications/X.appendix/y", "/Applications/X.app", "endix/y"},  // characters, not components
      {"/Other/y", "/Applications", nullptr},
      {"/a/b/", "/a/", "b/"},
  };
  for (const Case& c : cases) {
    kr::Ref<KRStringRef> result = _QBCopyPathRelativeToBase(kr::makeString(c.path), kr::makeString(c.base));
    EXPECT_EQ(qbtest::textOf(result.get()), c.expected ? c.expected : "<none>") << c.path << " / " << c.base;
  }
  EXPECT_FALSE(_QBCopyPathRelativeToBase(nullptr, KRSTR("/a")));
}

// The start is the index just after the last dot: in "archive.tar.gz" that dot is at 11, so the
// extension starts at 12. With no dot, or nothing after it, the start is -1 and the call still
// returns 0.
TEST(QBInfoDictionaryUtilities, ExtensionInfo) {
  struct Case {
    // Offsets count UTF-16 units, not bytes. "Résumé" takes six units, the dot is at 6 and the
    // extension starts at 7; in UTF-8 the two accented letters would move it to 9.
    std::u16string name;
    KRIndex start;
  } cases[] = {
      {u"Report.pdf", 7}, {u"archive.tar.gz", 12}, {u"NoExtension", -1}, {u"trailing.", -1}, {u"Résumé.txt", 7},
  };
  for (const Case& c : cases) {
    // The starting value is neither an index nor -1, so a call that leaves the output untouched
    // fails the check for names without an extension.
    KRIndex start = -99;
    EXPECT_EQ(_QBGetExtensionInfo(static_cast<KRIndex>(c.name.size()), reinterpret_cast<const UniChar*>(c.name.data()), &start), 0);
    EXPECT_EQ(start, c.start);
  }
  // A null buffer with a length of 3 is a parameter error.
  EXPECT_EQ(_QBGetExtensionInfo(3, nullptr, nullptr), -50);
  const std::u16string plain = u"a.b";
  // The output pointer is optional: a valid name with nowhere to store the start still succeeds.
  EXPECT_EQ(_QBGetExtensionInfo(3, reinterpret_cast<const UniChar*>(plain.data()), nullptr), 0);
}

}  // namespace

namespace {

// The registration warnings logged since the sink was cleared (the lines
// under their node's header line).
std::vector<std::string> loggedWarnings(const Log::CaptureSink& sink) {
  std::vector<std::string> warnings;
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" test. Header lines lack the four spaces and are skipped, and the indent is cut off so
  // that the cases can spell the bare message.
  for (const std::string& text : sink.texts())
    if (text.rfind("    ", 0) == 0) warnings.push_back(text.substr(4));
  return warnings;
}

}  // namespace

// The node's codes are compared with the dictionary's first four letters, and a value that differs
// or is missing is replaced in place with a warning. "APPLICATION" agrees with 'APPL' and stays
// whole without a length warning. "TOOLONG" differs, so it becomes "APPL" and its length of 7 is
// reported too.
TEST(QBInfoDictionaryUtilities, TheFileSystemsTypeAndCreatorWin) {
  Log::CaptureSink sink;
  // The flag is global. The old value is kept here and put back at the end, so that later tests
  // see the setting they started with.
  const bool logged = gLogRegistrationErrors.exchange(true);
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* pkgInfo;  // none: no PkgInfo, the node gives no codes; "TYPE\\0\\0\\0\\0": a creator of NUL bytes
    PlistEntries info;
    std::string type, signature;  // afterwards, "<none>" when absent
    // Compared as a list, so order counts: the type's warnings come before the signature's, and a
    // mismatch before the wrong length.
    std::vector<std::string> warnings;
  } cases[] = {
      {"codes agree", "APPLabcd",
       {{"KRBundlePackageType", plistString("APPL")}, {"KRBundleSignature", plistString("abcd")}}, "APPL", "abcd", {}},
      {"a long value whose first four letters agree", "APPLabcd",
       {{"KRBundlePackageType", plistString("APPLICATION")}, {"KRBundleSignature", plistString("abcd")}}, "APPLICATION",
       "abcd", {}},
      {"mismatch and a long value", "APPLabcd",
       {{"KRBundlePackageType", plistString("TOOLONG")}, {"KRBundleSignature", plistString("abcd")}}, "APPL", "abcd",
       {"Type mismatch: PkgInfo type = 'APPL', plist KRBundlePackageType = 'TOOLONG'",
        "Value for KRBundlePackageType key has incorrect length 7 (should be 4)"}},
      {"missing keys", "FMWKwxyz", {}, "FMWK", "wxyz",
       {"Type mismatch: PkgInfo type = 'FMWK', plist KRBundlePackageType is missing",
        "Signature mismatch: PkgInfo signature = 'wxyz', plist KRBundleSignature is missing"}},
      {"a creator of zeros is the unknown code", "BNDL\\0\\0\\0\\0",
       {{"KRBundlePackageType", plistString("BNDL")}, {"KRBundleSignature", plistString("abcd")}}, "BNDL", "\?\?\?\?",
       {"Signature mismatch: PkgInfo signature = '\?\?\?\?', plist KRBundleSignature = 'abcd'"}},
      {"no codes from the node", nullptr, {{"KRBundlePackageType", plistString("XXXX")}}, "XXXX", "<none>", {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    sink.clear();
    // A folder of its own for each case (B0.bundle, B1.bundle and so on) keeps one case's PkgInfo
    // from being found by the next.
    const std::filesystem::path folder = dir.path() / ("B" + std::to_string(index++) + ".bundle");
    qbtest::BundleFixture bundle(folder);
    if (c.pkgInfo) {
      std::string codes(c.pkgInfo);
      // The table spells the zeros as a backslash and a digit, because real NUL bytes would end
      // the C string early. That text has 12 characters, so anything over 8 is rebuilt as its
      // first four letters plus four NUL bytes.
      if (codes.size() > 8) codes = codes.substr(0, 4) + std::string(4, '\0');
      bundle.pkgInfo(codes);
    }
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(folder.c_str(), 0, nullptr);
    ASSERT_TRUE(node) << c.name;
    kr::Ref<KRDictionaryRef> info = parsePlist(plistDict(c.info), true);
    // The casts only remove constness and copy nothing, so the changes made through mutableInfo
    // are what the checks read back through info.
    KRMutableDictionaryRef mutableInfo = static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<KRTypeRef>(info.get())));
    _QBFixTypeCreator(node.get(), mutableInfo);
    EXPECT_EQ(qbtest::textOf(KRDictionaryGetValue(info, KRSTR("KRBundlePackageType"))), c.type) << c.name;
    EXPECT_EQ(qbtest::textOf(KRDictionaryGetValue(info, KRSTR("KRBundleSignature"))), c.signature) << c.name;
    EXPECT_EQ(loggedWarnings(sink), c.warnings) << c.name;
  }
  // A file without codes loses both keys.
  sink.clear();
  qbtest::writeFixtureFile(dir.path() / "plain", "x");
  kr::Ref<FSNode> file = FSNode::nodeWithFileSystemRepresentation((dir.path() / "plain").c_str(), 0, nullptr);
  kr::Ref<KRDictionaryRef> coded = parsePlist(
      plistDict({{"KRBundlePackageType", plistString("APPL")}, {"KRBundleSignature", plistString("abcd")}}), true);
  _QBFixTypeCreator(file.get(), static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<KRTypeRef>(coded.get()))));
  EXPECT_EQ(KRDictionaryGetCount(coded), 0);
  EXPECT_EQ(loggedWarnings(sink),
            (std::vector<std::string>{"Type mismatch: file type = '\?\?\?\?', plist KRBundlePackageType = 'APPL'",
                                      "Signature mismatch: file signature = '\?\?\?\?', plist KRBundleSignature = 'abcd'"}));

  // Without registration-error logging the codes are fixed silently.
  gLogRegistrationErrors.store(false);
  // The plain file's two warnings are still in the sink and would fail the emptiness check below.
  sink.clear();
  qbtest::BundleFixture quiet(dir.path() / "Quiet.bundle");
  quiet.pkgInfo("APPLabcd");
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation((dir.path() / "Quiet.bundle").c_str(), 0, nullptr);
  kr::Ref<KRDictionaryRef> info = parsePlist(plistDict({}), true);
  _QBFixTypeCreator(node.get(), static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<KRTypeRef>(info.get()))));
  // The missing type is filled in just as in the "missing keys" case, so the flag affects only the
  // logging and not the repair.
  EXPECT_EQ(qbtest::textOf(KRDictionaryGetValue(info, KRSTR("KRBundlePackageType"))), "APPL");
  EXPECT_TRUE(loggedWarnings(sink).empty());
  gLogRegistrationErrors.store(logged);
}

TEST(QBInfoDictionaryUtilities, TheSharedExceptionsApply) {
  testsupport::TempDir root;
  const std::filesystem::path resources = root.path() / "System/Library/Stratabase/Pellmark.bundle/Contents/Resources";
  std::filesystem::create_directories(resources);
  // Additions maps a bundle identifier to the keys to be merged into that bundle's dictionary.
  qbtest::writeFixtureFile(resources / "Exceptions.plist",
                           qbtest::plistDocument(plistDict({{"Additions",
                                                             plistDict({{"com.example.add",
                                                                         plistDict({{"Added", plistString("yes")}})}})}})));
  testsupport::ScopedEnv rootEnv("QB_ROOT", root.path().c_str());
  // The exceptions are held in a shared instance, which may already have been loaded from another
  // root. It is dropped after QB_ROOT is set, so that the next use reads the plist written above.
  _QBExceptions::invalidateSharedInstance();
  kr::Ref<KRDictionaryRef> info = parsePlist(plistDict({{"KRBundleIdentifier", plistString("com.example.add")}}), true);
  _QBApplyInfoDictionaryExceptions(static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<KRTypeRef>(info.get()))));
  EXPECT_EQ(qbtest::textOf(KRDictionaryGetValue(info, KRSTR("Added"))), "yes");
  // A null dictionary must be accepted without a crash.
  _QBApplyInfoDictionaryExceptions(nullptr);
  // Without this, later tests in the same process could still get the exceptions from the
  // temporary root.
  _QBExceptions::invalidateSharedInstance();
}
