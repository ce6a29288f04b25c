// The error factory seam and the path of file URLs.
#include "KRFileErrors.h"

#include "Kelvane/KRErrorFactory.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace kr::files {
namespace {
// Null until a factory is installed. Until then _KRErrorCreateWithInfo returns null, so a failing
// call may leave *error null.
std::atomic<KRErrorFactory> gFactory{nullptr};
}

KRStringRef posixDomain() noexcept { return KRSTR("RZPOSIXErrorDomain"); }
KRStringRef osStatusDomain() noexcept { return KRSTR("RZOSStatusErrorDomain"); }
KRStringRef generalDomain() noexcept { return KRSTR("RZMochrelErrorDomain"); }

// out is assigned only on success; on an error code the caller's string keeps its old text.
int filePath(KRURLRef url, std::string& out) {
  if (!url) return EINVAL;
  char buf[PATH_MAX + 1];
  if (KRURLGetFileSystemRepresentation(url, TRUE, reinterpret_cast<uint8_t*>(buf), sizeof buf)) {
    out.assign(buf);
    return 0;
  }
  // Tell a path that is too long from a URL that is no file URL at all.
  char big[PATH_MAX * 4];
  // The second try with a larger buffer only picks the error code; its text is dropped.
  if (KRURLGetFileSystemRepresentation(url, TRUE, reinterpret_cast<uint8_t*>(big), sizeof big)) return ENAMETOOLONG;
  return EINVAL;
}

namespace {

// The answers of the thread's outermost RealPathScope, by the path asked.
struct RealPathMemo {
  // Enough for every path one bundle's registration asks; past it the
  // answers are worked out each time.
  static constexpr size_t kLimit = 1024;
  int depth = 0;
  std::unordered_map<std::string, std::string> resolved;
};

thread_local RealPathMemo* tMemo = nullptr;

std::string resolveNow(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string s(r);
  std::free(r);
  return s;
}

// Whether the path is absolute and spelled without "." or ".." components,
// empty components or a trailing "/": its parent is the text before its
// last "/".
bool isPlainAbsolute(std::string_view path) noexcept {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

// realpath(3) with the memo: a plain path whose parent resolves is its
// resolved parent and its own name when that name is no link (one lstat
// instead of a readlink per component), and fails as that lstat fails when
// the name is missing; a link or an unusual spelling is resolved whole.
std::string rememberedRealPath(const std::string& path, RealPathMemo& memo) {
  if (auto found = memo.resolved.find(path); found != memo.resolved.end()) return found->second;
  std::string real;
  if (isPlainAbsolute(path)) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : rememberedRealPath(path.substr(0, slash), memo);
    if (!parent.empty()) {
      std::string joined = parent == "/" ? path.substr(slash) : parent + path.substr(slash);
      struct stat status;
      if (::lstat(joined.c_str(), &status) != 0) return {};  // realpath fails there too, with this errno
      if (!S_ISLNK(status.st_mode)) real = std::move(joined);
    }
  }
  if (real.empty()) real = resolveNow(path);
  if (!real.empty() && memo.resolved.size() < RealPathMemo::kLimit) memo.resolved.emplace(path, real);
  return real;
}

}  // namespace

std::string realPath(const std::string& path) {
  RealPathMemo* memo = tMemo;
  return memo ? rememberedRealPath(path, *memo) : resolveNow(path);
}

}  // namespace kr::files

namespace kr::paths {

std::string realPath(std::string_view path) { return files::realPath(std::string(path)); }

RealPathScope::RealPathScope() {
  if (!files::tMemo) files::tMemo = new files::RealPathMemo;
  ++files::tMemo->depth;
}

RealPathScope::~RealPathScope() {
  if (--files::tMemo->depth == 0) {
    delete files::tMemo;
    files::tMemo = nullptr;
  }
}

}  // namespace kr::paths

namespace kr::files {

void setError(KRErrorRef* error, KRStringRef domain, int64_t code, KRURLRef url, bool isSet,
              const char* description) {
  if (!error) return;
  Ref<KRStringRef> text = description ? makeString(description) : Ref<KRStringRef>();
  KRErrorInfo info{domain, code, FALSE, isSet, url, text.get()};
  *error = _KRErrorCreateWithInfo(&info);
}

void setPOSIXError(KRErrorRef* error, int linuxErrno, KRURLRef url, bool isSet, const char* description) {
  if (!error) return;
  // text must outlive the factory call, because info carries only the bare pointer from get().
  Ref<KRStringRef> text = description ? makeString(description) : Ref<KRStringRef>();
  KRErrorInfo info{posixDomain(), linuxErrno, TRUE, isSet, url, text.get()};
  *error = _KRErrorCreateWithInfo(&info);
}

}  // namespace kr::files

// The release store pairs with the acquire load in _KRErrorCreateWithInfo: a thread that sees the
// factory also sees everything written before it was installed.
void _KRSetErrorFactory(KRErrorFactory factory) { kr::files::gFactory.store(factory, std::memory_order_release); }

KRErrorRef _KRErrorCreateWithInfo(const KRErrorInfo* info) {
  KRErrorFactory f = kr::files::gFactory.load(std::memory_order_acquire);
  return f && info ? f(info) : nullptr;
}
