// ZKRBuf.h — a growable byte buffer with 127 bytes of inline storage, for
// comparing and hashing short strings as UTF-8 bytes without making string
// objects.
//
// What a buffer guarantees:
// - Texts of up to 127 bytes stay in the buffer itself; longer ones move to a
//   heap block that the buffer owns and frees (ZKRBufDestroy, or the
//   destructor). Growth goes from 127 to 255, 511 and so on (2 × capacity + 1),
//   or straight to what is needed when that is more.
// - When the buffer owns its bytes (inline or heap), data[length] is NUL. A
//   buffer filled from a string's inline buffer may instead borrow the
//   string's own bytes (no copy, no NUL); they stay valid while the string
//   lives. A borrowed buffer is copied into storage of its own before anything
//   is appended, so the string's bytes are never written.
// - A buffer is empty from construction. Every ZKRBufInit… function first
//   makes it empty again, freeing a heap block it owned, so a buffer can be
//   refilled any number of times; the destructor frees the heap block too, so
//   a buffer cannot leak. ZKRBufDestroy empties it early.
// - A buffer belongs to one thread at a time and is never copied (it may point
//   at its own inline storage).
// - Running out of memory while growing ends the process; the other
//   operations report failure by answering false.
#pragma once

#include "Kelvane/KRString.h"

#include <cstdint>
#include <string_view>

// A borrowed byte string; the bytes need not end with a NUL.
struct ZKRChars {
  const char* data;
  uint32_t length;
};

struct ZKRBuf {
  ZKRChars chars;       // the current bytes: inline storage, heap block or borrowed bytes
  char* heap;           // the heap block the buffer owns, or null
  uint32_t capacity;    // bytes usable before growth, not counting the NUL
  char storage[128];    // 127 bytes of text and a NUL

  static constexpr uint32_t kInlineCapacity = 127;

  ZKRBuf() noexcept;
  ~ZKRBuf();
  ZKRBuf(const ZKRBuf&) = delete;
  ZKRBuf& operator=(const ZKRBuf&) = delete;

  const char* data() const noexcept { return chars.data; }
  uint32_t length() const noexcept { return chars.length; }
  std::string_view view() const noexcept { return {chars.data, chars.length}; }
  bool isInline() const noexcept { return chars.data == storage; }
  bool isBorrowed() const noexcept { return chars.data != storage && chars.data != heap; }
};

// Makes the buffer empty (freeing its heap block): data at the inline
// storage, length 0, no heap block, capacity 127, storage[0] NUL.
void ZKRBufInit(ZKRBuf* buf) noexcept;
// Frees the heap block, if any, and makes the buffer empty.
void ZKRBufDestroy(ZKRBuf* buf) noexcept;
// Grows the buffer so that length + extra bytes fit.
void ZKRBufAddCapacity(ZKRBuf* buf, uint32_t extra) noexcept;
// Appends count bytes and a NUL.
void ZKRBufAppend(ZKRBuf* buf, const void* bytes, uint32_t count) noexcept;

// Each answers whether the buffer now holds the text; on false it is empty.
// With lowercase, the ASCII letters A–Z become a–z (other bytes stay).
//
// The bytes; count 0 answers false.
bool ZKRBufInitWithBytes(ZKRBuf* buf, const void* bytes, uint32_t count, bool lowercase) noexcept;
// The range (in UTF-16 units) of the string as UTF-8. A location of
// kKRNotFound, a null string or a value that is not a string answers false; a
// length of 0 answers true with the empty buffer. Up to 127 bytes are
// converted straight into the inline storage; only a longer text asks for its
// size and takes a heap block.
bool ZKRBufInitWithKRStringRange(ZKRBuf* buf, KRStringRef str, KRIndex location, KRIndex length,
                                 bool lowercase) noexcept;
// The range an inline buffer was set up with. When the inline buffer points
// at the string's 8-bit bytes and no lower-casing is needed, the buffer
// borrows those bytes; otherwise as ZKRBufInitWithKRStringRange.
bool ZKRBufInitWithKRStringInlineBuffer(ZKRBuf* buf, const KRStringInlineBuffer* inlineBuffer,
                                        bool lowercase) noexcept;
// The four characters of a code, most significant byte first: the bytes
// themselves when all are ASCII, otherwise read in the 8-bit Roman encoding
// and written as UTF-8. The code 0 leaves the buffer empty.
void ZKRBufInitWithOSType(ZKRBuf* buf, OSType code) noexcept;
