// The workspace's default applications over the handler functions of the
// binding layer and the daemon's modify service.
#include "Quaybell/proxies/QBApplicationWorkspace+DefaultApps.h"

#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBDefaultHandlerPermission.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/records/QBClaimBinding.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "base/QBErrors.h"
#include "binding/BindingLookupFunctions.h"
#include "binding/QBDefaultAppCategory.h"
#include "binding/QBDefaultHandlerPermission.h"
#include "binding/QBHandlerRequests.h"

namespace {

using Completion = QBApplicationWorkspaceDefaultApps::Completion;
using RecordRef = kr::Ref<const QBApplicationRecord>;

constexpr uint32_t kAllRoles = 0xFFFFFFFFu;
// Viewer, editor and shell: the roles through which an application claims a
// category's content type.
constexpr uint32_t kCategoryClaimRoles = 14;
constexpr int64_t kDoesNotClaimCategoryType = kQBDoesNotClaimCategoryTypeErr;
constexpr int64_t kNoBundleIdentifier = 118;

kr::Ref<const RZError> statusError(int64_t code) { return _QBMakeRZError(RZOSStatusErrorDomain, code, nullptr); }
kr::Ref<const RZError> statusErrorWithText(int64_t code, std::string_view text) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, code, __PRETTY_FUNCTION__, __LINE__, text);
}
kr::Ref<const RZError> errorOfStatus(OSStatus status) {
  kr::Ref<const RZError> error;
  // Status 0 leaves the error null, which the rest of the code takes for success.
  if (status != 0) (void)_QBGetRZErrorFromOSStatus(status, &error);
  return error;
}
void complete(const Completion& completion, const kr::Ref<const RZError>& error) {
  // Success is simply the absence of an error. A caller may pass no completion at all. The error
  // is handed over as a borrowed pointer, so a completion that wants it later must take a
  // reference.
  if (completion) completion(!error, error.get());
}

bool featureOn() { return Quaybell::DefaultHandlerPermission::defaultAppsFeatureEnabled(); }

KRStringRef categoryContentType(uint64_t category) {
  return QBGetDefaultAppCategoryInfoForCategory(category)->typeIdentifier;
}

// With the flag on: whether this process may make the record the handler of
// the content type, and whether the record's bundle claims it.
kr::Ref<const RZError> checkCategoryRecord(KRStringRef contentType, const QBApplicationRecord& record) {
  // Tested before the database is opened, so a process that may not change the handler gets the
  // permission error whether or not the record claims the type.
  if (!_QBCheckEntitlementForChangingDefaultHandler(_QBGetAuditTokenForSelf(), nullptr, contentType))
    return statusError(kQBPermissionErr);
  QBContext context;
  kr::Ref<const RZError> error;
  if (!_QBContextInitReturningError(&context, &error)) return error;
  // The result is stored and not returned at once, because the context must be destroyed on every
  // path after its successful setup. The record's unit number is looked up in this new context.
  const bool claims = _QBCanBundleHandleNodeOrSchemeOrJWX(&context, QBBundleID(record.unitID()), nullptr, nullptr,
                                                          contentType, kCategoryClaimRoles);
  _QBContextDestroy(&context);
  if (claims) return nullptr;
  QB_LOG_ERROR(_QBDefaultLog(), "Record with unit 0x%llx does not claim %@", (unsigned long long)record.unitID(),
               contentType);
  return _QBMakeRZError(QBApplicationWorkspaceErrorDomain, kDoesNotClaimCategoryType, nullptr);
}

kr::Ref<const RZError> noBundleIdentifierError() {
  return _QBMakeRZError(QBApplicationWorkspaceErrorDomain, kNoBundleIdentifier, nullptr);
}

