// QBTemplateApplicationLifecycle.cpp — what a template application does with
// its bundle: create, validate, read and write its Info.plist, update, sign
// ad hoc, finalize, protect, and the signature check before a launch.
#include "DWQ/DWQEntitlements.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/TemplateApplications/QBTemplateApplication.h"
#include "Quaybell/base/QBErrors.h"
#include "Security/WyrCSBase.h"
#include "Security/WyrCodeSigner.h"
#include "System/ProtectedBundles.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace Quaybell::TemplateApps;

namespace {

const Log::Handle* log() { return _QBTemplateAppLog(); }

// The type callbacks make the dictionary retain its keys and values, so callers may put in
// temporaries that are released right after. The capacity of 0 sets no limit.
kr::Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

kr::Ref<const RZError> noTeamError() {
  auto info = newDictionary();
  KRDictionarySetValue(info, KRSTR("reason"), KRSTR("No team identifier specified for creating application"));
  return _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, info);
}

// Takes a Linux errno and translates it to the numbering of the POSIX error domain. The caller
// passes its own function and line, so the error names the place that failed and not this helper.
// A null description is allowed.
kr::Ref<const RZError> posixError(int linuxErrno, const char* description, const char* function, int line) {
  return templateError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(linuxErrno), nullptr, nullptr, nullptr,
                       description ? makeString(description).get() : nullptr, __FILE__, line, function);
}

// Unlike posixError, this turns the description into a string without a null test, so callers have
// to give one.
kr::Ref<const RZError> statusError(OSStatus status, const RZError* underlying, const char* description,
                                   const char* function, int line) {
  return templateError(RZOSStatusErrorDomain, status, underlying, nullptr, nullptr, makeString(description).get(),
                       __FILE__, line, function);
}
// A macro, so that the function name and line recorded are those of the place where it is used.
#define QB_STATUS_ERROR(status, underlying, description) \
  statusError((status), (underlying), (description), __PRETTY_FUNCTION__, __LINE__)

// A null URL passes through as null, so calls can be nested without a test at each level.
kr::Ref<KRURLRef> childURL(KRURLRef url, const char* name, bool directory) {
  return url ? kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, url, makeString(name).get(), directory))
             : kr::Ref<KRURLRef>();
}

std::mutex gAuthorityLock;  // guards gAuthorityForTesting, which runs under it
std::function<bool()> gAuthorityForTesting;

// The test answer is asked for on each call and wins over the entitlement. The entitlement is read
// once, on the first call that finds no test answer, and kept for the life of the process.
bool hasAppBundleAuthority() {
  {
    std::lock_guard<std::mutex> guard(gAuthorityLock);
    if (gAuthorityForTesting) return gAuthorityForTesting();
  }
  static const bool answer = [] {
    auto value = kr::adopt(dwq_copy_entitlement_for_self("com.orvane.private.security.appbundle-authority"));
    return KREqual(value.get(), kKRBooleanTrue) != 0;
  }();
  return answer;
}

}  // namespace

namespace Quaybell::TemplateApps {
// An empty function brings back the real entitlement. The answer function runs with the lock held,
// so it must not call this setter, which would wait on the same lock.
void setAppBundleAuthorityForTesting(std::function<bool()> answer) {
  std::lock_guard<std::mutex> guard(gAuthorityLock);
  gAuthorityForTesting = std::move(answer);
}
}  // namespace Quaybell::TemplateApps

// ---- Create -------------------------------------------------------------------------------

