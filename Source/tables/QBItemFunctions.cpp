// QBItemFunctions.cpp — the item functions of the public interface.
#include "Quaybell/tables/QBItemFunctions.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBNodeAttributes.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBTypeServices.h"
#include "tables/QBURLPropertyServices.h"

namespace {

using namespace Quaybell;
using Error = kr::Ref<const RZError>;

constexpr uint8_t kShimReason = 1;
constexpr uint32_t kUnknownCode = 0x3F3F3F3F;
constexpr uint32_t kFindOrRegisterPublic = 0x0A000000;
constexpr OSStatus kAttributeMissingErr = kQBAttributeNotFoundErr;
constexpr OSStatus kAttributeNotSettableErr = kQBAttributeNotSettableErr;
constexpr OSStatus kNoStringFormErr = kQBNoCodeStringErr;
constexpr uint32_t kAcceptAllowsUI = 0x2;

// Lets a failure that came without an error object still be reported: it then becomes otherwise,
// by default kQBUnknownError.
OSStatus statusOf(const Error& error, OSStatus otherwise = kQBUnknownError) {
  return error ? _QBGetOSStatusFromRZError(error.get()) : otherwise;
}

QB_NODISCARD OSStatus nodeForURL(KRURLRef url, FSNodeFlags flags, kr::Ref<FSNode>* outNode) {
  FSNode* made = nullptr;
  const OSStatus status = FSNodeCreateWithURL(url, flags, &made);
  *outNode = kr::adopt(made);
  return status != 0 ? status : (*outNode ? 0 : kQBUnknownError);
}

QB_NODISCARD OSStatus nodeForRef(const FSRef* ref, kr::Ref<FSNode>* outNode) {
  Error error;
  *outNode = FSNode::alloc()->initWithFSRef(ref, kShimReason, 0, &error);
  return *outNode ? 0 : statusOf(error);
}

// _QBCreateNodeFromExtendedInfo.
QB_NODISCARD OSStatus nodeForInfo(const QBExtendedFSRefInfo* info, kr::Ref<FSNode>* outNode) {
  if (!info) return kQBParamErr;
  *outNode = nullptr;
  if (info->url) return nodeForURL(info->url, 0, outNode);
  if (info->fsRef) return nodeForRef(info->fsRef, outNode);
  return kQBParamErr;  // "inXInfo"
}

QB_NODISCARD OSStatus attributesOfNode(FSNode* node, KRArrayRef names, KRDictionaryRef* outAttributes) {
  Database::Context scoped;
  QBContext* context = scoped;
  if (!context) return scoped.status();
  return _QBFindBundleAndCopyNodeAttributes(context, node, names, 0, outAttributes);
}

// _QBCopyItemAttributes.
QB_NODISCARD OSStatus copyItemAttributes(const FSRef* ref, KRArrayRef names, KRDictionaryRef* outAttributes) {
  if (!ref || !names || !outAttributes) return kQBParamErr;
  kr::Ref<FSNode> node;
  if (const OSStatus status = nodeForRef(ref, &node); status != 0) return status;
  return attributesOfNode(node.get(), names, outAttributes);
}

QB_NODISCARD OSStatus copyResourceString(KRURLRef url, KRStringRef key, KRStringRef* out) {
  if (!url || !out) return kQBParamErr;
  KRTypeRef value = nullptr;
  KRErrorRef error = nullptr;
  if (KRURLCopyResourcePropertyForKey(url, key, &value, &error) && value) {
    *out = static_cast<KRStringRef>(value);
    return 0;
  }
  if (value) KRRelease(value);
  return statusOf(kr::adopt(error));
}

// _QBCopyKindStringForTypeInfoCommon.
QB_NODISCARD OSStatus kindForTag(KRStringRef tagClass, KRStringRef tag, KRStringRef* out) {
  if (!tag || !tagClass) return kQBParamErr;
  kr::Ref<KRStringRef> type = kr::adopt(typeServices().JWTypeCreatePreferredIdentifierForTag(tagClass, tag, nullptr));
  if (!type) return kQBParamErr;
  Error error;
  kr::Ref<KRStringRef> kind =
      kr::adopt(bindingServices().BindingEvaluator_getLocalizedKindStringForJWX(type.get(), nullptr, nullptr, nullptr,
                                                                                &error));
  if (!kind) return statusOf(error);
  if (out) *out = kind.leak();
  return 0;
}

// Schemes are case-insensitive, so "FILE" counts too; a URL without a scheme is not a file URL.
bool isFileURL(KRURLRef url) {
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
  return scheme && KRStringCompare(scheme.get(), KRSTR("file"), kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

// Stores a URL (owned) and, where asked, its reference.
QB_NODISCARD OSStatus handOutApplication(KRURLRef url, FSRef* outRef, KRURLRef* outURL) {
  if (outRef) {
    Error error;
    if (!FSNode::getFSRef(outRef, url, kShimReason, &error)) return statusOf(error);
  }
  if (outURL) *outURL = static_cast<KRURLRef>(KRRetain(url));
  return 0;
}

}  // namespace

// The record is cleared once the arguments pass, so a failure to make the node leaves it zeroed,
// not holding old contents. The node is asked for with the reachability flag, unlike the other URL
// functions here.
OSStatus QBCopyItemInfoForURL(KRURLRef url, QBItemInfoRequest request, QBItemInfoRecord* outRecord) {
  if (!url || !outRecord) return kQBParamErr;
  *outRecord = {};
  kr::Ref<FSNode> node;
  if (const OSStatus status = nodeForURL(url, kFSNodeFlagCheckReachable, &node); status != 0) return status;
  return _QBCopyInfoForNode(nullptr, node.get(), request, outRecord);
}

OSStatus QBCopyItemInfoForRef(const FSRef* ref, QBItemInfoRequest request, QBItemInfoRecord* outRecord) {
  return FSShimFSRef(ref, kShimReason, [&](KRURLRef url) { return QBCopyItemInfoForURL(url, request, outRecord); });
}

// The roles mask is accepted but has no effect on the result.
OSStatus QBCopyItemAttributes(const FSRef* ref, QBRolesMask, KRArrayRef names, KRDictionaryRef* outAttributes) {
  return copyItemAttributes(ref, names, outAttributes);
}

OSStatus QBCopyItemAttribute(const FSRef* ref, QBRolesMask, KRStringRef name, KRTypeRef* outValue) {
  if (!ref || !name || !outValue) return kQBParamErr;
  // The array constructor takes a pointer to a list of values, hence the local that holds the
  // single name.
  const void* one = name;
  kr::Ref<KRArrayRef> names = kr::adopt(KRArrayCreate(nullptr, &one, 1, &kKRTypeArrayCallBacks));
  KRDictionaryRef attributes = nullptr;
  if (const OSStatus status = copyItemAttributes(ref, names.get(), &attributes); status != 0) return status;
  // Owns the dictionary from here on, so the missing-value return below releases it as well.
  kr::Ref<KRDictionaryRef> owned = kr::adopt(attributes);
  KRTypeRef value = KRDictionaryGetValue(owned.get(), name);
  if (!value) return kAttributeMissingErr;
  *outValue = KRRetain(value);
  return 0;
}

// Differs from QBCopyItemAttributes in its input: the info record may name the item by URL or by
// FSRef.
OSStatus _QBCopyItemAttributesForRefInfo(const QBExtendedFSRefInfo* info, QBRolesMask, KRArrayRef names,
                                         KRDictionaryRef* outAttributes) {
  kr::Ref<FSNode> node;
  if (const OSStatus status = nodeForInfo(info, &node); status != 0) return status;
  return attributesOfNode(node.get(), names, outAttributes);
}

OSStatus QBSetItemAttribute(const FSRef* ref, QBRolesMask, KRStringRef name, KRTypeRef value) {
  if (!ref || !name) return kQBParamErr;
  // Quarantine properties are the single attribute that can be set; any other name is refused
  // before the item is touched.
  if (KRStringCompare(name, kQBItemQuarantineProperties, 0) != kKRCompareEqualTo) return kAttributeNotSettableErr;
  // A null value and the kKRNull object mean the same: the security service is called with false
  // and no dictionary. Any other value must be a dictionary.
  const bool hasValue = value && value != static_cast<KRTypeRef>(kKRNull);
  if (hasValue && KRGetTypeID(value) != KRDictionaryGetTypeID()) return kQBParamErr;
  kr::Ref<FSNode> node;
  if (const OSStatus status = nodeForRef(ref, &node); status != 0) return status;
  return securityServices()._QBSetNodeQuarantineProperties(node.get(), hasValue,
                                                           hasValue ? static_cast<KRDictionaryRef>(value) : nullptr);
}

OSStatus _QBCopyTypeIdentifierForItemRefInfo(const QBExtendedFSRefInfo* info, QBRolesMask, KRStringRef* outType) {
  kr::Ref<FSNode> node;
  if (const OSStatus status = nodeForInfo(info, &node); status != 0) return status;
  kr::Ref<const kr::Object> value;
  Error error;
  if (!node->getResourceValue(&value, RZURLTypeIdentifierKey,
                              kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, &error))
    return statusOf(error);
  // The caller receives the reference that leak() gives up. Without an outType the value is
  // released with its Ref and the call serves as a check.
  if (outType) *outType = static_cast<KRStringRef>(static_cast<KRTypeRef>(value.leak()));
  return 0;
}

OSStatus QBCopyDisplayNameForURL(KRURLRef url, KRStringRef* outName) {
  return copyResourceString(url, kKRURLLocalizedNameKey, outName);
}
OSStatus QBCopyDisplayNameForRef(const FSRef* ref, KRStringRef* outName) {
  return FSShimFSRef(ref, kShimReason, [&](KRURLRef url) { return QBCopyDisplayNameForURL(url, outName); });
}
OSStatus QBCopyKindStringForURL(KRURLRef url, KRStringRef* outKind) {
  return copyResourceString(url, kKRURLLocalizedTypeDescriptionKey, outKind);
}
OSStatus QBCopyKindStringForRef(const FSRef* ref, KRStringRef* outKind) {
  return FSShimFSRef(ref, kShimReason, [&](KRURLRef url) { return QBCopyKindStringForURL(url, outKind); });
}

// The extension is tried first and the type code only if that fails, so a known extension decides
// even when the code disagrees. If the code is 0 or kUnknownCode, the extension's failure status
// stands; with no extension either, that is kQBParamErr. The unnamed second parameter is ignored.
OSStatus QBCopyKindStringForTypeInfo(uint32_t type, uint32_t, KRStringRef extension, KRStringRef* outKind) {
  OSStatus status = kQBParamErr;
  if (extension) {
    status = kindForTag(kr::constantString(TypeServices::kTagClassFilenameExtension), extension, outKind);
    if (status == 0) return 0;
  }
  if (type == 0 || type == kUnknownCode) return status;
  kr::Ref<KRStringRef> code = kr::adopt(typeServices().JWCreateStringForOSType(type));
  if (!code) return kNoStringFormErr;
  return kindForTag(kr::constantString(TypeServices::kTagClassOSType), code.get(), outKind);
}

// The creator is passed along but does not influence the string.
OSStatus _QBCopyKindStringForInfo(uint32_t type, uint32_t creator, KRStringRef extension, KRStringRef* outKind) {
  return QBCopyKindStringForTypeInfo(type, creator, extension, outKind);
}

OSStatus QBCopyKindStringForMIMEType(KRStringRef mimeType, KRStringRef* outKind) {
  return kindForTag(kr::constantString(TypeServices::kTagClassMIMEType), mimeType, outKind);
}

// Any nonzero hide counts as true. The flag is written through the node as the URL resource value
// for a hidden extension, with I/O allowed.
OSStatus QBSetExtensionHiddenForURL(KRURLRef url, Boolean hide) {
  if (!url) return kQBParamErr;
  kr::Ref<FSNode> node;
  if (const OSStatus status = nodeForURL(url, 0, &node); status != 0) return status;
  Error error;
  const kr::Object* value = static_cast<const kr::Object*>(
      static_cast<KRTypeRef>((uint8_t(hide) != 0) ? kKRBooleanTrue : kKRBooleanFalse));
  if (!node->setResourceValue(value, RZURLHasHiddenExtensionKey,
                              kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, &error))
    return statusOf(error);
  return 0;
}

OSStatus QBSetExtensionHiddenForRef(const FSRef* ref, Boolean hide) {
  return FSShimFSRef(ref, kShimReason, [&](KRURLRef url) { return QBSetExtensionHiddenForURL(url, hide); });
}

void _QBSetShowAllExtensionsPreference(Boolean show) {
  urlPropertyServices()._QBDisplayNameConstructor_setShowAllExtensions(show);
}

// The answer is set to false before the other checks, so a failing call leaves false behind; only
// status 0 makes it a real answer. The target is resolved first, then registered if need be to get
// its bundle, and that bundle is asked about the item.
OSStatus QBCanURLAcceptURL(KRURLRef item, KRURLRef target, QBRolesMask roles, uint32_t flags, Boolean* outAccepts) {
  if (!outAccepts) return kQBParamErr;
  *outAccepts = false;
  if (!item || !target) return kQBParamErr;
  // Both nodes are resolved with the same flags: flags 0x2 adds the permission for UI to the
  // resolve flag, flags 0 gives the resolve flag alone.
  const FSNodeFlags nodeFlags =
      FSNodeFlags(kFSNodeFlagResolve) | ((flags & kAcceptAllowsUI) ? FSNodeFlags(kFSNodeFlagResolveAllowsUI) : 0u);
  kr::Ref<FSNode> targetNode, itemNode;
  if (const OSStatus status = nodeForURL(target, nodeFlags, &targetNode); status != 0) return status;
  // Only file items get a node. For other schemes itemNode stays null, which later selects the
  // question about the URL instead of the one about a node.
  if (isFileURL(item))
    if (const OSStatus status = nodeForURL(item, nodeFlags, &itemNode); status != 0) return status;
  // Declared in this scope so that the context outlives both the registration and the question
  // that uses its bundle ID.
  Database::Context scoped;
  QBContext* context = scoped;
  if (!context) return scoped.status();
  QBBundleID bundle = 0;
  const QBBundleData* data = nullptr;
  if (const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(
          context, targetNode.get(), 0, kFindOrRegisterPublic, nullptr, &bundle, &data);
      status != 0)
    return status;
  const BindingServices& binding = bindingServices();
  *outAccepts = itemNode ? binding._QBCanBundleHandleNodeOrSchemeOrJWX(context, bundle, itemNode.get(), nullptr,
                                                                       nullptr, roles)
                         : binding._QBCanBundleHandleURL(context, bundle, item, roles);
  return 0;
}

// Either output may be null; with both null the status alone tells whether a default application
// was found.
OSStatus QBGetApplicationForURL(KRURLRef url, QBRolesMask roles, FSRef* outRef, KRURLRef* outURL) {
  Error error;
  kr::Ref<KRURLRef> application = kr::adopt(bindingServices().QBCopyDefaultApplicationURLForURL(url, roles, &error));
  if (!application) return statusOf(error);
  // The compatibility fix "11118387" is in effect here: no extra retain.
  return handOutApplication(application.get(), outRef, outURL);
}

OSStatus QBFindApplicationForInfo(uint32_t creator, KRStringRef identifier, KRStringRef name, FSRef* outRef,
                                  KRURLRef* outURL) {
  const bool hasIdentifier = identifier && KRStringGetLength(identifier) > 0;
  const bool hasName = name && KRStringGetLength(name) > 0;
  // At least one criterion is needed, and empty strings count as absent: an empty identifier, no
  // name and creator 0 give kQBParamErr.
  if (!hasIdentifier && !hasName && (creator == 0 || creator == kUnknownCode)) return kQBParamErr;
  BindingServices::BundleInfoEvaluation evaluation;
  evaluation.bundleIdentifier = hasIdentifier ? identifier : nullptr;
  evaluation.bundleName = hasName ? name : nullptr;
  evaluation.creator = creator;
  // One result is enough, as only the first URL is handed out below.
  evaluation.limit = 1;
  Error error;
  kr::Ref<KRArrayRef> urls = kr::adopt(bindingServices().BindingEvaluator_getBoundBundleURLs(nullptr, evaluation, &error));
  // An empty array is a failure too; if no error came with it, the status is kQBUnknownError.
  if (!urls || KRArrayGetCount(urls.get()) == 0) return statusOf(error);
  // The element is borrowed from urls, which lives until this function returns; handOutApplication
  // retains it before then.
  return handOutApplication(static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls.get(), 0)), outRef, outURL);
}

// Sets no limit, so unlike QBFindApplicationForInfo it does not cut the list to one. The caller
// owns the array. An error is stored only when the answer is null; an empty array is passed on
// without one.
KRArrayRef QBCopyApplicationURLsForBundleIdentifier(KRStringRef identifier, kr::Ref<const RZError>* outError) {
  if (!identifier || KRStringGetLength(identifier) == 0) {
    if (outError) *outError = RZError::errorWithDomain(RZOSStatusErrorDomain, kQBParamErr, "inBundleIdentifier");
    return nullptr;
  }
  BindingServices::BundleInfoEvaluation evaluation;
  evaluation.bundleIdentifier = identifier;
  Error error;
  KRArrayRef urls = bindingServices().BindingEvaluator_getBoundBundleURLs(nullptr, evaluation, &error);
  if (!urls && outError) *outError = error;
  return urls;
}
