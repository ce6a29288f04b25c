// QBExecutableFormat.h — what kind of executable a bundle has, written into
// its registration dictionary: the format, the slices (CPU type and
// subtype), the UUIDs of its images, the platform, SDK and minimum OS it was
// linked for, and a few legacy traits; and the two reductions the bundle
// record builder makes of them (the slice mask and the minimum-OS rule).
//
// Formats recognised: HXO images, thin (32- or 64-bit, either byte order) or
// universal; ELF images, each one thin HXO image (x86-64: 0x1000007/3,
// AArch64: 0x100000C/0, the UUID from a build-ID note of 16 bytes or more);
// "#!" scripts; classic "Joy!" code. Classic resource forks and the
// garbage-collection question have no answer here.
//
// Bounds: at most 8192 bytes are read to recognise a file. A header with its
// load commands is read whole only when it is at most
// kMaxHXOHeaderSize bytes and lies inside the file; a universal entry counts
// only when its image lies inside the file. Load commands are walked by their
// sizes, never past the header's load commands. Nothing here reports an
// error: what cannot be read leaves its keys out.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBVersionNumber.h"

class FSNode;

namespace Quaybell {
class QBBundleProvider;

inline constexpr size_t kMaxHXOHeaderSize = 1 << 20;
inline constexpr size_t kExecutableRecognitionBytes = 8192;

// The registration-dictionary keys written here.
KRStringRef kQBExecutableFormatKey();           // "QBExecutableFormat"
KRStringRef kQBSliceInfosKey();                 // "_QBSliceInfosKey"
KRStringRef kQBHXOUUIDsKey();                   // "HXOUUIDs"
KRStringRef kQBExecutableSDKVersionKey();       // "QBExecutableSDKVersion"
KRStringRef kQBExecutablePlatformKey();         // "QBExecutablePlatformKey"
KRStringRef kQBExecutableMinimumOSVersionKey(); // "QBExecutableMinimumOSVersion"
KRStringRef kQBNoExecutableInfoKey();           // "_QBNoExecutableInfo"

}  // namespace Quaybell

// (X << 16 | Y << 8 | Z) as the version (X, Y, Z).
QBVersionNumber _QBMakeVersionNumberFromDYLDVersion(uint32_t packed) noexcept;

// Writes the executable's facts into the registration dictionary. The node
// is the executable; the provider (or none) answers whether the bundle has a
// Java launcher's properties resource; fileType is the node's four-character
// type: a type of the application class other than 'APPL' makes it a
// classic executable ("QBExecutableCFMFormat", one PowerPC slice), never
// opened; resourceFork is unused (no classic resource forks here).
void _QBAddExecutableFormatInfo(const FSNode* node, Quaybell::QBBundleProvider* provider, uint32_t fileType,
                                int resourceFork, KRMutableDictionaryRef dictionary);
// The same for the file at a path.
void _QBAddExecutableFormatInfoForPath(const char* path, Quaybell::QBBundleProvider* provider,
                                       KRMutableDictionaryRef dictionary);

// Reads the headers of the open file of that length: the format, the slices
// (appended to `slices`, QBSliceInfo objects), the UUIDs and the linkage.
// *notRecognised becomes true for a file shorter than a header that is no
// script or classic code.
void _QBParseLoadCommands(int fd, off_t length, KRMutableDictionaryRef dictionary, KRMutableArrayRef slices,
                          bool* notRecognised);

// Appends the slice when its CPU type (and, for 32-bit Arm, subtype) is one
// this system knows; logs and adds nothing otherwise.
void appendSliceForCPUTypeSubtype(KRMutableArrayRef slices, int32_t type, int32_t subtype);
// Scripts ("#!") and classic code ("Joy!"): writes the format and answers
// whether the bytes were recognised.
bool handleWeirdHeaderTypes(const uint8_t* bytes, size_t count, KRMutableDictionaryRef dictionary,
                            KRMutableArrayRef slices);

// The slices (QBSliceInfo objects) of the executable at the URL, read once
// without caching; an empty array for a file that is not an executable, none
// when it cannot be opened. When the executable states the platform it was
// built for, that goes into `platformOut` ("QBExecutablePlatformKey"), if
// given.
kr::Ref<KRArrayRef> _QBCopySliceInfosForExecutableURL(KRURLRef executable, KRMutableDictionaryRef platformOut);

// The 16-bit mask of the slices' architectures.
uint16_t _QBSliceMaskForSliceArray(KRArrayRef slices) noexcept;

// The minimum OS version an image's Info dictionary states, and the platform
// it refers to, by the SDK the image was linked against.
void _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage(KRDictionaryRef info, uint32_t platform,
                                                                          kr::Ref<KRStringRef>* versionOut,
                                                                          uint32_t* platformOut,
                                                                          QBVersionNumber sdkVersion);
