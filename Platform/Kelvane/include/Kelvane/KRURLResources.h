// KRURLResources.h — resource values of file URLs and their per-URL cache.
//
// What the cache guarantees:
// - Each URL object has its own cache (two equal URL objects have two). A
//   value, once fetched, is answered from the cache until it is cleared for
//   its key (KRURLClearResourcePropertyCacheForKey), the whole cache is cleared
//   (KRURLClearResourcePropertyCache), or it is set. The cache never expires
//   by itself: callers that keep a URL for long clear it.
// - Facts are read together: one lstat (statx) answers every key derived from
//   it, one read of the Pathwick attribute every flag derived from it, so a key
//   read after another of the same group costs no I/O. Reading from the cache
//   only (_KRURLCopyResourcePropertyForKeyFromCache) answers a key whose value
//   or facts are at hand and never touches the file system.
// - Values describe the item itself: a symbolic link is not followed
//   (IsSymbolicLink is true, IsDirectory false for a link to a folder). The
//   canonical path resolves every link above the item, not the item.
// - A fetch fails only when the facts cannot be read (the item is missing, a
//   folder cannot be searched, the URL is not a local file URL); a key that has
//   no value for the item, or that nobody answers, succeeds with NULL.
// - The cache lives with the URL object: it is released once the URL is no
//   longer referenced anywhere else (the cache table holds one reference to
//   each URL it serves and lets it go on its next sweep, which runs as the
//   table grows and on _KRURLCollectUnusedResourceCaches).
// - Providers registered for keys (below) compute those keys into the cache.
//   They may read other keys of the same URL on the same thread; a provider
//   asked again for a key it is computing gets no value rather than a loop.
// - All functions are thread-safe. No lock is held while facts are read or a
//   provider runs.
//
// Where the facts come from: statx for types, sizes, identifiers, owners,
// modes and times (the creation date is the birth time where the file system
// records one, else there is none); realpath for the canonical path; the
// kernel's mount table, sysfs and /dev/disk for volume facts; the extended
// attributes "com.orvane.PathwickInfo" (the 32-byte record: type, creator,
// flags with the package 0x2000, invisible 0x4000 and alias 0x8000 bits and the
// label in bits 1-3, extended flags at byte 24 with the hidden-extension bit
// 0x0010; native byte order), "com.orvane.ResourceFork" (its size is the
// resource fork's) and "com.orvane.WriterBundleIdentifier" for what Linux
// lacks. Values of no platform meaning here (backup, wireless and optical
// network volumes, Blu-ray video, media icons, user-immutable) are false or
// NULL.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

