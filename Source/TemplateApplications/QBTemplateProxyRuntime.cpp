// QBTemplateProxyRuntime.cpp — the two ends of a template application's
// launch: the signature check before it, installed into the launch engine,
// and the proxy's start-up, which takes the template it stands for off its
// command line and the sandbox extension for it out of its environment.
#include "Kelvane/KRBundle.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRFileRead.h"
#include "Quaybell/TemplateApplications/QBTemplateApplication.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "System/Sandbox.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBTemplateSignatureCheck.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "TemplateApplications/QBBodies.h"

using namespace Quaybell::TemplateApps;

namespace {

const Log::Handle* log() { return _QBTemplateAppLog(); }

QB_NODISCARD bool checkBeforeLaunch(KRURLRef templateURL, KRDictionaryRef parameters, kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  if (!templateURL || !parameters) {
    failure = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
  } else {
    kr::Ref<const RZError> checkError;
    if (_QBTemplateApplication::validateSignatureInDatabaseForTemplateApplication(templateURL, nullptr, &checkError))
      return true;
    failure = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBNoExecutableErr, checkError.get(), nullptr, nullptr,
                                KRSTR("Returning kQBNoExecutableErr because template application validation failed."));
    QB_LOG_ERROR(log(), "TEMPLATEAPP: Failed validating signature of %{public}@ %{public}@ %{private}@, error=%{public}@",
                 KRDictionaryGetValue(parameters, KRSTR("TemplateAppUUID")),
                 KRDictionaryGetValue(parameters, KRSTR("KRBundleIdentifier")), templateURL, checkError.get());
  }
  if (error) *error = failure;
  QB_LOG_ERROR(log(), "TEMPLATEAPP: Launch failed, %{private}@ => %{public}@", templateURL, failure.get());
  return false;
}

// The launch engine asks this subsystem's check when the library installs its bodies.
void installCheck() { Quaybell::Launch::installTemplateSignatureCheck(checkBeforeLaunch); }

// ---- The proxy's state ----------------------------------------------------------------------

std::mutex sSubstitutedApplicationLock;  // guards the four fields below; the bundle is read under it
// Set as soon as initialization is attempted, even when that attempt fails; the getter refuses to
// answer until then. Guarded by the lock above, like the three references that follow.
bool sSubstitutedApplicationInitialized = false;
// Stays null until a command line supplies a path. A later initialization without the option keeps
// the earlier value.
kr::Ref<KRStringRef> sSubstitutedBundlePathRef;
kr::Ref<KRStringRef> sSubstitutedBundleIdentifierRef;
kr::Ref<KRArrayRef> sSubstitutedArgumentsArrayRef;

// This process's own arguments, from the kernel.
const std::vector<std::string>& ownArguments() {
  // Read once and kept for the life of the process, so pointers taken from these strings with
  // c_str() stay valid. A failed read is kept too, as an empty list.
  static const std::vector<std::string> arguments = [] {
    std::vector<uint8_t> bytes;
    std::vector<std::string> out;
    if (kr::readPathBounded("/proc/self/cmdline", 1 << 20, bytes) != 0) return out;
    const std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    // Each argument ends with a NUL, so "app\0-x\0" yields "app" and "-x". Two NULs in a row yield
    // an empty argument, and bytes after the last NUL are dropped.
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\0') {
        out.emplace_back(text.substr(start, i - start));
        start = i + 1;
      }
    return out;
  }();
  return arguments;
}

kr::Ref<KRStringRef> stringOf(const char* text) {
  return kr::adopt(KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8));
}

// leak() gives up the reference, so the receiver owns the error and has to release or adopt it.
KRErrorRef ownedParamError() { return _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr).leak(); }

// Consumes a sandbox extension token for this process. This platform's
// consume answers handle 0 for a failure (handles start at 1). The token
// itself is a capability and never goes into the log: only the failure and
// errno do.
void consumeExtension(const char* token) {
  if (sandbox_extension_consume(token) == 0) {
    int e = errno;
    QB_LOG_ERROR(log(), "PROXYAPP: Unable to successfully consume extension, errno=%{public}d", e);
  }
}

