// Extended attributes in the Linux "user." namespace.
#include "Kelvane/KRXattr.h"

#include "KRFileErrors.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"

#include <sys/xattr.h>

#include <cerrno>

namespace kr::xattr {
namespace {

// Linux lets ordinary programs set attributes only in namespaces such as this one, so the prefix
// is added on every way in and stripped by list(), and callers never see it.
constexpr std::string_view kPrefix = "user.";
// Counts the prefix too, so a caller's name may have at most 255 - 5 = 250 bytes.
constexpr size_t kMaxLinuxName = 255;
// Bounds the loops in read() and list(), so an attribute that another process keeps growing cannot
// hold a caller forever.
constexpr int kReadAttempts = 8;

bool noFollow(KRXattrOptions options) { return (options & kKRXattrNoFollow) != 0; }

int linuxFlags(KRXattrOptions options) {
  int f = 0;
  if (options & kKRXattrCreate) f |= XATTR_CREATE;
  if (options & kKRXattrReplace) f |= XATTR_REPLACE;
  return f;
}

// With n == 0 the kernel copies nothing and answers the current length; size() and the first step
// of read() rely on that. The l variant acts on a symbolic link itself instead of its target.
ssize_t getRaw(const std::string& path, const std::string& name, void* buf, size_t n, KRXattrOptions options) {
  return noFollow(options) ? ::lgetxattr(path.c_str(), name.c_str(), buf, n)
                           : ::getxattr(path.c_str(), name.c_str(), buf, n);
}

ssize_t listRaw(const std::string& path, char* buf, size_t n, KRXattrOptions options) {
  return noFollow(options) ? ::llistxattr(path.c_str(), buf, n) : ::listxattr(path.c_str(), buf, n);
}

}  // namespace

// Builds the kernel's name in out, which is left untouched on an error. A name of 250 bytes gives
// 255 and passes; 251 gives 256 and fails with ERANGE.
int linuxName(std::string_view systemName, std::string& out) {
  // The system calls take C strings, so an embedded NUL would silently cut the name and address a
  // different attribute.
  if (systemName.empty() || systemName.find('\0') != std::string_view::npos) return EINVAL;
  if (kPrefix.size() + systemName.size() > kMaxLinuxName) return ERANGE;
  out.assign(kPrefix);
  out.append(systemName);
  return 0;
}

// Unlike its neighbours, which return the error code, this one returns -1 and leaves the code in
// errno, as the system call does.
ssize_t size(const std::string& path, std::string_view name, KRXattrOptions options) {
  std::string ln;
  if (int rc = linuxName(name, ln)) {
    errno = rc;
    return -1;
  }
  return getRaw(path, ln, nullptr, 0, options);
}

int read(const std::string& path, std::string_view name, std::string& value, KRXattrOptions options) {
  value.clear();
  std::string ln;
  if (int rc = linuxName(name, ln)) return rc;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    ssize_t n = getRaw(path, ln, nullptr, 0, options);
    if (n < 0) return errno;
    if (n == 0) return 0;
    value.resize(size_t(n));
    ssize_t got = getRaw(path, ln, value.data(), value.size(), options);
    if (got >= 0) {
      // The value may also have shrunk between the calls: sized for 10 bytes with 6 read, it is
      // cut to 6.
      value.resize(size_t(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: it grew between the two calls
  }
  // ERANGE is never passed on from the loop, so a caller that sees it from read() knows the name
  // was too long.
  return EAGAIN;
}

int write(const std::string& path, std::string_view name, std::string_view value, KRXattrOptions options) {
  std::string ln;
  if (int rc = linuxName(name, ln)) return rc;
  int f = linuxFlags(options);
  int rc = noFollow(options) ? ::lsetxattr(path.c_str(), ln.c_str(), value.data(), value.size(), f)
                             : ::setxattr(path.c_str(), ln.c_str(), value.data(), value.size(), f);
  return rc == 0 ? 0 : errno;
}

int remove(const std::string& path, std::string_view name, KRXattrOptions options) {
  std::string ln;
  if (int rc = linuxName(name, ln)) return rc;
  int rc = noFollow(options) ? ::lremovexattr(path.c_str(), ln.c_str()) : ::removexattr(path.c_str(), ln.c_str());
  return rc == 0 ? 0 : errno;
}

// Asks for the length, then fetches the NUL-separated names, starting over when the list grew in
// between. names is filled only after a complete fetch, so it stays empty on every error.
int list(const std::string& path, std::vector<std::string>& names, KRXattrOptions options) {
  names.clear();
  std::string buf;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    ssize_t n = listRaw(path, nullptr, 0, options);
    if (n < 0) return errno;
    // A second call with an empty buffer would only ask for the length again.
    if (n == 0) return 0;
    buf.resize(size_t(n));
    ssize_t got = listRaw(path, buf.data(), buf.size(), options);
    if (got < 0) {
      if (errno == ERANGE) continue;
      return errno;
    }
    buf.resize(size_t(got));
    size_t i = 0;
    while (i < buf.size()) {
      size_t end = buf.find('\0', i);
      if (end == std::string::npos) end = buf.size();
      std::string_view entry(buf.data() + i, end - i);
      // For "user.color", NUL, "security.selinux", NUL the first entry ends at 10 and yields
      // "color"; the next starts at 11 and is skipped for its namespace. The strict comparison
      // also drops a bare "user.", which would give an empty name.
      if (entry.size() > kPrefix.size() && entry.substr(0, kPrefix.size()) == kPrefix)
        names.emplace_back(entry.substr(kPrefix.size()));
      i = end + 1;
    }
    return 0;
  }
  return EAGAIN;
}

}  // namespace kr::xattr

namespace {

// Reports a failure with a text that names the condition a caller can act on.
void reportXattrError(KRErrorRef* error, int rc, KRURLRef url, bool isSet) {
  // Stays null for other codes, so setPOSIXError gets no special text for them.
  const char* text = nullptr;
  if (rc == EOPNOTSUPP) text = "The file system of this item does not support extended attributes";
  else if (rc == ERANGE) text = "Extended attribute name too long or invalid.";
  kr::files::setPOSIXError(error, rc, url, isSet, text);
}

// The path and the system name of a call, or an error.
bool callArguments(KRURLRef url, KRStringRef name, std::string& path, KRErrorRef* error, bool isSet) {
  int rc = kr::files::filePath(url, path);
  // A null name becomes EINVAL, but a path error takes precedence when both are wrong.
  if (rc == 0 && name) return true;
  reportXattrError(error, rc ? rc : EINVAL, url, isSet);
  return false;
}

}  // namespace

KRDataRef KRURLCopyExtendedAttribute(KRURLRef url, KRStringRef name, KRXattrOptions options, KRErrorRef* error) {
  if (error) *error = nullptr;
  std::string path, value;
  if (!callArguments(url, name, path, error, false)) return nullptr;
  if (int rc = kr::xattr::read(path, kr::utf8(name), value, options)) {
    reportXattrError(error, rc, url, false);
    return nullptr;
  }
  return KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(value.data()), KRIndex(value.size()));
}

