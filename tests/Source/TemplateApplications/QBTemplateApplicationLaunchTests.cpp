// A template application launched for real (tests/Source/open/OpenWorld.h:
// quaybelld, qbd, the lifecycle framework): made and finalized through the
// actions service, registered, then launched with _QBLaunch. Its proxy
// application (tests/fixtures/template/) reports what its information
// getter answers. An update makes the template unlaunchable until the next
// finalize.
#include "Source/open/OpenWorld.h"

#include "Quaybell/TemplateApplications/QBTemplateApplication.h"
#include "Quaybell/TemplateApplications/QBTemplateApplicationClient.h"
#include "Log/Sink.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Support/LogCapture.h"
#include "Support/WaitUntil.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"
#include "TemplateScratch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

kr::Ref<KRURLRef> urlOf(const fs::path& p, bool directory = true) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(p.string()).get(), kKRURLPOSIXPathStyle, directory));
}

std::map<std::string, std::string> reportOf(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

// The status of a launch of the bundle, and the status at the root of its
// error (0 without one).
std::pair<OSStatus, int64_t> launch(opentest::OpenWorld& world, QBBundleID unit, const fs::path& bundle,
                                    KRArrayRef arguments = nullptr) {
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(bundle.string()).get(), 0, nullptr);
  EXPECT_TRUE(node);
  QBLaunchPSN psn{};
  kr::Ref<const RZError> error;
  const OSStatus status = _QBLaunch(world.context(), unit, node.get(), 0, nullptr, 0, arguments, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &psn, &error);
  // The innermost error of the chain.
  const RZError* innermost = nullptr;
  for (const RZError* e = error.get(); e && e->userInfo();) {
    e = static_cast<const RZError*>(KRDictionaryGetValue(e->userInfo(), RZUnderlyingErrorKey));
    if (e) innermost = e;
  }
  return {status, innermost ? innermost->code() : 0};
}

TEST(TemplateLaunch, AFinalizedTemplateRunsItsProxyUntilAnUpdate) {
  opentest::OpenWorld world;
  ASSERT_TRUE(world.ready());
  const fs::path home = world.path() / "home";
  testsupport::ScopedEnv homeEnv("HOME", home.c_str());
  templatetest::prepareScratch(world.path(), world.path() / "Templates");
  const fs::path report = world.path() / "proxy-report";
  testsupport::ScopedEnv reportEnv("QB_PROXY_REPORT", report.c_str());

  // The proxy application.
  const fs::path proxy = world.path() / "Applications" / "Proxy.app";
  std::ifstream program(QB_TEMPLATE_PROXY_FIXTURE, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(program)), {});
  qbtest::BundleFixture(proxy)
      .info({{"KRBundleIdentifier", qbtest::plistString("com.example.proxy")},
             {"KRBundleExecutable", qbtest::plistString("Proxy")},
             {"KRBundlePackageType", qbtest::plistString("APPL")},
             {"QBTemplateProxyApplication", qbtest::plistBool(true)}})
      .executable("Proxy", bytes);
  ASSERT_NE(world.registerBundle(proxy), 0u);

  // The template, made and finalized through the service, then registered.
  const fs::path bundle = world.path() / "Templates" / "Note.app";
  auto local = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(local, KRSTR("local"), kKRBooleanTrue);
  KRErrorRef raw = nullptr;
  ASSERT_TRUE(_QBTemplateApplicationCreate(urlOf(bundle, false), KRSTR("Note"), KRSTR("com.example.tpl"),
                                           KRSTR("com.example.proxy"), nullptr, nullptr, local, &raw));
  ASSERT_TRUE(_QBTemplateApplicationFinalize(urlOf(bundle), local, &raw));
  const QBBundleID unit = world.registerBundle(bundle);
  ASSERT_NE(unit, 0u);
  kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(urlOf(bundle), nullptr, nullptr, nullptr);
  ASSERT_TRUE(app);

  // The caller's arguments reach the proxy after the template's own.
  const void* argv[] = {KRSTR("--note"), KRSTR("two words")};
  kr::Ref<KRArrayRef> arguments = kr::adopt(KRArrayCreate(nullptr, argv, 2, &kKRTypeArrayCallBacks));
  EXPECT_EQ(launch(world, unit, bundle, arguments.get()), (std::pair<OSStatus, int64_t>{0, 0}));
  EXPECT_TRUE(qbtest::waitUntil([&] { return fs::exists(report); })) << "the application reports";
  std::map<std::string, std::string> got = reportOf(report);
  EXPECT_EQ(got["started"], "1");
  EXPECT_EQ(got["path"], bundle.string());
  EXPECT_EQ(got["identifier"], Quaybell::TemplateApps::textOf(app->bundleIdentifier()));
  EXPECT_EQ(got["extension"], fs::canonical(bundle).string()) << "the proxy may read its template";
  // The extension is a capability: it never stands on the proxy's command
  // line, which every process reads, and the proxy takes it out of its
  // environment as it starts.
  EXPECT_EQ(got["token-on-command-line"], "0");
  EXPECT_EQ(got["token-in-environment"], "0");
  EXPECT_EQ(got["arguments"], "--note;two words;");
  world.endFixtures();

  // After an update: -10827, because the check found no hash (-10826); the
  // launch answers the status, the check's error says why.
  ASSERT_TRUE(_QBTemplateApplicationUpdate(urlOf(bundle), KRSTR("Renamed"), nullptr, nullptr, local, &raw));
  {
    Log::CaptureSink sink;
    EXPECT_EQ(launch(world, unit, bundle).first, -10827);
    EXPECT_TRUE(qbtest::logged(sink, "Template application in data vault does not contain uniquehash."));
  }
  ASSERT_TRUE(_QBTemplateApplicationFinalize(urlOf(bundle), local, &raw));
  fs::remove(report);
  EXPECT_EQ(launch(world, unit, bundle), (std::pair<OSStatus, int64_t>{0, 0}));
  EXPECT_TRUE(qbtest::waitUntil([&] { return fs::exists(report); })) << "the application reports";
  EXPECT_EQ(reportOf(report)["started"], "1");
  world.endFixtures();
  templatetest::releaseScratch(world.path() / "Templates");
}

}  // namespace
