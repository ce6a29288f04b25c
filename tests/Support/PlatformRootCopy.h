// PlatformRootCopy.h — the content the build stages into its platform root
// (System/: the built-in types, the frameworks libOV, Taskmere, Tethercred,
// the URL overrides) copied into a folder of the test's own.
//
// A process's homes and the machine's Library lie below its platform root
// (QB_ROOT): a test whose processes may write there (root's state folder,
// the system keychain) takes a copy instead of the build's root, so that no
// test leaves files, root-only ones least of all, in the build's platform
// root that a later test, or another user's run, would trip over.
#pragma once

#include <filesystem>
#include <system_error>

namespace qbtest {

// Copies the build's root content into `root` (made when missing); false
// when it cannot be copied.
inline bool copyPlatformContent(const std::filesystem::path& buildRoot, const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::filesystem::copy(buildRoot / "System", root / "System",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace qbtest
