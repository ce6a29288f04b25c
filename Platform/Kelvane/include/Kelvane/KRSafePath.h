// KRSafePath.h — paths resolved before they are compared, and names from
// outside kept inside the folder they belong to.
//
// Guarantees:
// - resolvePath gives the form of a path that the kernel would reach: every
//   symbolic link of the part that exists is resolved (realpath), and the part
//   that does not exist yet is appended with "." and empty components
//   removed and ".." applied to the text. Comparing resolved paths therefore
//   compares locations, not spellings.
// - isInside compares whole components: "/a/bc" is never inside "/a/b".
// - resolveInside never answers a path outside the folder: a name that is
//   empty, absolute, holds a NUL or a ".." component, or reaches outside
//   through a symbolic link is refused.
// Results are Linux errno values (0 for success); callers that report them to
// the system translate them to the platform's numbers.
#pragma once

#include "Kelvane/KRBase.h"

#include <string>
#include <string_view>

namespace kr::paths {

// realpath(3) of an existing path as a string: every link resolved; "" when
// the path does not exist or cannot be resolved (errno set).
KR_EXPORT std::string realPath(std::string_view path);

// While one lives on a thread, each path that thread resolves through
// realPath (and so resolvePath, resolveInside and the resource values'
// canonical paths) is resolved once: asked again with the same spelling, it
// gets the first answer without a readlink per component. For one unit of
// work on one item whose links do not change under it (one bundle's
// registration reads the same few paths dozens of times). Only paths that
// resolved are remembered, so a path made during the scope is found. Scopes
// nest: the outermost one owns the answers, which end with it.
class KR_EXPORT RealPathScope {
 public:
  RealPathScope();
  ~RealPathScope();
  RealPathScope(const RealPathScope&) = delete;
  RealPathScope& operator=(const RealPathScope&) = delete;
};

// The resolved absolute form of an absolute path; "" for a relative path or a
// path holding a NUL.
KR_EXPORT std::string resolvePath(std::string_view path);

// Whether `path` lies below `folder` (or is it, when allowEqual), both
// resolved first.
KR_EXPORT bool isInside(std::string_view folder, std::string_view path, bool allowEqual = true);

// Lexical form of isInside for paths that are already resolved.
KR_EXPORT bool isInsideResolved(std::string_view folder, std::string_view path, bool allowEqual = true) noexcept;

// Resolves `name` (a relative path from outside, such as a bundle's item
// name) inside `folder` and stores the resolved path in `out`. Returns 0, or
// EINVAL for a name that is empty, absolute, holds a NUL or a ".." component,
// EXDEV for a name that leads outside the folder through a symbolic link, or
// the errno of resolving the folder itself.
[[nodiscard]] KR_EXPORT int resolveInside(std::string_view folder, std::string_view name, std::string& out);
// The same for a folder that is already resolved (resolvePath), which is
// used as it is; EINVAL for an empty or relative folder.
[[nodiscard]] KR_EXPORT int resolveInsideResolvedFolder(std::string_view resolvedFolder, std::string_view name,
                                                        std::string& out);

}  // namespace kr::paths
