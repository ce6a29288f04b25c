// QBLaunchRequest.cpp — job labels, real paths, application types and the
// status of a launch request's outcome.
#include "launch/QBLaunchRequest.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "System/StoppedSpawn.h"
#include "VXStore/VXString.h"

// Works out the values a launch needs around the request to the lifecycle service, and turns the
// service's answer into an engine status. Labels and paths are built as text before the request.
// Afterwards shouldRetryLaunchWithoutJobLabel decides whether one repeat is worthwhile, and
// launchOutcomeForRequestError maps the final error to a status, an error object and the fate of
// the process handle. Both judge errors through inDomain and underlyingIsPOSIX, since a code means
// nothing without its domain. No state is shared between calls; what connects the functions is the
// error and the strings passed in.
const KRStringRef kQBTaskmereRequestErrorDomain = KRSTR("WQFRequestErrorDomain");

namespace {

const Log::Handle& log() { return *_QBOpenLog(); }

constexpr size_t kMaxExecutableNameLength = 32;

std::string freshUUIDString() {
  const kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
  const kr::Ref<KRStringRef> text = kr::adopt(KRUUIDCreateString(nullptr, uuid.get()));
  // The view points into text, which is released on return, so the characters are copied out
  // first.
  return std::string(kr::utf8(text.get()));
}

// The letters, digits and dots of the path's last component, in order, at
// most 32 of them.
std::string executableName(std::string_view path) {
  // A path ending in "/" leaves an empty last component, and the empty name sends
  // _QBCopyLaunchJobLabel to its UUID-only form.
  const size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string name;
  for (char c : file) {
    // The limit counts characters kept, not characters read, so dropped ones use up none of the
    // 32.
    if (name.size() >= kMaxExecutableNameLength) break;
    // Plain ASCII ranges, independent of the locale. Bytes of a multi-byte UTF-8 character match
    // none of them, so such a character vanishes whole and the cut at 32 cannot split one.
    // "my-tool_2.1" becomes "mytool2.1".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') name += c;
  }
  return name;
}

// The request errors that refuse a launch, and how each is logged.
struct RefusedRequest {
  int64_t code;
  OSStatus status;
  const char* name;
};
// Searched by code in launchOutcomeForRequestError. A code without a row also ends as
// kQBUnknownError, so the Failed row differs from that fallback only in the name it logs.
constexpr RefusedRequest kRefusedRequests[] = {
    {kWQFRequestErrorDenied, kQBLaunchNotPermittedErr, "WQFRequestErrorDenied"},
    {kWQFRequestErrorFailed, kQBUnknownError, "WQFRequestErrorFailed"},
    {kWQFRequestErrorLaunchPrevented, kQBLaunchBeingUpdatedErr, "WQFRequestErrorLaunchPrevented"},
};

// Compares the text of the domains, not the pointers, so an equal domain string from elsewhere
// matches. A null error is in no domain.
bool inDomain(const RZError* error, KRStringRef domain) {
  return error && kr::utf8(error->domain()) == kr::utf8(domain);
}

// Looks one level down only. The null check inside inDomain runs first, which is what makes
// reading underlying->code() valid.
bool underlyingIsPOSIX(const RZError* error, int64_t code) {
  const RZError* underlying = error ? error->underlyingError() : nullptr;
  return inDomain(underlying, RZPOSIXErrorDomain) && underlying->code() == code;
}

// The error must not be null, as it goes into the dictionary as a value; both callers have checked
// that. The original stays reachable as the underlying error of the new one.
kr::Ref<const RZError> wrapped(const RZError* error, OSStatus status) {
  const void* keys[] = {RZUnderlyingErrorKey};
  const void* values[] = {error};
  const kr::Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  return Quaybell::makeRZError(RZOSStatusErrorDomain, status, "_QBLaunchWithTaskmere", __LINE__, info.get());
}

}  // namespace

// With identifier "com.example.Edit" and unique false the label is
// "application.com.example.Edit.-", the same on each call. Without an identifier unique is ignored
// and a UUID is always added: "/usr/bin/my-tool" gives "application.mytool." followed by the UUID.
KRStringRef _QBCopyLaunchJobLabel(KRStringRef bundleIdentifier, KRStringRef executablePath, bool unique) {
  std::string label = "application.";
  if (bundleIdentifier) {
    label.append(kr::utf8(bundleIdentifier)).append(".").append(unique ? freshUUIDString() : "-");
  } else if (const std::string name = executableName(kr::utf8(executablePath)); !name.empty()) {
    label.append(name).append(".").append(freshUUIDString());
  } else {
    label.append(freshUUIDString());
  }
  return kr::makeString(label).leak();
}