// ---- Keys answered by this layer -----------------------------------------------
// Values: strings (name, paths, extension, UUID, mount point, writer), Boolean
// numbers (Is…, Has…, Volume…), numbers (sizes, identifiers, modes, label),
// dates (times), the volume URL, data (the 32-byte Pathwick record, all
// zeros for none, or a shorter stored record as it is; the file resource
// identifier, 16 bytes of device and inode), and for FileSecurity a
// number of the permission bits (st_mode & 07777). FileResourceType is one of
// the kKRURLFileResourceType… strings. FileSize is set for regular files only.
// IsPackage is the Pathwick package bit of a folder until a provider answers
// the key.
KR_EXPORT extern const KRStringRef kKRURLNameKey;
KR_EXPORT extern const KRStringRef kKRURLPathKey;
KR_EXPORT extern const KRStringRef kKRURLCanonicalPathKey;
KR_EXPORT extern const KRStringRef kKRURLIsDirectoryKey;
KR_EXPORT extern const KRStringRef kKRURLIsRegularFileKey;
KR_EXPORT extern const KRStringRef kKRURLIsSymbolicLinkKey;
KR_EXPORT extern const KRStringRef kKRURLIsVolumeKey;
KR_EXPORT extern const KRStringRef kKRURLIsPackageKey;
KR_EXPORT extern const KRStringRef kKRURLIsAliasFileKey;
KR_EXPORT extern const KRStringRef kKRURLIsHiddenKey;
KR_EXPORT extern const KRStringRef kKRURLHasHiddenExtensionKey;
KR_EXPORT extern const KRStringRef kKRURLIsMountTriggerKey;
KR_EXPORT extern const KRStringRef kKRURLIsExecutableKey;
KR_EXPORT extern const KRStringRef kKRURLIsReadableKey;
KR_EXPORT extern const KRStringRef kKRURLIsWritableKey;
KR_EXPORT extern const KRStringRef kKRURLIsUserImmutableKey;
KR_EXPORT extern const KRStringRef kKRURLIsSystemImmutableKey;
KR_EXPORT extern const KRStringRef kKRURLFileSizeKey;
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeKey;
KR_EXPORT extern const KRStringRef kKRURLFileResourceIdentifierKey;
KR_EXPORT extern const KRStringRef kKRURLFileSecurityKey;
KR_EXPORT extern const KRStringRef kKRURLCreationDateKey;
KR_EXPORT extern const KRStringRef kKRURLContentModificationDateKey;
KR_EXPORT extern const KRStringRef kKRURLAttributeModificationDateKey;
KR_EXPORT extern const KRStringRef kKRURLLabelNumberKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeURLKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeNameKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeIsLocalKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeIsEjectableKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeIsRemovableKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeIsInternalKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeIsAutomountedKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeIsRootFileSystemKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeIsReadOnlyKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeUUIDStringKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeSupportsPersistentIDsKey;
KR_EXPORT extern const KRStringRef _kKRURLNameExtensionKey;
KR_EXPORT extern const KRStringRef _kKRURLIsReadableKey;
KR_EXPORT extern const KRStringRef _kKRURLFileIDKey;
KR_EXPORT extern const KRStringRef _kKRURLInodeNumberKey;
KR_EXPORT extern const KRStringRef _kKRURLOwnerIDKey;
KR_EXPORT extern const KRStringRef _kKRURLStatModeKey;
KR_EXPORT extern const KRStringRef _kKRURLDeviceRefNumKey;
KR_EXPORT extern const KRStringRef _kKRURLPathwickInfoKey;
KR_EXPORT extern const KRStringRef _kKRURLFileSizeOfResourceForkKey;
KR_EXPORT extern const KRStringRef _kKRURLWriterBundleIdentifierKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIDKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeDeviceIDKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeMountPointStringKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsDiskImageKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsExternalKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsCDKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsDVDKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsBDVideoKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsEbbvaultKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsMobileEbbvaultKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsNetworkOpticalKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIsWharrowKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIOMediaIconBundleIdentifierKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeIOMediaIconFamilyNameKey;
// ---- Keys that providers answer (constants only) ---------------------------
KR_EXPORT extern const KRStringRef kKRURLApplicationIsScriptableKey;
KR_EXPORT extern const KRStringRef kKRURLEffectiveIconKey;
KR_EXPORT extern const KRStringRef kKRURLIsApplicationKey;
KR_EXPORT extern const KRStringRef kKRURLLocalizedLabelKey;
KR_EXPORT extern const KRStringRef kKRURLLocalizedNameKey;
KR_EXPORT extern const KRStringRef kKRURLLocalizedTypeDescriptionKey;
KR_EXPORT extern const KRStringRef kKRURLQuarantinePropertiesKey;
KR_EXPORT extern const KRStringRef kKRURLTypeIdentifierKey;
KR_EXPORT extern const KRStringRef kKRURLVolumeLocalizedNameKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationArchitecturesKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationCategoriesKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationFleetwardPolicyKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationHasSupportedFormatKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationIsBetaKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationIsIdentifiedGameKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationIsOrvanetKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationIsPlaceholderKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationNapIsDisabledKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationPrefersExternalGPUKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationPrefersGameModeDisabledKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey;
KR_EXPORT extern const KRStringRef _kKRURLApplicationSupportedRegionsKey;
KR_EXPORT extern const KRStringRef _kKRURLArchitecturesValidOnCurrentSystemKey;
KR_EXPORT extern const KRStringRef _kKRURLBundleIdentifierKey;
KR_EXPORT extern const KRStringRef _kKRURLCanSetApplicationIsIdentifiedGameKey;
KR_EXPORT extern const KRStringRef _kKRURLCanSetApplicationNapIsDisabledKey;
KR_EXPORT extern const KRStringRef _kKRURLCanSetApplicationPrefersExternalGPUKey;
KR_EXPORT extern const KRStringRef _kKRURLCanSetApplicationPrefersGameModeDisabledKey;
KR_EXPORT extern const KRStringRef _kKRURLCanSetApplicationPrefersSafeApertureWindowedCompatibilityKey;
KR_EXPORT extern const KRStringRef _kKRURLCanSetDozeguardIsDisabledKey;
KR_EXPORT extern const KRStringRef _kKRURLCanSetHiddenExtensionKey;
KR_EXPORT extern const KRStringRef _kKRURLCanSetStrongBindingKey;
KR_EXPORT extern const KRStringRef _kKRURLContentTypeKey;
KR_EXPORT extern const KRStringRef _kKRURLDistinctLocalizedNameKey;
KR_EXPORT extern const KRStringRef _kKRURLDozeguardIsDisabledKey;
KR_EXPORT extern const KRStringRef _kKRURLEffectiveIconFlattenedReferenceDataKey;
KR_EXPORT extern const KRStringRef _kKRURLEffectiveIconImageDataKey;
KR_EXPORT extern const KRStringRef _kKRURLHFSTypeCodeKey;
KR_EXPORT extern const KRStringRef _kKRURLLocalizedNameComponentsKey;
KR_EXPORT extern const KRStringRef _kKRURLLocalizedNameDictionaryKey;
KR_EXPORT extern const KRStringRef _kKRURLLocalizedNameWithExtensionsHiddenDictionaryKey;
KR_EXPORT extern const KRStringRef _kKRURLLocalizedTypeDescriptionDictionaryKey;
KR_EXPORT extern const KRStringRef _kKRURLStrongBindingKey;
KR_EXPORT extern const KRStringRef _kKRURLTypeBindingKey;
KR_EXPORT extern const KRStringRef _kKRURLVolumeQuarantinePropertiesKey;
// Values of kKRURLFileResourceTypeKey.
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeNamedPipe;
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeCharacterSpecial;
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeDirectory;
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeBlockSpecial;
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeRegular;
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeSymbolicLink;
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeSocket;
KR_EXPORT extern const KRStringRef kKRURLFileResourceTypeUnknown;

