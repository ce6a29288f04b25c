// The proxy runtime: the command-line walk, the start-up function on a proxy
// and on an ordinary application, and the information getter. The runtime's
// state is process-wide and never cleared (a proxy starts up once), so each
// test that starts it up or reads it runs in a new process of its own.
#include "Kelvane/KRBundle.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Support/FreshProcess.h"
#include "Support/LogCapture.h"
#include "Quaybell/TemplateApplications/QBTemplateApplication.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Quaybell::TemplateApps;

namespace {

// A null list and an empty list both give an empty vector, so a caller that must tell the two
// apart has to check the reference itself.
std::vector<std::string> texts(KRArrayRef list) {
  std::vector<std::string> out;
  for (KRIndex i = 0; list && i < KRArrayGetCount(list); ++i)
    out.push_back(textOf(static_cast<KRStringRef>(KRArrayGetValueAtIndex(list, i))));
  return out;
}

// A bundle whose Info dictionary marks it as a proxy application (or not).
kr::Ref<KRBundleRef> bundleAt(const fs::path& dir, bool proxy) {
  fs::create_directories(dir / "Contents");
  // The stream is a temporary that closes at the end of this statement, so the property list is
  // completely on disk before the bundle is made from the folder below.
  std::ofstream(dir / "Contents/Info.plist")
      << "<plist><dict><key>KRBundleIdentifier</key><string>com.example.proxy</string>"
      << (proxy ? "<key>QBTemplateProxyApplication</key><true/>" : "") << "</dict></plist>";
  auto url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(dir.string()).get(), kKRURLPOSIXPathStyle, true));
  return kr::adopt(_KRBundleCreateUnique(nullptr, url));
}

TEST(ProxyRuntime, InformationBeforeStartUpIsAParameterError) {
  // Where this answers false, the test returns at once and has checked nothing in that process;
  // the checks count only in the fresh one.
  if (!qbtest::inFreshProcess()) return;
  KRErrorRef error = nullptr;
  KRStringRef identifier = nullptr;
  EXPECT_FALSE(_QBTemplateProxyApplicationGetApplicationInformation(nullptr, &identifier, nullptr, nullptr, &error));
  // A missing error object is read as code 0, so it fails the comparison with -50 instead of
  // crashing the test.
  EXPECT_EQ(error ? error->code() : 0, -50);
  EXPECT_FALSE(identifier);
  KRRelease(error);
}