bool _QBTemplateApplication::create(KRDictionaryRef options, kr::Ref<const RZError>* error) {
  (void)options;
  // Looked up before the disk is touched, so a caller without a team leaves nothing behind. The
  // bundle made here is neither signed nor protected; finalize does both.
  kr::Ref<KRStringRef> team = creatorTeamIdentifier();
  if (!team) {
    if (error) *error = noTeamError();
    return false;
  }
  kr::Ref<KRURLRef> bundle = url();
  const std::string path = textOf(pathOf(bundle));
  // mkdir makes one level and fails with EEXIST if something is already at the path. This returns
  // at once, without the removal at the end, because that would delete a directory that this call
  // did not create.
  if (mkdir(path.c_str(), 0755) != 0) {
    if (error) *error = posixError(errno, nullptr, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  kr::Ref<const RZError> failure;
  // From here on the bundle directory belongs to this call, so errors are collected in failure and
  // lead to the removal below instead of an early return.
  if (mkdir((path + "/Contents").c_str(), 0755) != 0) {
    failure = posixError(errno, nullptr, __PRETTY_FUNCTION__, __LINE__);
  } else {
    auto parameters = newDictionary();
    KRDictionarySetValue(parameters, KRSTR("KRBundleIdentifier"), proxyHostBundleIdentifier().get());
    // This is the value that validateTemplateApplicationBundle later compares with the requestor's
    // team, so the key and its place in the parameters have to match there.
    KRDictionarySetValue(parameters, KRSTR("teamIdentifier"), team.get());
    KRDictionarySetValue(parameters, KRSTR("defaultarguments"), kKRBooleanTrue);
    KRDictionarySetValue(parameters, KRSTR("TemplateAppUUID"), uuidString(applicationUUID()).get());
    // Left out when there are no arguments, so a reader must accept a missing key.
    if (kr::Ref<KRArrayRef> args = arguments()) KRDictionarySetValue(parameters, KRSTR("arguments"), args.get());
    auto info = newDictionary();
    KRDictionarySetValue(info, KRSTR("KRBundleIdentifier"), bundleIdentifier().get());
    KRDictionarySetValue(info, KRSTR("KRBundleName"), displayName().get());
    KRDictionarySetValue(info, KRSTR("QBTemplateApplication"), kKRBooleanTrue);
    KRDictionarySetValue(info, _kQBApplicationTemplateApplicationParametersKey, parameters.get());
    KRStringRef message = nullptr;
    auto xml = kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(info.get())), kKRPropertyListXMLFormat_v1_0, 0, &message));
    // The message comes back owned by the caller. Adopting it releases it on every path, while the
    // bare pointer stays usable for the error below.
    auto ownedMessage = kr::adopt(message);
    if (!xml) {
      failure = QB_TEMPLATE_ERROR(RZMochrelErrorDomain, 3851, nullptr, nullptr, nullptr, message);
    } else {
      std::string_view bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(xml)), size_t(KRDataGetLength(xml)));
      // The result is 0 on success and otherwise an errno value, which posixError translates.
      if (int e = kr::writeFileAtomically(path + "/Contents/Info.plist", bytes, 0644))
        failure = posixError(e, nullptr, __PRETTY_FUNCTION__, __LINE__);
    }
  }
  if (!failure) return true;
  QB_LOG_INFO(log(), "Because of an error, removing the directory we created for %{public}@/%{public}@ at %{private}@",
              team.get(), bundleIdentifier().get(), bundle.get());
  kr::Ref<const RZError> removal;
  // If the removal fails with an error of its own, the caller gets that error in place of the one
  // that stopped the creation.
  if (!RZFileManager::defaultManager()->removeItemAtURL(bundle, &removal) && removal) failure = removal;
  if (error) *error = failure;
  return false;
}

// ---- Validation ---------------------------------------------------------------------------