Boolean KRURLSetExtendedAttribute(KRURLRef url, KRStringRef name, KRDataRef value, KRXattrOptions options,
                                  KRErrorRef* error) {
  if (error) *error = nullptr;
  std::string path;
  if (!callArguments(url, name, path, error, true)) return FALSE;
  std::string_view bytes;
  // A null value is not an error: bytes stays empty and an attribute of length zero is written.
  if (value) bytes = {reinterpret_cast<const char*>(KRDataGetBytePtr(value)), size_t(KRDataGetLength(value))};
  if (int rc = kr::xattr::write(path, kr::utf8(name), bytes, options)) {
    reportXattrError(error, rc, url, true);
    return FALSE;
  }
  return TRUE;
}

Boolean KRURLRemoveExtendedAttribute(KRURLRef url, KRStringRef name, KRXattrOptions options, KRErrorRef* error) {
  if (error) *error = nullptr;
  std::string path;
  if (!callArguments(url, name, path, error, true)) return FALSE;
  if (int rc = kr::xattr::remove(path, kr::utf8(name), options)) {
    reportXattrError(error, rc, url, true);
    return FALSE;
  }
  return TRUE;
}

KRArrayRef KRURLCopyExtendedAttributeNames(KRURLRef url, KRXattrOptions options, KRErrorRef* error) {
  if (error) *error = nullptr;
  std::string path;
  // There is no name to check here, so the path is resolved directly and both steps share one
  // error exit.
  int rc = kr::files::filePath(url, path);
  std::vector<std::string> names;
  if (rc == 0) rc = kr::xattr::list(path, names, options);
  if (rc != 0) {
    reportXattrError(error, rc, url, false);
    return nullptr;
  }
  KRMutableArrayRef array = KRArrayCreateMutable(nullptr, KRIndex(names.size()), &kKRTypeArrayCallBacks);
  for (const std::string& n : names) {
    kr::Ref<KRStringRef> s = kr::makeString(n);
    // The array retains the string and s drops its own reference at the end of the pass, leaving
    // the array's. A name that makeString cannot turn into a string is left out, since these
    // callbacks do not allow NULL values.
    if (s) KRArrayAppendValue(array, s.get());
  }
  return array;
}
