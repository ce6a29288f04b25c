// TemplateScratch.h — what the template-application tests do with their
// scratch root: folders made, the bundle authority answered yes while a test
// runs, and the write bits that protected bundles lost given back to the
// owner afterwards, so that the root can be removed.
#pragma once

#include "TemplateApplications/QBTemplateApplicationSupport.h"

#include <sys/stat.h>

#include <filesystem>

namespace templatetest {

inline void prepareScratch(const std::filesystem::path& root, const std::filesystem::path& work) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(work);
  Quaybell::TemplateApps::setAppBundleAuthorityForTesting([] { return true; });
}

inline void releaseScratch(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (!it->is_symlink() && ::lstat(it->path().c_str(), &st) == 0)
      ::chmod(it->path().c_str(), (st.st_mode & 07777) | S_IWUSR | (it->is_directory() ? S_IXUSR : 0));
  }
  Quaybell::TemplateApps::setAppBundleAuthorityForTesting({});
}

}  // namespace templatetest