bool _QBTemplateApplication::validateTemplateApplicationBundle(KRDictionaryRef options,
                                                               kr::Ref<const RZError>* error) const {
  (void)options;
  kr::Ref<const RZError> failure;
  // Records the reason and returns false, so each check can refuse in a single return statement.
  auto refuse = [&](KRStringRef description, const RZError* underlying = nullptr) {
    failure = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateValidationErr, underlying, nullptr, nullptr, description);
    return false;
  };
  kr::Ref<KRURLRef> bundle = url();
  // The checks sit in a lambda so that every refusal leaves through the one place that logs it and
  // fills in the caller's error. They go from the outside in: the directory, its items, the
  // Info.plist, then the team, and the first one that fails ends the run.
  auto run = [&]() -> bool {
    if (!bundle) return refuse(KRSTR("No URL for templateApplication"));
    if (!urlPropertyMatches(bundle, RZURLIsDirectoryKey))
      return refuse(kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("Template application URL %@ is not a directory"),
                                                       bundle.get())).get());
    if (!urlPropertyMatches(childURL(bundle, "Contents", true), RZURLIsDirectoryKey))
      return refuse(KRSTR("./Contents/ is not a directory"));
    kr::Ref<const RZError> listError;
    kr::Ref<KRArrayRef> items =
        RZFileManager::defaultManager()->contentsOfDirectoryAtURL(bundle, nullptr, RZDirectoryEnumerationOptions(0), &listError);
    if (!items) return refuse(KRSTR("Unable to get items in .app bundle"), listError.get());
    for (KRIndex i = 0, n = KRArrayGetCount(items); i < n; ++i) {
      auto name = kr::adopt(KRURLCopyLastPathComponent(static_cast<KRURLRef>(KRArrayGetValueAtIndex(items, i))));
      const std::string text = textOf(name);
      // Names are compared without regard to case, so "contents" passes. The second name ends in a
      // carriage return: a plain "Icon" is refused, as is "notes.txt". Just the top level is
      // listed; items deeper inside Contents are not looked at.
      if (strcasecmp(text.c_str(), "Contents") == 0 || strcasecmp(text.c_str(), "Icon\r") == 0) continue;
      return refuse(kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("Extraneous file %@ in .app bundle"),
                                                       name.get())).get());
    }
    kr::Ref<KRURLRef> infoURL = infoPListURL();
    if (!urlPropertyMatches(infoURL, RZURLIsRegularFileKey)) return refuse(KRSTR("Info.plist isn't a regular file"));
    kr::Ref<KRDataRef> data = readFileData(infoURL, nullptr);
    // An empty file is refused here with its own reason, before the parser sees it.
    if (!data || KRDataGetLength(data) == 0) return refuse(KRSTR("Info.plist must be readable and non-empty"));
    kr::Ref<const RZError> parseError;
    kr::Ref<KRPropertyListRef> plist = parsePropertyList(data, &parseError);
    KRDictionaryRef info = asRZDictionary(plist.get());
    // This covers two cases. If parsing failed, the parse error is attached; if the file parsed
    // but holds, say, an array at the top, plist is set, info is null and nothing is attached.
    if (!info) return refuse(KRSTR("Info.plist must be a property list"), plist ? nullptr : parseError.get());
    // The value must be a boolean true; a string such as "YES" does not equal it and is refused.
    if (!KREqual(KRDictionaryGetValue(info, KRSTR("QBTemplateApplication")), kKRBooleanTrue))
      return refuse(KRSTR("_kQBApplicationIsTemplateApplicationKey is not @YES"));
    KRTypeRef parametersValue = KRDictionaryGetValue(info, _kQBApplicationTemplateApplicationParametersKey);
    // A missing key and a value of the wrong type are refused separately, here and for the team
    // below, so that the error tells them apart.
    if (!parametersValue) return refuse(KRSTR("Info.plist must contain _kQBApplicationTemplateApplicationParametersKey key"));
    KRDictionaryRef parameters = asRZDictionary(parametersValue);
    if (!parameters) return refuse(KRSTR("_kQBApplicationTemplateApplicationParametersKey is not a dictionary"));
    KRTypeRef teamValue = KRDictionaryGetValue(parameters, KRSTR("teamIdentifier"));
    if (!teamValue) return refuse(KRSTR("template parameters must contain teamIdentifier"));
    KRStringRef team = asRZString(teamValue);
    if (!team) return refuse(KRSTR("template parameters teamIdentifier is not a string"));
    kr::Ref<KRStringRef> mine = creatorTeamIdentifier();
    // A process without a team identifier is refused as well, whatever the file says.
    if (!mine || !KREqual(team, mine.get())) return refuse(KRSTR("team identifier must match that of requestor."));
    return true;
  };
  if (run()) return true;
  QB_LOG_ERROR(log(), "validateTemplateApplicationBundle, failed for %{public}@ %{private}@, error=%{public}@",
               uuidString(applicationUUID()).get(), bundle.get(), failure.get());
  if (error) *error = failure;
  return false;
}

// ---- The Info.plist -----------------------------------------------------------------------

kr::Ref<KRURLRef> _QBTemplateApplication::infoPListURL() const {
  return childURL(childURL(url(), "Contents", true), "Info.plist", false);
}

