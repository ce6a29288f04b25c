// KRXattr.h — extended attributes of files.
//
// Guarantees:
// - The system's attribute names live in the Linux "user." namespace: the
//   system name "com.orvane.Quaybell.OpenWith" is the Linux attribute
//   "user.com.orvane.Quaybell.OpenWith". Listing answers only attributes of
//   that namespace, by their system names. A name that is empty, holds a NUL
//   or does not fit the Linux limit of 255 bytes (with the prefix) is refused
//   with EINVAL or ERANGE.
// - kKRXattrNoFollow acts on a symbolic link itself; without it the link is
//   followed. kKRXattrCreate and kKRXattrReplace make a write fail when the
//   attribute exists (EEXIST) or is missing (ENODATA).
// - Failures of the C++ functions are Linux errno values; the KR functions
//   report errors of the POSIX domain in the platform's numbering, so a
//   missing attribute is ENOATTR (93) and a file system without user
//   attributes (tmpfs on older kernels) is ENOTSUP (45) with a text that says
//   so.
// - Values are read whole; an attribute that changes size while it is read is
//   read again (a bounded number of times).
// - Every function is thread-safe.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

KR_EXTERN_C_BEGIN

typedef int32_t KRXattrOptions;
enum : KRXattrOptions {
  kKRXattrNoFollow = 0x0001,
  kKRXattrCreate = 0x0002,
  kKRXattrReplace = 0x0004,
};

// The value (owned; empty data for an attribute of length 0), or NULL.
KR_EXPORT KRDataRef KRURLCopyExtendedAttribute(KRURLRef url, KRStringRef name, KRXattrOptions options,
                                               KRErrorRef* error);
KR_EXPORT Boolean KRURLSetExtendedAttribute(KRURLRef url, KRStringRef name, KRDataRef value, KRXattrOptions options,
                                            KRErrorRef* error);
// Removing a missing attribute fails with ENOATTR.
KR_EXPORT Boolean KRURLRemoveExtendedAttribute(KRURLRef url, KRStringRef name, KRXattrOptions options,
                                               KRErrorRef* error);
// The system names of the item's attributes (owned array of strings), or NULL.
KR_EXPORT KRArrayRef KRURLCopyExtendedAttributeNames(KRURLRef url, KRXattrOptions options, KRErrorRef* error);

KR_EXTERN_C_END

namespace kr::xattr {

// The Linux name of a system name; returns 0, EINVAL or ERANGE.
[[nodiscard]] KR_EXPORT int linuxName(std::string_view systemName, std::string& out);

// Each returns 0 or a Linux errno value.
[[nodiscard]] KR_EXPORT int read(const std::string& path, std::string_view name, std::string& value,
                                 KRXattrOptions options);
[[nodiscard]] KR_EXPORT int write(const std::string& path, std::string_view name, std::string_view value,
                                  KRXattrOptions options);
[[nodiscard]] KR_EXPORT int remove(const std::string& path, std::string_view name, KRXattrOptions options);
[[nodiscard]] KR_EXPORT int list(const std::string& path, std::vector<std::string>& names, KRXattrOptions options);
// The size of the value, or -1 with errno set (Linux value).
KR_EXPORT ssize_t size(const std::string& path, std::string_view name, KRXattrOptions options);

}  // namespace kr::xattr
