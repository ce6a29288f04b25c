// Path resolution and containment checks.
#include "Kelvane/KRSafePath.h"

#include "KRFileErrors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace kr::paths {
namespace {

constexpr int kMaxLinks = 40;  // the kernel's limit of links followed in one lookup

void splitComponents(std::string_view path, std::vector<std::string_view>& out) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string r = dir;
  if (r.empty() || r.back() != '/') r += '/';
  r.append(name);
  return r;
}

// Resolves `path` (absolute) component by component. `links` counts the
// symbolic links followed so far; a loop gives "".
std::string resolveWalk(std::string_view path, int& links) {
  std::vector<std::string_view> parts;
  splitComponents(path, parts);
  std::string cur = "/";
  std::vector<std::string> missing;  // components below the last existing one
  std::string targetStorage;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view c = parts[i];
    if (c == ".") continue;
    if (c == "..") {
      if (!missing.empty())
        missing.pop_back();
      else
        cur = parentOf(cur);
      continue;
    }
    if (!missing.empty()) {
      missing.emplace_back(c);
      continue;
    }
    std::string candidate = join(cur, c);
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
      missing.emplace_back(c);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) return {};
    std::string target(size_t(st.st_size > 0 && st.st_size < PATH_MAX ? st.st_size : PATH_MAX), '\0');
    ssize_t n = readlink(candidate.c_str(), target.data(), target.size());
    if (n <= 0) return {};
    target.resize(size_t(n));
    // The rest of the path continues from wherever the link leads.
    std::string rest = target[0] == '/' ? target : join(cur, target);
    for (size_t k = i + 1; k < parts.size(); ++k) rest = join(rest, parts[k]);
    return resolveWalk(rest, links);
  }
  for (const std::string& m : missing) cur = join(cur, m);
  return cur;
}

bool hasDotDot(std::string_view name) {
  std::vector<std::string_view> parts;
  splitComponents(name, parts);
  for (std::string_view c : parts)
    if (c == "..") return true;
  return false;
}

// `name` joined to `folder` without its "." components when each of its
// components exists and is not a symbolic link; "" otherwise.
std::string existingWithoutLinks(std::string_view folder, std::string_view name) {
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view c = name.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (path.back() != '/') path += '/';
    path.append(c);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
  }
  return path;
}

}  // namespace

std::string resolvePath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return {};
  // The common case, an existing path, is one call.
  std::string real = files::realPath(std::string(path));
  if (!real.empty()) return real;
  int links = 0;
  return resolveWalk(path, links);
}

bool isInsideResolved(std::string_view folder, std::string_view path, bool allowEqual) noexcept {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (folder.empty() || path.empty()) return false;
  if (path == folder) return allowEqual;
  if (folder == "/") return path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool isInside(std::string_view folder, std::string_view path, bool allowEqual) {
  std::string f = resolvePath(folder), p = resolvePath(path);
  return !f.empty() && !p.empty() && isInsideResolved(f, p, allowEqual);
}

int resolveInsideResolvedFolder(std::string_view resolvedFolder, std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string_view::npos || hasDotDot(name)) return EINVAL;
  if (resolvedFolder.empty() || resolvedFolder[0] != '/') return EINVAL;
  std::string joined = join(std::string(resolvedFolder), name);
  // The folder is resolved already: when every component of the name exists
  // and none is a link, the joined path is the resolved one, found with one
  // lstat per component of the name instead of a readlink per component of
  // the whole path. Anything else takes the full resolution.
  if (std::string direct = existingWithoutLinks(resolvedFolder, name); !direct.empty()) {
    out = std::move(direct);
    return 0;
  }
  std::string r = resolvePath(joined);
  if (r.empty()) return ELOOP;
  if (!isInsideResolved(resolvedFolder, r)) return EXDEV;
  out = std::move(r);
  return 0;
}

int resolveInside(std::string_view folder, std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string_view::npos || hasDotDot(name)) return EINVAL;
  std::string f = resolvePath(folder);
  if (f.empty()) return folder.empty() || folder[0] != '/' ? EINVAL : ELOOP;
  return resolveInsideResolvedFolder(f, name, out);
}

}  // namespace kr::paths
