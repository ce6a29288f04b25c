// QBItemFunctions.h — the item functions of the older public interface: item
// information, named attributes, display names and kind strings, extension
// hiding, and which application opens or can open an item.
//
// They are thin layers over the node tests and item information
// (QBItemInfo.h, QBNodeAttributes.h) and over binding evaluation. Functions
// taking a legacy file reference convert it first (a reference of another
// process, or of an item removed since, names nothing: -43). Statuses: -50
// missing or malformed arguments, -10662 an attribute the item lacks, -10663
// an attribute that cannot be set, -4960 a type code without a string form,
// else the failing layer's status. No out-value is left partly filled,
// except that QBCanURLAcceptURL stores NO on every failure. Out-values are
// owned by the caller.
#pragma once

#include "Kelvane/KRFSRef.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBItemInfo.h"

// Either field may be absent; the URL wins when both are given.
struct QBExtendedFSRefInfo {
  const FSRef* fsRef;
  KRURLRef url;
};

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT OSStatus QBCopyItemInfoForURL(KRURLRef url, QBItemInfoRequest request,
                                                     QBItemInfoRecord* outRecord);
QB_NODISCARD QB_EXPORT OSStatus QBCopyItemInfoForRef(const FSRef* ref, QBItemInfoRequest request,
                                                     QBItemInfoRecord* outRecord);
QB_NODISCARD QB_EXPORT OSStatus QBCopyItemAttribute(const FSRef* ref, QBRolesMask roles, KRStringRef name,
                                                    KRTypeRef* outValue);
QB_NODISCARD QB_EXPORT OSStatus QBCopyItemAttributes(const FSRef* ref, QBRolesMask roles, KRArrayRef names,
                                                     KRDictionaryRef* outAttributes);
QB_NODISCARD QB_EXPORT OSStatus _QBCopyItemAttributesForRefInfo(const QBExtendedFSRefInfo* info, QBRolesMask roles,
                                                                KRArrayRef names, KRDictionaryRef* outAttributes);
// Only the quarantine properties can be set (kKRNull removes them).
QB_NODISCARD QB_EXPORT OSStatus QBSetItemAttribute(const FSRef* ref, QBRolesMask roles, KRStringRef name,
                                                   KRTypeRef value);
QB_NODISCARD QB_EXPORT OSStatus _QBCopyTypeIdentifierForItemRefInfo(const QBExtendedFSRefInfo* info, QBRolesMask roles,
                                                                    KRStringRef* outType);
QB_NODISCARD QB_EXPORT OSStatus QBCopyDisplayNameForURL(KRURLRef url, KRStringRef* outName);
QB_NODISCARD QB_EXPORT OSStatus QBCopyDisplayNameForRef(const FSRef* ref, KRStringRef* outName);
QB_NODISCARD QB_EXPORT OSStatus QBCopyKindStringForURL(KRURLRef url, KRStringRef* outKind);
QB_NODISCARD QB_EXPORT OSStatus QBCopyKindStringForRef(const FSRef* ref, KRStringRef* outKind);
// The kind of the extension's type, else of the type code's; the creator is
// not used.
QB_NODISCARD QB_EXPORT OSStatus QBCopyKindStringForTypeInfo(uint32_t type, uint32_t creator, KRStringRef extension,
                                                            KRStringRef* outKind);
QB_NODISCARD QB_EXPORT OSStatus _QBCopyKindStringForInfo(uint32_t type, uint32_t creator, KRStringRef extension,
                                                         KRStringRef* outKind);
QB_NODISCARD QB_EXPORT OSStatus QBCopyKindStringForMIMEType(KRStringRef mimeType, KRStringRef* outKind);
QB_NODISCARD QB_EXPORT OSStatus QBSetExtensionHiddenForURL(KRURLRef url, Boolean hide);
QB_NODISCARD QB_EXPORT OSStatus QBSetExtensionHiddenForRef(const FSRef* ref, Boolean hide);
QB_EXPORT void _QBSetShowAllExtensionsPreference(Boolean show);
// Acceptance flag 0x2: resolving the target may interact with the user.
QB_NODISCARD QB_EXPORT OSStatus QBCanURLAcceptURL(KRURLRef item, KRURLRef target, QBRolesMask roles, uint32_t flags,
                                                  Boolean* outAccepts);
QB_NODISCARD QB_EXPORT OSStatus QBGetApplicationForURL(KRURLRef url, QBRolesMask roles, FSRef* outRef,
                                                       KRURLRef* outURL);
QB_NODISCARD QB_EXPORT OSStatus QBFindApplicationForInfo(uint32_t creator, KRStringRef identifier, KRStringRef name,
                                                         FSRef* outRef, KRURLRef* outURL);
QB_EXPORT KRArrayRef QBCopyApplicationURLsForBundleIdentifier(KRStringRef identifier, kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
