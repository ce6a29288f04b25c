// OVFormat.h — the item form in which lists, records and events keep their
// items, and the checked reading and the building of it.
//
// A list or record: u32 count, then `count` items. An event: the attribute
// section (u32 count, items) and then the parameter section (the same). An
// item: u32 keyword (0 in a list), u32 type, u32 length, `length` bytes,
// zero padding to a multiple of 4. Integers are little-endian. An item whose
// type is a list, record or event holds that descriptor's own item form.
//
// Every reader checks each length against the bytes it was given; validate()
// also checks nesting depth, item counts and total size, and is what every
// way in from outside (descriptors made from bytes, unflattening) runs.
#pragma once

#include "OrvaneEvent/OV.h"

#include "Kelvane/KRData.h"

#include <bit>
#include <cstring>
#include <string_view>

static_assert(std::endian::native == std::endian::little, "the item form is written in host order");

namespace ov {

inline bool isAggregate(DescType type) noexcept {
  return type == kOVTypeList || type == kOVTypeRecord || type == kOVTypeEvent;
}

struct Item {
  OVKeyword key = 0;
  DescType type = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

inline uint32_t padded(uint32_t length) noexcept { return (length + 3u) & ~3u; }

// A section: a count and its items, read front to back.
class Section {
 public:
  Section() = default;
  // Reads the count at `at`; false when the bytes cannot hold it.
  bool open(const uint8_t* begin, const uint8_t* end) noexcept;
  uint32_t count() const noexcept { return count_; }
  // The next item; false at the end or when an item does not fit.
  bool next(Item& item) noexcept;
  // Where the items end once next() has gone through all of them (else null).
  const uint8_t* end() const noexcept { return remaining_ == 0 ? at_ : nullptr; }
  const uint8_t* itemsBegin() const noexcept { return items_; }

 private:
  const uint8_t* at_ = nullptr;
  const uint8_t* limit_ = nullptr;
  const uint8_t* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t remaining_ = 0;
};

// The bytes of a descriptor's data (none for the null descriptor).
inline std::string_view bytesOf(const OVDesc* desc) noexcept {
  if (!desc || !desc->dataHandle) return {};
  KRIndex length = KRDataGetLength(desc->dataHandle);
  const uint8_t* bytes = KRDataGetBytePtr(desc->dataHandle);
  return bytes ? std::string_view(reinterpret_cast<const char*>(bytes), size_t(length)) : std::string_view();
}

// The sections of an aggregate's data: one for a list or record, two for an
// event (attributes, parameters). False when the data is not of that form.
bool sections(DescType type, std::string_view data, Section* first, Section* second) noexcept;

// Checks data of the type (nested items included) against the bounds of
// OV.h; kOVCorruptDataErr when it is not sound. `budget` counts items across
// the whole check.
OSErr validate(DescType type, const uint8_t* bytes, size_t length, uint32_t depth, uint32_t& budget) noexcept;

// A descriptor over a copy of the bytes (no check).
OSErr makeDesc(DescType type, const void* bytes, size_t length, OVDesc* result) noexcept;

// Appends an item to a growing buffer.
void appendItem(KRMutableDataRef out, OVKeyword key, DescType type, const void* bytes, uint32_t length);
void appendU32(KRMutableDataRef out, uint32_t value);

// Replaces the section that starts at `sectionBegin` of desc's data: the item
// with `key` (key mode) or at 1-based `index` (index mode; 0 or count+1
// appends) becomes (key, type, bytes); returns the status and swaps the new
// data into desc.
enum class PutMode { byKey, byIndex };
OSErr putItem(OVDesc* desc, int sectionNumber, PutMode mode, OVKeyword key, long index, DescType type,
              const void* bytes, size_t length) noexcept;

// The item of a section by keyword or 1-based index.
bool findByKey(Section section, OVKeyword key, Item& out) noexcept;
bool findByIndex(Section section, long index, Item& out) noexcept;

// Coerces an item (or a whole descriptor's bytes) to the desired type into a
// new descriptor.
OSErr coerce(DescType type, const uint8_t* bytes, size_t length, DescType desired, OVDesc* result) noexcept;

// Writes a keyword/type as four characters, escaping what is not printable.
void appendFourCC(std::string& out, uint32_t code);

}  // namespace ov
