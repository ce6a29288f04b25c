// QBErrors.h — how Quaybell reports failures: status codes (OSStatus, 0 for
// success) and error objects (RZError), the one constructor of every error,
// and the conversions between errors, statuses and POSIX error numbers.
//
// - Every error the system makes goes through _QBMakeRZErrorImpl, which adds
//   "_QBFunction" (the making function's full name) and "_QBLine" (its source
//   line) to the user info; _QBMakeRZError supplies both from the call site.
// - POSIX numbers here are the platform's (RZPOSIXError.h), never Linux errno
//   values; _QBGetOSStatusFromPOSIXErrorCode(-1) reads the thread's errno and
//   translates it first.
// - The conversions never fail: what has nothing to go on becomes
//   kQBUnknownError (-10810), a POSIX number without a row -36.
// - Every function is thread-safe. Errors are immutable.
#pragma once

#include <functional>
#include <string>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "VXStore/VXStoreBase.h"

QB_EXTERN_C_BEGIN

// The statuses Quaybell reports and compares, by name. The system's own names
// are used where it has them (kQBApplicationNotFoundErr); the store
// library's statuses keep its values (VXStoreBase.h) under Quaybell's names.
enum : OSStatus {
  // General statuses of the platform.
  kQBParamErr = -50,            // a missing or invalid parameter
  kQBBadNameErr = -37,          // a name or path that cannot be used
  kQBOutOfMemoryErr = -41,      // no memory
  kQBMemFullErr = -108,         // no memory for a container asked for
  kQBFileNotFoundErr = -43,     // the item does not exist
  kQBPermissionErr = -54,       // the caller may not do it
  kQBProcessNotFoundErr = -600,  // no such process, or one without an application
  kQBDirectoryNotFoundErr = -120,
  kQBPathTooLongErr = -2110,    // a path longer than its buffer, or not representable
  kQBWindowServerUnavailableErr = -3296,  // the platform has no such function

  // The store library's statuses.
  kQBStoreCannotAllocateErr = kVXStoreErrCannotAllocate,  // -9493: no room, or a file that cannot be used
  kQBStoreValidationErr = kVXStoreErrValidation,          // -9491: the store failed validation
  kQBStoreMissingErr = kVXStoreErrMissing,                // -9499: no such table, unit, string or binding
  kQBStoreBadFormatErr = kVXStoreErrBadFormat,            // -9496: the bytes are not a store
  kQBStoreWrongVersionErr = kVXStoreErrWrongVersion,      // -9489: a store of another format version

  // Quaybell's own statuses.
  kQBUnknownVersionErr = -10650,      // data of a format version this build does not know
  kQBExtensionNotAllowedErr = -10651,  // an extension its bundle may not hold (inside a snaplet)
  kQBFoundEnclosingBundleErr = -10654,  // the unit given is that of the executable's enclosing bundle
  kQBNotCachedErr = -10655,           // a value asked for without I/O is not cached
  kQBCannotReadErr = -10659,          // the process may not read the item
  kQBWindowsExecutableErr = -10661,   // the item is an executable of another system: nothing here opens it
  kQBUnknownError = -10810,           // nothing to go on
  kQBDataUnavailableErr = -10813,     // the data asked for is not there (no database, no value)
  kQBApplicationNotFoundErr = -10814, // no bundle data for the unit
  kQBUnknownTypeErr = -10815,         // no type for it: a type unit that vanished, a node of no known kind
  kQBDataErr = -10817,                // the data is not what was asked for (a mismatch, a short record)
  kQBUnitNotStoredErr = -10819,       // a registration's unit could not be stored
  kQBBundleClassNotRegisteredErr = -10811,  // a node of a bundle class the bundle table does not keep
  kQBUntrustedReplacementErr = -10675,  // an untrusted registration may not replace a trusted bundle
  kQBServerCommunicationError = -10822,  // the daemon cannot be reached
  kQBCannotSetInfoErr = -10823,          // the item may not take the setting asked for

