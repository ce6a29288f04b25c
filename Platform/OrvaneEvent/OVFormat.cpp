// The item form (see OVFormat.h).
#include "OVFormat.h"

#include <new>

namespace ov {

namespace {

// Copied rather than read through a cast pointer, since the bytes may come from a caller's buffer
// of any alignment.
uint32_t readU32(const uint8_t* at) noexcept {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

bool Section::open(const uint8_t* begin, const uint8_t* end) noexcept {
  if (!begin || end < begin || size_t(end - begin) < 4) return false;
  count_ = remaining_ = readU32(begin);
  items_ = at_ = begin + 4;
  limit_ = end;
  // Only the count is checked here. Whether that many items are really present shows as next()
  // walks them.
  return count_ <= kOVMaxItemCount;
}

// A false return may already have overwritten the item's key, type and length. When an item does
// not fit, remaining_ stays above 0, so end() gives null and the caller can tell damage from a
// normal finish.
bool Section::next(Item& item) noexcept {
  if (remaining_ == 0) return false;
  if (size_t(limit_ - at_) < 12) return false;
  item.key = readU32(at_);
  item.type = readU32(at_ + 4);
  item.length = readU32(at_ + 8);
  const size_t room = size_t(limit_ - at_) - 12;
  // The length is bounded before padded() is called, because a value such as 0xFFFFFFFE would wrap
  // to a padded size of 0 and seem to fit.
  if (item.length > kOVMaxDataLength || padded(item.length) > room) return false;
  item.bytes = at_ + 12;
  // An item of 5 bytes takes 12 + 8 = 20.
  at_ += 12 + padded(item.length);
  --remaining_;
  return true;
}

bool sections(DescType type, std::string_view data, Section* first, Section* second) noexcept {
  const auto* begin = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* end = begin + data.size();
  if (!first->open(begin, end)) return false;
  if (type != kOVTypeEvent) return true;
  // The parameter section has no stored offset, so a copy is walked to the end of the attributes
  // to find it; *first stays at its first item for the caller.
  Section walk = *first;
  Item item;
  while (walk.next(item)) {
  }
  if (!walk.end()) return false;
  Section params;
  if (!params.open(walk.end(), end)) return false;
  if (second) *second = params;
  return true;
}

OSErr validate(DescType type, const uint8_t* bytes, size_t length, uint32_t depth, uint32_t& budget) noexcept {
  if (length > kOVMaxDataLength) return kOVCorruptDataErr;
  if (!isAggregate(type)) return kOVNoErr;
  // Only aggregates are held to the depth limit, so a plain item inside the deepest allowed list
  // still passes.
  if (depth >= kOVMaxNestingDepth) return kOVCorruptDataErr;
  const uint8_t* at = bytes;
  const uint8_t* end = bytes + length;
  const int count = type == kOVTypeEvent ? 2 : 1;
  for (int n = 0; n < count; ++n) {
    Section section;
    if (!section.open(at, end)) return kOVCorruptDataErr;
    // The budget is shared by the whole recursion: a list of one record with 3 items uses 1 and
    // then 3. Charging the count before the walk refuses an excessive claim early.
    if (section.count() > budget) return kOVCorruptDataErr;
    budget -= section.count();
    Item item;
    while (section.next(item)) {
      if (type == kOVTypeList && item.key != 0) return kOVCorruptDataErr;
      // Padding is zero so that equal descriptors have equal bytes.
      for (uint32_t pad = item.length; pad < padded(item.length); ++pad)
        if (item.bytes[pad] != 0) return kOVCorruptDataErr;
      if (OSErr err = validate(item.type, item.bytes, item.length, depth + 1, budget)) return err;
    }
    if (!section.end()) return kOVCorruptDataErr;
    at = section.end();
  }
  // Bytes left over after the last section make the data corrupt.
  return at == end ? kOVNoErr : kOVCorruptDataErr;
}

// On failure *result is untouched. On success its old handle is overwritten, not released, so it
// must not own one.
OSErr makeDesc(DescType type, const void* bytes, size_t length, OVDesc* result) noexcept {
  if (length > kOVMaxDataLength) return kOVParamErr;
  KRDataRef data = KRDataCreate(nullptr, static_cast<const uint8_t*>(length ? bytes : nullptr), KRIndex(length));
  if (!data) return kOVMemFullErr;
  result->descriptorType = type;
  result->dataHandle = data;
  return kOVNoErr;
}

void appendU32(KRMutableDataRef out, uint32_t value) {
  KRDataAppendBytes(out, reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

// Five bytes of data are written as a 12-byte head, the 5 bytes and 3 zeros.
void appendItem(KRMutableDataRef out, OVKeyword key, DescType type, const void* bytes, uint32_t length) {
  const uint32_t head[3] = {key, type, length};
  KRDataAppendBytes(out, reinterpret_cast<const uint8_t*>(head), sizeof head);
  if (length) KRDataAppendBytes(out, static_cast<const uint8_t*>(bytes), length);
  static const uint8_t zeros[4] = {};
  if (padded(length) != length) KRDataAppendBytes(out, zeros, padded(length) - length);
}

// The section is passed by value, so the caller's position does not move. With duplicate keywords
// the first item wins, and a damaged item ends the search as not found.
bool findByKey(Section section, OVKeyword key, Item& out) noexcept {
  Item item;
  while (section.next(item))
    if (item.key == key) {
      out = item;
      return true;
    }
  return false;
}

bool findByIndex(Section section, long index, Item& out) noexcept {
  if (index < 1 || uint64_t(index) > section.count()) return false;
  Item item;
  for (long n = 1; section.next(item); ++n)
    if (n == index) {
      out = item;
      return true;
    }
  return false;
}

OSErr putItem(OVDesc* desc, int sectionNumber, PutMode mode, OVKeyword key, long index, DescType type,
              const void* bytes, size_t length) noexcept {
  if (length > kOVMaxDataLength || (length && !bytes)) return kOVParamErr;
  // A nested list, record or event must be of the item form like the rest.
  uint32_t budget = kOVMaxItemCount;
  // Depth starts at 1 because the value will sit inside desc. The budget covers this value alone,
  // not the items desc already holds.
  if (OSErr err = validate(type, static_cast<const uint8_t*>(bytes), length, 1, budget)) return err;
  const std::string_view data = bytesOf(desc);
  Section parts[2];
  if (!sections(desc->descriptorType, data, &parts[0], &parts[1])) return kOVCorruptDataErr;
  const int sectionCount = desc->descriptorType == kOVTypeEvent ? 2 : 1;
  if (sectionNumber >= sectionCount) return kOVWrongDataTypeErr;
  Section target = parts[sectionNumber];
  // Which existing item (1-based) the new one replaces, or 0 to append.
  long replace = 0;
  if (mode == PutMode::byIndex) {
    // With 3 items, 1 to 3 replace, 0 and 4 append, and 5 is an error.
    if (index < 0 || uint64_t(index) > uint64_t(target.count()) + 1) return kOVBadListItemErr;
    if (index != 0 && uint64_t(index) <= target.count()) replace = index;
  } else {
    Section walk = target;
    Item item;
    for (long n = 1; walk.next(item); ++n)
      if (item.key == key) {
        replace = n;
        break;
      }
  }
  if (!replace && target.count() >= kOVMaxItemCount) return kOVParamErr;
  // The 16 covers the 12-byte head and up to 3 bytes of padding. The size of a replaced item is
  // not deducted.
  if (data.size() + length + 16 > kOVMaxDataLength) return kOVParamErr;
  KRMutableDataRef out = KRDataCreateMutable(nullptr, KRIndex(data.size() + length + 16));
  if (!out) return kOVMemFullErr;
  const auto* begin = reinterpret_cast<const uint8_t*>(data.data());
  // Everything before the target section's count stays as it is.
  const uint8_t* countAt = target.itemsBegin() - 4;
  // For an event's parameters this carries over the whole attribute section.
  KRDataAppendBytes(out, begin, countAt - begin);
  appendU32(out, replace ? target.count() : target.count() + 1);
  Section walk = target;
  Item item;
  for (long n = 1; walk.next(item); ++n) {
    if (n == replace)
      appendItem(out, key, type, bytes, uint32_t(length));
    else
      appendItem(out, item.key, item.type, item.bytes, item.length);
  }
  const uint8_t* after = walk.end();
  if (!after) {  // the section does not hold the items it counts
    KRRelease(out);
    return kOVCorruptDataErr;
  }
  // Goes right behind the target's last item, ahead of any section that follows.
  if (!replace) appendItem(out, key, type, bytes, uint32_t(length));
  const uint8_t* end = begin + data.size();
  if (after < end) KRDataAppendBytes(out, after, end - after);
  // Released only after the copying, since `bytes` may point into the old data. Earlier error
  // returns leave desc as it was.
  if (desc->dataHandle) KRRelease(desc->dataHandle);
  desc->dataHandle = out;
  return kOVNoErr;
}

// Takes the highest byte first: 0x61627300 gives abs\x00. Backslash and quote are escaped too, so
// the text stays unambiguous inside quotes.
void appendFourCC(std::string& out, uint32_t code) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned char c = static_cast<unsigned char>(code >> shift);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out += char(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace ov
