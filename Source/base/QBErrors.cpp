// Making errors and converting between errors, statuses and POSIX numbers.
#include "base/QBErrors.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBLogging.h"

namespace Quaybell {

// Builds errors that carry the function and line that made them, and converts between errors,
// OSStatus values and POSIX numbers. _QBMakeRZErrorImpl puts the two entries into the user info,
// and _QBGetOSStatusFromRZError reads them back for its debug log. On the way to a status,
// statusOfError decides by domain and otherwise follows the underlying errors, while POSIX codes
// go through _QBGetOSStatusFromPOSIXErrorCode to the table in statusForPOSIXNumber. That table
// maps several numbers to one status, so a round trip need not give back the same number.
KRStringRef functionErrorKey() noexcept { return KRSTR("_QBFunction"); }

kr::Ref<const RZError> makeRZErrorWithDebugDescription(KRStringRef domain, int64_t code, const char* function,
                                                       int32_t line, std::string_view debugDescription) {
  // Stays null for an empty description, so makeRZError then gets no user info instead of an empty
  // dictionary.
  kr::Ref<KRDictionaryRef> info;
  if (!debugDescription.empty()) {
    kr::Ref<KRStringRef> text = kr::makeString(debugDescription);
    info = kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, text.get(), nullptr, nullptr));
  }
  return makeRZError(domain, code, function, line, info.get());
}
KRStringRef lineErrorKey() noexcept { return KRSTR("_QBLine"); }

OSStatus statusForPOSIXNumber(int32_t number) noexcept {
  if (number < -1) return number;  // taken to be a status already
  switch (number) {
    case 0:
      return 0;
    case kRZPOSIXErrorEPERM:
      return kQBPermissionErr;
    case kRZPOSIXErrorENOENT:
      return kQBFileNotFoundErr;
    case kRZPOSIXErrorEBADF:
      return kQBBadFileReferenceErr;
    case kRZPOSIXErrorENOMEM:
    case kRZPOSIXErrorENFILE:
      return kQBOutOfMemoryErr;
    case kRZPOSIXErrorEACCES:
    case kRZPOSIXErrorEAUTH:
      return kQBAccessDeniedErr;
    case kRZPOSIXErrorEBUSY:
    case kRZPOSIXErrorENOTEMPTY:
      return kQBFileBusyErr;
    case kRZPOSIXErrorEEXIST:
      return kQBDuplicateFileErr;
    case kRZPOSIXErrorENOTDIR:
      return kQBDirectoryNotFoundErr;
    case kRZPOSIXErrorEINVAL:
      return kQBParamErr;
    case kRZPOSIXErrorEMFILE:
      return kQBTooManyFilesOpenErr;
    case kRZPOSIXErrorENOSPC:
    case kRZPOSIXErrorEDQUOT:
      return kQBDiskFullErr;
    case kRZPOSIXErrorEROFS:
      return kQBWritePermissionErr;
    case kRZPOSIXErrorENOTSUP:
    case kRZPOSIXErrorENOSYS:
      return kQBUnimplementedErr;
    case kRZPOSIXErrorENAMETOOLONG:
      return kQBBadNameErr;
    case 125:
      return kQBNoUserInteractionErr;
    default:
      if (number >= 107 && number <= 162) return kQBUnknownError;
      return kQBIOErr;
  }
}

