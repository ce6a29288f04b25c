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
#include "Kelvane/KRURL.h"

#include <cstdint>
#include <functional>
#include <memory>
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

// The pasteboard service's operations over a shared pasteboard, as the open
// path calls them: the pasteboard is a Kelvane object that names a shared
// pasteboard; every call reads the pasteboard's file (a read is kept while
// the generation stays the same).
//
// What it guarantees:
// - Generation -1 means the current contents. A read at another generation
//   sees exactly that generation's contents: those this object read last,
//   when they are of it, else the file's, which fail with
//   kKRPasteboardChangedErr once the pasteboard holds newer ones. So a series
//   of reads at one generation sees one set of contents.
// - A flavor with kKRPasteboardFlavorPromised in its flags holds no data: its
//   data comes from the pasteboard's promise provider, a process that serves
//   the pasteboard's promises over DWQ (kr::registerPasteboardPromiseProvider);
//   a read of it asks the provider and blocks until it answers. Setting the
//   paste location tells the provider where promised files go.
// - A pasteboard object may be used from any thread.
typedef struct {
  int32_t status;  // 0, or why nothing was read
  int64_t generation;
  std::vector<KRPasteboardItemID> items;          // one entry per flavor of each item
  std::vector<kr::Ref<KRStringRef>> flavors;      // the flavor types, index for index
} KRPasteboardItemsAndFlavorsResult;

typedef struct {
  int32_t status;
  kr::Ref<KRDataRef> data;  // owned by the caller; set only for status 0
} KRPasteboardDataResult;

typedef struct {
  int32_t status;
  int64_t generation;
  KRPasteboardItemID item;
} KRPasteboardItemResult;

// The record an apply function gets, once per flavor of each item, borrowed
// for the call: the bytes are null and the length 0 for a promised flavor.
typedef struct {
  void* reserved;
  KRPasteboardItemID item;
  KRStringRef flavor;
  const uint8_t* bytes;
  int64_t length;
  uint8_t flags;
} KRPasteboardApplyFunctionData;
typedef void (*KRPasteboardApplyFunctionPtr)(const KRPasteboardApplyFunctionData* record, void* context);

inline constexpr uint8_t kKRPasteboardFlavorPromised = 0x02;
enum : OSStatus {
  kKRPasteboardNotSharedErr = -50,         // not a shared pasteboard, or a bad argument
  kKRPasteboardChangedErr = -4960,         // the generation asked for is no longer current
  kKRPasteboardNoSuchFlavorErr = -4961,    // no such item, index or flavor
  kKRPasteboardNoProviderErr = -4962,      // a promise whose provider cannot be reached
  kKRPasteboardUnreadableErr = -4963,      // the pasteboard's file cannot be read
};

KR_EXPORT KRTypeID KRSharedPasteboardGetTypeID(void);
// The shared pasteboard of that name (owned), or null for a name that the
// store refuses (empty, or longer than kr::kPasteboardNameMax).
KR_EXPORT KRTypeRef KRSharedPasteboardCreate(KRStringRef name);

KR_EXPORT void KRPasteboardCopyItemsAndFlavors(KRPasteboardItemsAndFlavorsResult* result, KRTypeRef pasteboard,
                                               int64_t generation);
KR_EXPORT void KRPasteboardCopyData(KRPasteboardDataResult* result, KRTypeRef pasteboard, int64_t generation,
                                    KRPasteboardItemID item, KRStringRef flavor);
// Calls the function for every flavor of every item, in the pasteboard's
// order: 0, or why nothing was called.
KR_EXPORT OSStatus KRPasteboardApplyFunction(KRTypeRef pasteboard, int64_t generation,
                                             KRPasteboardApplyFunctionPtr function, void* context);
// The item at a 1-based index and the generation read.
KR_EXPORT void KRPasteboardGetItemAtIndex(KRPasteboardItemResult* result, KRTypeRef pasteboard, int64_t generation,
                                          int64_t index);
// Tells the pasteboard's promise provider the folder (a file URL) where
// promised files are to be written, for the items from `firstItem` (1-based)
// on; `flags` 8 says the URL names a directory. 0 when the provider took it,
// and also when the pasteboard promises nothing and no provider serves it.
KR_EXPORT OSStatus KRPasteboardSetPasteLocation(KRTypeRef pasteboard, int64_t generation, int64_t firstItem,
                                                KRURLRef folderURL, uint32_t flags);

namespace kr {

// What a promise provider answers: setting the paste location (the folder's
// path) and the data of a promised flavor; each answers 0 or a status.
struct PasteboardPromiseProvider {
  std::function<int32_t(uint64_t generation, const std::string& folder)> setPasteLocation;
  std::function<int32_t(uint64_t generation, uint64_t item, const std::string& flavor, std::vector<uint8_t>& data)>
      provideData;
};

// One question to the provider of a pasteboard and its answer.
struct PasteboardPromiseQuestion {
  std::string pasteboard;
  uint64_t generation = 0;
  bool location = false;  // the paste location (folder) rather than data
  std::string folder;
  uint64_t item = 0;
  std::string flavor;
};
struct PasteboardPromiseAnswer {
  int32_t status = kKRPasteboardNoProviderErr;
  std::vector<uint8_t> data;
};

// How questions reach providers: installed by the IPC layer (Platform/DWQ)
// when it loads. Without one, a promise answers kKRPasteboardNoProviderErr.
struct PasteboardPromiseTransport {
  std::function<PasteboardPromiseAnswer(const PasteboardPromiseQuestion& question)> ask;
  // Serves the named pasteboard until the result is dropped; null when the
  // name is served already or cannot be served.
  std::function<std::shared_ptr<void>(const std::string& pasteboard, PasteboardPromiseProvider provider)> serve;
};
KR_EXPORT void setPasteboardPromiseTransport(PasteboardPromiseTransport transport);

// This process serves the named pasteboard's promises until the result is
// dropped; null when no transport is installed or another provider serves it.
KR_EXPORT std::shared_ptr<void> registerPasteboardPromiseProvider(std::string_view pasteboard,
                                                                  PasteboardPromiseProvider provider);

}  // namespace kr
