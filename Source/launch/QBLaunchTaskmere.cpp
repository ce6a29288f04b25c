// QBLaunchTaskmere.cpp — the identity of a launch and its request to the
// process-lifecycle service, found at run time.
#include "launch/QBLaunchTaskmere.h"

#include <dlfcn.h>

#include <string>

#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/records/QBApplicationIdentity.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "base/QBTrustedLibrary.h"
#include "launch/QBLaunchRequest.h"

namespace Quaybell::Launch {

// Finds the process-lifecycle framework at run time and turns a prepared launch into one request
// to it. The library handle is opened once and feeds lookUp, whose results the class getters keep;
// a missing library or symbol becomes a null that the launch code tests for, so the launch fails
// without a crash. constructWQFIdentityFromBundleData comes first and chooses the identity.
// launchThruTaskmere then takes that identity, fills a context, executes the request and hands
// back the process handle, the assertion and the error.
void* taskmereLibrary() {
  static void* const handle = openTrustedLibraryLogged(kWQFTaskmereServicesPath, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

}  // namespace Quaybell::Launch

namespace {

const Log::Handle& log() { return *_QBOpenLog(); }

// A symbol of the framework, looked up once.
template <class T>
T lookUp(const char* name) {
  void* handle = Quaybell::Launch::taskmereLibrary();
  void* symbol = handle ? ::dlsym(handle, name) : nullptr;
  // dlsym gives the address of the exported variable, not its value, so it is read through once.
  // `T` must be the exact type of that variable, as nothing checks it. The function itself keeps
  // nothing; the statics in the getters below do.
  return symbol ? *static_cast<const T*>(symbol) : T{};
}

struct ASNParts {
  uint32_t high = 0, low = 0;
};
ASNParts partsOf(QBASNRef asn) {
  ASNParts p;
  // A null serial number keeps both parts at 0, so log lines show 0x0-0x0 for it.
  if (asn) _QBASNExtractHighAndLowParts(asn, &p.high, &p.low);
  return p;
}

// The path of a file URL, else null.
kr::Ref<KRStringRef> filePath(KRURLRef url) {
  if (!url) return nullptr;
  // A URL that cannot be turned into a file path URL ends as null, which leaves the matching
  // standard stream without a path.
  const kr::Ref<KRURLRef> fileURL = kr::adopt(KRURLCreateFilePathURL(nullptr, url, nullptr));
  if (!fileURL) return nullptr;
  return kr::adopt(KRURLCopyFileSystemPath(fileURL.get(), kKRURLPOSIXPathStyle));
}

kr::Ref<KRNumberRef> int32Number(int32_t value) {
  return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &value));
}


}  // namespace

const WQFProcessIdentityClass* getWQFProcessIdentityClass() {
  // The static also keeps a null: if the framework is missing at the first call, later calls do
  // not search again. The other getters follow the same pattern.
  static const WQFProcessIdentityClass* const cls = lookUp<const WQFProcessIdentityClass*>("WQFProcessIdentity");
  return cls;
}
const WQFLaunchContextClass* getWQFLaunchContextClass() {
  static const WQFLaunchContextClass* const cls = lookUp<const WQFLaunchContextClass*>("WQFLaunchContext");
  return cls;
}
const WQFLaunchRequestClass* getWQFLaunchRequestClass() {
  static const WQFLaunchRequestClass* const cls = lookUp<const WQFLaunchRequestClass*>("WQFLaunchRequest");
  return cls;
}
const WQFDomainAttributeClass* getWQFDomainAttributeClass() {
  static const WQFDomainAttributeClass* const cls = lookUp<const WQFDomainAttributeClass*>("WQFDomainAttribute");
  return cls;
}
KRStringRef getWQFRequestErrorDomain() {
  // The string is borrowed from the framework and must not be released; it stays valid because the
  // library handle is not closed here.
  static const KRStringRef domain = lookUp<KRStringRef>("WQFRequestErrorDomain");
  return domain;
}

