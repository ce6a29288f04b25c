// The resource key constants and the table of the keys this layer answers.
#include "KRURLFileCache.h"

#include "Kelvane/KRString.h"

#include <string_view>
#include <unordered_map>

// Every key is the interned string of its own name without the "k".
const KRStringRef kKRURLNameKey = kr::constantString("KRURLNameKey");
// The path and name keys need no facts. Their rows carry a mask of 0, so fetch answers them from
// the strings in the URL's cache block and does not touch the disk, even when the item is gone.
const KRStringRef kKRURLPathKey = kr::constantString("KRURLPathKey");
const KRStringRef kKRURLCanonicalPathKey = kr::constantString("KRURLCanonicalPathKey");
// The directory, regular file and symbolic link answers come from a statx that does not follow
// links, so a link to a directory is false for this key and true for kKRURLIsSymbolicLinkKey.
const KRStringRef kKRURLIsDirectoryKey = kr::constantString("KRURLIsDirectoryKey");
const KRStringRef kKRURLIsRegularFileKey = kr::constantString("KRURLIsRegularFileKey");
const KRStringRef kKRURLIsSymbolicLinkKey = kr::constantString("KRURLIsSymbolicLinkKey");
// True when the item's canonical path equals the mount point of the volume it lies on. The last
// name of that path is not resolved, so a link pointing at a mount point gives false.
const KRStringRef kKRURLIsVolumeKey = kr::constantString("KRURLIsVolumeKey");
// Takes both a directory and the package bit in the Pathwick record. The extension in the name
// plays no part.
const KRStringRef kKRURLIsPackageKey = kr::constantString("KRURLIsPackageKey");
// A symbolic link counts as an alias too, so this key and kKRURLIsSymbolicLinkKey can both be true
// for one item.
const KRStringRef kKRURLIsAliasFileKey = kr::constantString("KRURLIsAliasFileKey");
const KRStringRef kKRURLIsHiddenKey = kr::constantString("KRURLIsHiddenKey");
const KRStringRef kKRURLHasHiddenExtensionKey = kr::constantString("KRURLHasHiddenExtensionKey");
const KRStringRef kKRURLIsMountTriggerKey = kr::constantString("KRURLIsMountTriggerKey");
// The executable, readable and writable keys speak of a link's target, because the access check
// follows links, while the stat keys describe the link itself. A dangling link therefore reads as
// false for these three, without an error.
const KRStringRef kKRURLIsExecutableKey = kr::constantString("KRURLIsExecutableKey");
const KRStringRef kKRURLIsReadableKey = kr::constantString("KRURLIsReadableKey");
const KRStringRef kKRURLIsWritableKey = kr::constantString("KRURLIsWritableKey");
// The answer is false whatever the item is. The row still asks for kFactStat, so a missing item
// gives an error rather than false.
const KRStringRef kKRURLIsUserImmutableKey = kr::constantString("KRURLIsUserImmutableKey");
const KRStringRef kKRURLIsSystemImmutableKey = kr::constantString("KRURLIsSystemImmutableKey");
// Only a regular file has a value here. For a directory the lookup succeeds with a null value,
// which a caller must tell apart from a failure.
const KRStringRef kKRURLFileSizeKey = kr::constantString("KRURLFileSizeKey");
const KRStringRef kKRURLFileResourceTypeKey = kr::constantString("KRURLFileResourceTypeKey");
// Hard links to one file share device and inode, so their identifiers hold equal bytes.
const KRStringRef kKRURLFileResourceIdentifierKey = kr::constantString("KRURLFileResourceIdentifierKey");
// The value is a number with the permission, set-id and sticky bits, not an owner or an access
// list. A mode of 0100644 gives 0644, which is 420 in decimal.
const KRStringRef kKRURLFileSecurityKey = kr::constantString("KRURLFileSecurityKey");
// Has no value where the file system reports no birth time. No other time is put in its place.
const KRStringRef kKRURLCreationDateKey = kr::constantString("KRURLCreationDateKey");
const KRStringRef kKRURLContentModificationDateKey = kr::constantString("KRURLContentModificationDateKey");
const KRStringRef kKRURLAttributeModificationDateKey = kr::constantString("KRURLAttributeModificationDateKey");
const KRStringRef kKRURLLabelNumberKey = kr::constantString("KRURLLabelNumberKey");
const KRStringRef kKRURLVolumeURLKey = kr::constantString("KRURLVolumeURLKey");
const KRStringRef kKRURLVolumeNameKey = kr::constantString("KRURLVolumeNameKey");
const KRStringRef kKRURLVolumeIsLocalKey = kr::constantString("KRURLVolumeIsLocalKey");
const KRStringRef kKRURLVolumeIsEjectableKey = kr::constantString("KRURLVolumeIsEjectableKey");
const KRStringRef kKRURLVolumeIsRemovableKey = kr::constantString("KRURLVolumeIsRemovableKey");
// Has no value while it is not known whether the volume is internal. _kKRURLVolumeIsExternalKey
// has no such state, so one cannot be derived by negating the other.
const KRStringRef kKRURLVolumeIsInternalKey = kr::constantString("KRURLVolumeIsInternalKey");
const KRStringRef kKRURLVolumeIsAutomountedKey = kr::constantString("KRURLVolumeIsAutomountedKey");
const KRStringRef kKRURLVolumeIsRootFileSystemKey = kr::constantString("KRURLVolumeIsRootFileSystemKey");
const KRStringRef kKRURLVolumeIsReadOnlyKey = kr::constantString("KRURLVolumeIsReadOnlyKey");
const KRStringRef kKRURLVolumeUUIDStringKey = kr::constantString("KRURLVolumeUUIDStringKey");
const KRStringRef kKRURLVolumeSupportsPersistentIDsKey = kr::constantString("KRURLVolumeSupportsPersistentIDsKey");
// For names that start with an underscore only the "k" goes and the underscore stays in the text.
// Without it, a private key could collide with a public one, as the two readable keys would.
const KRStringRef _kKRURLNameExtensionKey = kr::constantString("_KRURLNameExtensionKey");
// Gets the same answer as kKRURLIsReadableKey when both are computed here. Providers and stored
// entries go by the key's text, though, so overriding one of the two does not change the other.
const KRStringRef _kKRURLIsReadableKey = kr::constantString("_KRURLIsReadableKey");
const KRStringRef _kKRURLFileIDKey = kr::constantString("_KRURLFileIDKey");
const KRStringRef _kKRURLInodeNumberKey = kr::constantString("_KRURLInodeNumberKey");
const KRStringRef _kKRURLOwnerIDKey = kr::constantString("_KRURLOwnerIDKey");
const KRStringRef _kKRURLStatModeKey = kr::constantString("_KRURLStatModeKey");
const KRStringRef _kKRURLDeviceRefNumKey = kr::constantString("_KRURLDeviceRefNumKey");
const KRStringRef _kKRURLPathwickInfoKey = kr::constantString("_KRURLPathwickInfoKey");
const KRStringRef _kKRURLFileSizeOfResourceForkKey = kr::constantString("_KRURLFileSizeOfResourceForkKey");
const KRStringRef _kKRURLWriterBundleIdentifierKey = kr::constantString("_KRURLWriterBundleIdentifierKey");
// This key, _kKRURLVolumeDeviceIDKey and _kKRURLDeviceRefNumKey give the same device number. It
// comes from stat, so none of them pays for a volume lookup.
const KRStringRef _kKRURLVolumeIDKey = kr::constantString("_KRURLVolumeIDKey");
const KRStringRef _kKRURLVolumeDeviceIDKey = kr::constantString("_KRURLVolumeDeviceIDKey");
const KRStringRef _kKRURLVolumeMountPointStringKey = kr::constantString("_KRURLVolumeMountPointStringKey");
const KRStringRef _kKRURLVolumeIsDiskImageKey = kr::constantString("_KRURLVolumeIsDiskImageKey");
const KRStringRef _kKRURLVolumeIsExternalKey = kr::constantString("_KRURLVolumeIsExternalKey");
const KRStringRef _kKRURLVolumeIsCDKey = kr::constantString("_KRURLVolumeIsCDKey");
const KRStringRef _kKRURLVolumeIsDVDKey = kr::constantString("_KRURLVolumeIsDVDKey");
// From here through _kKRURLVolumeIsWharrowKey the answer is false for every volume, without a look
// at the medium.
const KRStringRef _kKRURLVolumeIsBDVideoKey = kr::constantString("_KRURLVolumeIsBDVideoKey");
const KRStringRef _kKRURLVolumeIsEbbvaultKey = kr::constantString("_KRURLVolumeIsEbbvaultKey");
const KRStringRef _kKRURLVolumeIsMobileEbbvaultKey = kr::constantString("_KRURLVolumeIsMobileEbbvaultKey");
const KRStringRef _kKRURLVolumeIsNetworkOpticalKey = kr::constantString("_KRURLVolumeIsNetworkOpticalKey");
const KRStringRef _kKRURLVolumeIsWharrowKey = kr::constantString("_KRURLVolumeIsWharrowKey");
// The two icon keys have rows but no value: asking for them succeeds with null once the volume
// facts load.
const KRStringRef _kKRURLVolumeIOMediaIconBundleIdentifierKey = kr::constantString("_KRURLVolumeIOMediaIconBundleIdentifierKey");
const KRStringRef _kKRURLVolumeIOMediaIconFamilyNameKey = kr::constantString("_KRURLVolumeIOMediaIconFamilyNameKey");
// From here through _kKRURLVolumeQuarantinePropertiesKey the keys have no row in kRows, so
// builtinKey returns null for them. Their values come from a registered provider or from an entry
// someone stored. With neither, fetch succeeds with a null value, and setting one fails with
// EINVAL.
const KRStringRef kKRURLApplicationIsScriptableKey = kr::constantString("KRURLApplicationIsScriptableKey");
const KRStringRef kKRURLEffectiveIconKey = kr::constantString("KRURLEffectiveIconKey");
const KRStringRef kKRURLIsApplicationKey = kr::constantString("KRURLIsApplicationKey");
const KRStringRef kKRURLLocalizedLabelKey = kr::constantString("KRURLLocalizedLabelKey");
const KRStringRef kKRURLLocalizedNameKey = kr::constantString("KRURLLocalizedNameKey");
const KRStringRef kKRURLLocalizedTypeDescriptionKey = kr::constantString("KRURLLocalizedTypeDescriptionKey");
const KRStringRef kKRURLQuarantinePropertiesKey = kr::constantString("KRURLQuarantinePropertiesKey");
const KRStringRef kKRURLTypeIdentifierKey = kr::constantString("KRURLTypeIdentifierKey");
const KRStringRef kKRURLVolumeLocalizedNameKey = kr::constantString("KRURLVolumeLocalizedNameKey");
const KRStringRef _kKRURLApplicationArchitecturesKey = kr::constantString("_KRURLApplicationArchitecturesKey");
const KRStringRef _kKRURLApplicationCategoriesKey = kr::constantString("_KRURLApplicationCategoriesKey");
const KRStringRef _kKRURLApplicationFleetwardPolicyKey = kr::constantString("_KRURLApplicationFleetwardPolicyKey");
const KRStringRef _kKRURLApplicationHasSupportedFormatKey = kr::constantString("_KRURLApplicationHasSupportedFormatKey");
const KRStringRef _kKRURLApplicationIsBetaKey = kr::constantString("_KRURLApplicationIsBetaKey");
const KRStringRef _kKRURLApplicationIsIdentifiedGameKey = kr::constantString("_KRURLApplicationIsIdentifiedGameKey");
const KRStringRef _kKRURLApplicationIsOrvanetKey = kr::constantString("_KRURLApplicationIsOrvanetKey");
const KRStringRef _kKRURLApplicationIsPlaceholderKey = kr::constantString("_KRURLApplicationIsPlaceholderKey");
const KRStringRef _kKRURLApplicationNapIsDisabledKey = kr::constantString("_KRURLApplicationNapIsDisabledKey");
const KRStringRef _kKRURLApplicationPrefersExternalGPUKey = kr::constantString("_KRURLApplicationPrefersExternalGPUKey");
const KRStringRef _kKRURLApplicationPrefersGameModeDisabledKey = kr::constantString("_KRURLApplicationPrefersGameModeDisabledKey");
const KRStringRef _kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey = kr::constantString("_KRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey");
const KRStringRef _kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey = kr::constantString("_KRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey");
const KRStringRef _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey = kr::constantString("_KRURLApplicationPrefersSafeApertureWindowedCompatibilityKey");
const KRStringRef _kKRURLApplicationSupportedRegionsKey = kr::constantString("_KRURLApplicationSupportedRegionsKey");
const KRStringRef _kKRURLArchitecturesValidOnCurrentSystemKey = kr::constantString("_KRURLArchitecturesValidOnCurrentSystemKey");
const KRStringRef _kKRURLBundleIdentifierKey = kr::constantString("_KRURLBundleIdentifierKey");
// KRURLSetResourcePropertyForKey does not consult the "CanSet" keys before it writes. They are
// looked up like other keys.
const KRStringRef _kKRURLCanSetApplicationIsIdentifiedGameKey = kr::constantString("_KRURLCanSetApplicationIsIdentifiedGameKey");
const KRStringRef _kKRURLCanSetApplicationNapIsDisabledKey = kr::constantString("_KRURLCanSetApplicationNapIsDisabledKey");
const KRStringRef _kKRURLCanSetApplicationPrefersExternalGPUKey = kr::constantString("_KRURLCanSetApplicationPrefersExternalGPUKey");
const KRStringRef _kKRURLCanSetApplicationPrefersGameModeDisabledKey = kr::constantString("_KRURLCanSetApplicationPrefersGameModeDisabledKey");
const KRStringRef _kKRURLCanSetApplicationPrefersSafeApertureWindowedCompatibilityKey = kr::constantString("_KRURLCanSetApplicationPrefersSafeApertureWindowedCompatibilityKey");
const KRStringRef _kKRURLCanSetDozeguardIsDisabledKey = kr::constantString("_KRURLCanSetDozeguardIsDisabledKey");
const KRStringRef _kKRURLCanSetHiddenExtensionKey = kr::constantString("_KRURLCanSetHiddenExtensionKey");
const KRStringRef _kKRURLCanSetStrongBindingKey = kr::constantString("_KRURLCanSetStrongBindingKey");
const KRStringRef _kKRURLContentTypeKey = kr::constantString("_KRURLContentTypeKey");
const KRStringRef _kKRURLDistinctLocalizedNameKey = kr::constantString("_KRURLDistinctLocalizedNameKey");
const KRStringRef _kKRURLDozeguardIsDisabledKey = kr::constantString("_KRURLDozeguardIsDisabledKey");
const KRStringRef _kKRURLEffectiveIconFlattenedReferenceDataKey = kr::constantString("_KRURLEffectiveIconFlattenedReferenceDataKey");
const KRStringRef _kKRURLEffectiveIconImageDataKey = kr::constantString("_KRURLEffectiveIconImageDataKey");
const KRStringRef _kKRURLHFSTypeCodeKey = kr::constantString("_KRURLHFSTypeCodeKey");
const KRStringRef _kKRURLLocalizedNameComponentsKey = kr::constantString("_KRURLLocalizedNameComponentsKey");
const KRStringRef _kKRURLLocalizedNameDictionaryKey = kr::constantString("_KRURLLocalizedNameDictionaryKey");
const KRStringRef _kKRURLLocalizedNameWithExtensionsHiddenDictionaryKey = kr::constantString("_KRURLLocalizedNameWithExtensionsHiddenDictionaryKey");
const KRStringRef _kKRURLLocalizedTypeDescriptionDictionaryKey = kr::constantString("_KRURLLocalizedTypeDescriptionDictionaryKey");
const KRStringRef _kKRURLStrongBindingKey = kr::constantString("_KRURLStrongBindingKey");
const KRStringRef _kKRURLTypeBindingKey = kr::constantString("_KRURLTypeBindingKey");
const KRStringRef _kKRURLVolumeQuarantinePropertiesKey = kr::constantString("_KRURLVolumeQuarantinePropertiesKey");
// From here on these are values, not keys: resourceType picks one of them as the answer to
// kKRURLFileResourceTypeKey.
const KRStringRef kKRURLFileResourceTypeNamedPipe = kr::constantString("KRURLFileResourceTypeNamedPipe");
const KRStringRef kKRURLFileResourceTypeCharacterSpecial = kr::constantString("KRURLFileResourceTypeCharacterSpecial");
const KRStringRef kKRURLFileResourceTypeDirectory = kr::constantString("KRURLFileResourceTypeDirectory");
const KRStringRef kKRURLFileResourceTypeBlockSpecial = kr::constantString("KRURLFileResourceTypeBlockSpecial");
const KRStringRef kKRURLFileResourceTypeRegular = kr::constantString("KRURLFileResourceTypeRegular");
const KRStringRef kKRURLFileResourceTypeSymbolicLink = kr::constantString("KRURLFileResourceTypeSymbolicLink");
const KRStringRef kKRURLFileResourceTypeSocket = kr::constantString("KRURLFileResourceTypeSocket");
// The answer when the type bits of the mode match none of the seven types above.
const KRStringRef kKRURLFileResourceTypeUnknown = kr::constantString("KRURLFileResourceTypeUnknown");

