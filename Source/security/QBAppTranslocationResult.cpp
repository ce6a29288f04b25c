// Examining and translocating an application at a URL, and the original
// wrapper of a translocated wrapped bundle.
#include "Quaybell/security/QBAppTranslocationResult.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/security/QBTranslocation.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Security/WyrTranslocate.h"
#include "System/LoaderPlatform.h"
#include "filesystem/FSNode.h"
#include "security/QBSecuritySupport.h"
#include "tables/QBRegistrationServices.h"

using Quaybell::security::securityLog;

namespace {

// Wraps a plain status code as an error in RZOSStatusErrorDomain, the form in which this code
// hands back the status of find-or-register.
kr::Ref<const RZError> statusError(OSStatus status) {
  return kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, status));
}

// Takes over the reference that a failing Wyr call left in its out-parameter, so the caller must
// not release it again. When the call failed without setting an error, kQBUnknownError stands in,
// so the result still carries an error.
kr::Ref<const RZError> facilityError(KRErrorRef error) {
  return error ? kr::Ref<const RZError>::adopt(error) : statusError(kQBUnknownError);
}

constexpr OSStatus kNotTranslocatable = kQBApplicationNotFoundErr;
constexpr uint32_t kFindFlags = kQBRegisterReinitializeContext;

}  // namespace

QBAppTranslocationResult::QBAppTranslocationResult(KRURLRef original, KRURLRef effective, KRURLRef secureDirectory,
                                                   KRURLRef relativeRoot)
    : original_(original), effective_(effective), secure_(secureDirectory), _relativePathRoot(relativeRoot) {}

// Registers the application first, because the translocation call works on a bundle unit rather
// than a URL. Null means that the node, the context, the registration or the translocation failed;
// each of these steps fills the error if the caller gave one.
std::unique_ptr<QBAppTranslocationResult> QBAppTranslocationResult::examineAndTranslocateApplicationAtURL(
    KRURLRef url, kr::Ref<const RZError>* error) {
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, error);
  if (!node) return nullptr;
  QBContext context;
  if (!_QBContextInitReturningError(&context, error)) return nullptr;
  // Declared only after the context was initialised, so the early return above skips the destroy
  // while each later return runs it.
  struct Destroy {
    QBContext* c;
    ~Destroy() { _QBContextDestroy(c); }
  } destroy{&context};
  QBBundleID unit = 0;
  if (OSStatus status = _QBFindOrRegisterBundleNode(&context, node.get(), nullptr, kFindFlags, nullptr, &unit, nullptr)) {
    if (error) *error = statusError(status);
    return nullptr;
  }
  kr::Ref<FSNode> effective, secure, root;
  Boolean translocated = false;
  if (!_QBGetTranslocatedAppNodeAndSecureDirectory(&context, unit, node.get(), &effective, &secure, &root,
                                                   &translocated, error))
    return nullptr;
  // A newly made translocated copy is registered too, so that the database knows the effective
  // node. A failure here is only logged: the translocation itself has succeeded and the result is
  // still returned.
  if (translocated) {
    kr::Ref<const RZError> failure;
    if (!Quaybell::registrationServices()._QBRegisterBundleNode(&context, effective.get(), kQBRegisterPublicInterface,
                                                                0, &failure))
      QB_LOG_ERROR(securityLog(), "Coudln't register newly translated node: %@", failure.get());
  }
  return std::make_unique<QBAppTranslocationResult>(url, effective->URL(), secure->URL(), root->URL());
}

// Does nothing when the result has no secure directory. A failed deletion is logged and not
// reported to the caller.
void QBAppTranslocationResult::abandonSecureDirectory() const {
  if (!secure_) return;
  KRErrorRef failure = nullptr;
  if (!WyrTranslocateDeleteSecureDirectory(secure_.get(), &failure)) {
    kr::Ref<const RZError> e = facilityError(failure);
    QB_LOG_ERROR(securityLog(), "Could not delete secure directory %@! %@", secure_.get(), e.get());
  }
}

// Null when there is no relative root or no path. Otherwise the result comes straight from a
// create call and isn't held here, so the caller owns it.
KRURLRef QBAppTranslocationResult::mapRelativePathToEffectiveURL(KRStringRef relativePath) const {
  if (!_relativePathRoot || !relativePath) return nullptr;
  return KRURLCreateCopyAppendingPathComponent(nullptr, _relativePathRoot.get(), relativePath, false);
}

// Works back from a translocated bundle to its original path, then to the wrapper around that
// path, and registers the wrapper to get its unit. Both outputs are written only after every step
// has succeeded, so on failure they keep their old values.
Boolean _QBGetOriginalWrapperForTranslocatedWrappedBundle(QBContext* context, QBBundleID bundle,
                                                         KRDictionaryRef registrationArgument, const FSNode* node,
                                                         QBBundleID* outWrapper, kr::Ref<FSNode>* outWrapperNode,
                                                         kr::Ref<const RZError>* error) {
  // The short-circuit lets a null context, database or node fall into the same error as an unknown
  // bundle.
  const QBBundleData* data = context && context->db && node ? _QBBundleGet(context->db.get(), bundle) : nullptr;
  if (!data || data->base.platform != kLoaderPlatformWenOS) {
    if (error) *error = statusError(kNotTranslocatable);
    return false;
  }
  const QBContainerData* container = _QBContainerGet(context->db.get(), data->base.container);
  if (!container || !(container->flags & kQBContainerFlagTranslocationMount)) {
    QB_LOG_ERROR(*_QBOpenLog(),
                 "LAUNCH: Failed to launch because the container was null or didn't support translocation, "
                 "container=%{public}p",
                 static_cast<const void*>(container));
    if (error) *error = statusError(kNotTranslocatable);
    return false;
  }
  KRErrorRef failure = nullptr;
  // The wrapper must be sought from the original path, since the node given here lies at the
  // translocated one.
  kr::Ref<KRURLRef> original = kr::adopt(WyrTranslocateCreateOriginalPathForURL(node->URL(), &failure));
  if (!original) {
    if (error) *error = facilityError(failure);
    return false;
  }
  kr::Ref<KRURLRef> wrapperURL =
      kr::adopt(_QBCopyWrapperURLForWrappedURLIfLooksLikeWrappedBundleURL(original.get(), error));
  if (!wrapperURL) return false;
  kr::Ref<FSNode> wrapper = FSNode::nodeWithURL(wrapperURL.get(), 0, error);
  if (!wrapper) return false;
  QBBundleID unit = 0;
  if (OSStatus status = _QBFindOrRegisterBundleNode(context, wrapper.get(), nullptr, kFindFlags, registrationArgument,
                                                    &unit, nullptr)) {
    if (error) *error = statusError(status);
    return false;
  }
  if (outWrapper) *outWrapper = unit;
  if (outWrapperNode) *outWrapperNode = wrapper;
  // Clears whatever error the caller's variable held before, so true always comes with a null
  // error.
  if (error) *error = nullptr;
  return true;
}
