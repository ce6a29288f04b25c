// RZURLResourceKeys.h — the resource keys of URLs by the object library's
// names.
//
// Each RZURL…Key is the very string of the Kelvane key of the same name
// (RZURLIsDirectoryKey is kKRURLIsDirectoryKey, "KRURLIsDirectoryKey"), so
// either name reads the same value (Kelvane/KRURLResources.h says where each
// value comes from). RZURLEffectiveIconKey and RZURLLabelColorKey have no
// Kelvane counterpart; a provider of the library above answers them.
#pragma once

#include "Kelvane/KRURLResources.h"

KR_EXTERN_C_BEGIN

KR_EXPORT extern const KRStringRef RZURLIsDirectoryKey;
KR_EXPORT extern const KRStringRef RZURLLocalizedNameKey;
KR_EXPORT extern const KRStringRef RZURLVolumeNameKey;
KR_EXPORT extern const KRStringRef RZURLVolumeSupportsPersistentIDsKey;
KR_EXPORT extern const KRStringRef RZURLTypeIdentifierKey;
KR_EXPORT extern const KRStringRef RZURLNameKey;
KR_EXPORT extern const KRStringRef RZURLIsApplicationKey;
KR_EXPORT extern const KRStringRef RZURLHasHiddenExtensionKey;
KR_EXPORT extern const KRStringRef RZURLCreationDateKey;
KR_EXPORT extern const KRStringRef RZURLVolumeIsLocalKey;
KR_EXPORT extern const KRStringRef RZURLQuarantinePropertiesKey;
KR_EXPORT extern const KRStringRef RZURLPathKey;
KR_EXPORT extern const KRStringRef RZURLIsVolumeKey;
KR_EXPORT extern const KRStringRef RZURLCanonicalPathKey;
KR_EXPORT extern const KRStringRef RZURLVolumeUUIDStringKey;
KR_EXPORT extern const KRStringRef RZURLVolumeIsEjectableKey;
KR_EXPORT extern const KRStringRef RZURLVolumeIsAutomountedKey;
KR_EXPORT extern const KRStringRef RZURLIsRegularFileKey;
KR_EXPORT extern const KRStringRef RZURLIsHiddenKey;
KR_EXPORT extern const KRStringRef RZURLIsAliasFileKey;
KR_EXPORT extern const KRStringRef RZURLContentModificationDateKey;
KR_EXPORT extern const KRStringRef RZURLVolumeURLKey;
KR_EXPORT extern const KRStringRef RZURLLocalizedTypeDescriptionKey;
KR_EXPORT extern const KRStringRef RZURLLabelNumberKey;
KR_EXPORT extern const KRStringRef RZURLIsSymbolicLinkKey;
KR_EXPORT extern const KRStringRef RZURLIsPackageKey;
KR_EXPORT extern const KRStringRef RZURLIsMountTriggerKey;
KR_EXPORT extern const KRStringRef RZURLFileSizeKey;
KR_EXPORT extern const KRStringRef RZURLFileSecurityKey;
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeKey;
KR_EXPORT extern const KRStringRef RZURLFileResourceIdentifierKey;
KR_EXPORT extern const KRStringRef RZURLAttributeModificationDateKey;
KR_EXPORT extern const KRStringRef RZURLEffectiveIconKey;
KR_EXPORT extern const KRStringRef RZURLLabelColorKey;

// Values of RZURLFileResourceTypeKey.
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeNamedPipe;
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeCharacterSpecial;
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeDirectory;
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeBlockSpecial;
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeRegular;
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeSymbolicLink;
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeSocket;
KR_EXPORT extern const KRStringRef RZURLFileResourceTypeUnknown;

KR_EXTERN_C_END