// ---- Reading, setting, clearing ---------------------------------------------------
// Stores an owned value (or NULL) in *(KRTypeRef*)propertyValueTypeRefPtr.
// Fetches what the cache lacks. On failure returns false, stores NULL and
// an owned error in *error (when error is not NULL).
KR_EXPORT Boolean KRURLCopyResourcePropertyForKey(KRURLRef url, KRStringRef key, void* propertyValueTypeRefPtr,
                                                  KRErrorRef* error);
// The values of the keys (an array of strings) that have one, as a new
// dictionary; NULL with an error when any fetch fails.
KR_EXPORT KRDictionaryRef KRURLCopyResourcePropertiesForKeys(KRURLRef url, KRArrayRef keys, KRErrorRef* error);
// Writes the value to the item (or, for a provider's key, hands it to the
// provider) and drops the cached facts it changes. Settable here:
// HasHiddenExtension, IsHidden, IsPackage, LabelNumber, PathwickInfo (32 bytes),
// WriterBundleIdentifier (NULL removes it), FileSecurity (chmod) and
// ContentModificationDate. Other keys fail with EINVAL, the creation date with
// ENOTSUP.
KR_EXPORT Boolean KRURLSetResourcePropertyForKey(KRURLRef url, KRStringRef key, KRTypeRef propertyValue,
                                                 KRErrorRef* error);
