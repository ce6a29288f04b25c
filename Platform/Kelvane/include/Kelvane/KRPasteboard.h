// KRPasteboard.h — pasteboards of this process: named holders of items, each
// item a set of (type, data) pairs, that a process hands to a service by name;
// and, below, named pasteboards shared by one user's processes through files.
//
// What it guarantees:
// - The C pasteboards live in the process only (a stand-in of the platform's
//   pasteboard server): a name reaches the pasteboard while any reference to
//   it is alive; a unique pasteboard's name is never reused in the process.
// - A generation begins empty; data set afterwards belongs to it. Items are
//   numbered from 1.
// - Any thread; each pasteboard has its own lock.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

KR_EXTERN_C_BEGIN

typedef struct __KRPasteboard* KRPasteboardRef;
typedef uintptr_t KRPasteboardItemID;

// A new pasteboard with a name of its own (owned), or null.
KR_EXPORT KRPasteboardRef KRPasteboardCreateUnique(void);
// The pasteboard of that name (owned), or null when none lives.
KR_EXPORT KRPasteboardRef KRPasteboardCreateWithName(KRStringRef name);
KR_EXPORT void KRPasteboardRelease(KRPasteboardRef pasteboard);
KR_EXPORT KRStringRef KRPasteboardCopyName(KRPasteboardRef pasteboard);
// Empties the pasteboard for a new generation: 0, or -50 without one.
KR_EXPORT OSStatus KRPasteboardBeginGeneration(KRPasteboardRef pasteboard);
// Puts data under the type on the item (flags: 0): 0, or -50 for a missing
// argument or item 0.
KR_EXPORT OSStatus KRPasteboardSetData(KRPasteboardRef pasteboard, KRPasteboardItemID item, KRStringRef type,
                                       KRDataRef data, uint32_t flags);
// The item's data of the type (owned), or null.
KR_EXPORT KRDataRef KRPasteboardCopyData(KRPasteboardRef pasteboard, KRPasteboardItemID item, KRStringRef type);

KR_EXTERN_C_END

// Named pasteboards shared by one user's processes.
//
// What it guarantees:
// - A shared pasteboard is a file of the user's pasteboard folder: the
//   runtime folder's "quaybell-pasteboards" (else the private fallback folder
//   "pasteboards"), mode 0700, checked without following links; the file's
//   name is the pasteboard's name encoded as kr::encodedFileName encodes it.
// - A write replaces the whole contents atomically (kr::writeFileAtomicallyAt)
//   with the generation one above the one it replaces; writers of one folder
//   take turns on its lock file ".lock", so no two writes get one generation.
// - Any process of the user may write any bytes there: a read is bounded
//   (kPasteboardFileMax), refuses what is not a regular file of the user, and
//   parses every count and length against what is left; a damaged file reads
//   as empty with EBADMSG and a message that says what is wrong. A missing
//   file reads as empty at generation 0.
// - Thread-safe; nothing is kept between calls.
namespace kr {

struct PasteboardFlavor {
  std::string type;  // a type identifier: 1 to kPasteboardTypeMax bytes, no NUL
  uint8_t flags = 0;
  std::vector<uint8_t> data;
  bool operator==(const PasteboardFlavor&) const = default;
};

struct PasteboardItem {
  uint64_t identity = 0;  // opaque, compared by identity
  std::vector<PasteboardFlavor> flavors;
  bool operator==(const PasteboardItem&) const = default;
};

struct PasteboardContents {
  uint64_t generation = 0;
  std::vector<PasteboardItem> items;
  bool operator==(const PasteboardContents&) const = default;
};

inline constexpr size_t kPasteboardFileMax = size_t{64} << 20;
inline constexpr size_t kPasteboardTypeMax = 1024;
inline constexpr size_t kPasteboardNameMax = 512;

// The file's bytes for the contents, or none when a type is empty, too long
// or holds a NUL, or the whole would pass kPasteboardFileMax.
KR_EXPORT std::optional<std::string> encodePasteboardFile(const PasteboardContents& contents);
// Reads the file's bytes into out: true, or false with out emptied and the
// fault in *message (when given).
KR_EXPORT bool parsePasteboardFile(std::span<const uint8_t> bytes, PasteboardContents& out,
                                   std::string* message = nullptr);

// Replaces the named pasteboard's items; its new generation in *generation
// (when given). Answers 0 or a Linux errno value (EINVAL for a refused name or
// type, EFBIG for contents too large).
[[nodiscard]] KR_EXPORT int writeSharedPasteboard(std::string_view name, const std::vector<PasteboardItem>& items,
                                                  uint64_t* generation = nullptr);
// The named pasteboard's contents: 0 (a missing pasteboard is empty at
// generation 0), or a Linux errno value with out emptied (EBADMSG for a
// damaged file, its fault in *message when given).
[[nodiscard]] KR_EXPORT int readSharedPasteboard(std::string_view name, PasteboardContents& out,
                                                 std::string* message = nullptr);

}  // namespace kr
