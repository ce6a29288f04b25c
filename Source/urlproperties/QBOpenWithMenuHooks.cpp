// QBOpenWithMenuHooks.cpp — installs what the open-with menu (binding) asks
// of the layers above it that this one sits on: the "OpenWith" string table
// of the library's bundle, opening URLs with an application, and the
// device-management policies. Universal links (open) and icons install their
// own entries.
#include <dlfcn.h>

#include "Kelvane/KRBundle.h"
#include "Quaybell/base/QBFrameworkObjects.h"
#include "Quaybell/open/QBOpenCompletionHandlers.h"
#include "Quaybell/security/QBYBRSupport.h"
#include "base/QBTrustedLibrary.h"
#include "binding/QBOpenWithMenuServices.h"
#include "urlproperties/QBStringLocalizer.h"
#include "urlproperties/QBBodies.h"

namespace Quaybell {

namespace {

const _QBStringLocalizer* openWithLocalizer() {
  static const _QBStringLocalizer* const localizer = []() -> const _QBStringLocalizer* {
    KRTypeRef bundle = _QBGetBundle();
    if (!bundle || KRGetTypeID(bundle) != KRBundleGetTypeID()) return nullptr;
    return _QBStringLocalizer::initWithKRBundle(static_cast<KRBundleRef>(bundle), KRSTR("OpenWith")).leak();
  }();
  return localizer;
}

// The device-management framework's place under the platform root.
constexpr const char kFleetwardPath[] = "/System/Library/PrivateFrameworks/Fleetward.framework/Fleetward";

void installBodies() {
  // The current set, so that entries installed before these stay.
  OpenWithMenuServices s = Hooks<OpenWithMenuServices>::get();
  s.localizedString = [](KRStringRef key) -> KRStringRef {
    const _QBStringLocalizer* localizer = openWithLocalizer();
    if (!localizer || !key) return nullptr;
    kr::Ref<KRStringRef> text = localizer->localizedStringWithString(key, nullptr);
    if (!text || KRStringGetLength(text.get()) == 0 || KRStringCompare(text.get(), key, 0) == kKRCompareEqualTo)
      return nullptr;
    return text.leak();
  };
  s.openURLsWithApplication = [](KRArrayRef urls, KRURLRef application, KRDictionaryRef options,
                                 OpenWithMenuServices::OpenCompletion completion) {
    _QBOpenURLsWithCompletionHandler(urls, application, options,
                                     [completion](QBASNRef asn, uint8_t, const RZError* error) {
                                       if (completion) completion(asn, error);
                                     });
  };
  s.deviceManagementLoaded = [] {
    static void* const handle = openTrustedLibraryLogged(kFleetwardPath, RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr;
  };
  s.canUseYBR = [] { return bool(_QBCanUseYBR()); };
  s.preflightYBR = [] { _QBPreflightYBR(); };
  s.getYBRPolicies = [](KRSetRef identifiers, OpenWithMenuServices::PoliciesHandler handler) {
    _QBGetYBRPoliciesWithCompletionHandler(identifiers, std::move(handler));
  };
  Hooks<OpenWithMenuServices>::install(s);
}

}  // namespace

}  // namespace Quaybell

void Quaybell::Installation::installOpenWithMenuHooks() {
  Quaybell::installBodies();
}
