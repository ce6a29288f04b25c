// The older open interface: URLs, legacy file references and applications
// opened with a status answer, all through _QBOpenStuff.
#include "Quaybell/open/QBOpenLegacy.h"

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBErrors.h"
#include "filesystem/FSNode.h"

namespace {

// Reason code of the reference shims: an open of the older interface.
constexpr uint8_t kOpenReason = 1;

// Any version but 0 and 1 (taken as unsigned, so negative ones too).
bool unknownVersion(const QBApplicationParameters_V1* parameters) {
  return parameters && uint64_t(parameters->version) > 1;
}

// Gives the caller the application's reference when it asked for one.
void storeApplicationRef(KRURLRef applicationURL, FSRef* outApplicationRef) {
  if (!applicationURL || !outApplicationRef) return;
  // The open has happened; an application whose reference cannot be made
  // leaves the caller's reference as it was.
  (void)FSNode::getFSRef(outApplicationRef, applicationURL, kOpenReason, nullptr);
}

OSStatus statusOf(bool succeeded, const kr::Ref<const RZError>& error) {
  return succeeded ? 0 : _QBGetOSStatusFromRZError(error.get());
}

}  // namespace

OSStatus QBOpenKRURLRef(KRURLRef url, KRURLRef* outApplicationURL) {
  if (outApplicationURL) *outApplicationURL = nullptr;
  if (!url) return -50;
  const void* item = url;
  const kr::Ref<KRArrayRef> documents = kr::adopt(KRArrayCreate(nullptr, &item, 1, &kKRTypeArrayCallBacks));
  QBURLOpenSpec spec{};
  spec.itemURLs = documents.get();
  spec.launchFlags = kQBLaunchAsync;
  return QBOpenFromURLSpec(&spec, outApplicationURL);
}

OSStatus QBOpenFSRef(const FSRef* ref, FSRef* outApplicationRef) {
  // A null reference would become an open of no URL, refused below as -50.
  return FSShimFSRef(ref, kOpenReason, [&](KRURLRef url) -> OSStatus {
    KRURLRef applicationURL = nullptr;
    const OSStatus status = QBOpenKRURLRef(url, outApplicationRef ? &applicationURL : nullptr);
    const kr::Ref<KRURLRef> owned = kr::adopt(applicationURL);
    if (status == 0) storeApplicationRef(owned.get(), outApplicationRef);
    return status;
  });
}

OSStatus QBOpenFromRefSpec(const QBRefOpenSpec* spec, FSRef* outApplicationRef) {
  if (!spec || (!spec->applicationRef && spec->documentCount == 0)) return -50;
  // A count that a signed count cannot hold names more references than any
  // caller has.
  if (spec->documentCount > uint64_t(INT64_MAX) || (spec->documentCount > 0 && !spec->documentRefs)) return -50;
  return FSShimFSRef(spec->applicationRef, kOpenReason, [&](KRURLRef applicationURL) -> OSStatus {
    return FSShimFSRefs(spec->documentCount ? spec->documentRefs : nullptr, int64_t(spec->documentCount),
                        kOpenReason, [&](KRArrayRef documentURLs) -> OSStatus {
                          QBURLOpenSpec urlSpec{};
                          urlSpec.applicationURL = applicationURL;
                          urlSpec.itemURLs = documentURLs;
                          urlSpec.passThroughParameters = spec->passThroughEvent;
                          urlSpec.launchFlags = spec->launchFlags;
                          urlSpec.asyncLaunchRefCon = spec->asyncLaunchRefCon;
                          KRURLRef usedURL = nullptr;
                          const OSStatus status = QBOpenFromURLSpec(&urlSpec, &usedURL);
                          const kr::Ref<KRURLRef> owned = kr::adopt(usedURL);
                          if (status == 0) storeApplicationRef(owned.get(), outApplicationRef);
                          return status;
                        });
  });
}