  // Statuses of items, their attributes and the legacy interfaces.
  kQBUnimplementedErr = -4,            // nothing in this process does it
  kQBEndOfFileErr = -39,               // no more bytes (a file without a resource fork)
  kQBNotAFileErr = -1302,              // an item other than a regular file where one is needed
  kQBAttributeChangedErr = -1304,      // an attribute changed while it was read
  kQBNoLocationURLErr = -1427,         // no URL can be had from an internet-location file
  kQBCoercionFailedErr = -1700,        // a descriptor that does not convert to the type asked for
  kQBWrongValueKindErr = -2114,        // a value of the wrong kind
  kQBNoCodeStringErr = -4960,          // a four-character code without a string form
  kQBNewerFormatErr = -10650,          // stored data of a newer format
  kQBAttributeNotFoundErr = -10662,    // the attribute asked for is not there
  kQBAttributeNotSettableErr = -10663, // the attribute cannot be set
};

// The error domain of application workspace answers: 110, 113 (no such
// value), 118.
QB_EXPORT extern const KRStringRef QBApplicationWorkspaceErrorDomain;

// A new error (owned: the caller releases it) with the domain, the code and a
// copy of userInfo (may be NULL) plus "_QBFunction" and "_QBLine", which
// replace entries of the same name.
QB_EXPORT const RZError* _QBMakeRZErrorImpl(KRStringRef domain, int64_t code, const char* function, int32_t line,
                                            KRDictionaryRef userInfo);

// True exactly when status is 0. Not QB_NODISCARD: the answer only restates
// whether the given status was 0; the conversion itself cannot fail. For a nonzero status and a non-NULL
// outError, stores a new error: statuses 100000 to 100999 and -3278 to -3200
// carry a POSIX number (status - 100000, -3200 - status), any other status is
// an error of the OSStatus domain. Nothing is stored for status 0.
QB_EXPORT Boolean _QBGetRZErrorFromOSStatusImpl(OSStatus status, kr::Ref<const RZError>* outError, const char* function,
                                                int32_t line);

// The status an error stands for (NULL: kQBUnknownError).
QB_NODISCARD QB_EXPORT OSStatus _QBGetOSStatusFromRZError(const RZError* error);

// The status of a platform POSIX error number; -1 takes the thread's errno.
QB_NODISCARD QB_EXPORT OSStatus _QBGetOSStatusFromPOSIXErrorCode(int errnum);

// Whether the error is the IPC connection-interrupted error (general domain,
// code 4097).
QB_EXPORT Boolean _QBRZErrorIsDWQConnectionInterrupted(const RZError* error);

// Calls block until its error is not the connection-interrupted error, at
// most 10 times, and returns the last error (owned; NULL after a success).
QB_EXPORT const RZError* _QBRetryForConnectionInterrupted(const std::function<kr::Ref<const RZError>()>& block);

// What a status means, in a few words for people ("no application claims
// it" for -10814, "not permitted" for -54, "no such file" for -43); a
// status of the POSIX range (100000 to 100999) by its number's text; NULL
// for a status without words. The one table of these words: the tools and
// the daemons print statuses through it.
QB_EXPORT const char* _QBGetStatusWords(OSStatus status);

QB_EXTERN_C_END

namespace Quaybell {

inline kr::Ref<const RZError> makeRZError(KRStringRef domain, int64_t code, const char* function, int32_t line,
                                          KRDictionaryRef userInfo = nullptr) {
  return kr::Ref<const RZError>::adopt(_QBMakeRZErrorImpl(domain, code, function, line, userInfo));
}

// "<status>: <words>" ("-10814: no application claims it"), or "status
// <status>" for one without words; with an error that gives a reason (its
// failure reason, localized description or debug description, or those of
// an error under it), ": <reason>" after that.
QB_EXPORT std::string statusInWords(OSStatus status, const RZError* error = nullptr);
// The reason an error gives, as above; empty when it gives none.
QB_EXPORT std::string reasonOfError(const RZError* error);

inline kr::Ref<const RZError> retryForConnectionInterrupted(const std::function<kr::Ref<const RZError>()>& block) {
  return kr::Ref<const RZError>::adopt(_QBRetryForConnectionInterrupted(block));
}

}  // namespace Quaybell

// The convenience forms: the calling function's full name and line go into
// the error.
#define _QBMakeRZError(domain, code, userInfo) \
  ::Quaybell::makeRZError((domain), (code), __PRETTY_FUNCTION__, __LINE__, (userInfo))
#define _QBGetRZErrorFromOSStatus(status, outError) \
  _QBGetRZErrorFromOSStatusImpl((status), (outError), __PRETTY_FUNCTION__, __LINE__)