// Returns whatever property list the file holds, which need not be a dictionary, so callers check
// the type. On failure the result is null and error, if given, is set.
kr::Ref<KRPropertyListRef> _QBTemplateApplication::infoPList(kr::Ref<const RZError>* error) const {
  kr::Ref<KRURLRef> infoURL = infoPListURL();
  kr::Ref<KRDataRef> data =
      infoURL && urlPropertyMatches(infoURL, RZURLIsRegularFileKey) ? readFileData(infoURL, nullptr) : nullptr;
  // A missing file, one that is not a regular file, an unreadable one and an empty one all give
  // the same error, and none of them is logged here.
  if (!data || KRDataGetLength(data) == 0) {
    if (error) *error = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateDirectoryErr, nullptr, nullptr, nullptr, nullptr);
    return nullptr;
  }
  kr::Ref<const RZError> parseError;
  kr::Ref<KRPropertyListRef> plist = parsePropertyList(data, &parseError);
  if (!plist) {
    QB_LOG_ERROR(log(), "Failed to read Info.plist for template application %{private}@, error=%{public}@", url().get(),
                 parseError.get());
    if (error)
      *error = parseError ? parseError : QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateDirectoryErr, nullptr, nullptr, nullptr, nullptr);
  }
  return plist;
}

// Written through the bundle's own Contents folder, opened without following
// links at either level, so that a Contents that is a link never carries the
// write outside the bundle.
bool _QBTemplateApplication::writeInfoPList(KRDictionaryRef info, kr::Ref<const RZError>* error) const {
  // Null input returns false without setting an error or logging.
  if (!info) return false;
  kr::Ref<const RZError> failure;
  if (Quaybell::Expected<kr::Ref<KRDataRef>> data = binaryPropertyListData(info); !data) {
    failure = data.takeError();
  } else {
    const std::string bundle = textOf(pathOf(url()));
    int e = 0;
    // O_NOFOLLOW refuses a link in the last path component, which is why the bundle and Contents
    // are opened in two steps. An empty path skips both opens.
    const int folder = bundle.empty() ? -1 : open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    const int contents = folder < 0 ? -1 : openat(folder, "Contents", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (contents < 0) {
      // errno has to be read before the close calls below, which may change it. If the first open
      // failed, openat was not called, so errno still belongs to the first. An empty path made no
      // system call, hence the fixed EINVAL.
      e = bundle.empty() ? EINVAL : errno;
    } else {
      const std::string_view bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(data->get())),
                                   size_t(KRDataGetLength(data->get())));
      // The write is relative to the open Contents descriptor, so renaming or replacing the folder
      // by path after the open does not redirect it.
      e = kr::writeFileAtomicallyAt(contents, "Info.plist", std::span<const std::string_view>(&bytes, 1), 0644);
    }
    if (contents >= 0) close(contents);
    if (folder >= 0) close(folder);
    if (e == 0) return true;
    failure = posixError(e, nullptr, __PRETTY_FUNCTION__, __LINE__);
  }
  QB_LOG_ERROR(log(), "Failed to write Info.plist for template application %{private}@, error=%{public}@", url().get(),
               failure.get());
  if (error) *error = failure;
  return false;
}

// ---- Update -------------------------------------------------------------------------------

bool _QBTemplateApplication::update(KRDictionaryRef options, kr::Ref<const RZError>* error) {
  QB_LOG_DEBUG(log(), "update:%{public}@/%{private}@ opts=%{public}@", bundleIdentifier().get(), url().get(), options);
  kr::Ref<const RZError> failure;
  // Without a team the bundle is left as it is: neither its protection nor its vault record is
  // changed.
  if (!creatorTeamIdentifier()) {
    failure = noTeamError();
  } else if (markAsImmutable(false, options, &failure)) {
    // Kept apart from failure because trouble with the vault, a missing record included, is logged
    // but does not fail the update. The method returns true once the bundle has been made mutable.
    kr::Ref<const RZError> vaultFailure;
    kr::Ref<KRDictionaryRef> record = readFromDataVault(&vaultFailure);
    bool written = false;
    if (record) {
      auto stripped = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, record));
      // A vault record without this hash makes validateSignatureInDatabaseForTemplateApplication
      // refuse the launch with kQBNoLaunchPermissionErr, so an application under update does not
      // start until a new hash has been stored. Removing an absent key does nothing, so repeated
      // updates are fine.
      KRDictionaryRemoveValue(stripped, KRSTR("uniquehash"));
      written = writeToDataVault(stripped, &vaultFailure);
    }
    if (!written)
      QB_LOG_ERROR(log(), "update, Failed to write/create data vault for %{public}@ %{private}@ error=%{public}@",
                   uuidString(applicationUUID()).get(), url().get(), vaultFailure.get());
    return true;
  }
  QB_LOG_ERROR(log(), "update, failed for %{public}@ %{private}@, error=%{public}@", uuidString(applicationUUID()).get(),
               url().get(), failure.get());
  if (error) *error = failure;
  return false;
}