// The work of setDefaultApplicationForCategory, on the setter queue.
kr::Ref<const RZError> setCategoryDefault(uint64_t category, const QBApplicationRecord* record) {
  KRStringRef contentType = categoryContentType(category);
  kr::Ref<const RZError> error;
  if (record) {
    // Setting a category needs the feature flag; without it the request ends with
    // kQBUnimplementedErr and no handler is changed. Removal, in the other branch, does not ask
    // for the flag.
    error = featureOn() ? checkCategoryRecord(contentType, *record) : statusError(kQBUnimplementedErr);
    if (!error) {
      // The handler is stored by bundle identifier and version, so a record without an identifier
      // cannot be one.
      if (!record->bundleIdentifier())
        error = noBundleIdentifierError();
      else
        error = errorOfStatus(
            _QBSetContentTypeHandler(contentType, kAllRoles, record->bundleIdentifier(), record->_bundleVersion()));
    }
  } else {
    // Whether this process may remove it is the modify service's decision.
    error = errorOfStatus(_QBRemoveDefaultRoleHandlerForContentType(contentType, kAllRoles));
  }
  // Done after failure as well as success, so that later reads in this process do not go on using
  // a context from before the change.
  _QBContextInvalidate();
  return error;
}

// The scheme must already be in lower case, because the array is searched for an equal string and
// "HTTPS" would not match "https". One claim that lists it is enough.
bool recordClaimsScheme(const QBApplicationRecord& record, KRStringRef lowercaseScheme) {
  kr::Ref<KRSetRef> claims = record.claimRecords();
  const KRIndex count = claims ? KRSetGetCount(claims.get()) : 0;
  std::vector<const void*> values(static_cast<size_t>(count));
  // The values are borrowed from the set, which claims holds until the search is over.
  if (count) KRSetGetValues(claims.get(), values.data());
  for (const void* value : values) {
    const auto* claim = rz::cast<QBClaimRecord>(static_cast<const kr::Object*>(value));
    if (!claim) continue;
    kr::Ref<KRArrayRef> schemes = claim->URLSchemes();
    if (schemes && KRArrayContainsValue(schemes.get(), KRRangeMake(0, KRArrayGetCount(schemes.get())), lowercaseScheme))
      return true;
  }
  return false;
}

kr::Ref<KRStringRef> lowercased(KRStringRef string) {
  // Works on a copy, so the caller keeps the original spelling, which is the one later passed on
  // for registration.
  kr::Ref<KRMutableStringRef> copy = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, string));
  KRStringLowercase(copy.get(), nullptr);
  return kr::Ref<KRStringRef>(copy.get());
}

RecordRef applicationOf(const kr::Ref<const QBClaimBinding>& binding, int64_t missingCode,
                        kr::Ref<const RZError>* error) {
  if (binding)
    if (const auto* application = rz::cast<QBApplicationRecord>(binding->bundleRecord()))
      return RecordRef(application);
  // Reached with a binding only if its bundle is not an application. A null binding leaves the
  // error alone, since the callers have dealt with that case.
  if (binding && error) *error = statusError(missingCode);
  return nullptr;
}

RecordRef bestRecordForScheme(KRStringRef scheme, kr::Ref<const RZError>* error) {
  // The lookup wants a URL, and the scheme with a colon is enough for one: "mailto" becomes
  // "mailto:".
  kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@:"), scheme));
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, text.get(), nullptr));
  kr::Ref<const RZError> bindingError;
  kr::Ref<const QBClaimBinding> binding = QBClaimBinding::initWithURL(url.get(), &bindingError);
  if (!binding) {
    if (error) *error = bindingError;
    return nullptr;
  }
  return applicationOf(binding, kQBApplicationNotFoundErr, error);
}

// With the flag off the browser setter passes the record's bundle
// identifier on, and no identifier means no record: the browser would be
// reset to the built-in one. A record without one is refused with 118 on the
// setter queue instead, as the category setter refuses it.
bool refuseRecordWithoutIdentifier(const QBApplicationRecord* record, Completion& completion) {
  // True means that the completion has been moved away and will be called from the queue, so the
  // caller must return without using it. On false it is untouched.
  if (!record || record->bundleIdentifier()) return false;
  QBApplicationWorkspaceDefaultApps::_defaultAppQueue().async([completion = std::move(completion)] { complete(completion, noBundleIdentifierError()); });
  return true;
}

}  // namespace