OSStatus QBOpenItemsWithRole(const FSRef* items, int64_t count, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                             const QBApplicationParameters_V1* parameters, QBLaunchPSN* outPSNs,
                             int64_t maxPSNCount) {
  if ((!items && count > 0) || count < 0) return -50;
  if (unknownVersion(parameters)) return -50;
  return FSShimFSRefs(items, count, kOpenReason, [&](KRArrayRef urls) -> OSStatus {
    return _QBOpenURLsWithRole_CommonLegacy(urls, roleMask, aeParam, parameters, outPSNs, maxPSNCount, nullptr);
  });
}

OSStatus QBOpenApplication(const QBApplicationParameters_V1* parameters, QBLaunchPSN* outPSN) {
  if (unknownVersion(parameters)) return -50;
  return _QBOpenApplication_Common(parameters, nullptr, outPSN, nullptr);
}

OSStatus _QBOpenApplicationURL(KRURLRef applicationURL, const QBApplicationURLParameters* urlParameters,
                               QBLaunchPSN* outPSN) {
  if (!applicationURL) return -50;
  QBApplicationParameters_V1 parameters{};
  parameters.version = 1;
  parameters.flags = kQBLaunchAsync;
  parameters.applicationURL = applicationURL;
  kr::Ref<KRArrayRef> architectures;
  if (urlParameters) {
    parameters.flags = urlParameters->flags;
    parameters.asyncLaunchRefCon = urlParameters->asyncLaunchRefCon;
    parameters.environment = urlParameters->environment;
    parameters.args = urlParameters->args;
    parameters.initialEvent = urlParameters->initialEvent;
    if (urlParameters->architecture) {
      const void* name = urlParameters->architecture;
      architectures = kr::adopt(KRArrayCreate(nullptr, &name, 1, &kKRTypeArrayCallBacks));
      parameters.architectures = architectures.get();
    }
  }
  return _QBOpenApplication_Common(&parameters, nullptr, outPSN, nullptr);
}

OSStatus _QBOpenApplication_Common(const QBApplicationParameters_V1* parameters, const OVKeyDesc* aeParam,
                                   QBLaunchPSN* outPSN, KRURLRef* outApplicationURL) {
  if (!parameters || unknownVersion(parameters)) return -50;
  if (parameters->version == 0 && !parameters->applicationRef) return -50;
  if (parameters->version == 1 && !parameters->applicationRef && !parameters->applicationURL &&
      !parameters->applicationPSN)
    return -50;
  kr::Ref<const RZError> error;
  const bool opened = _QBOpenStuff(nullptr, 0, aeParam, parameters, nullptr, outPSN, outPSN ? 1 : 0,
                                   outApplicationURL, nullptr, &error);
  return statusOf(opened, error);
}

bool _QBOpenURLsWithRole_Common(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                const QBApplicationParameters_V1* parameters, _QBOpen2Options* options,
                                QBLaunchPSN* outPSNs, int64_t psnCount, KRURLRef* outApplicationURL,
                                uint8_t* outLaunched, kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  bool opened = false;
  if (urls && !unknownVersion(parameters)) {
    opened = _QBOpenStuff(urls, roleMask, aeParam, parameters, options, outPSNs, psnCount, outApplicationURL,
                          outLaunched, &error);
  } else {
    error = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, -50, __PRETTY_FUNCTION__, __LINE__,
                                                      "invalid input parameters");
  }
  if (!opened && outError) *outError = error;
  return opened;
}

OSStatus _QBOpenURLsWithRole_CommonLegacy(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                          const QBApplicationParameters_V1* parameters, QBLaunchPSN* outPSNs,
                                          int64_t psnCount, KRURLRef* outApplicationURL) {
  kr::Ref<const RZError> error;
  const bool opened = _QBOpenURLsWithRole_Common(urls, roleMask, aeParam, parameters, nullptr, outPSNs, psnCount,
                                                 outApplicationURL, nullptr, &error);
  return statusOf(opened, error);
}
