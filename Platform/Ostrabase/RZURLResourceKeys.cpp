// The object library's names of the resource keys.
#include "Ostrabase/RZURLResourceKeys.h"

#include "Kelvane/KRString.h"

// Interned strings: the same objects as Kelvane's constants of the same text.

const KRStringRef RZURLIsDirectoryKey = kr::constantString("KRURLIsDirectoryKey");
// The constant is named RZ but its text starts with KR. The text alone decides which object comes
// back, so a typing error would still compile and give a different string.
const KRStringRef RZURLLocalizedNameKey = kr::constantString("KRURLLocalizedNameKey");
// Being interned, these can be compared by pointer with Kelvane's constants. A string put together
// at run time may be another object with the same text, and needs a comparison by content.
const KRStringRef RZURLVolumeNameKey = kr::constantString("KRURLVolumeNameKey");
// A const at namespace scope is private to its source file unless it was declared extern before,
// so a new key also needs its extern declaration in the header.
const KRStringRef RZURLVolumeSupportsPersistentIDsKey = kr::constantString("KRURLVolumeSupportsPersistentIDsKey");
// The values come from function calls at start-up. C++ sets no order between source files for
// that, so static initialisers elsewhere must not rely on them.
const KRStringRef RZURLTypeIdentifierKey = kr::constantString("KRURLTypeIdentifierKey");
const KRStringRef RZURLNameKey = kr::constantString("KRURLNameKey");
const KRStringRef RZURLIsApplicationKey = kr::constantString("KRURLIsApplicationKey");
const KRStringRef RZURLHasHiddenExtensionKey = kr::constantString("KRURLHasHiddenExtensionKey");
const KRStringRef RZURLCreationDateKey = kr::constantString("KRURLCreationDateKey");
const KRStringRef RZURLVolumeIsLocalKey = kr::constantString("KRURLVolumeIsLocalKey");
const KRStringRef RZURLQuarantinePropertiesKey = kr::constantString("KRURLQuarantinePropertiesKey");
const KRStringRef RZURLPathKey = kr::constantString("KRURLPathKey");
const KRStringRef RZURLIsVolumeKey = kr::constantString("KRURLIsVolumeKey");
const KRStringRef RZURLCanonicalPathKey = kr::constantString("KRURLCanonicalPathKey");
const KRStringRef RZURLVolumeUUIDStringKey = kr::constantString("KRURLVolumeUUIDStringKey");
const KRStringRef RZURLVolumeIsEjectableKey = kr::constantString("KRURLVolumeIsEjectableKey");
const KRStringRef RZURLVolumeIsAutomountedKey = kr::constantString("KRURLVolumeIsAutomountedKey");
const KRStringRef RZURLIsRegularFileKey = kr::constantString("KRURLIsRegularFileKey");
const KRStringRef RZURLIsHiddenKey = kr::constantString("KRURLIsHiddenKey");
const KRStringRef RZURLIsAliasFileKey = kr::constantString("KRURLIsAliasFileKey");
const KRStringRef RZURLContentModificationDateKey = kr::constantString("KRURLContentModificationDateKey");
const KRStringRef RZURLVolumeURLKey = kr::constantString("KRURLVolumeURLKey");
const KRStringRef RZURLLocalizedTypeDescriptionKey = kr::constantString("KRURLLocalizedTypeDescriptionKey");
const KRStringRef RZURLLabelNumberKey = kr::constantString("KRURLLabelNumberKey");
const KRStringRef RZURLIsSymbolicLinkKey = kr::constantString("KRURLIsSymbolicLinkKey");
const KRStringRef RZURLIsPackageKey = kr::constantString("KRURLIsPackageKey");
const KRStringRef RZURLIsMountTriggerKey = kr::constantString("KRURLIsMountTriggerKey");
const KRStringRef RZURLFileSizeKey = kr::constantString("KRURLFileSizeKey");
const KRStringRef RZURLFileSecurityKey = kr::constantString("KRURLFileSecurityKey");
const KRStringRef RZURLFileResourceTypeKey = kr::constantString("KRURLFileResourceTypeKey");
const KRStringRef RZURLFileResourceIdentifierKey = kr::constantString("KRURLFileResourceIdentifierKey");
// Its text differs from that of RZURLContentModificationDateKey, so the two are separate keys and
// neither can stand in for the other.
const KRStringRef RZURLAttributeModificationDateKey = kr::constantString("KRURLAttributeModificationDateKey");
// This text and the next start with RZ, unlike all the others here, so the prefix must not be
// changed to KR for the sake of uniformity.
const KRStringRef RZURLEffectiveIconKey = kr::constantString("RZURLEffectiveIconKey");
const KRStringRef RZURLLabelColorKey = kr::constantString("RZURLLabelColorKey");
// From here to the end neither the names nor the texts end in Key. They share the stem of
// RZURLFileResourceTypeKey, so take care not to mix them up with it.
const KRStringRef RZURLFileResourceTypeNamedPipe = kr::constantString("KRURLFileResourceTypeNamedPipe");
const KRStringRef RZURLFileResourceTypeCharacterSpecial = kr::constantString("KRURLFileResourceTypeCharacterSpecial");
const KRStringRef RZURLFileResourceTypeDirectory = kr::constantString("KRURLFileResourceTypeDirectory");
const KRStringRef RZURLFileResourceTypeBlockSpecial = kr::constantString("KRURLFileResourceTypeBlockSpecial");
const KRStringRef RZURLFileResourceTypeRegular = kr::constantString("KRURLFileResourceTypeRegular");
const KRStringRef RZURLFileResourceTypeSymbolicLink = kr::constantString("KRURLFileResourceTypeSymbolicLink");
const KRStringRef RZURLFileResourceTypeSocket = kr::constantString("KRURLFileResourceTypeSocket");
const KRStringRef RZURLFileResourceTypeUnknown = kr::constantString("KRURLFileResourceTypeUnknown");
