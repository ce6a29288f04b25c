// Helpers of the code-signing tests: a trust store of the test's own, key
// pairs, and bundles made in temporary folders.
#pragma once

#include "Platform/TestSupport.h"

#include "Security/SigningKeys.h"
#include "Security/WyrCodeSigner.h"

#include "Kelvane/Kelvane.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace signtest {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

inline void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A trust store folder of the test's own holding the key `trusted`, in force
// (QB_TRUST_STORE) while the object lives; `untrusted` is in no store.
struct TestTrustStore {
  TempDir dir;
  fs::path store = dir.path() / "store";
  sec::KeyPair trusted = *sec::generateKeyPair(sec::SigningAlgorithm::ed25519);
  sec::KeyPair untrusted = *sec::generateKeyPair(sec::SigningAlgorithm::ed25519);
  ScopedEnv env{"QB_TRUST_STORE", store.c_str()};
  TestTrustStore() {
    fs::create_directories(store);
    ::chmod(store.c_str(), 0755);
    writeFile(store / "test.pem", trusted.publicKeyPEM);
  }
};

// A dictionary of entitlements from name and value pairs.
inline kr::Ref<KRDictionaryRef> entitlements(std::initializer_list<std::pair<const char*, KRTypeRef>> pairs) {
  auto dict = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (auto& [name, value] : pairs) KRDictionarySetValue(dict, kr::makeString(name).get(), value);
  return kr::Ref<KRDictionaryRef>(dict.get());
}

// "<folder>/<name>.app" with an Info.plist naming the identifier and, when
// executable is given, a copy of it at Contents/HaldenOS/<name>.
inline fs::path makeBundle(const fs::path& folder, const std::string& name, const std::string& identifier,
                           const fs::path& executable = {}) {
  fs::path bundle = folder / (name + ".app");
  std::string info = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>KRBundleIdentifier</key><string>" + identifier + "</string>";
  if (!executable.empty()) {
    info += "<key>KRBundleExecutable</key><string>" + name + "</string>";
    fs::create_directories(bundle / "Contents" / "HaldenOS");
    fs::copy_file(executable, bundle / "Contents" / "HaldenOS" / name);
  }
  writeFile(bundle / "Contents" / "Info.plist", info + "</dict></plist>\n");
  writeFile(bundle / "Contents" / "Resources" / "strings.txt", "hello\n");
  return bundle;
}

inline fs::path bundleExecutable(const fs::path& bundle) {
  return bundle / "Contents" / "HaldenOS" / bundle.stem();
}

// Signs with the key (PEM), or ad hoc without one.
inline OSStatus sign(const fs::path& path, const std::optional<std::string>& key, const std::string& team = {},
                     KRDictionaryRef ents = nullptr, uint32_t flags = 0) {
  sec::SigningRequest request;
  request.privateKeyPEM = key;
  request.teamIdentifier = team;
  request.entitlements = kr::Ref<KRDictionaryRef>(ents);
  request.flags = flags;
  return sec::signCode(path.string(), request);
}

// This test program copied into the bundle "<name>.app" of the store's folder
// and signed there with the trusted key, team "ABCDE12345" and the
// entitlements: run as the program of a role, it gives the role's process
// those entitlements. The executable's path, or empty when signing failed.
inline fs::path signedCopyOfThisProgram(const TestTrustStore& trust, const std::string& name,
                                        const std::string& identifier, KRDictionaryRef ents) {
  const fs::path bundle = makeBundle(trust.dir.path(), name, identifier, fs::read_symlink("/proc/self/exe"));
  if (sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", ents) != 0) return {};
  return bundleExecutable(bundle);
}

// The same as the UI agent: "Agent.app", holding "com.orvane.private.isvxuia".
inline fs::path signedAgentCopyOfThisProgram(const TestTrustStore& trust) {
  return signedCopyOfThisProgram(trust, "Agent", "com.example.Agent",
                                 entitlements({{"com.orvane.private.isvxuia", kKRBooleanTrue}}).get());
}

}  // namespace signtest
