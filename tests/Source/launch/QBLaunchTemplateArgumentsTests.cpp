// Where an executable lies, which proxy paths are usable, and the proxy's
// argument list.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "LaunchTestValues.h"
#include "Log/Sink.h"
#include "Support/LogCapture.h"
#include "launch/QBLaunchTemplateArguments.h"

namespace {

namespace fs = std::filesystem;
using launchtest::newDictionary;
using launchtest::stringArray;
using Strings = std::vector<std::string>;

// A null array gives an empty list. The elements are cast without a type check, so this is only
// for arrays known to hold strings.
Strings texts(KRArrayRef array) {
  Strings out;
  for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}

// A scratch directory that lasts as long as the object: the destructor removes it with all its
// contents, so paths taken from it must not be used afterwards.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qblaunch.XXXXXX").string();
    // mkdtemp replaces the X characters inside the string's own buffer, so pattern holds the real
    // name only after this call.
    if (!mkdtemp(pattern.data())) std::abort();
    // The temporary directory may itself be reached through a link; resolving it here gives the
    // tests real paths to compare.
    path_ = fs::canonical(pattern);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Creates the parent directories as well, so one call can lay out a whole bundle.
  void file(const fs::path& relative) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << "x";
  }

 private:
  fs::path path_;
};

// Containment is decided on resolved paths and whole components. Outside and missing give the same
// status, -10827; only the log line tells a path that couldn't be resolved from one that lies
// elsewhere.
TEST(LaunchExecutablePlace, TheExecutableMustLieUnderTheBundle) {
  const Folder f;
  f.file("Tool.app/Contents/HaldenOS/Tool");
  // "Tool.app2" begins with the text "Tool.app", so a plain comparison of prefixes would take this
  // file for one inside the bundle.
  f.file("Tool.app2/x");
  // The link is created inside Tool.app, which exists only because the first file call made it, so
  // that call has to come first.
  fs::create_symlink(f.path() / "Tool.app2/x", f.path() / "Tool.app/escape");
  const auto p = [&](const char* rel) { return kr::makeString((f.path() / rel).string()); };
  struct Case {
    const char* name;
    kr::Ref<KRStringRef> bundle, executable;
    OSStatus status;
    const char* logLine;
  };
  // A null executable path is accepted with status 0, because there is nothing to place. A bundle
  // path that is itself the executable is accepted as well.
  const Case cases[] = {
      {"inside", p("Tool.app"), p("Tool.app/Contents/HaldenOS/Tool"), 0, nullptr},
      {"a sibling whose name begins with the bundle's", p("Tool.app"), p("Tool.app2/x"), -10827, nullptr},
      {"a link inside that leads out", p("Tool.app"), p("Tool.app/escape"), -10827, nullptr},
      {"the bundle is the executable", p("Tool.app2/x"), p("Tool.app2/x"), 0, nullptr},
      {"a bundle path with a trailing slash", kr::makeString((f.path() / "Tool.app").string() + "/"),
       p("Tool.app/Contents/HaldenOS/Tool"), 0, nullptr},
      {"a missing executable", p("Tool.app"), p("Tool.app/missing"), -10827, "failed to determine execPath"},
      {"a missing bundle", p("Gone.app"), p("Tool.app/Contents/HaldenOS/Tool"), -10827, "failed to determine nodePath"},
      {"no executable path", p("Tool.app"), nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log::CaptureSink sink;
    EXPECT_EQ(checkExecutableLiesInBundle(c.bundle.get(), c.executable.get()), c.status);
    if (c.logLine) {
      EXPECT_TRUE(qbtest::logged(sink, c.logLine));
    }
  }
}

TEST(LaunchTemplateBundlePath, OnlyAbsolutePathsWithoutDotComponents) {
  for (const char* good : {"/Apps/Proxy.app", "/a/b-c/d"})
    EXPECT_TRUE(isUsableTemplateBundlePath(kr::makeString(good).get())) << good;
  // A component that merely starts with a dot is refused too: "/Apps/.hidden" fails just like
  // "/Apps/./Proxy.app" and "/..".
  for (const char* bad : {"", "Apps/Proxy.app", "/Apps/../etc", "/Apps/./Proxy.app", "/Apps/.hidden", "/.."})
    EXPECT_FALSE(isUsableTemplateBundlePath(kr::makeString(bad).get())) << bad;
  // The value comes from a property list and may have any type, so one that is not a string must
  // be refused and not cast.
  EXPECT_FALSE(isUsableTemplateBundlePath(kKRBooleanTrue));
  EXPECT_FALSE(isUsableTemplateBundlePath(nullptr));
}

TEST(LaunchTemplateProxyArguments, DefaultsListedArgumentsAndTheCallers) {
  // The maker hands its caller an owned reference, which is why the string is leaked here and not
  // returned as a managed one.
  const QBSandboxExtensionMaker extension = [](KRStringRef) { return kr::makeString("TOKEN").leak(); };
  // A null result means that no extension was granted, and the argument list has to be built
  // without a token.
  const QBSandboxExtensionMaker refused = [](KRStringRef) -> KRStringRef { return nullptr; };
  kr::Ref<KRMutableDictionaryRef> listed = newDictionary();
  kr::Ref<KRMutableArrayRef> items = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* s : {"-p", "%%BUNDLEPATH%%", "%%BUNDLEPATHSANDBOXEXTENSION%%", "%%BUNDLEIDENTIFIER%%"})
    KRArrayAppendValue(items.get(), kr::makeString(s).get());
  KRArrayAppendValue(items.get(), kKRBooleanTrue);  // not a string: skipped
  KRDictionarySetValue(listed.get(), KRSTR("arguments"), items.get());
  // Shares the item array with the dictionary above, so the two cases differ only in the switch
  // that turns the default arguments off.
  kr::Ref<KRMutableDictionaryRef> listedOnly = newDictionary();
  KRDictionarySetValue(listedOnly.get(), KRSTR("arguments"), items.get());
  KRDictionarySetValue(listedOnly.get(), KRSTR("defaultarguments"), kKRBooleanFalse);
  const kr::Ref<KRArrayRef> caller = stringArray({"doc.txt"});
  struct Case {
    const char* name;
    KRTypeRef parameters;
    KRStringRef path;
    KRStringRef identifier;
    const QBSandboxExtensionMaker* maker;
    Strings expected;
  };
  // Each group is closed by "--". In the third row the identifier is null and the token refused:
  // the defaults drop both options entirely, giving "--bundlepath /T.app --", whereas the listed
  // template keeps its positions and puts "-" for each, giving "-p /T.app - - --". The caller's
  // "doc.txt" comes last.
  const Case cases[] = {
      {"no parameters", nullptr, KRSTR("/T.app"), KRSTR("com.example.t"), &extension,
       {"--bundlepath", "/T.app", "--sandboxextension", "TOKEN", "--bundleidentifier", "com.example.t", "--",
        "doc.txt"}},
      {"parameters of another type count as none", KRSTR("x"), nullptr, nullptr, &extension, {"--", "doc.txt"}},
      {"defaults and a listed template", listed.get(), KRSTR("/T.app"), nullptr, &refused,
       {"--bundlepath", "/T.app", "--", "-p", "/T.app", "-", "-", "--", "doc.txt"}},
      {"the list alone", listedOnly.get(), KRSTR("/T.app"), KRSTR("com.example.t"), &extension,
       {"-p", "/T.app", "TOKEN", "com.example.t", "--", "doc.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kr::Ref<KRArrayRef> made =
        kr::adopt(createTemplateProxyArguments(c.parameters, c.path, c.identifier, caller.get(), *c.maker));
    EXPECT_EQ(texts(made.get()), c.expected);
  }
  // Without a path there is nothing to issue an extension for, so the answer is null.
  EXPECT_EQ(sandboxExtensionForPath(nullptr), nullptr);
}

}  // namespace