namespace {

// Errors are immutable, so a chain of underlying errors cannot loop; the bound
// still keeps a damaged or hostile chain from recursing without end.
constexpr int kMaxUnderlyingDepth = 64;

QB_NODISCARD OSStatus statusOfError(const RZError* error, int depth) {
  if (!error) return kQBUnknownError;
  if (error->hasDomain(RZOSStatusErrorDomain)) return static_cast<OSStatus>(error->code());
  if (error->hasDomain(RZPOSIXErrorDomain)) return _QBGetOSStatusFromPOSIXErrorCode(static_cast<int>(error->code()));
  if (error->hasDomain(RZMochrelErrorDomain)) {
    if (error->code() >= RZDWQConnectionErrorMinimum && error->code() <= RZDWQConnectionErrorMaximum) {
      QB_LOG_ERROR(_QBErrorLog(), "DWQ error encountered: %{public}@", error);
      return kQBServerCommunicationError;
    }
    if (error->code() == RZFileNoSuchFileError) return kQBFileNotFoundErr;
  }
  const RZError* underlying = error->underlyingError();
  if (underlying && underlying != error && depth < kMaxUnderlyingDepth) return statusOfError(underlying, depth + 1);
  QB_LOG_ERROR(_QBErrorLog(),
               "Quaybell, forced to convert an RZError to an OSStatus, came up with kQBUnknownError for %{public}@",
               error);
  return kQBUnknownError;
}

}  // namespace

}  // namespace Quaybell

const KRStringRef QBApplicationWorkspaceErrorDomain = KRSTR("QBApplicationWorkspaceErrorDomain");

// The caller owns the returned error, because leak() gives up the reference held here. The entries
// go into a mutable copy, so the caller's userInfo stays as it was.
const RZError* _QBMakeRZErrorImpl(KRStringRef domain, int64_t code, const char* function, int32_t line,
                                  KRDictionaryRef userInfo) {
  kr::Ref<KRMutableDictionaryRef> info =
      userInfo ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, userInfo))
               : kr::adopt(KRDictionaryCreateMutable(nullptr, 2, &kKRTypeDictionaryKeyCallBacks,
                                                     &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRStringRef> functionName = kr::makeString(function ? function : "");
  // makeString can yield null for the given name; the empty string then takes its place, so that
  // the entry still has a value.
  if (!functionName) functionName = kr::makeString("");
  const int32_t lineValue = line;
  kr::Ref<KRNumberRef> lineNumber = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &lineValue));
  KRDictionarySetValue(info, Quaybell::functionErrorKey(), functionName.get());
  KRDictionarySetValue(info, Quaybell::lineErrorKey(), lineNumber.get());
  QB_LOG_DEBUG(_QBErrorLog(), "Constructing RZError %{public}@/%li at %{public}s:%i", domain, code,
               function ? function : "", line);
  return RZError::errorWithDomain(domain, code, info).leak();
}

Boolean _QBGetRZErrorFromOSStatusImpl(OSStatus status, kr::Ref<const RZError>* outError, const char* function,
                                      int32_t line) {
  if (!outError || status == 0) return status == 0;
  KRStringRef domain = RZOSStatusErrorDomain;
  int64_t code = status;
  if (status >= 100000 && status <= 100999) {
    domain = RZPOSIXErrorDomain;
    code = status - 100000;
  } else if (status >= kQBPOSIXStatusLast && status <= kQBPOSIXStatusFirst) {
    domain = RZPOSIXErrorDomain;
    code = kQBPOSIXStatusFirst - status;
  }
  *outError = Quaybell::makeRZError(domain, code, function, line);
  QB_LOG_DEBUG(_QBErrorLog(), "Converted OSStatus %li to error %{public}@", static_cast<long>(status), *outError);
  return false;
}

OSStatus _QBGetOSStatusFromRZError(const RZError* error) {
  const OSStatus status = Quaybell::statusOfError(error, 0);
  const Log::Handle* log = _QBErrorLog();
  // The user info is looked up only when the debug level is on. An error without the function
  // entry was not made by _QBMakeRZErrorImpl and gets the shorter message.
  if (error && log->enabled(Log::Level::Debug)) {
    const kr::Object* function = error->userInfoValue(Quaybell::functionErrorKey());
    if (function) {
      QB_LOG_DEBUG(log,
                   "Quaybell constructed an error at %{public}@:%{public}@, translating to OSStatus %li: %{public}@",
                   function, error->userInfoValue(Quaybell::lineErrorKey()), static_cast<long>(status), error);
    } else {
      QB_LOG_DEBUG(log, "Quaybell encountered an error, converting to OSStatus %li: %{public}@",
                   static_cast<long>(status), error);
    }
  }
  return status;
}

