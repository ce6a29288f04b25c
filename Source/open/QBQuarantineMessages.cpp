// The quarantine message setters and the read extensions the UI agent gets
// for a message's items (QBQuarantineMessages.h).
//
// An extension lets the agent read an item the caller opens; so one is issued
// only for a path the caller itself may read. Without a caller token the
// caller is this process, and its own token is the one judged.
#include "open/QBQuarantineMessages.h"

#include "open/QBOpenRoutingCalls.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBLogging.h"
#include "Security/WyrAuthorization.h"
#include "System/Sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Builds the dictionaries that ask for consent to open items. The setters write their entries into
// the message given or into a fresh one; the extension pass reads back the path and URL arrays, so
// it has to run after they are set. It turns each string entry into a resolved path, checks read
// access and collects tokens in a side dictionary, which goes into the message at the end. The
// routing calls wrap the setters to settle who owns the message.
constexpr size_t kMaxPathBytes = 1024;

KRMutableDictionaryRef messageOrNew(KRMutableDictionaryRef message) {
  if (message) return message;
  // The caller owns this new dictionary, while a given one comes back without an added reference.
  // The returned pointer does not show which case applied, so callers must go by what they passed,
  // as seamMessage does.
  return KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// The path an entry names: the entry itself, or the file path of the URL a
// "QBQItemURLsOVGURL" entry spells (none for a URL of another scheme).
std::string entryPath(KRStringRef entry, bool isURL) {
  if (!isURL) return std::string(kr::utf8(entry));
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, entry, nullptr));
  if (!url) return {};
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url.get()));
  // Each failure in this function gives an empty path, which resolvedPath refuses; an https URL
  // therefore ends as a logged, skipped entry.
  if (!scheme || kr::utf8(scheme.get()) != "file") return {};
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  return path ? std::string(kr::utf8(path.get())) : std::string();
}

// The resolved absolute path, or none (empty, relative, too long or not
// resolvable).
std::optional<std::string> resolvedPath(const std::string& path) {
  // The length is tested before links are followed: 1024 bytes pass, 1025 do not.
  if (path.empty() || path.front() != '/' || path.size() > kMaxPathBytes) return std::nullopt;
  // With a null buffer realpath allocates the result, so it has to be freed after copying. It
  // fails when the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  if (out.empty() || out.front() != '/') return std::nullopt;
  return out;
}

void addExtension(const audit_token_t& caller, KRMutableDictionaryRef extensions, KRStringRef entry, bool isURL) {
  const int pid = int(audit_token_to_pid(caller));
  const std::optional<std::string> resolved = resolvedPath(entryPath(entry, isURL));
  if (!resolved) {
    QB_LOG_ERROR(_QBOpenLog(), "Unable to create sandbox extension for process %{public}d from path %{private}@", pid,
                 static_cast<KRTypeRef>(entry));
    return;
  }
  // Cleared so that the errno logged below is not left over from an earlier call.
  errno = 0;
  const int result = sandbox_check_by_audit_token(
      caller, "file-read-data", SANDBOX_FILTER_PATH | SANDBOX_CHECK_NO_REPORT | SANDBOX_CHECK_CANONICAL,
      resolved->c_str());
  if (result != 0) {
    QB_LOG_ERROR(_QBOpenLog(),
                 "LAUNCH: Calling process %{public}d does not have access to %{private}s so not passing an extension "
                 "over to VXUI, err=%{public}d/%{public}d.",
                 pid, resolved->c_str(), errno, result);
    return;
  }
  // Issued for the same resolved string that was checked; with the listed path, a link changed in
  // between could lead to a different file.
  char* token = sandbox_extension_issue_file(APP_SANDBOX_READ, resolved->c_str(), SANDBOX_EXTENSION_CANONICAL);
  if (!token) {
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Unable to create read-extension for %{private}s", resolved->c_str());
    return;
  }
  kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithCString(nullptr, token, kKRStringEncodingUTF8));
  std::free(token);
  // Keyed by the entry as listed, so a token can be found from the message's own arrays: if /a/x
  // is a link to /b/y, the token for /b/y is stored under /a/x. An entry listed twice keeps the
  // later token.
  if (text) KRDictionarySetValue(extensions, entry, text.get());
}

}  // namespace

KRStringRef _QBQuarantineRiskCategoryAtIndex(int index) noexcept {
  static const KRStringRef kCategories[] = {
      KRSTR("QBRiskCategorySafe"), KRSTR("QBRiskCategoryUnknown"), KRSTR("QBRiskCategoryUnsafeExecutable"),
      KRSTR("QBRiskCategoryHasRedirectedBinding"), KRSTR("QBRiskCategoryMayContainUnsafeExecutable")};
  return index >= 0 && index < int(std::size(kCategories)) ? kCategories[index] : nullptr;
}

KRMutableDictionaryRef _QBQuarantineMsgSetRiskCategory(KRMutableDictionaryRef message, KRStringRef category) {
  KRMutableDictionaryRef out = messageOrNew(message);
  if (!out) return nullptr;
  QB_LOG_INFO(_QBOpenLog(), "QUARANTINE: Setting risk category to %{public}@", static_cast<KRTypeRef>(category));
  if (category) KRDictionarySetValue(out, KRSTR("QBQRiskCategory"), category);
  return out;
}