const dispatch::Queue& QBApplicationWorkspaceDefaultApps::_defaultAppQueue() {
  // A serial queue runs the setters one at a time, in the order they were queued. The object is
  // never deleted, so blocks that are queued while the process exits still find it.
  static const dispatch::Queue* const queue = new dispatch::Queue(dispatch::Queue::serial("QB default app setter queue"));
  return *queue;
}

void QBApplicationWorkspaceDefaultApps::setDefaultApplicationForCategory(uint64_t category,
                                                                         const QBApplicationRecord* record,
                                                                         Completion completionHandler) const {
  // The block runs after this method has returned, so it holds its own reference to the record. A
  // null record stays null and asks for the default to be removed.
  _defaultAppQueue().async([category, held = RecordRef(record), completion = std::move(completionHandler)] {
    complete(completion, setCategoryDefault(category, held.get()));
  });
}

void QBApplicationWorkspaceDefaultApps::setDefaultWebBrowserToApplicationRecord(const QBApplicationRecord* record,
                                                                                Completion completionHandler) const {
  // The category setter makes its own checks, so the browser test below applies only with the flag
  // off.
  if (featureOn()) return setDefaultApplicationForCategory(kQBDefaultAppCategoryWebBrowser, record,
                                                           std::move(completionHandler));
  if (record && !record->isWebBrowser()) {
    // This refusal calls the completion before the method returns, on the caller's thread, whereas
    // the other outcomes arrive on the setter queue. Callers have to cope with both.
    complete(completionHandler, statusErrorWithText(kQBParamErr, "input application record was not a web browser"));
    return;
  }
  if (refuseRecordWithoutIdentifier(record, completionHandler)) return;
  // Identifier and version are taken out now, so the block does not need the record. Without a
  // record both are null.
  kr::Ref<KRStringRef> identifier(record ? record->bundleIdentifier() : nullptr);
  kr::Ref<KRStringRef> version =
      record ? Quaybell::VersionNumber::copyStringRepresentation(record->_bundleVersion()) : kr::Ref<KRStringRef>();
  _defaultAppQueue().async([identifier, version, completion = std::move(completionHandler)] {
    complete(completion,
             errorOfStatus(_QBSetDefaultWebBrowserWithBundleIdentifierAndVersion(identifier.get(), version.get())));
  });
}

void QBApplicationWorkspaceDefaultApps::setDefaultMailClientToApplicationRecord(const QBApplicationRecord* record,
                                                                                Completion completionHandler) const {
  if (featureOn()) return setDefaultApplicationForCategory(kQBDefaultAppCategoryMailClient, record,
                                                           std::move(completionHandler));
  if (record && !record->isMailClient()) {
    // As in the browser setter, this completion runs on the caller's thread before the method
    // returns.
    complete(completionHandler, statusErrorWithText(kQBParamErr, "input application record was not a mail client"));
    return;
  }
  kr::Ref<KRStringRef> identifier(record ? record->bundleIdentifier() : nullptr);
  const QBVersionNumber version = record ? record->_bundleVersion() : _kQBVersionNumberNull;
  _defaultAppQueue().async([identifier, version, completion = std::move(completionHandler)] {
    // With the flag off the default mail client is the handler of the mailto scheme, which is also
    // where defaultApplicationForCategory looks for it.
    complete(completion, errorOfStatus(_QBSetSchemeHandler(KRSTR("mailto"), identifier.get(), true, version)));
  });
}

void QBApplicationWorkspaceDefaultApps::setDefaultURLHandlerForScheme(KRStringRef scheme,
                                                                      const QBApplicationRecord* record,
                                                                      Completion completion) const {
  kr::Ref<KRStringRef> heldScheme(scheme);
  _defaultAppQueue().async([heldScheme, held = RecordRef(record), completion = std::move(completion)] {
    // A null scheme or a null record fails here with kQBParamErr, so this setter cannot be used to
    // clear a handler. The order of the tests keeps null away from lowercased.
    const bool claimed = heldScheme && held && recordClaimsScheme(*held, lowercased(heldScheme.get()).get());
    if (!claimed) return complete(completion, statusErrorWithText(kQBParamErr, "scheme"));
    // Behind whatever setter was asked for meanwhile.
    _defaultAppQueue().async([heldScheme, held, completion] {
      // The lower-case form served only for the comparison; the scheme goes on as the caller wrote
      // it. If setter B is queued while this one checks the claim, B runs before this block, and
      // this handler is set last.
      complete(completion, errorOfStatus(_QBSetSchemeHandler(heldScheme.get(), held->bundleIdentifier(), false,
                                                             held->_bundleVersion())));
    });
  });
}