// Consumes the extension the launcher handed over in this process's
// environment, and takes it out: the variable is removed, so that no child
// of the proxy inherits it, and its bytes are overwritten first, so that
// /proc/<pid>/environ does not show it either.
void consumeHandedOverExtension() {
  const char* name = Quaybell::Launch::kTemplateProxySandboxExtensionVariable;
  const char* value = kr::environment::value(name);
  if (!value) return;
  std::string token = value;
  if (!token.empty()) consumeExtension(token.c_str());
  ::explicit_bzero(const_cast<char*>(value), token.size());
  ::explicit_bzero(token.data(), token.size());
  ::unsetenv(name);
}

}  // namespace

namespace Quaybell::TemplateApps {

// Touches no shared state, so it needs no lock. For {"app", "--bundlepath", "/T", "x", "--",
// "--bundlepath"} the bundle path is "/T" and the arguments are "x" and "--bundlepath": the "--"
// itself is dropped, and what follows it is no longer read as an option.
ProxyArguments parseProxyArguments(int count, const char* const* vector,
                                   const std::function<void(const char* token)>& consumeExtension) {
  ProxyArguments out;
  out.arguments = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  auto append = [&](const char* text) {
    if (kr::Ref<KRStringRef> s = stringOf(text)) KRArrayAppendValue(out.arguments, s.get());
  };
  // Element 0 is the program's name, so fewer than two elements leave nothing to parse. The result
  // still holds an empty array, which the caller counts without a null check.
  if (!vector || count < 2 || !vector[0]) return out;
  for (int i = 1; i < count && vector[i]; ++i) {
    const char* element = vector[i];
    // An option in last place has no value, fails each option test below and so ends up among the
    // arguments.
    bool hasValue = i + 1 < count && vector[i + 1];
    if (std::strcmp(element, "--") == 0) {
      for (int j = i + 1; j < count && vector[j]; ++j) append(vector[j]);
      break;
    }
    if (hasValue && strcasecmp(element, "--bundlepath") == 0) {
      QB_LOG_DEBUG(log(), "PROXYAPP: --bundlePath %{private}s index=%{public}d", element, i);
      // The increment takes the value and also keeps the loop from reading it again as an element
      // of its own.
      out.bundlePath = stringOf(vector[++i]);
    } else if (hasValue && strcasecmp(element, "--sandboxextension") == 0) {
      // Logs the option's name and position but not its value, since the value is the token.
      QB_LOG_DEBUG(log(), "PROXYAPP: --sandboxextension %{private}s index=%{public}d", element, i);
      ++i;
      if (consumeExtension) consumeExtension(vector[i]);
    } else if (hasValue && strcasecmp(element, "--bundleidentifier") == 0) {
      QB_LOG_DEBUG(log(), "PROXYAPP: --bundleIdentifier %{public}s index=%{public}d", vector[i + 1], i);
      out.bundleIdentifier = stringOf(vector[++i]);
    } else {
      append(element);
    }
  }
  return out;
}

}  // namespace Quaybell::TemplateApps

Boolean _QBTemplateApplicationCheckSignatureBeforeLaunch(KRURLRef templateURL, KRDictionaryRef parameters,
                                                         KRErrorRef* error) {
  kr::Ref<const RZError> failure;
  bool ok = checkBeforeLaunch(templateURL, parameters, &failure);
  // The error is written only on failure and is then owned by the caller; on success the caller's
  // variable is left alone.
  if (!ok && error) *error = failure.leak();
  return ok;
}

