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
//   kQBUnknownError (-10810), a POSIX number without a row kQBIOErr (-36).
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
  kQBIOErr = -36,               // an I/O failure, or a POSIX number without a status of its own
  kQBNoSuchVolumeErr = -35,     // the volume asked for is not there
  kQBDiskFullErr = -34,         // no room on the volume (ENOSPC, EDQUOT)
  kQBTooManyFilesOpenErr = -42,  // EMFILE
  kQBFileBusyErr = -47,         // EBUSY, ENOTEMPTY
  kQBDuplicateFileErr = -48,    // EEXIST
  kQBBadFileReferenceErr = -51,  // EBADF
  kQBWritePermissionErr = -61,  // EROFS: the volume is read-only
  kQBUserCanceledErr = -128,    // the user cancelled
  kQBNoUserInteractionErr = -610,  // POSIX 125: the operation was cancelled without the user
  kQBAccessDeniedErr = -5000,   // EACCES, EAUTH
  kQBNotADirectoryErr = -1407,  // an item other than a folder where one is needed
  kQBNoIconDataErr = -2582,     // no icon data wanted or available
  // Statuses 100000 to 100999 and kQBPOSIXStatusLast to kQBPOSIXStatusFirst
  // carry a POSIX number (status - 100000, kQBPOSIXStatusFirst - status).
  kQBPOSIXStatusFirst = -3200,
  kQBPOSIXStatusLast = -3278,

  // Statuses of events (the event library's values).
  kQBEventDescriptorNotFoundErr = -1701,  // a parameter or attribute the event lacks
  kQBEventWrongDataTypeErr = -1703,       // a parameter of the wrong type
  kQBEventNotHandledErr = -1708,          // no handler took the event
  kQBEventTimeoutErr = -1712,             // no reply in time
  kQBEventRefusedErr = -10003,            // a handler refused the event
  kQBEventNoPrivilegeErr = -10004,        // the event's sender lacks the privilege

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
  kQBMalformedLocErr = -10400,           // an internet-location file without a usable URL
  kQBAlreadyRunningStatus = -10652,      // a result, not a failure: the running instance is reused
  kQBSelfProhibitedErr = -10653,         // a launch of the launcher itself, which it forbids
  kQBBackupSnapshotErr = -10657,         // a bundle in a backup snapshot or generational storage
  kQBJavaRuntimeMissingErr = -10658,     // the bundle needs a runtime that is not installed
  kQBInTrashErr = -10660,                // the application lies in the trash
  kQBLaterSystemVersionRequiredErr = -10664,  // a later system version is required
  kQBPowerPCOnlyErr = -10665,            // every slice is a PowerPC slice
  kQBGarbageCollectionRequiredErr = -10666,  // the bundle requires garbage collection
  kQBProtectedFolderErr = -10667,        // the bundle lies in a folder the system protects
  kQBLaunchNeedsToGoThruHelperErr = -10668,  // the UI agent must carry the launch out
  kQBNeedsTranslationErr = -10669,       // the application needs binary translation
  kQBNoOtherInstanceErr = -10670,        // a platform restriction forbids another instance
  kQBBadExecutableErr = -10671,          // the executable cannot be launched
  kQBRefusedByPolicyErr = -10673,        // refused by the system-policy preflight
  kQBTemplateProxyErr = -10674,          // the template application's proxy cannot be used
  kQBBeingUpdatedErr = -10699,           // the application is being updated
  kQBI386OnlyErr = -10386,               // the bundle holds a 32-bit Intel slice
  kQBNothingMoreToDoErr = -10818,        // a document launch that has nothing more to do
  kQBNoApplicationForItemErr = -10820,   // no application can open the item
  kQBIncompatibleSystemVersionErr = -10825,  // the bundle does not run on this system version
  kQBNoLaunchPermissionErr = -10826,     // the launch is not permitted (quarantine, no token)
  kQBNoExecutableErr = -10827,           // the bundle has no executable to launch
  kQBCompatibilityEnvironmentErr = -10828,  // an old compatibility environment is not supported
  kQBMultipleSessionsNotSupportedErr = -10829,  // the application runs in another session

  // Statuses of template applications.
  kQBTemplateValidationErr = -10401,     // a template application failed validation
  kQBTemplateSignatureMismatchErr = -10410,  // the signature on disk is not the one expected
  kQBTemplateNotInVaultErr = -10411,     // no record of the template application in the data vault
  kQBTemplateServiceUnavailableErr = -10420,  // no connection to the template service
  kQBTemplateDirectoryErr = -10421,      // the template directory cannot be used

  // Statuses of the session daemon.
  kQBSessionNotPermittedToComeFrontErr = -13050,
  kQBSessionAlreadyCheckedInErr = -13052,  // also: a process already registered for the pid
  kQBSessionIsZeroErr = -13054,
  kQBSessionNoConnectionErr = -13056,
  kQBSessionUnknownNotificationErr = -13057,

  // Statuses of application workspace requests, links and maintenance.
  kQBDoesNotClaimCategoryTypeErr = -105,  // the application does not claim the category's content type
  kQBAppLinkDisabledErr = -912,           // the link is disabled
  kQBNotInTestRigErr = -5500,             // a testing request outside the test rig

  // Statuses of items, their attributes and the legacy interfaces.
  kQBUnimplementedErr = -4,            // nothing in this process does it
  kQBEndOfFileErr = -39,               // no more bytes (a file without a resource fork)
  kQBNotAFileErr = -1302,              // an item other than a regular file where one is needed
  kQBAttributeChangedErr = -1304,      // an attribute changed while it was read
  kQBNoLocationURLErr = -1427,         // no URL can be had from an internet-location file
  kQBCoercionFailedErr = -1700,        // a descriptor that does not convert to the type asked for
  kQBWrongValueKindErr = -2114,        // a value of the wrong kind
  kQBNoCodeStringErr = -4960,          // a four-character code without a string form, or a platform
                                       // object (a string, URL or array) that could not be made
  kQBNewerFormatErr = kQBUnknownVersionErr,  // stored data of a newer format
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
// carry a POSIX number (status - 100000, kQBPOSIXStatusFirst - status), any other status is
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