// No fresh process is needed here, because the parser returns its findings and the test never
// starts the runtime up. In the first case "--BundlePath" takes the next element as its value,
// "plain" stays an argument, and "--" is dropped. After it "--bundleidentifier" and "com.x" are
// ordinary arguments, so the identifier stays null.
TEST(ProxyRuntime, CommandLineWalk) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    const char* path;        // null: none
    const char* identifier;  // null: none
    std::vector<std::string> arguments;
    std::vector<std::string> consumed;
  } cases[] = {
      {"options in any case, then the end of options",
       {"proxy", "--BundlePath", "/t/Note.app", "plain", "--", "--bundleidentifier", "com.x"},
       "/t/Note.app", nullptr, {"plain", "--bundleidentifier", "com.x"}, {}},
      {"an option without a value is an argument", {"proxy", "a", "--bundlepath"}, nullptr, nullptr, {"a", "--bundlepath"}, {}},
      {"later values replace earlier ones",
       {"proxy", "--bundlepath", "/a.app", "--bundleidentifier", "one", "--bundlepath", "/b.app", "--BUNDLEIDENTIFIER", "two"},
       "/b.app", "two", {}, {}},
      {"the extension is consumed, not kept", {"proxy", "--sandboxextension", "TOKEN", "x"}, nullptr, nullptr, {"x"}, {"TOKEN"}},
      {"only the program name", {"proxy"}, nullptr, nullptr, {}, {}},
      {"a missing element ends the walk", {"proxy", "a", nullptr, "b"}, nullptr, nullptr, {"a"}, {}},
      {"no program name", {nullptr, "a"}, nullptr, nullptr, {}, {}},
      {"invalid UTF-8 is left out", {"proxy", "\xff\xfe", "ok"}, nullptr, nullptr, {"ok"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> consumed;
    // The count is the size of the vector, null elements included. For {"proxy", "a", null, "b"}
    // it is 4, yet the walk stops at index 2 and "b" is never reached.
    ProxyArguments parsed = parseProxyArguments(int(c.argv.size()), c.argv.data(),
                                                [&](const char* token) { consumed.emplace_back(token); });
    EXPECT_EQ(parsed.bundlePath ? textOf(parsed.bundlePath) : "<none>", c.path ? c.path : "<none>");
    EXPECT_EQ(parsed.bundleIdentifier ? textOf(parsed.bundleIdentifier) : "<none>", c.identifier ? c.identifier : "<none>");
    EXPECT_EQ(texts(parsed.arguments), c.arguments);
    EXPECT_EQ(consumed, c.consumed);
  }
  // A count without a vector must not be followed: the claimed 3 elements give no arguments, and
  // the empty callback is not needed.
  EXPECT_EQ(texts(parseProxyArguments(3, nullptr, {}).arguments), std::vector<std::string>{});
}

// Start-up and getter each have two names, and the test crosses them: it starts with the
// Substituted name and reads with the TemplateProxy name, then the other way round. Both pairs
// must therefore work on the same state.
TEST(ProxyRuntime, StartUpKeepsTheTemplateForTheGetter) {
  if (!qbtest::inFreshProcess()) return;
  testsupport::TempDir dir;
  kr::Ref<KRBundleRef> proxy = bundleAt(dir.path() / "Proxy.app", true);
  ASSERT_TRUE(proxy);
  const fs::path templatePath = dir.path() / "Note.app";
  // Only the folder and its Info.plist are wanted here, so the returned reference is dropped at
  // once.
  bundleAt(templatePath, false);
  // The argument vector below borrows this string's characters, so it must live as long as the
  // vector is in use.
  const std::string templateText = templatePath.string();
  const char* argv[] = {"proxy", "--bundlepath", templateText.c_str(), "--bundleidentifier", "com.example.tpl.1", "doc.txt"};
  int argc = 6;
  const char* const* vector = argv;
  KRErrorRef error = nullptr;
  ASSERT_TRUE(_QBSubstitutedApplicationInitialize(proxy, &argc, &vector, nullptr, &error));
  EXPECT_FALSE(error);

  KRURLRef url = nullptr;
  KRStringRef identifier = nullptr;
  KRArrayRef arguments = nullptr;
  KRBundleRef bundle = nullptr;
  ASSERT_TRUE(_QBTemplateProxyApplicationGetApplicationInformation(&url, &identifier, &arguments, &bundle, &error));
  // The getter hands its results over as owned references. Adopting them releases them at the end
  // of the test, while the raw pointers stay usable for the checks.
  auto ownedURL = kr::adopt(url);
  auto ownedIdentifier = kr::adopt(identifier);
  auto ownedArguments = kr::adopt(arguments);
  auto ownedBundle = kr::adopt(bundle);
  EXPECT_EQ(textOf(pathOf(url)), templateText);
  EXPECT_EQ(textOf(identifier), "com.example.tpl.1");
  // Of the six elements, the program name and the two option pairs are gone, which leaves the
  // document alone.
  EXPECT_EQ(texts(arguments), std::vector<std::string>{"doc.txt"});
  ASSERT_TRUE(bundle);
  // The bundle returned is that of the template and not the proxy's own, which was passed to
  // start-up.
  EXPECT_NE(bundle, proxy.get());

  // A second start-up without arguments keeps the arguments it found first.
  const char* again[] = {"proxy", "--bundleidentifier", "com.example.tpl.2"};
  // Start-up takes the count and the vector by address, so both are set anew here and nothing
  // depends on what the first call left in them.
  argc = 3;
  vector = again;
  ASSERT_TRUE(_QBTemplateProxyApplicationInitialize(proxy, &argc, &vector, nullptr, nullptr));
  ASSERT_TRUE(_QBSubstitutedApplicationGetApplicationInformation(nullptr, &identifier, &arguments, nullptr, nullptr));
  ownedIdentifier = kr::adopt(identifier);
  ownedArguments = kr::adopt(arguments);
  // The identifier is replaced while the arguments stay: the second command line names a new
  // identifier but has no plain argument.
  EXPECT_EQ(textOf(identifier), "com.example.tpl.2");
  EXPECT_EQ(texts(arguments), std::vector<std::string>{"doc.txt"});
}

// False without an error means "not a proxy", which differs from a failure. The start-up still
// counts: the getter now succeeds with null results, where before any start-up it fails with -50.
// The path given with "--bundlepath" is not kept.
TEST(ProxyRuntime, AnOrdinaryApplicationIsNoProxyButHasStartedUp) {
  if (!qbtest::inFreshProcess()) return;
  testsupport::TempDir dir;
  kr::Ref<KRBundleRef> plain = bundleAt(dir.path() / "Plain.app", false);
  const char* argv[] = {"plain", "--bundlepath", "/t/Note.app"};
  int argc = 3;
  const char* const* vector = argv;
  KRErrorRef error = nullptr;
  EXPECT_FALSE(_QBTemplateProxyApplicationInitialize(plain, &argc, &vector, nullptr, &error));
  EXPECT_FALSE(error);
  KRURLRef url = nullptr;
  KRStringRef identifier = nullptr;
  KRArrayRef arguments = nullptr;
  EXPECT_TRUE(_QBTemplateProxyApplicationGetApplicationInformation(&url, &identifier, &arguments, nullptr, &error));
  EXPECT_FALSE(url);
  EXPECT_FALSE(identifier);
  EXPECT_FALSE(arguments);
}

TEST(ProxyRuntime, AFailedExtensionIsLoggedWithoutItsToken) {
  if (!qbtest::inFreshProcess()) return;
  testsupport::TempDir dir;
  testsupport::ScopedEnv root("QB_ROOT", dir.path().c_str());
  testsupport::ScopedEnv home("HOME", "/home");
  kr::Ref<KRBundleRef> proxy = bundleAt(dir.path() / "Proxy.app", true);
  const char* argv[] = {"proxy", "--sandboxextension", "SECRET-TOKEN-4711", "x"};
  int argc = 4;
  const char* const* vector = argv;
  Log::CaptureSink sink;
  EXPECT_TRUE(_QBTemplateProxyApplicationInitialize(proxy, &argc, &vector, nullptr, nullptr)) << "start-up goes on";
  // The check stops at "errno=" because the number after it depends on the system.
  EXPECT_TRUE(qbtest::logged(sink, "Unable to successfully consume extension, errno="));
  EXPECT_FALSE(qbtest::logged(sink, "SECRET-TOKEN-4711"));
  KRArrayRef arguments = nullptr;
  ASSERT_TRUE(_QBTemplateProxyApplicationGetApplicationInformation(nullptr, nullptr, &arguments, nullptr, nullptr));
  auto owned = kr::adopt(arguments);
  // The option and its token are both taken off the command line even though consuming the token
  // failed, so only "x" is left.
  EXPECT_EQ(texts(arguments), std::vector<std::string>{"x"});
}

}  // namespace