// ---- Signing ------------------------------------------------------------------------------

bool _QBTemplateApplication::signTemplateAppBundle(KRDictionaryRef options, kr::Ref<KRDataRef>* cdHash,
                                                   kr::Ref<const RZError>* error) const {
  (void)options;
  kr::Ref<KRURLRef> bundle = url();
  // Without a URL the result is false and error is left untouched.
  if (!bundle) return false;
  // The line is a parameter because __LINE__ inside the lambda would give the same number for
  // every failure.
  auto fail = [&](OSStatus status, const char* description, int line) {
    if (error) *error = statusError(status, nullptr, description, __PRETTY_FUNCTION__, line);
    return false;
  };
  auto parameters = newDictionary();
  KRDictionarySetValue(parameters, kWyrCodeSignerIdentifier, bundleIdentifier().get());
  // A null object as identity asks for an ad hoc signature, which needs no certificate; leaving
  // the key out would not say the same.
  KRDictionarySetValue(parameters, kWyrCodeSignerIdentity, kKRNull);
  int32_t sha256 = 2;
  auto digest = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &sha256));
  KRDictionarySetValue(parameters, kWyrCodeInfoDigestAlgorithm, digest.get());
  WyrCodeSignerRef signerRef = nullptr;
  // A status other than 0 is a failure, so the test succeeds just when something went wrong. The
  // same pattern is used for the other calls here.
  if (OSStatus s = WyrCodeSignerCreate(parameters, 0, &signerRef))
    return fail(s, "Failed creating code signer for template application bundle for url.", __LINE__);
  auto signer = kr::adopt(signerRef);
  WyrStaticCodeRef codeRef = nullptr;
  if (OSStatus s = WyrStaticCodeCreateWithPath(bundle, 0, &codeRef))
    return fail(s, "Failed creating static code ref for url.", __LINE__);
  auto code = kr::adopt(codeRef);
  KRErrorRef signErrors = nullptr;
  OSStatus signStatus = WyrCodeSignerAddSignatureWithErrors(signer.get(), code.get(), 0, &signErrors);
  auto ownedSignErrors = kr::adopt(signErrors);
  if (signStatus) return fail(signStatus, "Failed adding signature to template application bundle for url.", __LINE__);
  KRDictionaryRef informationRef = nullptr;
  if (OSStatus s = WyrCodeCopySigningInformation(code.get(), 0, &informationRef))
    return fail(s, "Unable to copy code signing information.", __LINE__);
  auto information = kr::adopt(informationRef);
  KRArrayRef hashes = asRZArray(KRDictionaryGetValue(information, kWyrCodeInfoCdHashes));
  // One digest algorithm was asked for, so exactly one hash is expected. With none, or with two,
  // there is no telling which one to record, so hash stays null and the signing counts as failed.
  KRDataRef hash = hashes && KRArrayGetCount(hashes) == 1 ? asRZData(KRArrayGetValueAtIndex(hashes, 0)) : nullptr;
  if (!hash) {
    QB_LOG_INFO(log(), "Couldn't Computed cdHashes for %{public}@ %{private}@ is %{public}@", bundleIdentifier().get(),
                bundle.get(), hashes);
    return fail(errWyrCSSignatureFailed, "Failed to get the InfdoCdHashes for signature", __LINE__);
  }
  QB_LOG_INFO(log(), "Computed cdHashes for %{public}@ %{private}@ is %{public}@", bundleIdentifier().get(), bundle.get(),
              hashes);
  // Copied because the hash belongs to the signing information, which is released when this method
  // returns.
  if (cdHash) *cdHash = kr::adopt(KRDataCreateCopy(nullptr, hash));
  return true;
}

