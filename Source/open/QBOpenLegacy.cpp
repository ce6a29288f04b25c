// The older open interface: URLs, legacy file references and applications
// opened with a status answer, all through _QBOpenStuff (the common forms
// they end in are the routing's, QBOpenRequestRouting.h).
#include "Quaybell/open/QBOpenLegacy.h"

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBErrors.h"
#include "filesystem/FSNode.h"
#include "open/QBOpenRequestRouting.h"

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

}  // namespace

OSStatus QBOpenKRURLRef(KRURLRef url, KRURLRef* outApplicationURL) {
  if (outApplicationURL) *outApplicationURL = nullptr;
  if (!url) return kQBParamErr;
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
  if (!spec || (!spec->applicationRef && spec->documentCount == 0)) return kQBParamErr;
  // A count that a signed count cannot hold names more references than any
  // caller has.
  if (spec->documentCount > uint64_t(INT64_MAX) || (spec->documentCount > 0 && !spec->documentRefs)) return kQBParamErr;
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
  if ((!items && count > 0) || count < 0) return kQBParamErr;
  if (unknownVersion(parameters)) return kQBParamErr;
  return FSShimFSRefs(items, count, kOpenReason, [&](KRArrayRef urls) -> OSStatus {
    return _QBOpenURLsWithRole_CommonLegacy(urls, roleMask, aeParam, parameters, outPSNs, maxPSNCount, nullptr);
  });
}

OSStatus QBOpenApplication(const QBApplicationParameters_V1* parameters, QBLaunchPSN* outPSN) {
  if (unknownVersion(parameters)) return kQBParamErr;
  return _QBOpenApplication_Common(parameters, nullptr, outPSN, nullptr);
}

OSStatus _QBOpenApplicationURL(KRURLRef applicationURL, const QBApplicationURLParameters* urlParameters,
                               QBLaunchPSN* outPSN) {
  if (!applicationURL) return kQBParamErr;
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
