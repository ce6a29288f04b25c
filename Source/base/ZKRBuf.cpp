// ZKRBuf.cpp — the inline byte buffer.
#include "base/ZKRBuf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Fills and grows a byte buffer whose text lies in its inline storage, in a heap block it owns, or
// in bytes borrowed from a string. Each fill function begins with ZKRBufInit, and those that write
// bytes of their own close with finish, which sets the NUL and points chars at the text. ownBytes
// chooses by heap alone, so heap must be null while the inline storage is in use. Appending goes
// through ZKRBufAddCapacity, which first turns borrowed bytes into owned ones.
constexpr uint32_t kMaxCapacity = std::numeric_limits<uint32_t>::max() - 1;  // leaves room for the NUL

[[noreturn]] void outOfMemory(uint64_t bytes) noexcept {
  std::fprintf(stderr, "ZKRBuf: cannot grow to %llu bytes\n", static_cast<unsigned long long>(bytes));
  std::abort();
}

void lowercaseASCII(char* bytes, uint32_t count) noexcept {
  for (uint32_t i = 0; i < count; ++i)
    if (bytes[i] >= 'A' && bytes[i] <= 'Z') bytes[i] = static_cast<char>(bytes[i] + ('a' - 'A'));
}

bool hasUppercaseASCII(const char* bytes, uint32_t count) noexcept {
  for (uint32_t i = 0; i < count; ++i)
    if (bytes[i] >= 'A' && bytes[i] <= 'Z') return true;
  return false;
}

// The buffer's own writable bytes (inline storage or heap block).
char* ownBytes(ZKRBuf* buf) noexcept { return buf->heap ? buf->heap : buf->storage; }

// Ends an initialisation: the NUL behind the bytes, then the lower-casing.
bool finish(ZKRBuf* buf, uint32_t length, bool lowercase) noexcept {
  // Uses ownBytes because chars still describes the empty buffer while a fill function writes its
  // bytes.
  char* bytes = ownBytes(buf);
  bytes[length] = '\0';
  if (lowercase) lowercaseASCII(bytes, length);
  buf->chars = {bytes, length};
  return true;
}

}  // namespace

ZKRBuf::ZKRBuf() noexcept : chars{storage, 0}, heap(nullptr), capacity(kInlineCapacity) { storage[0] = '\0'; }

ZKRBuf::~ZKRBuf() { std::free(heap); }

// Needs a constructed buffer: heap is freed, so it must already be null or a block from malloc.
void ZKRBufInit(ZKRBuf* buf) noexcept {
  std::free(buf->heap);
  buf->heap = nullptr;
  buf->capacity = ZKRBuf::kInlineCapacity;
  buf->storage[0] = '\0';
  buf->chars = {buf->storage, 0};
}

void ZKRBufDestroy(ZKRBuf* buf) noexcept { ZKRBufInit(buf); }

void ZKRBufAddCapacity(ZKRBuf* buf, uint32_t extra) noexcept {
  // Added in 64 bits, so that two large 32-bit counts cannot wrap to a small sum.
  const uint64_t needed = uint64_t{buf->chars.length} + extra;
  if (needed > kMaxCapacity) outOfMemory(needed + 1);
  if (buf->isBorrowed()) {
    // Borrowed bytes belong to a string: take a copy before anything can be
    // written behind them.
    const char* borrowed = buf->chars.data;
    const uint32_t length = buf->chars.length;
    if (needed <= ZKRBuf::kInlineCapacity) {
      std::memmove(buf->storage, borrowed, length);
      buf->storage[length] = '\0';
      buf->chars.data = buf->storage;
      buf->capacity = ZKRBuf::kInlineCapacity;
      return;
    }
  }
  // A borrowed buffer that gets this far does not return here: its capacity is still 127 from
  // ZKRBufInit and needed is larger, so its bytes are copied to a heap block below.
  if (needed <= buf->capacity) return;

  // With 127 bytes held, adding 1 needs 128 and takes 255; with 100 held, adding 400 takes exactly
  // 500.
  const uint64_t doubled = uint64_t{buf->capacity} * 2 + 1;
  const uint32_t newCapacity = static_cast<uint32_t>(std::min<uint64_t>(std::max(doubled, needed), kMaxCapacity));
  char* block;
  // Only text already in the heap block can be handed to realloc, which also carries its NUL
  // along. Inline or borrowed text is copied to a new block and given its NUL by hand.
  if (buf->heap && buf->chars.data == buf->heap) {
    block = static_cast<char*>(std::realloc(buf->heap, size_t{newCapacity} + 1));
    if (!block) outOfMemory(uint64_t{newCapacity} + 1);
  } else {
    block = static_cast<char*>(std::malloc(size_t{newCapacity} + 1));
    if (!block) outOfMemory(uint64_t{newCapacity} + 1);
    std::memcpy(block, buf->chars.data, buf->chars.length);
    block[buf->chars.length] = '\0';
    std::free(buf->heap);
  }
  buf->heap = block;
  buf->chars.data = block;
  buf->capacity = newCapacity;
}

