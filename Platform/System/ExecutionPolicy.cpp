// ExecutionPolicy.cpp — the deny list of the execution policy's stand-in.
#include "System/ExecutionPolicy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPOSIXErrno.h"
#include "Kelvane/KRPlaces.h"
#include "Log/Log.h"

namespace sys {

const char* const kExecutionPolicyDenyListPath = "/System/Library/ExecutionPolicy/DeniedApplications";

namespace {

constexpr size_t kMaxDenyListSize = 1u << 20;

const Log::Handle& log() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.system", "executionpolicy");
  return handle;
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The real path, or the path as written when it does not resolve.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return withoutTrailingSlash(path);
  std::string out(real);
  ::free(real);
  return out;
}

bool denied(const std::string& path) {
  const std::vector<std::string> listed = executionPolicyDeniedPaths();
  if (listed.empty()) return false;
  const std::string item = resolved(path);
  return std::any_of(listed.begin(), listed.end(), [&](const std::string& entry) { return resolved(entry) == item; });
}

}  // namespace

std::vector<std::string> executionPolicyDeniedPaths() {
  const std::string file = kr::places::rooted(kExecutionPolicyDenyListPath);
  // Never through a link, and never blocking on a FIFO put in its place.
  kr::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT)
      QB_LOG_ERROR(log(), "ignoring the execution policy's deny list %{public}s: %{public}s", file.c_str(),
                   std::strerror(errno));
    return {};
  }
  struct stat status {};
  const char* why = nullptr;
  if (::fstat(fd.get(), &status) != 0) why = std::strerror(errno);
  else if (!S_ISREG(status.st_mode)) why = "not a regular file";
  else if (status.st_uid != 0) why = "not owned by root";
  else if (status.st_mode & (S_IWGRP | S_IWOTH)) why = "writable by others";
  std::string text;
  if (!why) {
    if (const int read = kr::readDescriptorBounded(fd.get(), kMaxDenyListSize, text)) why = std::strerror(read);
  }
  if (why) {
    QB_LOG_ERROR(log(), "ignoring the execution policy's deny list %{public}s: %{public}s", file.c_str(), why);
    return {};
  }
  std::vector<std::string> paths;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() != '/') continue;  // blank, a "#" comment, or no absolute path
    paths.emplace_back(line);
  }
  return paths;
}

bool executionPolicyPreflight(const std::string& path, uint32_t, bool* allowed, kr::Ref<const RZError>*) {
  if (allowed) *allowed = !denied(path);
  return true;
}

bool executionPolicyAddUserIntent(const std::string& path, kr::Ref<const RZError>* error) {
  if (!denied(path)) return true;
  if (error)
    *error = RZError::errorWithDomain(RZPOSIXErrorDomain, kr::posixErrorFromLinuxErrno(EPERM),
                                      "the execution policy denies " + path);
  return false;
}

}  // namespace sys
