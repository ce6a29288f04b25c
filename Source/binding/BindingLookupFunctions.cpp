// BindingLookupFunctions.cpp — the four lookup functions over the evaluator,
// and their installation as the tables' binding contract.
#include "binding/BindingLookupFunctions.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingRun.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "tables/QBBindingServices.h"
#include "binding/QBBodies.h"

namespace {

using Quaybell::BindingEvaluator;

constexpr uint32_t kUnknownFileType = 0x3F3F3F3F;  // '????'
// User choices, developer-tool selection, node check, denylist and
// eligibility ignored; wildcard claims and handler rank None admitted.
constexpr uint32_t kCanHandleOptions = 0x138AE;

OSStatus statusOf(const kr::Ref<const RZError>& error) { return _QBGetOSStatusFromRZError(error.get()); }

// The best binding of an evaluator into the output; 0 or the run's status.
QB_NODISCARD OSStatus bestInto(QBContext* context, const BindingEvaluator& evaluator, QBBinding* outBinding) {
  kr::Ref<const RZError> error;
  std::optional<QBBinding> best = Quaybell::BindingEvaluation::getBestBinding(context, evaluator, &error);
  if (!best) return statusOf(error);
  if (outBinding) *outBinding = *best;
  return 0;
}

// The best binding of a type identifier with the caller's roles, options
// and class.
QB_NODISCARD OSStatus bestForType(QBContext* context, KRStringRef type, uint32_t roles, QBBundleClass bundleClass, uint32_t options,
                     QBBinding* outBinding) {
  BindingEvaluator evaluator = BindingEvaluator::CreateWithJWX(type, nullptr);
  evaluator.setRoles(roles);
  evaluator.setOptions(options);
  evaluator.setAllowedBundleClasses({bundleClass});
  return bestInto(context, evaluator, outBinding);
}

}  // namespace

OSStatus _QBGetBindingForNodeOrSchemeOrJWX(QBContext* context, const FSNodePropertyProviding* node, KRStringRef scheme,
                                           KRStringRef typeIdentifier, QBBundleID bundle, uint32_t roles,
                                           const QBBundleClass* bundleClass, uint32_t options, QBBinding* outBinding) {
  BindingEvaluator evaluator;
  if (node)
    evaluator = BindingEvaluator::CreateWithNode(node);
  else if (scheme)
    evaluator = BindingEvaluator::CreateWithURLScheme(scheme);
  else if (typeIdentifier)
    evaluator = BindingEvaluator::CreateWithJWX(typeIdentifier, nullptr);
  else
    return kQBParamErr;
  evaluator.setRoles(roles);
  evaluator.setOptions(options);
  if (bundle) {
    evaluator.setFilter_NoIO(KRSTR("bundle unit"),
                             [bundle](QBContext*, const QBBinding& binding) { return binding.bundle == bundle; });
    evaluator.setOptions(options | kQBBindAllowTemporaryDirectory | kQBBindAllowMailAttachments);
  }
  if (bundleClass) evaluator.setAllowedBundleClasses({*bundleClass});
  return bestInto(context, evaluator, outBinding);
}

OSStatus _QBGetBindingForTypeInfo(QBContext* context, uint32_t fileType, KRStringRef extension, uint32_t roles,
                                  QBBundleClass bundleClass, KRStringRef conformingTo, uint32_t options,
                                  QBBinding* outBinding) {
  const bool validFileType = fileType != 0 && fileType != kUnknownFileType;
  OSStatus status = kQBUnknownError;  // no evaluation ran
  if (extension) {
    kr::Ref<KRStringRef> type = kr::adopt(JWTypeCreatePreferredIdentifierForTag(KRSTR("public.filename-extension"),
                                                                                extension, conformingTo));
    if (type) status = bestForType(context, type.get(), roles, bundleClass, options, outBinding);
    if (status == 0) return 0;
  }
  if (validFileType) {
    kr::Ref<KRStringRef> code = kr::adopt(JWCreateStringForOSType(fileType));
    kr::Ref<KRStringRef> type =
        code ? kr::adopt(JWTypeCreatePreferredIdentifierForTag(KRSTR("com.orvane.ostype"), code.get(), conformingTo))
             : nullptr;
    if (type) status = bestForType(context, type.get(), roles, bundleClass, options, outBinding);
    return status;
  }
  if (extension) return status;
  if (conformingTo) return bestForType(context, conformingTo, roles, bundleClass, options, outBinding);
  return kQBParamErr;  // invalid input parameters
}

bool _QBCanBundleHandleNodeOrSchemeOrJWX(QBContext* context, QBBundleID bundle, const FSNodePropertyProviding* node,
                                         KRStringRef scheme, KRStringRef typeIdentifier, uint32_t roles) {
  QBBinding binding;
  if (_QBGetBindingForNodeOrSchemeOrJWX(context, node, scheme, typeIdentifier, bundle, roles, nullptr,
                                        kCanHandleOptions, &binding) != 0)
    return false;
  if (binding.claim) return true;
  return node && binding.bundleData && (binding.bundleData->_bundleFlags & kQBBundleFlagWildcard);
}

bool _QBCanBundleHandleURL(QBContext* context, QBBundleID bundle, KRURLRef url, uint32_t roles) {
  if (!url) return false;
  if (Quaybell::fsnode::isFileURL(url)) {
    kr::Ref<FSNode> node = FSNode::nodeWithURL(url, kFSNodeFlagResolve, nullptr);
    return node && _QBCanBundleHandleNodeOrSchemeOrJWX(context, bundle, node.get(), nullptr, nullptr, roles);
  }
  kr::Ref<KRStringRef> scheme = Quaybell::copyOwnURLScheme(url);
  return scheme && _QBCanBundleHandleNodeOrSchemeOrJWX(context, bundle, nullptr, scheme.get(), nullptr, roles);
}

namespace {

using Quaybell::BindingServices;

BindingServices::Binding contractBinding(const QBBinding& b) {
  return BindingServices::Binding{b.bundle, b.bundleData, b.claim, b.claimData};
}

void installBodies() {
  BindingServices bodies = Quaybell::bindingServices();
  bodies._QBGetBindingForNodeOrSchemeOrJWX = [](QBContext* context, const FSNodePropertyProviding* node,
                                                KRStringRef scheme, KRStringRef type, QBBundleID restrictTo,
                                                QBRolesMask roles, const QBBundleClass* allowedClass,
                                                uint64_t options, BindingServices::Binding* outBinding) {
    QBBinding found;
    const OSStatus status = _QBGetBindingForNodeOrSchemeOrJWX(context, node, scheme, type, restrictTo, roles,
                                                              allowedClass, uint32_t(options), &found);
    if (status == 0 && outBinding) *outBinding = contractBinding(found);
    return status;
  };
  bodies._QBCanBundleHandleNodeOrSchemeOrJWX = [](QBContext* context, QBBundleID bundle,
                                                  const FSNodePropertyProviding* node, KRStringRef scheme,
                                                  KRStringRef type, QBRolesMask roles) -> Boolean {
    return _QBCanBundleHandleNodeOrSchemeOrJWX(context, bundle, node, scheme, type, roles);
  };
  bodies._QBCanBundleHandleURL = [](QBContext* context, QBBundleID bundle, KRURLRef url, QBRolesMask roles) -> Boolean {
    return _QBCanBundleHandleURL(context, bundle, url, roles);
  };
  Quaybell::Hooks<BindingServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installBindingLookupFunctions() {
  ::installBodies();
}
