// Errors of the file functions of Ostrabase and of the Kelvane file layer
// below it (which makes its errors through the factory installed here).
// Nothing here is exported.
#pragma once

#include "Kelvane/KRErrorFactory.h"
#include "Ostrabase/RZError.h"

namespace rz::files {

// An error of the POSIX domain for a Linux errno (translated to the platform's
// number), with the URL (RZURLErrorKey), its path (RZFilePathErrorKey) and the
// text (RZDebugDescriptionErrorKey) in the user info when given.
kr::Ref<const RZError> posixError(int linuxErrno, KRURLRef url, const char* description = nullptr);

// Stores it in *error when error is not null.
void setPOSIXError(kr::Ref<const RZError>* error, int linuxErrno, KRURLRef url, const char* description = nullptr);

// The error for Kelvane's description of one.
kr::Ref<const RZError> errorWithInfo(const KRErrorInfo& info);

}  // namespace rz::files
