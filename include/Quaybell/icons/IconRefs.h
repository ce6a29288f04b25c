// IconRefs.h — the exported icon-reference functions: icon references
// (IconRef, the integer handle of a registered binding, BindingManager.h)
// made from type information, type identifiers, URLs, file references,
// folders, devices and icon-family data; their counts, custom icons
// registered over type icons, overrides, composites and the flattened form.
//
// - Every reference a function hands out is one icon-reference count for the
//   caller, given back with ReleaseIconRef, except the reference of
//   GetIconRefFromIconFamilyPtr, which is an icon-family count: left out of
//   GetIconRefOwners, released by ReleaseIconRef all the same.
// - A release finds its handle first: an unknown or stale handle changes
//   nothing, and a release of a binding whose icon-reference and
//   icon-family counts are spent is logged and changes nothing (it never
//   takes a count that a binding object or another binding holds).
// - Missing out-pointers, unknown handles and objects that cannot be made
//   answer -50 and change nothing, unless a function says otherwise.
// - Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/icons/IconRef.h"
#include "System/TessalyCore.h"

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT OSStatus GetIconRef(int16_t vRefNum, OSType creator, OSType fileType, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus GetIconRefFromTypeInfo(OSType creator, OSType fileType, KRStringRef extension, KRStringRef mimeType,
                                          uint32_t usage, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus GetIconRefFromJWX(KRStringRef identifier, uint32_t usage, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus _GetIconRefFromURL(KRURLRef url, uint32_t usage, IconRef* iconRef);
// The URL's icon reference: with usage 0 the one its binding object holds
// (not the caller's), otherwise one the caller owns; 0 with an error.
QB_EXPORT IconRef _QBGetIconRefForURL(KRURLRef url, uint32_t usage, KRErrorRef* error);
QB_NODISCARD QB_EXPORT OSStatus GetIconRefFromFileInfo(const FSRef* fsRef, size_t nameLength, const uint16_t* name,
                                          FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo,
                                          uint32_t usage, IconRef* iconRef, int16_t* label);
QB_NODISCARD QB_EXPORT OSStatus GetIconRefFromFolder(int16_t vRefNum, int32_t parentFolderID, int32_t folderID, int8_t attributes,
                                        int8_t accessPrivileges, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus _GetIconRefFromFennetDevice(const char* deviceName, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus GetIconRefFromIconFamilyPtr(const void* iconFamily, size_t size, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus GetIconRefFromComponent(const void* component, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus RegisterIconRefFromIconFamily(OSType creator, OSType fileType, Handle iconFamily, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus RegisterIconRefFromFSRef(OSType creator, OSType fileType, const FSRef* fsRef, IconRef* iconRef);
QB_NODISCARD QB_EXPORT OSStatus UnregisterIconRef(OSType creator, OSType fileType);
// Reads an icon file whole into a new handle (the caller disposes it); -36
// for a file that cannot be read or is larger than 16 MiB.
QB_NODISCARD QB_EXPORT OSStatus ReadIconFromFSRef(const FSRef* fsRef, Handle* iconFamily);
QB_NODISCARD QB_EXPORT OSStatus AcquireIconRef(IconRef iconRef);
QB_NODISCARD QB_EXPORT OSStatus ReleaseIconRef(IconRef iconRef);
QB_NODISCARD QB_EXPORT OSStatus GetIconRefOwners(IconRef iconRef, uint16_t* owners);
QB_EXPORT Boolean IsValidIconRef(IconRef iconRef);
QB_EXPORT Boolean IsDataAvailableInIconRef(OSType iconType, IconRef iconRef);
QB_NODISCARD QB_EXPORT OSStatus OverrideIconRef(IconRef oldIconRef, IconRef newIconRef);
QB_NODISCARD QB_EXPORT OSStatus RemoveIconRefOverride(IconRef iconRef);
QB_NODISCARD QB_EXPORT OSStatus CompositeIconRef(IconRef background, IconRef foreground, IconRef* composite);
QB_NODISCARD QB_EXPORT OSStatus IsIconRefComposite(IconRef composite, IconRef* background, IconRef* foreground);
QB_NODISCARD QB_EXPORT OSStatus _IconRefIsTemplate(IconRef iconRef, Boolean* isTemplate);
// The flattened binding (owned), or NULL for an unknown handle.
QB_EXPORT KRDataRef _FlattenIconRef(IconRef iconRef);
QB_EXPORT IconRef _UnlattenIconRef(KRDataRef data);
QB_NODISCARD QB_EXPORT OSStatus UpdateIconRef(IconRef iconRef);
QB_NODISCARD QB_EXPORT OSStatus GetCustomIconsEnabled(int16_t vRefNum, Boolean* enabled);
QB_NODISCARD QB_EXPORT OSStatus SetCustomIconsEnabled(int16_t vRefNum, Boolean enabled);
QB_NODISCARD QB_EXPORT OSStatus _IconRefCopyResourceURLs(IconRef iconRef, KRArrayRef* urls);
QB_EXPORT void _GDBIconRefsList(void);

QB_EXTERN_C_END
