// QBServerBundleRegistration.h — one registration carried out in a
// database: a bundle or an item of a bundle library (actions 203 and 205),
// or one plug-in (action 204), from the request, the item's bookmark data,
// its registration dictionary and its install dictionary. Runs inside one
// write of the daemon's execution context, or on the caller's thread in a
// process that keeps its own database; the caller commits and notifies.
//
// What a bundle registration guarantees:
// - Units registered for the same item (found by the request's bundle unit,
//   else by bookmark among the units bound under the item's file name) or
//   for the same identifier (option 0x10) are refused, kept, flagged or
//   removed before the new unit is added; a test that fails leaves them as
//   they were.
// - An incomplete request over a complete unit answers 0 with that unit and
//   changes nothing; an untrusted request over a trusted unit at the same
//   place is refused with -10675 unless it is a wrapped bundle.
// - Once the old units are handled, the database's sequence number grows by
//   one, or becomes the new unit's identifier when that is larger, and the
//   store collects garbage, whatever the parses answered; the status is 0
//   only when a new unit was registered from parses that all succeeded
//   (-50 for a parse that answered NO, the record registration's status when
//   no unit could be registered).
//
// _QBServerItemInfoRegistration(context, request, bookmark, registration
//   dictionary, install dictionary or none, unit out, wrapped-bundle unit
//   out, registered-new out, child-items-trusted out; each out may be null)
//   → OSStatus: 203 and 205 are bundle registrations, 204 a plug-in's, any
//   other action -50.
// _QBServerBundleRegistration (same arguments) → OSStatus: the bundle
//   registration. -10817 without context, request, bookmark, database,
//   store or registration dictionary; -9499 for a request's container unit
//   the container table lacks; removal statuses as they come.
// _QBServerWrappedBundleRegistration(context, registration dictionary,
//   install dictionary, wrapped-bundle unit out, registered-new out,
//   child-items-trusted out) → OSStatus: the inner bundle named by
//   "QBWrappedBundleInfo", registered with its own request and bookmark.
// _QBServerCreateBundleDataAndRegister(context, request, bookmark, bundle
//   URL, install dictionary or none, unit out, child-items out or null,
//   child-items-trusted out) → OSStatus: the same for a process without the
//   daemon, reading the install dictionary (when the request may have one)
//   and making the registration dictionary first.
//
// The install-step journal (_QBLogStep, _QBLogStepStart, _QBLogStepFinished:
// step, phase 1 start or 2 finish, success, bundle identifier, description)
// belongs to the install machinery's transaction log, which this platform
// does not have: each entry goes to the installation log ("appinstallation")
// at debug level only, as "Install step <step> by party 5, phase <phase>,
// <succeeded|failed>, for <identifier>: <description>".
#pragma once

#include <string>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"

class QBRegistrationInfo;

QB_NODISCARD OSStatus _QBServerItemInfoRegistration(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark,
                                       KRDictionaryRef registrationData, KRDictionaryRef installationDictionary,
                                       uint32_t* unitOut, uint32_t* wrappedBundleUnitOut, Boolean* registeredNewOut,
                                       Boolean* childItemsTrustedOut);
QB_NODISCARD OSStatus _QBServerBundleRegistration(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark,
                                     KRDictionaryRef registrationData, KRDictionaryRef installationDictionary,
                                     uint32_t* unitOut, uint32_t* wrappedBundleUnitOut, Boolean* registeredNewOut,
                                     Boolean* childItemsTrustedOut);
QB_NODISCARD OSStatus _QBServerWrappedBundleRegistration(QBContext* context, KRDictionaryRef registrationData,
                                            KRDictionaryRef installationDictionary, uint32_t* wrappedBundleUnitOut,
                                            Boolean* registeredNewOut, Boolean* childItemsTrustedOut);
QB_NODISCARD OSStatus _QBServerCreateBundleDataAndRegister(QBContext* context, const QBRegistrationInfo* request,
                                              KRDataRef bookmark, KRURLRef bundleURL,
                                              KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                              kr::Ref<KRArrayRef>* childItemsOut, Boolean* childItemsTrustedOut);

// One journal entry; the description is a log format with its arguments.
template <class... A>
void _QBLogStep(uint32_t step, uint32_t phase, bool success, KRStringRef bundleIdentifier, const char* description,
                const A&... arguments) {
  const Log::Handle* log = _QBInstallLog();
  if (!log->enabled(Log::Level::Debug)) return;
  const std::string format = std::string("Install step %u by party 5, phase %u, %{public}s, for %{public}@: ") +
                             description;
  log->log(Log::Level::Debug, format.c_str(), step, phase, success ? "succeeded" : "failed", bundleIdentifier,
           arguments...);
}
template <class... A>
void _QBLogStepStart(uint32_t step, bool success, KRStringRef bundleIdentifier, const char* description,
                     const A&... arguments) {
  _QBLogStep(step, 1, success, bundleIdentifier, description, arguments...);
}
template <class... A>
void _QBLogStepFinished(uint32_t step, bool success, KRStringRef bundleIdentifier, const char* description,
                        const A&... arguments) {
  _QBLogStep(step, 2, success, bundleIdentifier, description, arguments...);
}