OSStatus _QBGetOSStatusFromPOSIXErrorCode(int errnum) {
  int32_t number = errnum;
  OSStatus status;
  if (errnum == -1) {
    // Read before anything else can change it.
    const int linuxErrno = errno;
    if (linuxErrno == -1 || linuxErrno == 0) {
      // A failure whose errno says nothing must not become success (0).
      number = linuxErrno;
      status = kQBIOErr;
    } else {
      number = RZPOSIXErrorFromLinuxErrno(linuxErrno);
      status = Quaybell::statusForPOSIXNumber(number);
    }
  } else {
    status = Quaybell::statusForPOSIXNumber(number);
  }
  QB_LOG_DEBUG(_QBErrorLog(), "Converted POSIX error %i (%{public}s) to OSStatus %li", number,
               RZPOSIXErrorGetMessage(number), static_cast<long>(status));
  return status;
}

Boolean _QBRZErrorIsDWQConnectionInterrupted(const RZError* error) {
  return error && error->hasDomain(RZMochrelErrorDomain) && error->code() == RZDWQConnectionInterrupted;
}

// Runs the block up to ten times without a pause, repeating only while it reports an interrupted
// connection; success or another error ends the loop. The block must therefore bear being run
// again. The last result goes to the caller, who owns it; null means success.
const RZError* _QBRetryForConnectionInterrupted(const std::function<kr::Ref<const RZError>()>& block) {
  constexpr int kMaxCalls = 10;
  kr::Ref<const RZError> error;
  for (int call = 0; call < kMaxCalls; ++call) {
    error = block();
    if (!_QBRZErrorIsDWQConnectionInterrupted(error)) break;
  }
  return error.leak();
}