kr::Ref<WQFProcessIdentity> constructWQFIdentityFromBundleData(QBContext* context, QBBundleID bundleUnitID,
                                                               const QBBundleData* bundleData,
                                                               KRStringRef bundleIdentifier,
                                                               KRStringRef executablePath, bool unique,
                                                               bool forceUnbundled) {
  const WQFProcessIdentityClass* identityClass = getWQFProcessIdentityClass();
  // The steps in this block log or fall through when they fail, and none of them ends the launch:
  // no record, no registered identity, or no answer from the service all lead to the job-label
  // identity below.
  if (bundleData && !forceUnbundled) {
    kr::Ref<const RZError> error;
    const kr::Ref<QBApplicationRecord> record =
        QBApplicationRecord::_initWithContext(context, bundleUnitID, bundleData, &error);
    if (!record) {
      QB_LOG_ERROR(log(), "LAUNCH: Unable to determine QBApplicationRecord for %{public}p/%u data=%{public}p, error=%{public}@",
                   static_cast<const void*>(context), bundleUnitID, static_cast<const void*>(bundleData), error.get());
    } else {
      // `qbIdentity` is borrowed from this array, so the array must stay in a local for as long as
      // the identity is used.
      const kr::Ref<KRArrayRef> identities = record->identities();
      // Only the first identity is considered. An empty array or an element of another class gives
      // null, which is logged below before the job label is used.
      const QBApplicationIdentity* qbIdentity =
          identities && KRArrayGetCount(identities.get()) > 0
              ? rz::cast<QBApplicationIdentity>(rz::object(KRArrayGetValueAtIndex(identities.get(), 0)))
              : nullptr;
      // A new UUID for each unique launch keeps a second instance from sharing the identity of the
      // first; null asks for the ordinary one.
      const kr::Ref<KRUUIDRef> uuid = unique ? kr::adopt(KRUUIDCreate(nullptr)) : nullptr;
      if (qbIdentity) {
        kr::Ref<WQFProcessIdentity> identity =
            identityClass ? identityClass->identityForQBApplicationIdentity(qbIdentity, record.get(), uuid.get())
                          : nullptr;
        // The return is taken only with an identity in hand, so a missing class or a null answer
        // goes on to the job label without an error line of its own.
        if (identity) {
          QB_LOG_INFO(log(), "LAUNCH: Launching with process identity %{private}@ record=%{private}@ qbIdentity=%{private}@",
                      identity.get(), record.get(), qbIdentity);
          return identity;
        }
      } else {
        QB_LOG_ERROR(log(), "LAUNCH: No qbIdentify for record %{private}@", record.get());
      }
    }
  }
  // `unique` is passed on here as well, so a request for a new instance is not lost when the
  // record route gives nothing.
  const kr::Ref<KRStringRef> label = kr::adopt(_QBCopyLaunchJobLabel(bundleIdentifier, executablePath, unique));
  kr::Ref<WQFProcessIdentity> identity =
      identityClass ? identityClass->identityForUnbundledHaldenApplicationJobLabel(label.get()) : nullptr;
  QB_LOG_INFO(log(), "LAUNCH: Launching with unbundled process identity %{private}@ label=%{public}@, %{public}@ %{private}@",
              identity.get(), label.get(), bundleIdentifier, executablePath);
  return identity;
}