// The bytes must not lie in this buffer, because growing may move or free its block before they
// are copied. Appending 0 bytes still turns a borrowed buffer into an owning one, as the NUL needs
// a place to go.
void ZKRBufAppend(ZKRBuf* buf, const void* bytes, uint32_t count) noexcept {
  ZKRBufAddCapacity(buf, count);
  char* own = ownBytes(buf);
  if (count) std::memcpy(own + buf->chars.length, bytes, count);
  buf->chars.length += count;
  own[buf->chars.length] = '\0';
}

// The bytes must come from elsewhere, since ZKRBufInit frees the old block first. 127 bytes stay
// inline; 128 take a heap block of 129.
bool ZKRBufInitWithBytes(ZKRBuf* buf, const void* bytes, uint32_t count, bool lowercase) noexcept {
  ZKRBufInit(buf);
  if (count == 0 || count > kMaxCapacity) return false;
  if (count > ZKRBuf::kInlineCapacity) {
    buf->heap = static_cast<char*>(std::malloc(size_t{count} + 1));
    if (!buf->heap) return false;
    buf->capacity = count;
  }
  std::memcpy(ownBytes(buf), bytes, count);
  return finish(buf, count, lowercase);
}

bool ZKRBufInitWithKRStringRange(ZKRBuf* buf, KRStringRef str, KRIndex location, KRIndex length,
                                 bool lowercase) noexcept {
  ZKRBufInit(buf);
  if (!str || location == kKRNotFound || location < 0 || length < 0) return false;
  if (KRGetTypeID(str) != KRStringGetTypeID()) return false;
  if (length == 0) return true;

  const KRRange range = KRRangeMake(location, length);
  KRIndex used = 0;
  // Short texts convert straight into the inline storage.
  KRIndex converted = KRStringGetBytes(str, range, kKRStringEncodingUTF8, 0, FALSE,
                                       reinterpret_cast<uint8_t*>(buf->storage), ZKRBuf::kInlineCapacity, &used);
  // converted counts UTF-16 units and used counts bytes. 100 two-byte characters need 200 bytes,
  // so the first pass stops short of 100 units and the heap path takes over.
  if (converted == length) return finish(buf, static_cast<uint32_t>(used), lowercase);

  KRIndex needed = 0;
  // Without a destination the call only measures, leaving the byte count in needed.
  if (KRStringGetBytes(str, range, kKRStringEncodingUTF8, 0, FALSE, nullptr, 0, &needed) == 0 || needed <= 0 ||
      static_cast<uint64_t>(needed) > kMaxCapacity) {
    // The first pass may have written part of the text to the inline storage, so the reset puts
    // the NUL back at its start.
    ZKRBufInit(buf);
    return false;
  }
  buf->heap = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
  if (!buf->heap) return false;
  buf->capacity = static_cast<uint32_t>(needed);
  used = 0;
  converted = KRStringGetBytes(str, range, kKRStringEncodingUTF8, 0, FALSE, reinterpret_cast<uint8_t*>(buf->heap),
                               needed, &used);
  if (converted == 0) {
    ZKRBufInit(buf);
    return false;
  }
  return finish(buf, static_cast<uint32_t>(used), lowercase);
}

bool ZKRBufInitWithKRStringInlineBuffer(ZKRBuf* buf, const KRStringInlineBuffer* inlineBuffer,
                                        bool lowercase) noexcept {
  ZKRBufInit(buf);
  const KRRange range = inlineBuffer->rangeToBuffer;
  if (inlineBuffer->directCStringBuffer && range.location >= 0 && range.length >= 0 &&
      static_cast<uint64_t>(range.length) <= kMaxCapacity) {
    const char* bytes = inlineBuffer->directCStringBuffer + range.location;
    const auto length = static_cast<uint32_t>(range.length);
    // Text that is to be lower-cased can still be borrowed when it has no capitals: "abc" is
    // borrowed, "Abc" is converted into the buffer.
    if (!lowercase || length == 0 || !hasUppercaseASCII(bytes, length)) {
      // No NUL is written, since the byte behind the range belongs to the string.
      buf->chars = {bytes, length};
      return true;
    }
  }
  return ZKRBufInitWithKRStringRange(buf, inlineBuffer->theString, range.location, range.length, lowercase);
}

void ZKRBufInitWithOSType(ZKRBuf* buf, OSType code) noexcept {
  ZKRBufInit(buf);
  if (code == 0) return;
  // Shifting puts the high byte first on any machine: 0x54455854 gives "TEXT". Zero bytes inside a
  // nonzero code are kept, and the length is still 4.
  const uint8_t bytes[4] = {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                            static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  // The OR has its top bit set if any of the four bytes does, so one test covers them all.
  if (((bytes[0] | bytes[1] | bytes[2] | bytes[3]) & 0x80) == 0) {
    std::memcpy(buf->storage, bytes, 4);
    finish(buf, 4, false);
    return;
  }
  // Every byte of the 8-bit Roman encoding is a character, so the conversion
  // always succeeds; four characters take at most 12 UTF-8 bytes.
  kr::Ref<KRStringRef> text =
      kr::adopt(KRStringCreateWithBytes(nullptr, bytes, 4, kKRStringEncodingMacRoman, FALSE));
  if (!text) return;
  const std::string_view utf8 = text->utf8();
  const auto length = static_cast<uint32_t>(std::min<size_t>(utf8.size(), ZKRBuf::kInlineCapacity));
  std::memcpy(buf->storage, utf8.data(), length);
  finish(buf, length, false);
}