bool _QBTemplateApplication::getUniqueCodeSignature(KRDictionaryRef options, kr::Ref<KRDataRef>* hash,
                                                    kr::Ref<const RZError>* error) const {
  (void)options;
  kr::Ref<KRURLRef> bundle = url();
  if (!bundle) return false;
  WyrStaticCodeRef codeRef = nullptr;
  if (OSStatus s = WyrStaticCodeCreateWithPath(bundle, 0, &codeRef)) {
    if (error) *error = QB_STATUS_ERROR(s, nullptr, "Failed to create code signing information for template application bundle.");
    return false;
  }
  auto code = kr::adopt(codeRef);
  KRErrorRef validityErrors = nullptr;
  // The signature is checked against the files on disk before its hash is read. Without this step,
  // a file changed after signing would go unnoticed, as the hash is taken from the signature data.
  // No further requirement is passed, so this does not test who signed.
  OSStatus validity = WyrStaticCodeCheckValidityWithErrors(code.get(), 0, nullptr, &validityErrors);
  // Adopted so that it is released on return; it must outlive the error built below, which takes
  // it as its underlying error.
  auto ownedValidityErrors = kr::adopt(validityErrors);
  if (validity) {
    if (error)
      *error = QB_STATUS_ERROR(validity, validityErrors,
                               "Failed to copy signing information for template application bundle.");
    return false;
  }
  KRDictionaryRef informationRef = nullptr;
  if (OSStatus s = WyrCodeCopySigningInformation(code.get(), kWyrCSSigningInformation, &informationRef)) {
    if (error) *error = QB_STATUS_ERROR(s, nullptr, "Failed to copy signing information for template application bundle.");
    return false;
  }
  auto information = kr::adopt(informationRef);
  KRDataRef unique = asRZData(KRDictionaryGetValue(information, kWyrCodeInfoUnique));
  QB_LOG_DEBUG(log(), "-- hash for %{public}@ %{private}@ = %{public}@", bundleIdentifier().get(), bundle.get(), unique);
  // The hash can be null although the method returns true, so callers have to test it too. It is
  // not adopted, since the information dictionary owns it.
  if (hash) *hash = kr::Ref<KRDataRef>(unique);
  return true;
}

// ---- Protection ---------------------------------------------------------------------------

bool _QBTemplateApplication::markAsImmutable(bool immutable, KRDictionaryRef options, kr::Ref<const RZError>* error) const {
  (void)options;
  const char* which = immutable ? "immutable" : "mutable";
  kr::Ref<const RZError> failure;
  // The common exit: it logs a failure, copies it to the caller's error and passes the result on.
  auto finish = [&](bool ok) {
    if (!ok) {
      QB_LOG_ERROR(log(), "Failed making app bundle %{private}@ %{public}s, error=%{public}@", url().get(), which,
                   failure.get());
      if (error) *error = failure;
    }
    return ok;
  };
  // Needed in both directions, so update and finalize also fail in a process without the
  // entitlement, even if the bundle was not protected before.
  if (!hasAppBundleAuthority()) {
    failure = QB_STATUS_ERROR(kQBPermissionErr, nullptr,
                              "This process does not have the entitlement to make template application bundles "
                              "immutable, so failing.");
    return finish(false);
  }
  kr::Ref<KRStringRef> path = pathOf(url());
  if (!path) return finish(false);
  // The sandbox calls below act on this open directory and not on a path, so they all concern the
  // same bundle. A link in place of the bundle is refused.
  int fd = open(textOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    failure = posixError(errno, "Unable to open template application bundle to change mutablility", __PRETTY_FUNCTION__,
                         __LINE__);
    return finish(false);
  }
  bool ok = true;
  if (immutable) {
    QB_LOG_INFO(log(), "Marking URL %{private}@ as immutable", url().get());
    // Sets ok to false and leaves the return to the end of the method, so that the descriptor is
    // closed on this path too.
    auto failed = [&](int result, const char* description, int line) {
      QB_LOG_ERROR(log(), "Error %d/%s from sandbox_register_bundle_exception()", result, std::strerror(result));
      failure = posixError(result, description, __PRETTY_FUNCTION__, line);
      ok = false;
    };
    int result = sandbox_register_app_bundle_0(fd);
    // EEXIST means that the registration is already there and counts as success, so protecting a
    // bundle twice works. In the chain below each step runs if the one before it succeeded. For
    // example, EEXIST here, 0 for the agent and EACCES for the test tool leave ok true, with the
    // last result just logged.
    if (result != 0 && result != EEXIST) {
      failed(result, "Unable to register app bundle.", __LINE__);
    } else if ((result = sandbox_register_app_bundle_exception(fd, kSandboxAppBundlePlatformTeamId,
                                                               "com.orvane.stratabase.uiagent")) != 0 &&
               result != EEXIST) {
      failed(result, "Unable to register template app bundle to kStratabaseUIAgentTeamIdentifier.", __LINE__);
    } else if ((result = sandbox_register_app_bundle_exception(fd, kSandboxAppBundlePlatformTeamId,
                                                               "com.orvane.quaybell.qbTemplateApp")) != 0 &&
               result != EEXIST) {
      // The test tool's exception is a convenience: the bundle is protected
      // without it, so the operation goes on.
      QB_LOG_INFO(log(),
                  "WARNING: Unable to add kStratabaseTemplateAppTestToolTeamIdentifier to template app bundle "
                  "exception, err=%{public}d url=%{private}@",
                  result, url().get());
      QB_LOG_ERROR(log(), "Error %d/%s from sandbox_register_bundle_exception()", result, std::strerror(result));
    }
  } else {
    // The result of unregistering is dropped, so once the directory is open this branch succeeds.
    // Making a bundle mutable can fail on the entitlement, the path or the open.
    QB_LOG_INFO(log(), "Marking URL %{private}@ as mutable", url().get());
    // A bundle that was never protected (a fresh one) is mutable already.
    (void)sandbox_unregister_app_bundle(fd);
  }
  close(fd);
  return finish(ok);
}

