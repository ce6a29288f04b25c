// The block allocator inside an image: segregated free lists kept in the
// header, bump allocation at the end, no coalescing (garbage collection
// compacts). Freed blocks are zeroed, so a saved image never carries the
// bytes of freed units. A free list that does not hold what it should (a
// damaged image) is dropped and its blocks are left to garbage collection.
#include "VXStoreObject.h"

namespace vx {

using namespace image;

namespace {

constexpr uint32_t kSearchLimit = 16;  // free blocks looked at per large allocation

uint32_t headOffset(uint32_t cls) { return hFreeHeads + 4 * cls; }

}  // namespace

// Writes a free block at `block` of `size` bytes onto its list.
static void pushFree(Store& s, uint32_t block, uint32_t size) {
  uint8_t* b = s.atMutable(block, size);
  if (!b) return;
  std::memset(b, 0, size);
  uint32_t cls = freeClassOf(size);
  st32(b, size);
  st32(b + 4, blockTag(kBlockFree, 0));
  st32(b + 8, s.hdr(headOffset(cls)));
  s.setHdr(headOffset(cls), block);
  s.setHdr(hFreeBytes, s.hdr(hFreeBytes) + size);
}

// The free block at `block` if it is one of at least `size` bytes.
static uint8_t* freeBlockAt(Store& s, uint32_t block, uint32_t minSize) {
  if (block < kHeaderSize || (block & 7)) return nullptr;
  uint8_t* b = s.atMutable(block, kBlockHeaderSize);
  if (!b) return nullptr;
  uint32_t size = ld32(b);
  if ((ld32(b + 4) & 0xFF) != kBlockFree || size < minSize || (size & 7) || !s.at(block, size)) return nullptr;
  return b;
}

uint32_t Store::allocBlock(uint32_t payloadLength, uint32_t tag, uint32_t aux) {
  uint64_t want = (uint64_t(payloadLength) + kBlockHeaderSize + 7) & ~uint64_t(7);
  if (want > kMaxImageSize) return 0;
  uint32_t need = static_cast<uint32_t>(want);
  uint32_t block = 0, size = 0;

  uint32_t cls = freeClassOf(need);
  if (cls < kExactClasses) {
    uint32_t head = hdr(headOffset(cls));
    if (head) {
      if (uint8_t* b = freeBlockAt(*this, head, need); b && ld32(b) == need) {
        setHdr(headOffset(cls), ld32(b + 8));
        block = head, size = need;
      } else {
        setHdr(headOffset(cls), 0);
      }
    }
  } else {
    // First fit in the block's own class, then any block of a larger class.
    uint32_t prevLink = headOffset(cls);
    uint32_t cur = hdr(prevLink);
    for (uint32_t n = 0; cur && n < kSearchLimit; ++n) {
      uint8_t* b = freeBlockAt(*this, cur, 16);
      if (!b || freeClassOf(ld32(b)) != cls) {
        st32(base_ + prevLink, 0);  // damaged list: drop the rest
        break;
      }
      if (ld32(b) >= need) {
        st32(base_ + prevLink, ld32(b + 8));
        block = cur, size = ld32(b);
        break;
      }
      prevLink = cur + 8;
      cur = ld32(b + 8);
    }
    for (uint32_t c = cls + 1; !block && c < kFreeClasses; ++c) {
      uint32_t head = hdr(headOffset(c));
      if (!head) continue;
      uint8_t* b = freeBlockAt(*this, head, need);
      if (b && freeClassOf(ld32(b)) == c) {
        setHdr(headOffset(c), ld32(b + 8));
        block = head, size = ld32(b);
      } else {
        setHdr(headOffset(c), 0);
      }
    }
  }

  if (block) {
    setHdr(hFreeBytes, hdr(hFreeBytes) >= size ? hdr(hFreeBytes) - size : 0);
    if (size - need >= kBlockHeaderSize) {
      pushFree(*this, block + need, size - need);
      size = need;
    }
    std::memset(base_ + block, 0, size);
  } else {
    uint64_t end = uint64_t(size_) + need;
    if (end > kMaxImageSize || !region_.ensure(end)) return 0;
    block = size_;
    size = need;
    setSize(static_cast<uint32_t>(end));
    setHdr(hImageSize, size_);
  }
  uint8_t* b = base_ + block;
  st32(b, size);
  st32(b + 4, tag);
  st32(b + 8, aux);
  st32(b + 12, payloadLength);
  return block + kBlockHeaderSize;
}

void Store::freeBlock(uint32_t payload) {
  if (payload < kHeaderSize + kBlockHeaderSize || (payload & 7)) return;
  uint32_t block = payload - kBlockHeaderSize;
  uint8_t* b = atMutable(block, kBlockHeaderSize);
  if (!b) return;
  uint32_t size = ld32(b);
  if (size < kBlockHeaderSize || (size & 7) || (ld32(b + 4) & 0xFF) == kBlockFree || !at(block, size)) return;
  if (uint64_t(block) + size == size_) {
    // The last block: give the space back to the end of the image.
    std::memset(b, 0, size);
    setSize(block);
    setHdr(hImageSize, size_);
    return;
  }
  pushFree(*this, block, size);
}

uint32_t Store::resizeBlock(uint32_t payload, uint32_t newLength) {
  const uint8_t* old = at(uint64_t(payload) - kBlockHeaderSize, kBlockHeaderSize);
  if (!old || payload < kBlockHeaderSize) return 0;
  uint32_t tag = ld32(old + 4), aux = ld32(old + 8), oldLength = ld32(old + 12);
  uint32_t fresh = allocBlock(newLength, tag, aux);
  if (!fresh) return 0;
  uint32_t keep = oldLength < newLength ? oldLength : newLength;
  if (const uint8_t* from = at(payload, keep)) std::memcpy(base_ + fresh, from, keep);
  freeBlock(payload);
  return fresh;
}

}  // namespace vx