namespace kr::urlres {
namespace {

// Short names for the masks in kRows. V spells out the canonical path and stat as well, because
// the volume is looked up by canonical path and hasFacts wants every bit of the mask present.
// Clearing a key drops its whole mask, so clearing a volume key also makes the next reader fetch
// stat again.
constexpr uint32_t S = kFactStat, P = kFactPathwick, C = kFactCanonical, V = kFactVolume | kFactCanonical | kFactStat,
                   A = kFactAccess | kFactStat;

// The compile-time form of a KeyInfo. It holds a plain C string because the interned key can only
// be made at run time, which Table does.
struct Row {
  // Must match the text of the constant above letter for letter. Lookup goes by text, so a
  // misspelt row leaves its key unanswered.
  const char* name;
  // Selects the case in compute, so a new id needs a case there as well.
  Key id;
  // Must cover each fact that the key's case in compute reads, because compute does not check. A
  // volume key without kFactVolume could reach a null volume pointer. It also decides which stored
  // values a write drops: "KRURLIsPackageKey" with S | P goes when either stat or the Pathwick
  // record changes.
  uint32_t facts;
};

// The order of the rows does not matter to the lookup. The hidden key asks for P alone, since its
// other test, the leading dot, uses the name already in the cache block.
constexpr Row kRows[] = {
    {"KRURLNameKey", Key::Name, 0},
    {"KRURLPathKey", Key::Path, 0},
    {"KRURLCanonicalPathKey", Key::CanonicalPath, C},
    {"_KRURLNameExtensionKey", Key::NameExtension, 0},
    {"KRURLIsDirectoryKey", Key::IsDirectory, S},
    {"KRURLIsRegularFileKey", Key::IsRegularFile, S},
    {"KRURLIsSymbolicLinkKey", Key::IsSymbolicLink, S},
    {"KRURLIsVolumeKey", Key::IsVolume, V},
    {"KRURLIsPackageKey", Key::IsPackage, S | P},
    {"KRURLIsAliasFileKey", Key::IsAliasFile, S | P},
    {"KRURLIsHiddenKey", Key::IsHidden, P},
    {"KRURLHasHiddenExtensionKey", Key::HasHiddenExtension, P},
    {"KRURLIsMountTriggerKey", Key::IsMountTrigger, V},
    {"KRURLIsExecutableKey", Key::IsExecutable, A},
    {"KRURLIsReadableKey", Key::IsReadable, A},
    {"KRURLIsWritableKey", Key::IsWritable, A},
    {"_KRURLIsReadableKey", Key::IsReadablePrivate, A},
    {"KRURLIsUserImmutableKey", Key::IsUserImmutable, S},
    {"KRURLIsSystemImmutableKey", Key::IsSystemImmutable, S},
    {"KRURLFileSizeKey", Key::FileSize, S},
    {"KRURLFileResourceTypeKey", Key::FileResourceType, S},
    {"KRURLFileResourceIdentifierKey", Key::FileResourceIdentifier, S},
    {"KRURLFileSecurityKey", Key::FileSecurity, S},
    {"_KRURLFileIDKey", Key::FileID, S},
    {"_KRURLInodeNumberKey", Key::InodeNumber, S},
    {"_KRURLOwnerIDKey", Key::OwnerID, S},
    {"_KRURLStatModeKey", Key::StatMode, S},
    {"_KRURLDeviceRefNumKey", Key::DeviceRefNum, S},
    {"KRURLCreationDateKey", Key::CreationDate, S},
    {"KRURLContentModificationDateKey", Key::ContentModificationDate, S},
    {"KRURLAttributeModificationDateKey", Key::AttributeModificationDate, S},
    {"KRURLLabelNumberKey", Key::LabelNumber, P},
    {"_KRURLPathwickInfoKey", Key::PathwickInfo, P},
    {"_KRURLFileSizeOfResourceForkKey", Key::FileSizeOfResourceFork, kFactFork},
    {"_KRURLWriterBundleIdentifierKey", Key::WriterBundleIdentifier, kFactWriter},
    {"KRURLVolumeURLKey", Key::VolumeURL, V},
    {"KRURLVolumeNameKey", Key::VolumeName, V},
    {"_KRURLVolumeIDKey", Key::VolumeID, S},
    {"_KRURLVolumeDeviceIDKey", Key::VolumeDeviceID, S},
    {"_KRURLVolumeMountPointStringKey", Key::VolumeMountPointString, V},
    {"KRURLVolumeIsLocalKey", Key::VolumeIsLocal, V},
    {"KRURLVolumeIsEjectableKey", Key::VolumeIsEjectable, V},
    {"KRURLVolumeIsRemovableKey", Key::VolumeIsRemovable, V},
    {"KRURLVolumeIsInternalKey", Key::VolumeIsInternal, V},
    {"_KRURLVolumeIsExternalKey", Key::VolumeIsExternal, V},
    {"KRURLVolumeIsAutomountedKey", Key::VolumeIsAutomounted, V},
    {"KRURLVolumeIsRootFileSystemKey", Key::VolumeIsRootFileSystem, V},
    {"KRURLVolumeIsReadOnlyKey", Key::VolumeIsReadOnly, V},
    {"KRURLVolumeUUIDStringKey", Key::VolumeUUIDString, V},
    {"KRURLVolumeSupportsPersistentIDsKey", Key::VolumeSupportsPersistentIDs, V},
    {"_KRURLVolumeIsDiskImageKey", Key::VolumeIsDiskImage, V},
    {"_KRURLVolumeIsCDKey", Key::VolumeIsCD, V},
    {"_KRURLVolumeIsDVDKey", Key::VolumeIsDVD, V},
    {"_KRURLVolumeIsBDVideoKey", Key::VolumeIsBDVideo, V},
    {"_KRURLVolumeIsEbbvaultKey", Key::VolumeIsEbbvault, V},
    {"_KRURLVolumeIsMobileEbbvaultKey", Key::VolumeIsMobileEbbvault, V},
    {"_KRURLVolumeIsNetworkOpticalKey", Key::VolumeIsNetworkOptical, V},
    {"_KRURLVolumeIsWharrowKey", Key::VolumeIsWharrow, V},
    {"_KRURLVolumeIOMediaIconBundleIdentifierKey", Key::VolumeIOMediaIconBundleIdentifier, V},
    {"_KRURLVolumeIOMediaIconFamilyNameKey", Key::VolumeIOMediaIconFamilyName, V},
};

// The run-time index over kRows. The map points into the vector, so a Table must not be copied,
// and infos must not change after construction.
struct Table {
  // Owns the records that builtinKey hands out.
  std::vector<KeyInfo> infos;
  // The views borrow the text of the keys held in infos, so no second copy of the names is made.
  std::unordered_map<std::string_view, const KeyInfo*> byText;
  // Fills infos completely before taking addresses into it. Doing both in one loop would leave
  // dangling pointers if the vector ever had to grow.
  Table() {
    infos.reserve(std::size(kRows));
    // Asks for the interned string of the same text as the public constant, so entries stored
    // under this key use that string too.
    for (const Row& r : kRows) infos.push_back(KeyInfo{constantString(r.name), r.id, r.facts});
    // emplace keeps the first entry for a text, so a second row with the same name would have no
    // effect.
    for (const KeyInfo& k : infos) byText.emplace(k.key->utf8(), &k);
  }
};

// Built on the first call. The language makes the initialisation of a local static happen once
// even when several threads arrive together, so callers need no lock.
const Table& table() {
  // Since it is not destroyed at exit, code that runs during shutdown can still look up keys.
  static const Table* t = new Table;  // lives for the process
  return *t;
}

}  // namespace

// Finds the record by the key's text, not by its address, so a string built at run time works as
// well as the constant. Null means the key is null or has no row. The record stays valid for the
// life of the process, so callers keep the plain pointer.
const KeyInfo* builtinKey(KRStringRef key) noexcept {
  if (!key) return nullptr;
  const Table& t = table();
  auto it = t.byText.find(key->utf8());
  return it == t.byText.end() ? nullptr : it->second;
}

}  // namespace kr::urlres