// Stores a value in the URL's cache only; NULL removes a stored value.
KR_EXPORT void KRURLSetTemporaryResourcePropertyForKey(KRURLRef url, KRStringRef key, KRTypeRef propertyValue);
// Drops the key's cached value and the facts it came from, and the values of
// keys registered as depending on it.
KR_EXPORT void KRURLClearResourcePropertyCacheForKey(KRURLRef url, KRStringRef key);
// Drops every cached value and fact, temporary values included.
KR_EXPORT void KRURLClearResourcePropertyCache(KRURLRef url);
// Reads the cache only: true and an owned value (or NULL) when the key's value
// or the facts it comes from are at hand; false otherwise.
KR_EXPORT Boolean _KRURLCopyResourcePropertyForKeyFromCache(KRURLRef url, KRStringRef key,
                                                            void* propertyValueTypeRefPtr);

// ---- Flags and times without objects -------------------------------------------------
// Property flags.
enum : uint64_t {
  kKRURLResourceIsRegularFile = 0x1,
  kKRURLResourceIsDirectory = 0x2,
  kKRURLResourceIsSymbolicLink = 0x4,
  kKRURLResourceIsVolume = 0x8,
  kKRURLResourceIsPackage = 0x10,
  kKRURLResourceIsSystemImmutable = 0x20,
  kKRURLResourceIsUserImmutable = 0x40,
  kKRURLResourceIsHidden = 0x80,
  kKRURLResourceHasHiddenExtension = 0x100,
  kKRURLResourceIsAliasFile = 0x8000,
  kKRURLResourceIsMountTrigger = 0x10000,
};
// Volume flags.
enum : uint64_t {
  kKRURLVolumeIsLocal = 0x1,
  kKRURLVolumeIsEjectable = 0x2,
  kKRURLVolumeIsRemovable = 0x4,
  kKRURLVolumeIsInternal = 0x8,
  kKRURLVolumeIsAutomounted = 0x10,
  kKRURLVolumeIsRootFileSystem = 0x20,
  kKRURLVolumeIsReadOnly = 0x40,
  kKRURLVolumeSupportsPersistentIDs = 0x80,
  kKRURLVolumeIsExternal = 0x100,
  kKRURLVolumeIsDiskImage = 0x200,
};
// The property flags of the mask (reading the facts they need).
KR_EXPORT Boolean _KRURLGetResourcePropertyFlags(KRURLRef url, uint64_t mask, uint64_t* flags, KRErrorRef* error);

// Times of _KRURLCopyResourcePropertyValuesAndFlags, seconds since the
// reference date.
enum : uint64_t {
  kKRURLCreationTime = 0x10,
  kKRURLContentModificationTime = 0x20,
  kKRURLAttributeModificationTime = 0x40,
};
typedef struct _KRURLResourceTimes {
  KRAbsoluteTime creationTime;
  KRAbsoluteTime contentModificationTime;
  KRAbsoluteTime attributeModificationTime;
} _KRURLResourceTimes;
// Reads the times of the mask in one call (no date objects); *delivered gets
// the bits of the times that the item has (no creation time on file systems
// that record none).
KR_EXPORT Boolean _KRURLCopyResourcePropertyValuesAndFlags(KRURLRef url, uint64_t mask, _KRURLResourceTimes* times,
                                                           uint64_t* delivered, KRErrorRef* error);
// The volume and file identifiers when the cache already has them (no I/O);
// either out-parameter may be NULL.
KR_EXPORT Boolean _KRURLGetObjectInformationNoIO(KRURLRef url, uint64_t* volumeIdentifier,
                                                 uint64_t* fileIdentifier);

// An error of the URL layer's standard form for a failed read (isSet false) or
// write of the URL, carrying the domain and code given (owned; NULL without an
// object layer that makes errors).
KR_EXPORT KRErrorRef _KRURLCreateStandardError(KRAllocatorRef allocator, KRStringRef domain, KRIndex code,
                                               Boolean isSet, KRURLRef url, KRStringRef description);

// Lets go of the caches of URLs that nothing else references; returns how
// many were freed.
KR_EXPORT KRIndex _KRURLCollectUnusedResourceCaches(void);

// ---- The file cache, for providers -----------------------------------------------------------
// A URL's cache block. It lives as long as the URL object. Values read from it
// are borrowed: valid until that key is set or cleared again.
typedef struct __KRURLFileCache* _KRURLFileCacheRef;

