// ProxyWorld.h — one qbd for the whole proxies test program (its platform
// root, service base and runtime folder set in this process, so that this
// process and the children it starts are qbd's clients), and fixture
// applications written to disk and registered through qbd.
//
//   proxytest::ProxyWorld& world = proxytest::ProxyWorld::shared();
//   ASSERT_TRUE(world.serving());
//   const QBBundleID unit = world.registerApplication(world.application("Viewer"));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Platform/Security/SigningTestSupport.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Source/records/Processes/ProcessFixtures.h"
#include "Support/BundleFixture.h"
#include "filesystem/FSNode.h"

namespace proxytest {

namespace fs = std::filesystem;

inline std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
inline std::string text(const kr::Ref<KRStringRef>& s) { return text(s.get()); }
inline kr::Ref<KRURLRef> fileURL(const fs::path& path, bool directory = true) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, directory));
}
inline std::string pathOf(KRURLRef url) {
  if (!url) return "<nil>";
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return text(path.get());
}

// "<domain> <code>" of an error, "none" without one.
inline std::string describe(const RZError* error) {
  return error ? text(error->domain()) + " " + std::to_string(error->code()) : "none";
}
inline std::string describe(const kr::Ref<const RZError>& error) { return describe(error.get()); }

// An array of the values.
inline qbtest::PlistValue arrayOf(const std::vector<qbtest::PlistValue>& items) {
  std::string xml = "<array>";
  for (const qbtest::PlistValue& item : items) xml += item.xml;
  return {xml + "</array>"};
}

// What a fixture application declares.
struct AppSpec {
  std::string name;
  std::string identifier;  // empty: "com.example.<name>"
  std::string version = "1.0";
  // Document types: (content type, rank) pairs.
  std::vector<std::pair<std::string, std::string>> documentTypes;
  std::vector<std::string> schemes;
  std::string executable;  // empty: the waiting program
  qbtest::PlistEntries extraInfo;  // more Info-dictionary entries
};

// The one trust anchor of the program's signed client copies (QB_TRUST_STORE
// while the program runs). Its folder, with the signed copies of this
// program made in it, is removed when the program ends: made before the
// world, it outlives the world's qbd.
inline signtest::TestTrustStore& trustStore() {
  static signtest::TestTrustStore trust;
  return trust;
}

class ProxyWorld {
 public:
  static ProxyWorld& shared() {
    static std::unique_ptr<ProxyWorld> world(new ProxyWorld());
    return *world;
  }

  bool serving() const { return qbd_.serving(); }
  const recordprocess::QbdPlace& place() const { return place_; }

  // The bundle an AppSpec describes, in the world's bundle folder, not registered.
  fs::path application(const AppSpec& spec) const {
    const fs::path folder = place_.bundles() / (spec.name + ".app");
    const std::string identifier = spec.identifier.empty() ? "com.example." + spec.name : spec.identifier;
    qbtest::PlistEntries info = {{"KRBundleIdentifier", qbtest::plistString(identifier)},
                                 {"KRBundleExecutable", qbtest::plistString("Run")},
                                 {"KRBundleName", qbtest::plistString(spec.name)},
                                 {"KRBundlePackageType", qbtest::plistString("APPL")},
                                 {"KRBundleVersion", qbtest::plistString(spec.version)},
                                 {"KRBundleShortVersionString", qbtest::plistString(spec.version)},
                                 {"QBFixtureValue", qbtest::plistString("present")}};
    if (!spec.documentTypes.empty()) {
      std::vector<qbtest::PlistValue> types;
      for (const auto& [type, rank] : spec.documentTypes)
        types.push_back(qbtest::plistDict({{"KRBundleTypeName", qbtest::plistString(type)},
                                           {"KRBundleTypeRole", qbtest::plistString("Editor")},
                                           {"QBHandlerRank", qbtest::plistString(rank)},
                                           {"QBItemContentTypes", qbtest::plistArray({qbtest::plistString(type)})}}));
      info.push_back({"KRBundleDocumentTypes", arrayOf(types)});
    }
    if (!spec.schemes.empty()) {
      std::vector<qbtest::PlistValue> schemes;
      for (const std::string& s : spec.schemes) schemes.push_back(qbtest::plistString(s));
      info.push_back({"KRBundleURLTypes", qbtest::plistArray({qbtest::plistDict(
                                              {{"KRBundleURLName", qbtest::plistString(spec.name)},
                                               {"KRBundleURLSchemes", arrayOf(schemes)}})})});
    }
    info.insert(info.end(), spec.extraInfo.begin(), spec.extraInfo.end());
    qbtest::BundleFixture(folder).info(info).executable(
        "Run", spec.executable.empty() ? recordprocess::waitingProgram() : spec.executable);
    return folder;
  }

  // The bundle unit of the folder, registered through qbd; 0 on failure.
  QBBundleID registerApplication(const fs::path& folder) {
    QBContext context;
    kr::Ref<const RZError> error;
    if (!_QBContextInitReturningError(&context, &error)) {
      ADD_FAILURE() << "no context: " << _QBGetOSStatusFromRZError(error.get());
      return 0;
    }
    kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(folder.string()).get(), 0, nullptr);
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    const OSStatus status = node ? _QBFindOrRegisterBundleNode(&context, node.get(), nullptr,
                                                               kQBRegisterTrusted | kQBRegisterReinitializeContext,
                                                               nullptr, &unit, &data)
                                 : -43;
    _QBContextDestroy(&context);
    EXPECT_EQ(status, 0) << "registering " << folder;
    return status == 0 ? unit : 0;
  }
  QBBundleID registerApplication(const AppSpec& spec) { return registerApplication(application(spec)); }

 private:
  ProxyWorld() = default;
  // qbd reads its signed clients' signatures with the program's one trust
  // anchor, which is therefore in the environment before qbd starts.
  bool trusted_ = (trustStore(), true);
  recordprocess::QbdPlace place_;
  recordprocess::Qbd qbd_{place_};
};

}  // namespace proxytest
