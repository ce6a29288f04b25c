// ServiceClientPrograms.h — what the daemon services' process tests share:
// signed copies of the test program that carry entitlements, and the
// folders of one test with a platform root and a home of their own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Security/SigningTestSupport.h"
#include "Source/database/DaemonProcessSupport.h"

namespace servicetest {

namespace fs = std::filesystem;
using kr::Ref;

// A signed copy of this program, in a folder anyone may read, holding the
// entitlements (each true).
inline std::string signedClient(const signtest::TestTrustStore& trust, const std::vector<const char*>& names,
                         const std::string& name) {
  if (names.empty()) return "/proc/self/exe";
  Ref<KRMutableDictionaryRef> entitlements = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const char* entitlement : names)
    KRDictionarySetValue(entitlements.get(), kr::makeString(entitlement).get(), kKRBooleanTrue);
  const fs::path bundle =
      signtest::makeBundle(trust.dir.path(), name, "com.example." + name, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()), 0);
  for (fs::path p = bundle; p != p.parent_path() && p != fs::temp_directory_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  return signtest::bundleExecutable(bundle).string();
}

// The folders of one test, with a platform root of its own (root's keychain
// lives under it) and a home for the other user.
class DevicePlace {
 public:
  DevicePlace() {
    fs::create_directories(folders_.path() / "root");
    fs::create_directories(folders_.path() / "home");
  }
  const fs::path& path() const { return folders_.path(); }
  // Gives every folder to `uid` and lets it reach them.
  void giveTo(uid_t uid) {
    for (fs::path p = folders_.path(); p != p.parent_path() && p != fs::temp_directory_path(); p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folders_.path(), ignored))
      (void)::chown(entry.path().c_str(), uid, uid);
    (void)::chown(folders_.path().c_str(), uid, uid);
  }
  std::vector<std::string> env() const {
    return {"QB_ROOT=" + (folders_.path() / "root").string(), "HOME=" + (folders_.path() / "home").string()};
  }

 private:
  dbprocess::SharedFolders folders_;
};

}  // namespace servicetest