kr::Ref<KRStringRef> realPathString(KRStringRef path) {
  const std::string_view text = kr::utf8(path);
  if (text.empty()) return nullptr;
  // The copy into a std::string supplies the terminating null that a string_view does not promise.
  // realpath also fails when a component of the path does not exist.
  char* resolved = ::realpath(std::string(text).c_str(), nullptr);
  if (!resolved) return nullptr;
  const std::string_view real(resolved);
  kr::Ref<KRStringRef> result;
  if (real == text)
    result = kr::Ref<KRStringRef>(path);
  else if (!real.empty())
    result = kr::makeString(real);
  // real is a view of this buffer, so it can be freed only after the comparison and the copy
  // above.
  std::free(resolved);
  return result;
}

KRStringRef applicationTypeKeyForBundleData(const QBBundleData* bundleData) {
  // Tested before UIElement, so a bundle with both flags counts as background only.
  if (bundleData && (bundleData->_bundleFlags & kQBBundleFlagBackgroundOnly)) return KRSTR("BackgroundOnly");
  if (bundleData && (bundleData->_bundleFlags & kQBBundleFlagUIElement)) return KRSTR("UIElement");
  return KRSTR("Foreground");
}

int applicationTypeRank(KRStringRef typeKey) {
  // Compared by content, so a key read back from elsewhere ranks like the constants of
  // applicationTypeKeyForBundleData.
  const std::string_view key = kr::utf8(typeKey);
  if (key == "BackgroundOnly") return 1;
  if (key == "UIElement") return 2;
  if (key == "Foreground") return 3;
  return 0;
}

bool boolValue(KRTypeRef object, bool defaultValue) {
  if (!object) return defaultValue;
  const KRTypeID type = KRGetTypeID(object);
  if (type == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(object));
  if (type == KRNumberGetTypeID()) {
    // Read as a double so that a fraction such as 0.5 counts as true instead of being cut to 0.
    double value = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(object), kKRNumberDoubleType, &value);
    return value != 0;
  }
  // An object of another type, a string for instance, gives the default just as null does.
  return defaultValue;
}

bool shouldRetryLaunchWithoutJobLabel(const RZError* error, bool launchedViaJobLabel) {
  // A request made without a job label fails the first test, so a repeat reported that way cannot
  // ask for another repeat.
  return launchedViaJobLabel && inDomain(error, kQBTaskmereRequestErrorDomain) &&
         error->code() == kWQFRequestErrorFailed && underlyingIsPOSIX(error, sys::kSpawnPOSIXInterrupted);
}

// Runs in three steps: the branches choose status and error, the error is then made to agree with
// the status, and last a missing process handle turns into a failure. The order of the branches
// matters, since the underlying POSIX cause is looked at before most request codes.
QBLaunchRequestOutcome launchOutcomeForRequestError(const RZError* error, bool hasProcess, KRStringRef bundleIdentifier,
                                                    KRStringRef executablePath, uint32_t asnHigh, uint32_t asnLow) {
  QBLaunchRequestOutcome out;
  const bool request = inDomain(error, kQBTaskmereRequestErrorDomain);
  const int64_t code = error ? error->code() : 0;
  if (!error || (request && code == kWQFRequestErrorAlreadyRunning)) {
    // No error, or the service says the application already runs.
  } else if (request && underlyingIsPOSIX(error, sys::kSpawnPOSIXBadExecutable)) {
    // Placed ahead of the code tests so that the precise cause wins: a request failed with
    // kWQFRequestErrorFailed over this POSIX code gives kQBLaunchBadExecutableErr, not the table's
    // kQBUnknownError. The process handle is not discarded here.
    out.status = kQBLaunchBadExecutableErr;
    out.error = kr::Ref<const RZError>(error);
  } else if (request && code == kWQFRequestErrorNone) {
    // Status stays 0 and the error is dropped, so with a process handle the launch counts as a
    // success.
    QB_LOG_DEBUG(log(),
                 "LAUNCH: Taskmere informed us that the launch of %{public}@ %{private}@ was successful but returned "
                 "WQFRequestErrorNone, so ignoring error %{public}@.",
                 bundleIdentifier, executablePath, error);
  } else if (request && code == kWQFRequestErrorInvalidParameters) {
    out.status = kQBLaunchParamErr;
    out.error = wrapped(error, kQBLaunchParamErr);
    QB_LOG_ERROR(log(),
                 "LAUNCH: Taskmere launch of %{public}@ %{private}@ returned WQFRequestErrorInvalidParameters, error "
                 "%{public}@, so returning paramErr/%{public}d",
                 bundleIdentifier, executablePath, error, out.status);
  } else if (request) {
    // Refusals and unknown request codes give up the process handle even if one came back, which
    // also brings them into the failure log below.
    out.discardProcess = true;
    out.error = kr::Ref<const RZError>(error);
    const RefusedRequest* row = std::find_if(std::begin(kRefusedRequests), std::end(kRefusedRequests),
                                             [&](const RefusedRequest& r) { return r.code == code; });
    const bool known = row != std::end(kRefusedRequests);
    out.status = known ? row->status : kQBUnknownError;
    QB_LOG_ERROR(log(),
                 "LAUNCH: Taskmere launch of %{public}@ %{private}@ returned %{public}s, error %{public}@, so "
                 "returning %{public}d",
                 bundleIdentifier, executablePath, known ? row->name : "unexpected value", error, out.status);
  } else if (inDomain(error, RZPOSIXErrorDomain) && code > 0) {
    // Only positive codes are converted; zero or a negative one in the POSIX domain falls to the
    // last branch.
    out.status = _QBGetOSStatusFromPOSIXErrorCode(static_cast<int>(code));
    out.error = kr::Ref<const RZError>(error);
    QB_LOG_ERROR(log(),
                 "LAUNCH: Taskmere launch of %{public}@ %{private}@ returned unexpected POSIX error %{public}@, "
                 "returning %{public}d",
                 bundleIdentifier, executablePath, error, out.status);
  } else {
    out.status = kQBUnknownError;
    out.error = kr::Ref<const RZError>(error);
    QB_LOG_ERROR(log(),
                 "LAUNCH: Taskmere launch of %{public}@ %{private}@ returned unexpected error %{public}@, returning "
                 "kQBUnknownErr/%{public}d.",
                 bundleIdentifier, executablePath, error, out.status);
  }
  // Keeps the two results consistent: whoever derives a status from the error must get out.status.
  // An error that already maps to it is passed on unwrapped.
  if (out.status != 0 && out.error && _QBGetOSStatusFromRZError(out.error.get()) != out.status)
    out.error = wrapped(out.error.get(), out.status);
  // Changes only the local copy, to share the failure path below; the caller learns of it through
  // out.discardProcess.
  if (out.discardProcess) hasProcess = false;
  if (!hasProcess) {
    QB_LOG_ERROR(log(),
                 "LAUNCH: request execute thru taskmere of 0x%{public}x-0x%{public}x %{public}@/%{private}@ failed with "
                 "error=%{public}@",
                 asnHigh, asnLow, bundleIdentifier, executablePath, out.error.get());
    // Reached when the branches found no failure yet no process exists, for example after a null
    // error. The wrapping step is past, so a dropped error stays null beside the failing status.
    if (out.status == 0) {
      out.status = kQBUnknownError;
      QB_LOG_ERROR(log(),
                   "LAUNCH: Returning kQBUnknownErr/%{public}d for 0x%{public}x-0x%{public}x %{public}@/%{private}@ "
                   "failed with error=%{public}@",
                   out.status, asnHigh, asnLow, bundleIdentifier, executablePath, out.error.get());
    }
  }
  return out;
}