kr::Ref<WQFProcessHandle> launchThruTaskmere(const WQFProcessIdentity* identity, KRStringRef executablePath,
                                             KRStringRef bundlePath, KRStringRef bundleIdentifier, QBASNRef asn,
                                             KRArrayRef arguments, KRDictionaryRef environment, KRArrayRef slices,
                                             const _QBOpen2Options* options, KRNumberRef persona,
                                             int32_t spawnFlags, const WQFDomainAttribute* attribute,
                                             KRDictionaryRef spawnConstraint, bool disablePointerAuth,
                                             kr::Ref<WQFAssertion>* outAssertion, kr::Ref<const RZError>* outError) {
  const ASNParts parts = partsOf(asn);
  const WQFLaunchContextClass* contextClass = getWQFLaunchContextClass();
  kr::Ref<WQFLaunchContext> context = contextClass ? contextClass->contextWithIdentity(identity) : nullptr;
  // Without a context this whole block is skipped, no request is made below, and the caller gets a
  // null handle with a null error.
  if (context) {
    // A missing bundle identifier becomes "?" in the explanation but an empty string in the
    // context's own field.
    context->setExplanation(
        kr::makeString("QB launch " + std::string(bundleIdentifier ? kr::utf8(bundleIdentifier) : "?")).get());
    context->setBundleIdentifier(bundleIdentifier ? bundleIdentifier : KRSTR(""));
    context->setArguments(arguments);
    context->setExecutablePath(realPathString(executablePath).get());
    context->setQbSpawnFlags(spawnFlags);
    context->setEnvironment(environment);
    // Null slices leave the context's preference untouched, while an empty array sets two empty
    // lists.
    if (slices) {
      const kr::Ref<KRMutableArrayRef> types = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
      const kr::Ref<KRMutableArrayRef> subtypes = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
      for (KRIndex i = 0, n = KRArrayGetCount(slices); i < n; ++i) {
        const QBSliceInfo* slice = rz::cast<QBSliceInfo>(rz::object(KRArrayGetValueAtIndex(slices, i)));
        // The two lists are read in parallel, so an element that is not a slice must be left out
        // of both. Slices (16777228, 2) and (16777223, 3) give the types [16777228, 16777223] and
        // the subtypes [2, 3], in the caller's order of preference.
        if (!slice) continue;
        KRArrayAppendValue(types.get(), int32Number(slice->type()).get());
        KRArrayAppendValue(subtypes.get(), int32Number(slice->subtype()).get());
      }
      context->setQbBinpref(types.get());
      context->setQbBinprefSubtype(subtypes.get());
    }
    // The persona is set only when one is given, since 0 would otherwise be passed as if it had
    // been chosen.
    if (persona) {
      int32_t value = 0;
      KRNumberGetValue(persona, kKRNumberSInt32Type, &value);
      context->setQbPersona(value);
    }
    context->setBeforeTranslocationBundlePath(realPathString(bundlePath).get());
    if (options) {
      context->setStandardInPath(filePath(options->stdInPath()).get());
      context->setStandardOutputPath(filePath(options->stdOutPath()).get());
      context->setStandardErrorPath(filePath(options->stdErrPath()).get());
    }
    // The array is created from a pointer to its values, so this one variable serves as a C array
    // of length 1. Without an attribute the context gets null, not an array holding null.
    const void* attributeValue = attribute;
    const kr::Ref<KRArrayRef> attributes =
        attribute ? kr::adopt(KRArrayCreate(nullptr, &attributeValue, 1, &kKRTypeArrayCallBacks)) : nullptr;
    context->setAttributes(attributes.get());
    // An empty dictionary counts as no constraint and is not passed on.
    if (spawnConstraint && KRDictionaryGetCount(spawnConstraint) > 0) context->setSpawnConstraint(spawnConstraint);
    if (disablePointerAuth)
      context->setExecutionOptions(context->executionOptions() | kWQFExecutionOptionDisablePointerAuthentication);

    // The value is read back from the context, not from the argument, so the line reports what the
    // request will carry; an empty constraint that was skipped above is not logged as one.
    if (context->spawnConstraint())
      QB_LOG_INFO(log(), "LAUNCH: Launching %{private}@ %{public}@ with constraint %{public}@", executablePath,
                  bundleIdentifier, context->spawnConstraint());
    if (disablePointerAuth)
      QB_LOG_INFO(log(), "LAUNCH: Set flag for disabling pointer auth for launching %{public}@ %{private}@",
                  bundleIdentifier, executablePath);
    if (context->standardInPath() || context->standardOutputPath() || context->standardErrorPath())
      QB_LOG_INFO(log(), "LAUNCH: Launching %{public}@ 0x%{public}x-0x%{public}x with stdin=%{private}@ stdout=%{private}@ stderr=%{private}@",
                  bundleIdentifier, parts.high, parts.low, context->standardInPath(), context->standardOutputPath(),
                  context->standardErrorPath());
  }

  const WQFLaunchRequestClass* requestClass = getWQFLaunchRequestClass();
  const kr::Ref<WQFLaunchRequest> request =
      requestClass && context ? requestClass->initWithContext(context.get()) : nullptr;
  kr::Ref<WQFProcessHandle> process;
  kr::Ref<WQFAssertion> assertion;
  kr::Ref<const RZError> error;
  // `request` is tested first, so nothing is executed without a context or a request class, and
  // `error` then stays null.
  const bool ok = request && request->execute(&process, &assertion, &error);
  // A request can succeed and still report an error. That is logged, but the handle and the
  // assertion are kept and returned with the error, so a caller has to look at both the handle and
  // the error.
  if (ok && error) {
    QB_LOG_ERROR(log(), "LAUNCH: WQFLaunchRequest %{private}@ %{public}@ %{private}@ 0x%{public}x-0x%{public}x failed with error %{public}@",
                 request.get(), bundleIdentifier, executablePath, parts.high, parts.low, error.get());
    QB_LOG_DEBUG(log(), "LAUNCH: identity=%{private}@", identity);
    QB_LOG_DEBUG(log(), "LAUNCH: launchContext=%{private}@", context.get());
  } else if (!ok) {
    // The line is written only for a caller that takes the error. When the framework is missing
    // there is no error to print, so that case passes here in silence.
    if (error && outError)
      QB_LOG_ERROR(log(), "LAUNCH: WQFLaunchRequest FAILURE %{private}@ %{public}@ %{private}@ 0x%{public}x-0x%{public}x failed with error %{public}@",
                   request.get(), bundleIdentifier, executablePath, parts.high, parts.low, error.get());
    // Dropping the reference here means a caller does not hold an assertion for a launch that
    // failed.
    assertion = nullptr;
  }
  // Both out-parameters are overwritten even with null, so a value left from an earlier attempt
  // does not survive a retry. The moves come last because the log lines above still read `error`.
  if (outAssertion) *outAssertion = std::move(assertion);
  if (outError) *outError = std::move(error);
  return process;
}