// ---- Finalize -----------------------------------------------------------------------------

bool _QBTemplateApplication::finalize(KRDictionaryRef options, kr::Ref<const RZError>* error) {
  QB_LOG_INFO(log(), "finalize, options=%{public}@ applicationUUID=%{public}@ url=%{private}@", options,
              uuidString(applicationUUID()).get(), url().get());
  kr::Ref<const RZError> failure;
  kr::Ref<KRDataRef> hash;
  bool ok = false;
  // Runs before anything is changed, so a bundle that is refused keeps its protection, its
  // signature and its vault record.
  if (!validateTemplateApplicationBundle(options, &failure)) {
    QB_LOG_ERROR(log(), "Failed to validate bundle %{public}@/%{private}@, error=%{public}@", bundleIdentifier().get(),
                 url().get(), failure.get());
  } else {
    QB_LOG_DEBUG(log(), "Making bundle %{public}@ %{private}@ mutable in order to sign it", bundleIdentifier().get(),
                 url().get());
    // Signing writes into the bundle, so the protection has to come off first; if that fails, &&
    // skips the signing. A failure of either is logged by the common error path at the end.
    if (markAsImmutable(false, options, &failure) && signTemplateAppBundle(options, &hash, &failure)) {
      // Protection follows signing, because signing a protected bundle would be refused, and the
      // vault comes last. A new hash is thus recorded after the bundle it describes has been
      // signed and protected.
      if (!markAsImmutable(true, options, &failure)) {
        QB_LOG_ERROR(log(), "Failed to mark bundle immutable, %{public}@/%{private}@, error=%{public}@",
                     bundleIdentifier().get(), url().get(), failure.get());
      } else if (!writeToDataVault(infoForDataVault(hash), &failure)) {
        QB_LOG_ERROR(log(), "Failed to write/create data vault for %{public}@ %{private}@ error=%{public}@",
                     uuidString(applicationUUID()).get(), url().get(), failure.get());
      } else {
        ok = true;
      }
    }
  }
  if (ok) return true;
  QB_LOG_ERROR(log(), "finalize, failed for %{public}@ %{private}@, error=%{public}@", uuidString(applicationUUID()).get(),
               url().get(), failure.get());
  if (error) *error = failure;
  return false;
}

// ---- The check before a launch ------------------------------------------------------------