kr::Ref<KRStringRef> constructExecutablePathFromBundleData(QBContext* context, QBBundleID bundleUnitID,
                                                           const QBBundleData* bundleData, KRStringRef bundlePath,
                                                           bool stripWrappedPath) {
  if (!context || !context->db || !bundleData || bundleUnitID == 0) {
    QB_LOG_INFO(log(), "LAUNCH: Assuming un-registered bundle path %{private}@ is executable path", bundlePath);
    return kr::Ref<KRStringRef>(bundlePath);
  }
  // Comes before the substituted-executable test, so a bare executable gets its own path whatever
  // its plist flags say.
  if (bundleData->_inoBundle == bundleData->_inoExec) return kr::Ref<KRStringRef>(bundlePath);
  if (bundleData->_plistContentFlags & kQBPlistContentHasSubstitutedExecutable) {
    QB_LOG_DEBUG(log(),
                 "LAUNCH: Launching application %{private}@ which is kQBBundlePlistFlagHasSubstitutedExecutable, so "
                 "returning NULL for executable path.",
                 bundlePath);
    return nullptr;
  }
  VXStoreRef store = context->db->store();
  // path below is a view into this string, so recorded has to live until the result is built.
  const kr::Ref<KRStringRef> recorded = kr::adopt(_VXStringCopyKRString(store, bundleData->base.execPath));
  std::string_view path = kr::utf8(recorded.get());
  std::string kept;
  if (stripWrappedPath && (bundleData->moreFlags & kQBBundleMoreFlagIsWrapper)) {
    const kr::Ref<KRStringRef> wrapped = kr::adopt(_VXStringCopyKRString(store, bundleData->wrappedRelativePath));
    const std::string_view prefix = kr::utf8(wrapped.get());
    // A recorded path that does not start with the prefix is kept whole. With the prefix
    // "Wrapped/Edit.app", "Wrapped/Edit.app/Contents/Edit" is cut to "Contents/Edit".
    if (!prefix.empty() && path.substr(0, prefix.size()) == prefix) {
      path.remove_prefix(prefix.size());
      // The join at the end adds its own "/", so one left here would be doubled.
      if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    }
  }
  // Also catches a recorded path that was nothing but the wrapped prefix and is empty after the
  // cut.
  if (!recorded || path.empty()) {
    QB_LOG_INFO(log(), "LAUNCH: Assuming bundle path %{private}@ is executable path, because we've got nothing better.",
                bundlePath);
    return nullptr;
  }
  kept.append(kr::utf8(bundlePath)).append("/").append(path);
  return kr::makeString(kept);
}