namespace {

struct StatusWords {
  OSStatus status;
  const char* words;
};

// Sorted by status, for the binary search below.
constexpr StatusWords kStatusWords[] = {
    {kQBSessionUnknownNotificationErr, "no such notification receiver"},
    {kQBSessionNoConnectionErr, "no connection to the session daemon"},
    {kQBSessionIsZeroErr, "no session"},
    {kQBSessionAlreadyCheckedInErr, "the session already knows an application of that process"},
    {kQBSessionNotPermittedToComeFrontErr, "not permitted to come forward"},
    {kQBMultipleSessionsNotSupportedErr, "the application runs in another session"},
    {kQBNoExecutableErr, "the application has no executable"},
    {kQBNoLaunchPermissionErr, "not permitted to launch"},
    {kQBCannotSetInfoErr, "the item may not take that setting"},
    {kQBServerCommunicationError, "the daemon cannot be reached"},
    {kQBUnitNotStoredErr, "its unit could not be stored"},
    {kQBDataErr, "the data is not what was asked for"},
    {kQBUnknownTypeErr, "no type for it"},
    {kQBApplicationNotFoundErr, "no application claims it"},
    {kQBDataUnavailableErr, "the data is not there"},
    {kQBBundleClassNotRegisteredErr, "not a bundle of a kind the database keeps"},
    {kQBUnknownError, "unknown failure"},
    {kQBBeingUpdatedErr, "the application is being updated"},
    {kQBUntrustedReplacementErr, "an untrusted registration may not replace a trusted bundle"},
    {kQBTemplateProxyErr, "a template application cannot be launched this way"},
    {kQBRefusedByPolicyErr, "refused by the execution policy"},
    {kQBBadExecutableErr, "not an executable this machine can run"},
    {kQBNoOtherInstanceErr, "no other instance of it may run"},
    {kQBNeedsTranslationErr, "it needs a translator that is not installed"},
    {kQBLaunchNeedsToGoThruHelperErr, "the UI agent must carry it out"},
    {kQBAttributeNotSettableErr, "the attribute cannot be set"},
    {kQBAttributeNotFoundErr, "no such attribute"},
    {kQBWindowsExecutableErr, "an executable of another system"},
    {kQBCannotReadErr, "the item may not be read"},
    {kQBNotCachedErr, "not cached"},
    {kQBFoundEnclosingBundleErr, "the unit is that of the enclosing bundle"},
    {kQBSelfProhibitedErr, "an application may not launch itself"},
    {kQBAlreadyRunningStatus, "already running"},
    {kQBExtensionNotAllowedErr, "an extension its bundle may not hold"},
    {kQBUnknownVersionErr, "data of a newer format"},
    {kQBStoreMissingErr, "no such table, unit, string or binding in the store"},
    {kQBStoreBadFormatErr, "not a store"},
    {kQBStoreCannotAllocateErr, "no room in the store"},
    {kQBStoreValidationErr, "the store failed validation"},
    {kQBStoreWrongVersionErr, "a store of another format version"},
    {kQBAccessDeniedErr, "access denied"},
    {kQBNoCodeStringErr, "a four-character code without a string form"},
    {kQBWindowServerUnavailableErr, "the platform has no such function"},
    {kQBWrongValueKindErr, "a value of the wrong kind"},
    {kQBPathTooLongErr, "a path too long"},
    {kQBCoercionFailedErr, "a value that does not convert"},
    {kQBNoLocationURLErr, "no URL in the location file"},
    {kQBAttributeChangedErr, "it changed while it was read"},
    {kQBNotAFileErr, "not a regular file"},
    {kQBNoUserInteractionErr, "no such connection"},
    {kQBProcessNotFoundErr, "no such process"},
    {kQBDirectoryNotFoundErr, "no such folder"},
    {kQBMemFullErr, "out of memory"},
    {kQBWritePermissionErr, "read-only"},
    {kQBPermissionErr, "not permitted"},
    {kQBBadFileReferenceErr, "a bad file reference"},
    {kQBParamErr, "a bad parameter"},
    {kQBDuplicateFileErr, "it already exists"},
    {kQBFileBusyErr, "busy"},
    {kQBFileNotFoundErr, "no such file"},
    {kQBTooManyFilesOpenErr, "too many files open"},
    {kQBOutOfMemoryErr, "out of memory"},
    {kQBEndOfFileErr, "end of file"},
    {kQBBadNameErr, "a bad name"},
    {kQBIOErr, "input/output error"},
    {kQBDiskFullErr, "the disk is full"},
    {kQBUnimplementedErr, "not implemented"},
};

constexpr bool sortedByStatus() {
  for (size_t i = 1; i < std::size(kStatusWords); ++i)
    if (kStatusWords[i - 1].status >= kStatusWords[i].status) return false;
  return true;
}
static_assert(sortedByStatus(), "the status words are searched by status");

}  // namespace

const char* _QBGetStatusWords(OSStatus status) {
  if (status >= 100000 && status <= 100999) return RZPOSIXErrorGetMessage(status - 100000);
  const StatusWords* end = std::end(kStatusWords);
  const StatusWords* found = std::lower_bound(std::begin(kStatusWords), end, status,
                                              [](const StatusWords& row, OSStatus s) { return row.status < s; });
  return found != end && found->status == status ? found->words : nullptr;
}

namespace Quaybell {

namespace {

// The first string of the error's user info under one of the keys.
std::string userInfoText(const RZError* error) {
  for (KRStringRef key : {RZLocalizedFailureReasonErrorKey, RZLocalizedDescriptionKey, RZDebugDescriptionErrorKey}) {
    const kr::Object* value = error->userInfoValue(key);
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) {
      const std::string_view text = kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(value)));
      if (!text.empty()) return std::string(text);
    }
  }
  return {};
}

}  // namespace

std::string reasonOfError(const RZError* error) {
  for (int depth = 0; error && depth < kMaxUnderlyingDepth; ++depth, error = error->underlyingError())
    if (std::string reason = userInfoText(error); !reason.empty()) return reason;
  return {};
}

std::string statusInWords(OSStatus status, const RZError* error) {
  const char* words = _QBGetStatusWords(status);
  std::string text = words ? std::to_string(status) + ": " + words : "status " + std::to_string(status);
  if (std::string reason = reasonOfError(error); !reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace Quaybell
