// Shared pieces of Kelvane's file functions: the path of a file URL and the
// making of their errors. Nothing here is exported.
#pragma once

#include "Kelvane/KRBase.h"

#include <string>

namespace kr::files {

// The error domains, with the texts of the object layer's constants.
KRStringRef posixDomain() noexcept;
KRStringRef osStatusDomain() noexcept;
KRStringRef generalDomain() noexcept;  // the object library's general domain

// Codes of the general domain used here.
enum : int64_t {
  kFileNoSuchFile = 4,
  kFileReadCorruptFile = 259,
  kFileReadUnsupportedScheme = 262,
};

// The file-system path of a local file URL. Returns 0, EINVAL for NULL or a
// URL that is not a local file URL, or ENAMETOOLONG.
int filePath(KRURLRef url, std::string& out);

// realpath(3) as a string; "" on failure (errno set).
std::string realPath(const std::string& path);

// Stores an owned error in *error (when error is not NULL).
void setError(KRErrorRef* error, KRStringRef domain, int64_t code, KRURLRef url, bool isSet,
              const char* description = nullptr);
void setPOSIXError(KRErrorRef* error, int linuxErrno, KRURLRef url, bool isSet, const char* description = nullptr);

}  // namespace kr::files
