// QBRegistrationEntryPoints.h — the exported ways to register bundles,
// plug-ins and extension points, and to unregister or bring up to date every
// registered bundle below a folder.
//
// Each OSStatus result is 0 or the status of the error the registration
// produced. Bundles are registered through find-or-register (a bundle
// already current is left alone unless forced), with
// kQBRegisterPublicInterface added, so that an incomplete bundle is
// registered again without delay or retry limit.
//
// - QBRegisterURL(URL, update): options kQBRegisterPublicInterface, plus
//   kQBRegisterForce when update is true.
// - QBRegisterFSRef(reference, update): the same for the reference's URL.
// - _QBRegisterURLWithOptions(URL, options): the options plus
//   kQBRegisterPublicInterface.
// - _QBRegisterPluginURL(URL): registers the stand-alone plug-in at the URL
//   (action 204); the node's or the context's failure is the result.
// - _QBRegisterExtensionPointInfo(identifier, SDK dictionary),
//   _QBRegisterPlatformExtensionPointInfo(identifier, platform, SDK
//   dictionary) and _QBRegisterPlatformFrameworkExtensionPointInfo(
//   identifier, platform, framework URL, SDK dictionary): an extension point
//   without a parent bundle (platform 1 for the first), declared by the
//   framework for the last (QBExtensionPointRegistration.h).
// - _QBUnregisterURLsRelativeToURL(base, options, reserved, count out, error
//   out) and _QBUpdateRegistrationForURLsRelativeToURL(…): every bundle unit
//   whose recorded path lies inside the base folder (by whole components,
//   case kept, read without file access; a sibling folder whose name begins
//   with the base's name is outside) is unregistered, or brought up to date,
//   with the options plus kQBRegisterReinitializeContext and
//   kQBRegisterPublicInterface. One unit's failure stops none of the others;
//   the count is the number of units found. NO with an error only when no
//   context opens or the base has no node or path. A null base is an
//   assertion failure.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFSRef.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

[[nodiscard]] QB_EXPORT OSStatus QBRegisterURL(KRURLRef url, Boolean update);
[[nodiscard]] QB_EXPORT OSStatus QBRegisterFSRef(const FSRef* reference, Boolean update);
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterURLWithOptions(KRURLRef url, uint32_t options);
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterPluginURL(KRURLRef url);
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterExtensionPointInfo(KRStringRef identifier, KRDictionaryRef SDKDictionary);
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterPlatformExtensionPointInfo(KRStringRef identifier, uint32_t platform,
                                                                       KRDictionaryRef SDKDictionary);
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterPlatformFrameworkExtensionPointInfo(KRStringRef identifier,
                                                                                uint32_t platform, KRURLRef frameworkURL,
                                                                                KRDictionaryRef SDKDictionary);
[[nodiscard]] QB_EXPORT Boolean _QBUnregisterURLsRelativeToURL(KRURLRef base, uint32_t options, void* reserved,
                                                               long* countOut, kr::Ref<const RZError>* outError);
[[nodiscard]] QB_EXPORT Boolean _QBUpdateRegistrationForURLsRelativeToURL(KRURLRef base, uint32_t options,
                                                                          void* reserved, long* countOut,
                                                                          kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