kr::Ref<const QBApplicationRecord> QBApplicationWorkspaceDefaultApps::defaultApplicationForCategory(
    uint64_t category, kr::Ref<const RZError>* error) const {
  if (featureOn()) {
    kr::Ref<const RZError> bindingError;
    kr::Ref<const QBClaimBinding> binding =
        QBClaimBinding::initWithTypeIdentifier(categoryContentType(category), &bindingError);
    if (!binding) {
      // The two failures differ: without a binding the caller gets the binding's own error, while
      // a binding to something other than an application gives kQBBundleClassNotRegisteredErr.
      if (error) *error = bindingError;
      return nullptr;
    }
    return applicationOf(binding, kQBBundleClassNotRegisteredErr, error);
  }
  // With the flag off only these two categories can be looked up, each through the scheme that
  // stands for it; any other gives kQBUnimplementedErr.
  if (category == kQBDefaultAppCategoryWebBrowser) return bestRecordForScheme(KRSTR("https"), error);
  if (category == kQBDefaultAppCategoryMailClient) return bestRecordForScheme(KRSTR("mailto"), error);
  if (error) *error = statusError(kQBUnimplementedErr);
  return nullptr;
}

bool QBApplicationWorkspaceDefaultApps::getDefaultApplicationCategories(uint64_t* outCategories,
                                                                        const QBApplicationRecord* record,
                                                                        kr::Ref<const RZError>* error) const {
  // Without a record there is nothing to go through, and the call succeeds with an empty mask.
  uint64_t remaining = record ? record->supportedDefaultAppCategories() : 0;
  uint64_t result = 0;
  kr::Ref<const RZError> kept;
  while (remaining && !kept) {
    const uint64_t category = QBDefaultAppCategoryForMask(remaining);
    kr::Ref<const RZError> readError;
    RecordRef current = defaultApplicationForCategory(category, &readError);
    // Compared by value, since the lookup may return a different object for the same application.
    if (current && current->equals(*record)) result |= QBDefaultAppCategoryMaskForCategory(category);
    // No application found only means that this category has no default, so the loop goes on. The
    // domain is compared too, because a code has meaning only within its domain.
    const bool notFound = readError && KREqual(readError->domain(), RZOSStatusErrorDomain) &&
                          readError->code() == kQBApplicationNotFoundErr;
    if (readError && !notFound) kept = readError;
    // Clearing the category's bit is what moves the loop on: with two bits set it runs twice,
    // unless an error ends it sooner.
    remaining &= ~QBDefaultAppCategoryMaskForCategory(category);
  }
  // The error is written on success as well, as null. The mask is written only on success, so a
  // partial result does not reach the caller.
  if (error) *error = kept;
  if (kept) return false;
  if (outCategories) *outCategories = result;
  return true;
}

void QBApplicationWorkspaceDefaultApps::relaxApplicationTypeRequirements(bool, const QBApplicationRecord*,
                                                                         Completion completionHandler) const {
  // The completion is called before the method returns, whatever the arguments.
  complete(completionHandler, statusError(kQBUnimplementedErr));
}

void QBApplicationWorkspaceDefaultApps::removeAllDefaultApplicationPreferencesWithCompletionHandler(
    Completion completionHandler) const {
  // This runs on a global queue, not on the setter queue, so it has no fixed order relative to
  // setters that are still waiting there.
  dispatch::globalQueue(dispatch::QoS::Unspecified).async([completion = std::move(completionHandler)] {
    complete(completion, errorOfStatus(Quaybell::HandlerRequests::removeAllHandlers()));
  });
}
