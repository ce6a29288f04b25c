// The entry points of the older open interface in front of the open core:
// opens by URL specification and by role mask, and the first cleaning of
// every request's items.
#include "Quaybell/open/QBOpen.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOVSupport.h"
#include "filesystem/FSNodeSupport.h"
#include "open/QBOpenRoutingCalls.h"

using Quaybell::Open::routingCalls;

namespace {

constexpr OVKeyword kPassThroughKeyword = OV_FOURCC('p', 'r', 'd', 't');

bool isURL(const void* value) { return value && KRGetTypeID(static_cast<KRTypeRef>(value)) == KRURLGetTypeID(); }

// The URL items of the request (other values dropped), file URLs in their
// path-based form; none without items.
kr::Ref<KRArrayRef> cleanedItems(KRArrayRef items) {
  if (!items) return {};
  const kr::Ref<KRMutableArrayRef> cleaned =
      kr::adopt(KRArrayCreateMutable(nullptr, KRArrayGetCount(items), &kKRTypeArrayCallBacks));
  KRArrayApplyBlock(items, KRURLGetTypeID(), [&](const void* value) {
    const auto url = static_cast<KRURLRef>(value);
    kr::Ref<KRURLRef> pathBased;
    if (Quaybell::fsnode::isFileURL(url)) pathBased = kr::adopt(KRURLCreateFilePathURL(nullptr, url, nullptr));
    KRArrayAppendValue(cleaned.get(), pathBased ? pathBased.get() : url);
    return true;
  });
  return cleaned;
}

}  // namespace

QBRolesMask QBGetOpenRoles(void) { return _kQBOpenRoleMask; }

OSStatus QBOpenFromURLSpec(const QBOpenURLSpec* spec, KRURLRef* outLaunchedURL) {
  if (outLaunchedURL) *outLaunchedURL = nullptr;
  const bool hasItems = spec && spec->itemURLs && KRArrayGetCount(spec->itemURLs) > 0;
  if (!spec || (!spec->applicationURL && !hasItems)) return kQBParamErr;

  QBApplicationParameters_V1 params{};
  params.version = 1;
  params.flags = spec->launchFlags;
  params.asyncLaunchRefCon = spec->asyncLaunchRefCon;
  params.applicationURL = spec->applicationURL;

  kr::Ref<const _QBOVKeyDesc> passThrough;
  if (spec->passThroughParameters) {
    passThrough = _QBOVKeyDesc::initWithKeywordAEDesc(kPassThroughKeyword, spec->passThroughParameters);
    // A descriptor that cannot be copied cannot be passed on.
    if (!passThrough) return kQBParamErr;
  }
  const OVKeyDesc* aeParam = passThrough ? passThrough->aeKeyDesc() : nullptr;
  // An empty item array opens the application alone.
  if (hasItems)
    return routingCalls().openURLsWithRoleCommonLegacy(spec->itemURLs, _kQBOpenRoleMask, aeParam, &params, nullptr, 0,
                                                       outLaunchedURL);
  return routingCalls().openApplicationCommon(&params, aeParam, nullptr, outLaunchedURL);
}

OSStatus QBOpenURLsWithRole(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                            const QBApplicationParameters_V1* appParams, QBLaunchPSN* outPSNs, int64_t psnCount) {
  if (appParams && uint64_t(appParams->version) > 1) return kQBParamErr;
  return routingCalls().openURLsWithRoleCommonLegacy(urls, roleMask, aeParam, appParams, outPSNs, psnCount, nullptr);
}

bool _QBOpenStuff(KRArrayRef items, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                  const QBApplicationParameters_V1* appParams, _QBOpen2Options* options, QBLaunchPSN* outPSNs,
                  int64_t psnCount, KRURLRef* outAppURL, uint8_t* outAppWasLaunched, kr::Ref<const RZError>* outError) {
  const kr::Ref<KRArrayRef> cleaned = cleanedItems(items);
  // The application is looked up afresh, not from properties cached for its
  // URL by an earlier look.
  if (appParams && appParams->version >= 1 && isURL(appParams->applicationURL) &&
      Quaybell::fsnode::isFileURL(appParams->applicationURL))
    KRURLClearResourcePropertyCache(appParams->applicationURL);
  return routingCalls().openStuffWithPreSanitizedURLs(cleaned.get(), roleMask, aeParam, appParams, options, outPSNs,
                                                      psnCount, outAppURL, outAppWasLaunched, outError);
}
