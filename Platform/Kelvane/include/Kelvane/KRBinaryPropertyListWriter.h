// KRBinaryPropertyListWriter.h — the bytes of a binary property list, object
// by object: the one encoder of the "bplist00" form, for the property-list
// writer (KRPropertyList.h) and the object library's direct archive writer.
//
// The caller numbers the objects beforehand (the count fixes the size of
// every reference) and writes each in the order of its number with one call;
// a container's call is followed by its references (a dictionary's keys,
// then its values). finish() writes the offset table and the trailer. Counts,
// integers, offsets and references take the smallest of 1, 2, 4 or 8 bytes
// that holds them, so the same objects always give the same bytes: archives
// that peers exchange and stores keep depend on that. The writer fills a
// buffer of its own, sized by the caller to begin with, and keeps one offset
// per object; nothing else is allocated. Its string is held by value, not
// by reference, because every byte it stores could otherwise alias the
// reference and make each append reload it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class BinaryPropertyListWriter {
 public:
  // Starts a property list of objectCount objects (at least one), in a
  // buffer of `capacity` bytes to begin with.
  BinaryPropertyListWriter(size_t objectCount, size_t capacity) : refSize_(bytesFor(objectCount - 1)) {
    out_.reserve(capacity);
    offsets_.reserve(objectCount);
    out_ += "bplist00";
  }

  // The size of an integer, count, offset or reference of value v.
  static unsigned bytesFor(uint64_t v) noexcept {
    return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
  }

  void null() { marker(0x00); }
  void boolean(bool value) { marker(value ? 0x09 : 0x08); }
  // A signed 64-bit integer (in its two's-complement bits): a negative one
  // takes 8 bytes, any other the fewest that hold it.
  void integer(uint64_t bits) {
    begin();
    if (static_cast<int64_t>(bits) < 0) {
      out_.push_back(static_cast<char>(0x13));
      be(bits, 8);
    } else {
      putInteger(bits);
    }
  }
  // An integer above INT64_MAX: the 16-byte form.
  void unsignedInteger(uint64_t value) {
    marker(0x14);
    be(0, 8);
    be(value, 8);
  }
  void real32(uint32_t bits) {
    marker(0x22);
    be(bits, 4);
  }
  void real64(uint64_t bits) {
    marker(0x23);
    be(bits, 8);
  }
  // A date: the bits of its absolute time.
  void date(uint64_t bits) {
    marker(0x33);
    be(bits, 8);
  }
  void data(const void* bytes, size_t length) {
    begin();
    sized(0x40, length);
    if (length) out_.append(static_cast<const char*>(bytes), length);
  }
  void asciiString(std::string_view text) {
    begin();
    sized(0x50, text.size());
    out_.append(text);
  }
  // A UTF-16 string of `units` code units: the caller fills the 2 * units
  // bytes (big-endian units) at the pointer returned, before the next call.
  char* utf16String(size_t units) {
    begin();
    sized(0x60, units);
    const size_t at = out_.size();
    out_.resize(at + 2 * units);
    return out_.data() + at;
  }
  void uid(uint64_t value) {
    const unsigned size = bytesFor(value);
    marker(static_cast<uint8_t>(0x80 | (size - 1)));
    be(value, size);
  }
  // Containers of `count` elements: `count` references follow (a dictionary:
  // 2 * count, keys first).
  void array(size_t count) { container(0xA0, count); }
  void set(size_t count) { container(0xC0, count); }
  void dictionary(size_t count) { container(0xD0, count); }
  void reference(uint64_t object) { be(object, refSize_); }

  // The offset table and the trailer, with `top` as the top object.
  void finish(uint64_t top) {
    const uint64_t table = out_.size();
    const unsigned offsetSize = bytesFor(offsets_.back());
    const size_t at = out_.size();
    out_.resize(at + offsets_.size() * offsetSize + 32);
    char* p = out_.data() + at;
    for (uint64_t o : offsets_) p = putBE(p, o, offsetSize);
    p += 6;  // unused, left zero
    *p++ = static_cast<char>(offsetSize);
    *p++ = static_cast<char>(refSize_);
    p = putBE(p, offsets_.size(), 8);
    p = putBE(p, top, 8);
    putBE(p, table, 8);
  }

  // The bytes written so far (after finish(), the property list).
  std::string& bytes() noexcept { return out_; }

 private:
  void begin() { offsets_.push_back(out_.size()); }
  void marker(uint8_t byte) {
    begin();
    out_.push_back(static_cast<char>(byte));
  }
  void container(uint8_t type, size_t count) {
    begin();
    sized(type, count);
  }
  // Writes v as size big-endian bytes at p; the position after them.
  static char* putBE(char* p, uint64_t v, unsigned size) noexcept {
    for (unsigned k = 0; k < size; ++k) p[k] = static_cast<char>(v >> (8 * (size - 1 - k)));
    return p + size;
  }
  void be(uint64_t v, unsigned size) {
    char bytes[8];
    putBE(bytes, v, size);
    out_.append(bytes, size);
  }
  void putInteger(uint64_t v) {
    const unsigned size = bytesFor(v);
    out_.push_back(static_cast<char>(0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3)));
    be(v, size);
  }
  // A marker whose low nibble holds a count below 15, else 0xF and the count
  // as an integer object.
  void sized(uint8_t type, uint64_t count) {
    if (count < 15) {
      out_.push_back(static_cast<char>(type | count));
      return;
    }
    out_.push_back(static_cast<char>(type | 0x0F));
    putInteger(count);
  }

  std::string out_;
  const unsigned refSize_;
  std::vector<uint64_t> offsets_;
};

}  // namespace kr