Boolean _QBTemplateProxyApplicationInitialize(KRBundleRef bundle, int* argc, const char* const** argv, void* unused,
                                              KRErrorRef* error) {
  (void)unused;
  std::unique_lock<std::mutex> guard(sSubstitutedApplicationLock);
  sSubstitutedApplicationInitialized = true;
  kr::Ref<KRBundleRef> chosen(bundle);
  if (!chosen)
    if (KRURLRef main = _QBGetMainBundleURL()) chosen = kr::adopt(KRBundleCreate(nullptr, main));
  kr::Ref<const RZError> failure;
  bool ok = false;
  if (!chosen) {
    QB_LOG_ERROR(log(), "PROXYAPP: Unable to load bundleRef for application, so returning an error.");
    failure = kr::Ref<const RZError>::adopt(ownedParamError());
  } else if (KREqual(KRBundleGetValueForInfoDictionaryKey(chosen, _kQBApplicationIsTemplateProxyApplicationKey),
                     kKRBooleanTrue)) {
    std::vector<const char*> own;
    int count = argc ? *argc : -1;
    const char* const* vector = argv ? *argv : nullptr;
    if (!vector) {
      for (const std::string& a : ownArguments()) own.push_back(a.c_str());
      vector = own.data();
      if (count < 0 || count > int(own.size())) count = int(own.size());
    }
    if (count < 0) count = 0;
    consumeHandedOverExtension();
    // A launcher may still name an extension on the command line.
    ProxyArguments parsed = parseProxyArguments(count, vector, &consumeExtension);
    if (parsed.bundlePath) sSubstitutedBundlePathRef = parsed.bundlePath;
    if (parsed.bundleIdentifier) sSubstitutedBundleIdentifierRef = parsed.bundleIdentifier;
    KRArrayRef list = parsed.arguments.get();
    if (KRArrayGetCount(list) > 0) sSubstitutedArgumentsArrayRef = kr::adopt(KRArrayCreateCopy(nullptr, list));
    ok = true;
  }
  guard.unlock();
  if (ok) return true;
  QB_LOG_ERROR(log(), "PROXYAPP: Failed to initialize template application, returning error %{public}@.", failure.get());
  if (error) *error = failure.leak();
  return false;
}

Boolean _QBSubstitutedApplicationInitialize(KRBundleRef bundle, int* argc, const char* const** argv, void* unused,
                                            KRErrorRef* error) {
  return _QBTemplateProxyApplicationInitialize(bundle, argc, argv, unused, error);
}

Boolean _QBTemplateProxyApplicationGetApplicationInformation(KRURLRef* bundleURL, KRStringRef* bundleIdentifier,
                                                             KRArrayRef* arguments, KRBundleRef* bundle,
                                                             KRErrorRef* error) {
  // Held for the whole read, so the path, identifier and arguments come from the same state.
  std::lock_guard<std::mutex> guard(sSubstitutedApplicationLock);
  if (!sSubstitutedApplicationInitialized) {
    if (error) *error = ownedParamError();
    return false;
  }
  kr::Ref<KRURLRef> url = sSubstitutedBundlePathRef
                              ? kr::adopt(KRURLCreateWithFileSystemPath(nullptr, sSubstitutedBundlePathRef,
                                                                        kKRURLPOSIXPathStyle, false))
                              : kr::Ref<KRURLRef>();
  // Written only when a path is known and a bundle could be made from it; otherwise the caller's
  // variable keeps its value and should be null beforehand. The other three outputs are written on
  // every success, possibly with null.
  if (bundle && url)
    if (KRBundleRef made = _KRBundleCreateUnique(nullptr, url)) *bundle = made;
  // Copying the reference before leaking it gives the caller one of its own; the lines below do
  // the same, so the stored values stay held here.
  if (bundleURL) *bundleURL = kr::Ref<KRURLRef>(url).leak();
  if (bundleIdentifier) *bundleIdentifier = kr::Ref<KRStringRef>(sSubstitutedBundleIdentifierRef).leak();
  if (arguments) *arguments = kr::Ref<KRArrayRef>(sSubstitutedArgumentsArrayRef).leak();
  return true;
}

Boolean _QBSubstitutedApplicationGetApplicationInformation(KRURLRef* bundleURL, KRStringRef* bundleIdentifier,
                                                           KRArrayRef* arguments, KRBundleRef* bundle,
                                                           KRErrorRef* error) {
  return _QBTemplateProxyApplicationGetApplicationInformation(bundleURL, bundleIdentifier, arguments, bundle, error);
}

void Quaybell::Installation::installTemplateProxyRuntime() {
  ::installCheck();
}
