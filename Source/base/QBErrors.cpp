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

KRStringRef functionErrorKey() noexcept { return KRSTR("_QBFunction"); }

kr::Ref<const RZError> makeRZErrorWithDebugDescription(KRStringRef domain, int64_t code, const char* function,
                                                       int32_t line, std::string_view debugDescription) {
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

const RZError* _QBMakeRZErrorImpl(KRStringRef domain, int64_t code, const char* function, int32_t line,
                                  KRDictionaryRef userInfo) {
  kr::Ref<KRMutableDictionaryRef> info =
      userInfo ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, userInfo))
               : kr::adopt(KRDictionaryCreateMutable(nullptr, 2, &kKRTypeDictionaryKeyCallBacks,
                                                     &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRStringRef> functionName = kr::makeString(function ? function : "");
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
    {-13057, "no such notification receiver"},
    {-13056, "no connection to the session daemon"},
    {-13054, "no session"},
    {-13052, "the session already knows an application of that process"},
    {-13050, "not permitted to come forward"},
    {-10829, "the application runs in another session"},
    {-10827, "the application has no executable"},
    {-10826, "not permitted to launch"},
    {-10823, "the item may not take that setting"},
    {-10822, "the daemon cannot be reached"},
    {-10819, "its unit could not be stored"},
    {-10817, "the data is not what was asked for"},
    {-10815, "no type for it"},
    {-10814, "no application claims it"},
    {-10813, "the data is not there"},
    {-10811, "not a bundle of a kind the database keeps"},
    {-10810, "unknown failure"},
    {-10699, "the application is being updated"},
    {-10675, "an untrusted registration may not replace a trusted bundle"},
    {-10674, "a template application cannot be launched this way"},
    {-10673, "refused by the execution policy"},
    {-10671, "not an executable this machine can run"},
    {-10670, "no other instance of it may run"},
    {-10669, "it needs a translator that is not installed"},
    {-10668, "the UI agent must carry it out"},
    {-10663, "the attribute cannot be set"},
    {-10662, "no such attribute"},
    {-10661, "an executable of another system"},
    {-10659, "the item may not be read"},
    {-10655, "not cached"},
    {-10654, "the unit is that of the enclosing bundle"},
    {-10653, "an application may not launch itself"},
    {-10652, "already running"},
    {-10651, "an extension its bundle may not hold"},
    {-10650, "data of a newer format"},
    {-9499, "no such table, unit, string or binding in the store"},
    {-9496, "not a store"},
    {-9493, "no room in the store"},
    {-9491, "the store failed validation"},
    {-9489, "a store of another format version"},
    {-5000, "access denied"},
    {-4960, "a four-character code without a string form"},
    {-3296, "the platform has no such function"},
    {-2114, "a value of the wrong kind"},
    {-2110, "a path too long"},
    {-1700, "a value that does not convert"},
    {-1427, "no URL in the location file"},
    {-1304, "it changed while it was read"},
    {-1302, "not a regular file"},
    {-610, "no such connection"},
    {-600, "no such process"},
    {-120, "no such folder"},
    {-108, "out of memory"},
    {-61, "read-only"},
    {-54, "not permitted"},
    {-51, "a bad file reference"},
    {-50, "a bad parameter"},
    {-48, "it already exists"},
    {-47, "busy"},
    {-43, "no such file"},
    {-42, "too many files open"},
    {-41, "out of memory"},
    {-39, "end of file"},
    {-37, "a bad name"},
    {-36, "input/output error"},
    {-34, "the disk is full"},
    {-4, "not implemented"},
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
