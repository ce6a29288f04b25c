// CodeResources.h — what a signature seals: the layout of a bundle, the
// architecture and hash of an executable, and the hash of a bundle's files.
//
// Bundle layout: a bundle with a "Contents" folder keeps its Info.plist,
// executables ("Contents/HaldenOS/<KRBundleExecutable>") and signature
// ("Contents/_CodeSignature/") there; a bundle without one keeps them at its
// top. Architecture: the ELF machine of the file ("x86_64", "arm64", "i386",
// "arm", "riscv64", "ppc64le", "s390x", …, or "elf-<number>" for others); a file
// that is not ELF has none. Every file is read through descriptors opened
// without following links; reads are bounded by the file's size.
//
// The resources hash is the SHA-256 over every regular file and symbolic link
// below the bundle folder, except the signature folder, taken in the byte
// order of their relative paths; each contributes its path, a NUL, its kind
// ("f" a file, "x" an executable file, "l" a link), a NUL, and the SHA-256 of
// its bytes (a file) or its target followed by a NUL (a link). Empty folders
// contribute nothing; any other kind of file (device, socket, pipe), nesting
// deeper than 64 folders or more than 100 000 entries makes the bundle one that
// cannot be sealed.
#pragma once

#include "Security/WyrCSBase.h"
#include "Security/YJDigest.h"

#include <optional>
#include <string>
#include <string_view>

namespace sec {

// The largest Info.plist that is read.
constexpr size_t kMaxInfoPlistSize = 1 << 20;

struct BundleLayout {
  std::string signatureFolder;  // relative: "Contents/_CodeSignature" or "_CodeSignature"
  std::string infoPlist;        // relative path of the Info.plist, empty when there is none
  std::string executablesFolder;  // relative: "Contents/HaldenOS" or ""
};
KR_EXPORT BundleLayout bundleLayout(int bundleFolder);

// The main executable that the Info.plist names (relative path), empty when
// it names none. *missing is set when it names one that is not a regular file.
KR_EXPORT std::string mainExecutableOfBundle(int bundleFolder, const BundleLayout& layout, bool* missing);

// The architecture name of an executable, empty when it is not ELF.
KR_EXPORT std::string elfArchitecture(int fd) noexcept;
// The SHA-256 of a file's bytes; none when it cannot be read.
KR_EXPORT std::optional<SHA256Digest> hashDescriptor(int fd) noexcept;
// The resources hash of the bundle; none with *status set when it cannot be
// taken (errWyrCSBadBundleFormat for a layout that cannot be sealed,
// errWyrCSBadResource for a file that cannot be read).
KR_EXPORT std::optional<SHA256Digest> hashBundleResources(int bundleFolder, std::string_view signatureFolder,
                                                          OSStatus* status);

}  // namespace sec