bool _QBTemplateApplication::validateSignatureInDatabaseForTemplateApplication(KRURLRef url, KRDictionaryRef options,
                                                                              kr::Ref<const RZError>* error) {
  auto scheme = url ? kr::adopt(KRURLCopyScheme(url)) : kr::Ref<KRStringRef>();
  // For a null URL or one with another scheme the answer is false, with no error set and nothing
  // logged.
  if (!scheme || !KREqual(scheme.get(), KRSTR("file"))) return false;
  kr::Ref<const RZError> failure;
  // Each return false below sets failure first; the shared exit logs it and denies the launch. The
  // error codes differ by cause, so a caller can tell a missing record from a missing hash or a
  // mismatch.
  auto run = [&]() -> bool {
    kr::Ref<const RZError> readError;
    kr::Ref<_QBTemplateApplication> app = newWithURL(url, options, nullptr, &readError);
    if (!app) {
      QB_LOG_ERROR(log(), "ERROR: Unable to create create template application from %{private}@, error=%{public}@", url,
                   readError.get());
      failure = QB_STATUS_ERROR(kQBTemplateValidationErr, readError.get(), "Template application uniquehash not found in data vault.");
      return false;
    }
    kr::Ref<const RZError> vaultError;
    kr::Ref<KRDictionaryRef> record = app->readFromDataVault(&vaultError);
    if (!record) {
      failure = QB_STATUS_ERROR(kQBTemplateNotInVaultErr, vaultError.get(), "Template application uniquehash not found in data vault.");
      return false;
    }
    // Read for the manifest alone, which is added to some of the errors. An unreadable Info.plist
    // is not a reason to refuse here, so its error is not asked for. The manifest is borrowed from
    // info, which has to stay alive until the errors are built.
    kr::Ref<KRPropertyListRef> info = app->infoPList(nullptr);
    KRDictionaryRef infoDictionary = asRZDictionary(info.get());
    KRTypeRef manifest = infoDictionary ? KRDictionaryGetValue(infoDictionary, KRSTR("Manifest")) : nullptr;
    KRDataRef expected = asRZData(KRDictionaryGetValue(record, KRSTR("uniquehash")));
    // This is the state update leaves behind after removing the hash: the record exists, but the
    // application may not start until finalize has run again.
    if (!expected) {
      failure = QB_STATUS_ERROR(kQBNoLaunchPermissionErr, nullptr, "Template application in data vault does not contain uniquehash.");
      return false;
    }
    kr::Ref<KRDataRef> onDisk;
    kr::Ref<const RZError> signatureError;
    // Fails for a missing or broken signature as well. If a file is changed without signing again,
    // the launch is stopped here and not at the comparison.
    if (!app->getUniqueCodeSignature(options, &onDisk, &signatureError)) {
      failure = QB_STATUS_ERROR(kQBTemplateValidationErr, signatureError.get(), "Could not compute unique code signature for template application.");
      return false;
    }
    // getUniqueCodeSignature can succeed without giving a hash, and that case must not reach the
    // comparison.
    if (!onDisk) {
      QB_LOG_ERROR(log(), "ERROR: Failed to compute templateApplicationUniqueHash for %{public}@, %{private}@, expected %{public}@",
                   app->bundleIdentifier().get(), url, expected);
      failure = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateNotInVaultErr, nullptr, KRSTR("Manifest"), manifest,
                                  KRSTR("Expected signature for template application was not in data vault"));
      return false;
    }
    // A valid signature is not enough; it must be the recorded one. If the vault holds hash A and
    // the bundle is changed and signed again, the new signature passes the validity check but
    // gives hash B, and the launch is refused with kQBTemplateSignatureMismatchErr.
    if (KREqual(onDisk.get(), expected)) return true;
    QB_LOG_ERROR(log(),
                 "ERROR: Expected signature for template application %{public}@, %{private}@, expected %{public}@ but "
                 "on-disk is %{public}@",
                 app->bundleIdentifier().get(), url, expected, onDisk.get());
    failure = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateSignatureMismatchErr, nullptr, KRSTR("Manifest"), manifest,
                                KRSTR("Expected signature for template application did not match or was missing"));
    return false;
  };
  if (run()) return true;
  QB_LOG_ERROR(log(), "ERROR: Unable to validate template application bundle %{private}@ so denying launch, error=%{public}@.",
               url, failure.get());
  if (error) *error = failure;
  return false;
}