// The URL's cache block, or NULL when no resource value was asked of it yet.
KR_EXPORT _KRURLFileCacheRef __KRURLResourceInfoPtr(KRURLRef url);
// True when the cache holds a value for the key (which may be NULL: known to
// have none); *value receives it, borrowed.
KR_EXPORT Boolean _KRURLFileCacheGetPropertyValueForKey(_KRURLFileCacheRef cache, KRStringRef key, KRTypeRef* value);
// Stores a value (retained), or NULL to record that the key has none.
KR_EXPORT void _KRURLFileCacheSetPropertyValueForKey(_KRURLFileCacheRef cache, KRStringRef key, KRTypeRef value);
KR_EXPORT void _KRURLFileCacheClearPropertyValueForKey(_KRURLFileCacheRef cache, KRStringRef key);
// The flags known from the facts at hand and the masks of those known; any
// out-parameter may be NULL.
KR_EXPORT Boolean _KRURLFileCacheGetFlags(_KRURLFileCacheRef cache, uint64_t* propertyFlags, uint64_t* propertyValid,
                                          uint64_t* volumeFlags, uint64_t* volumeValid);
// The cache's generation: it moves on whenever a value is replaced or removed,
// facts are dropped or the cache is cleared (adding a value leaves it), so
// whatever was worked out from the cache's values at one generation still
// holds while the generation is the same. 0 for a NULL cache.
KR_EXPORT uint64_t _KRURLFileCacheGetGeneration(_KRURLFileCacheRef cache);
// The item's name (borrowed; lives as long as the cache).
KR_EXPORT KRStringRef _KRURLFileCacheGetName(_KRURLFileCacheRef cache);
// Copies the 32-byte Pathwick record when it has been read (a stored record
// shorter than 32 bytes is none).
KR_EXPORT Boolean _KRURLFileCacheGetPathwickInfo(_KRURLFileCacheRef cache, uint8_t info[32]);

// ---- Providers of further keys ----------------------------------------------------------------
// `entries` holds, per key, the entry pointer registered with the key.
typedef Boolean (*_KRURLFilePropertyCopyValues)(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys,
                                                KRTypeRef* values, const void* const* entries, KRIndex count,
                                                void* context);
typedef Boolean (*_KRURLFilePropertyPrepareValues)(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys,
                                                   const void* const* entries, KRIndex count, void* context,
                                                   KRErrorRef* error);
typedef Boolean (*_KRURLFilePropertySetValues)(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys,
                                               const KRTypeRef* values, const void* const* entries, KRIndex count,
                                               void* context, KRErrorRef* error);
typedef struct _KRURLFilePropertyProviderCallbacks {
  _KRURLFilePropertyCopyValues copyValues;          // values already in the cache (owned, for the caller)
  _KRURLFilePropertyPrepareValues prepareValues;    // computes values into the cache
  _KRURLFilePropertyCopyValues copyAndCacheValues;  // as copyValues
  _KRURLFilePropertySetValues setValues;            // stores new values (NULL value: remove)
} _KRURLFilePropertyProviderCallbacks;

// Makes the provider answer the keys (registering again replaces the earlier
// registration of a key). The callbacks record must live for the process.
// When a key's value is not in the cache, prepareValues is called once for
// all the provider's missing keys of a request and is expected to store their
// values in the cache (storing nothing means the key has no value); the URL
// layer then reads them from the cache. setValues (may be NULL) is called by
// KRURLSetResourcePropertyForKey. copyValues and copyAndCacheValues are part
// of the record for the provider's own use; the URL layer does not need them.
KR_EXPORT void _KRURLRegisterFilePropertyProvider(const _KRURLFilePropertyProviderCallbacks* callbacks, void* context,
                                                  const KRStringRef* keys, KRIndex count);
// Registers a key's options, the keys its value depends on (clearing or
// setting one of them drops its cached value too) and the entry handed back
// in the callbacks.
KR_EXPORT void _KRURLRegisterFilePropertyWithOptions(KRStringRef key, KROptionFlags options,
                                                     const KRStringRef* dependencyKeys, KRIndex dependencyCount,
                                                     const void* entry);

KR_EXTERN_C_END
