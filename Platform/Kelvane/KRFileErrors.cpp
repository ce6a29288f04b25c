// The error factory seam and the path of file URLs.
#include "KRFileErrors.h"

#include "Kelvane/KRErrorFactory.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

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

std::string realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free below.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string s(r);
  std::free(r);
  return s;
}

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