KRMutableDictionaryRef _QBQuarantineMsgSetAllowUnsigned(KRMutableDictionaryRef message, bool allow,
                                                        KRTypeRef authorization) {
  KRMutableDictionaryRef out = messageOrNew(message);
  if (!out) return nullptr;
  // Overwritten on each call, unlike the authorization below, where the first one stored stays.
  KRDictionarySetValue(out, KRSTR("QBQAllowUnsigned"), allow ? kKRBooleanTrue : kKRBooleanFalse);
  WyrAuthorizationExternalForm form{};
  // The external form is made only when the key is still missing; if making it fails, the message
  // goes on without the key.
  if (authorization && !KRDictionaryContainsKey(out, KRSTR("QBQAuthorization")) &&
      WyrAuthorizationMakeExternalForm(authorization, &form) == 0) {
    kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, form.bytes, KRIndex(sizeof form.bytes)));
    if (data) KRDictionarySetValue(out, KRSTR("QBQAuthorization"), data.get());
  }
  return out;
}

KRMutableDictionaryRef _QBQuarantineMsgSetItemPathArray(KRMutableDictionaryRef message, OVEventID eventID,
                                                        KRArrayRef paths) {
  KRMutableDictionaryRef out = messageOrNew(message);
  if (!out) return nullptr;
  const KRStringRef key = eventID == OV_FOURCC('o', 'd', 'o', 'c')   ? KRSTR("QBQItemPathsOVodoc")
                          : eventID == OV_FOURCC('p', 'd', 'o', 'c') ? KRSTR("QBQItemPathsOVpdoc")
                                                                     : KRSTR("QBQItemPathsSuspended");
  QB_LOG_INFO(_QBOpenLog(), "QUARANTINE: Setting paths for %{public}@ to %{private}@", static_cast<KRTypeRef>(key),
              static_cast<KRTypeRef>(paths));
  // Replaces a list stored earlier under the same key; null paths leave that list as it was.
  if (paths) KRDictionarySetValue(out, key, paths);
  return out;
}

void _QBQuarantineAddSandboxExtensionForItemInfo(const audit_token_t* callerToken, KRMutableDictionaryRef message) {
  if (!message) return;
  // Empty only when no token was given and this process's own cannot be obtained. Each string
  // entry is then logged with pid -1 and gets no extension.
  std::optional<audit_token_t> caller = callerToken ? std::optional<audit_token_t>(*callerToken) : sys::auditTokenForSelf();
  KRTypeRef existing = KRDictionaryGetValue(message, KRSTR("QBQItemSandboxExtensions"));
  kr::Ref<KRMutableDictionaryRef> extensions;
  if (existing && KRGetTypeID(existing) == KRDictionaryGetTypeID()) {
    // The copy keeps tokens from an earlier pass and can be added to even if the stored dictionary
    // is immutable. A stored value of another type is replaced by a new dictionary instead.
    extensions = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(existing)));
  } else {
    extensions = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  }
  if (!extensions) return;
  static const KRStringRef kKeys[] = {KRSTR("QBQItemPathsOVodoc"), KRSTR("QBQItemPathsOVpdoc"),
                                      KRSTR("QBQItemPathsSuspended"), KRSTR("QBQItemURLsOVGURL")};
  for (KRStringRef key : kKeys) {
    KRTypeRef value = KRDictionaryGetValue(message, key);
    if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) continue;
    KRArrayRef entries = static_cast<KRArrayRef>(value);
    // Holds because the URL key is last in kKeys; a key inserted before it would shift this index.
    const bool isURL = key == kKeys[3];
    for (KRIndex i = 0, n = KRArrayGetCount(entries); i < n; ++i) {
      KRTypeRef entry = KRArrayGetValueAtIndex(entries, i);
      if (!isString(entry)) continue;
      if (!caller) {
        QB_LOG_ERROR(_QBOpenLog(), "Unable to create sandbox extension for process %{public}d from path %{private}@",
                     -1, entry);
        continue;
      }
      addExtension(*caller, extensions.get(), static_cast<KRStringRef>(entry), isURL);
    }
  }
  KRDictionarySetValue(message, KRSTR("QBQItemSandboxExtensions"), extensions.get());
}

namespace Quaybell::Open {

namespace {
// A setter's message as the seam hands it on: the one given, or the new one.
kr::Ref<KRMutableDictionaryRef> seamMessage(KRMutableDictionaryRef given, KRMutableDictionaryRef written) {
  // A given message still belongs to the caller, so it is not adopted: that would release a
  // reference the caller holds. A new one carries a reference nobody else owns, which adopt takes
  // over.
  return given ? kr::Ref<KRMutableDictionaryRef>(written) : kr::adopt(written);
}
}  // namespace

void installQuarantineCalls(RoutingCalls& calls) {
  // Returns nothing, so it needs no ownership wrapper like the setters below. itemsData calls it
  // on a mutable copy of each item before the items are serialized.
  calls.addQuarantineItemSandboxExtensions = &_QBQuarantineAddSandboxExtensionForItemInfo;
  calls.quarantineMsgSetRiskCategory = [](KRMutableDictionaryRef item, KRStringRef category) {
    return seamMessage(item, _QBQuarantineMsgSetRiskCategory(item, category));
  };
  calls.quarantineMsgSetAllowUnsigned = [](KRMutableDictionaryRef item, bool allow, KRTypeRef authorization) {
    return seamMessage(item, _QBQuarantineMsgSetAllowUnsigned(item, allow, authorization));
  };
  calls.quarantineMsgSetItemPathArray = [](KRMutableDictionaryRef item, OVEventID eventID, KRArrayRef paths) {
    return seamMessage(item, _QBQuarantineMsgSetItemPathArray(item, eventID, paths));
  };
}

}  // namespace Quaybell::Open
