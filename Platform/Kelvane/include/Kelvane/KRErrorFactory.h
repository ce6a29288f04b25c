// KRErrorFactory.h — how Kelvane makes error objects.
//
// Error objects (kr::Error, the class KRErrorRef points to) belong to the
// object layer above Kelvane. That layer installs a factory here when it is
// loaded; Kelvane's functions that report errors (file resource values,
// extended attributes, bookmarks, atomic writes) call it. Without a factory
// they report no error object (the out-parameter is set to NULL) but still
// fail.
//
// Kelvane hands the factory a Linux errno for POSIX errors
// (codeIsLinuxErrno): the factory translates it to the platform's number, so
// that translation happens at this one seam.
//
// Installing is thread-safe; the factory must be callable from any thread.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

typedef struct KRErrorInfo {
  KRStringRef domain;         // the error domain ("RZPOSIXErrorDomain", "RZOSStatusErrorDomain", ...)
  int64_t code;               // the code in that domain, or a Linux errno (below)
  Boolean codeIsLinuxErrno;   // the code is a Linux errno to translate (POSIX domain only)
  Boolean isSet;              // the failed operation wrote (set) rather than read
  KRURLRef url;               // the URL concerned, or NULL
  KRStringRef description;    // a text for developers, or NULL
} KRErrorInfo;

// Returns an owned error, or NULL.
typedef KRErrorRef (*KRErrorFactory)(const KRErrorInfo* info);

KR_EXPORT void _KRSetErrorFactory(KRErrorFactory factory);

// An owned error made by the installed factory; NULL without one.
KR_EXPORT KRErrorRef _KRErrorCreateWithInfo(const KRErrorInfo* info);

KR_EXTERN_C_END
