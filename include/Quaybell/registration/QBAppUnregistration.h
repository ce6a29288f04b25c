// QBAppUnregistration.h — removing a containerized application (its full
// bundle, its placeholder or both) by bundle identifier or by unit, and
// registering the bundle an install-machinery result describes.
//
// Units count only when they are containerized (their app-container alias is
// set); the look-ups read the store without file access.
//
// _QBUnregisterAppWithBundleIDUsingContext(identifier, options, context,
// kind out) decides from the containerized placeholder and full application
// (or VPN plug-in) of the identifier and the options (AND 3: 1 placeholder
// only, 2 application only, 0 both; the value 4: the placeholder only if a
// parallel full application remains):
// - both found, placeholder only: the placeholder goes (kind 10);
// - neither found: nothing goes (kind 0, status 0);
// - otherwise the placeholder goes unless application only or 4 is asked
//   (kind 9), then the application unless none was found or placeholder only
//   is asked (kind 5 with application only and a placeholder, else 8). A
//   failed placeholder removal that no application removal follows is the
//   result, so a failure is never reported as success.
// _QBUnregisterAppWithBundleID opens a context when given none, answers -50
// without an identifier, and logs the steps (6) of the install step log.
// _QBUnregisterAppByUnit removes the unit and reports the kind from what
// remains of the identifier (a parallel full application or placeholder).
// _QBRegisterYNInstallDictionary registers "Path" with find-or-register
// (options 0x13, the dictionary as install dictionary); -50 when "Path" or
// "KRBundleIdentifier" is missing or not a string.
// Daemon only: each runs inside the caller's write of the database.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

// Unregistration options and the kinds an unregistration reports.
enum : uint32_t {
  kQBUnregisterAppPlaceholderOnly = 1,
  kQBUnregisterAppApplicationOnly = 2,
  kQBUnregisterAppPlaceholderOnlyIfParallel = 4,
};
enum : uint32_t {
  kQBAppUnregisteredNothing = 0,
  kQBAppUnregisteredAppPlaceholderRemains = 5,
  kQBAppUnregisteredApp = 8,
  kQBAppUnregisteredPlaceholder = 9,
  kQBAppUnregisteredPlaceholderAppRemains = 10,
};

QB_NODISCARD QB_EXPORT OSStatus _QBUnregisterAppWithBundleID(QBContext* context, KRStringRef bundleIdentifier,
                                                             uint32_t options, uint32_t* outKind);
QB_NODISCARD QB_EXPORT OSStatus _QBUnregisterAppWithBundleIDUsingContext(KRStringRef bundleIdentifier, uint32_t options,
                                                                         QBContext* context, uint32_t* outKind);
QB_NODISCARD QB_EXPORT Boolean _QBUnregisterAppByUnit(QBContext* context, QBBundleID unit, const QBBundleData* data,
                                                      uint32_t* outKind, kr::Ref<const RZError>* outError);
QB_NODISCARD QB_EXPORT Boolean _QBRegisterYNInstallDictionary(KRDictionaryRef dictionary,
                                                              kr::Ref<const RZError>* outError);

namespace Quaybell::Registration {

// The containerized application unit of the identifier: a placeholder
// (lookup options 0x480) or a full application (0x80); 0 when none. The
// filter's description (null: "only bundle-containerized bundles") names it
// in the look-up's log.
QBBundleID findContainerizedApplication(QBContext* context, KRStringRef bundleIdentifier, bool placeholder,
                                        QBBundleClass bundleClass = kQBBundleClassApplication,
                                        const QBBundleData** outData = nullptr, KRStringRef filterName = nullptr);

}  // namespace Quaybell::Registration
