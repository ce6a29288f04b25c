// DumpFixture.h — the fixture database of the dump tests, made through
// registration: the example applications registered in a process of their
// own (QB_NO_SERVER, over a copy of the build's platform root with the
// built-in types), whose database is then written to a store file.
//
// The role dumpFixtureRole (define it once with QB_DUMP_FIXTURE_ROLE in one
// test file) registers QB_REGISTER_PATHS (one a line) and writes the store to
// QB_FIXTURE_STORE; makeDumpFixture runs it and answers the file.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRURL.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Support/GoldenFile.h"
#include "Support/RunSelf.h"
#include "VXStore/VXStore.h"

#define QB_DUMP_FIXTURE_ROLE()                                                                             \
  QB_TEST_ROLE_MAIN(dumpFixture) {                                                                         \
    std::istringstream lines(std::getenv("QB_REGISTER_PATHS") ? std::getenv("QB_REGISTER_PATHS") : "");  \
    for (std::string line; std::getline(lines, line);) {                                                   \
      kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(                           \
          nullptr, reinterpret_cast<const uint8_t*>(line.data()), KRIndex(line.size()), true));            \
      if (const OSStatus status = _QBRegisterURLWithOptions(url.get(), 0)) {                               \
        std::printf("cannot register %s: %d\n", line.c_str(), int(status));                                \
        return 1;                                                                                          \
      }                                                                                                    \
    }                                                                                                      \
    QBContext context{};                                                                                   \
    kr::Ref<const RZError> error;                                                                          \
    if (!_QBContextInitReturningError(&context, &error) || !context.db) return 2;                         \
    const OSStatus written = _VXStoreWriteToPath(_QBDatabaseGetStore(context.db.get()),                    \
                                                 std::getenv("QB_FIXTURE_STORE"), 0600, 0);                \
    _QBContextDestroy(&context);                                                                           \
    return written == 0 ? 0 : 3;                                                                           \
  }                                                                                                        \
  static_assert(true)

namespace dumptest {

// Registers copies of the example applications under root (a copy of the
// platform root) and answers the store file of the resulting database;
// empty when the role failed (its output in *why).
inline std::string makeDumpFixture(const std::filesystem::path& root, std::string* why) {
  std::filesystem::copy(QB_PLATFORM_ROOT, root, std::filesystem::copy_options::recursive);
  std::string paths;
  for (const char* app : {"Hello.app", "Greeter.app"}) {
    const std::filesystem::path copy = root / "Applications" / app;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy(qbtest::Normaliser::sourceTreePath() + "/examples/" + app, copy,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    paths += copy.string() + "\n";
  }
  const std::string store = (root / "fixture.vxstore").string();
  const qbtest::RoleOutcome outcome =
      qbtest::runSelf({"QB_TEST_ROLE=dumpFixture", "QB_NO_SERVER=1", "QB_ROOT=" + root.string(),
                       "HOME=" + (root / "home").string(), "QB_REGISTER_PATHS=" + paths, "QB_FIXTURE_STORE=" + store});
  if (outcome.exitStatus != 0) {
    if (why) *why = "fixture role: " + std::to_string(outcome.exitStatus) + ": " + outcome.output;
    return {};
  }
  return store;
}

}  // namespace dumptest
