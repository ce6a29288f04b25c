// Roots for the open core's event tests: a copy of the build's platform root
// (libOV staged; a copy, since processes write below their root), an empty
// one (no library), and one holding the partial library.
// Choosing a root forgets what the wrappers had looked up.
#pragma once

#include "Platform/TestSupport.h"
#include "Support/PlatformRootCopy.h"
#include "open/QBOrvaneEventsLibrary.h"

#include <filesystem>

namespace opentest {

namespace fs = std::filesystem;

inline const char* kLibraryInRoot =
    "System/Library/Frameworks/Stratabase.framework/Versions/A/Frameworks/OV.framework/Versions/A/OV";

// Sets QB_ROOT for the fixture's life and resets the wrappers, both ways.
class EventLibraryRoot {
 public:
  enum Kind { built, empty, partial };
  explicit EventLibraryRoot(Kind kind) {
    const std::string root = dir_.path().string();
    if (kind == built) {
      qbtest::copyPlatformContent(QB_PLATFORM_ROOT, dir_.path());
    } else {
      if (kind == partial) {
        const fs::path target = dir_.path() / kLibraryInRoot;
        fs::create_directories(target.parent_path());
        fs::copy_file(QB_TEST_PARTIAL_OV_LIBRARY, target);
      }
    }
    env_.emplace("QB_ROOT", root.c_str());
    Quaybell::Open::resetOrvaneEventsLibraryForTesting();
  }
  ~EventLibraryRoot() {
    env_.reset();
    Quaybell::Open::resetOrvaneEventsLibraryForTesting();
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::optional<testsupport::ScopedEnv> env_;
};

// A descriptor disposed (through the wrappers) at scope end.
struct Desc {
  OVDesc d{kOVTypeNull, nullptr};
  Desc() = default;
  Desc(const Desc&) = delete;
  ~Desc() { (void)OVDisposeDesc(&d); }
  std::string bytes() const {
    std::string out(size_t(OVGetDescDataSize(&d)), '\0');
    (void)OVGetDescData(&d, out.data(), OVSize(out.size()));
    return out;
  }
};

}  // namespace opentest
