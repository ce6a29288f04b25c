// Readable descriptions of descriptors, for logs.
//
//   null                                  the null descriptor
//   'utf8'("text")  'long'(42)  'type'('odoc')  'bool'(true)
//   'bmrk'(412 bytes)                     any other value
//   ['bmrk'(412 bytes), 'furl'("file:///a")]            a list
//   {'----': 'utf8'("x"), 'keyA': …}                    a record
//   'aevt'/'odoc' attributes {…} parameters {…}        an event
//
// Text is shown up to 256 bytes; quotes, backslashes, control characters and
// bytes that are not UTF-8 are escaped, so the description is always text. What cannot be read is shown as "<damaged>".
#include "OVFormat.h"

#include "Kelvane/KRString.h"

#include <cinttypes>
#include <cstdio>

namespace {

void quoted(std::string& out, uint32_t code) {
  out += '\'';
  ov::appendFourCC(out, code);
  out += '\'';
}

// Text as UTF-8, whatever the bytes: bytes that are not well-formed UTF-8,
// quotes, backslashes and control characters are escaped; at most 256 bytes
// are shown, cut between characters.
void text(std::string& out, const uint8_t* bytes, size_t length) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t at = 0;
  // The limit counts input bytes, not output: 256 control bytes come out as 1024 characters, four
  // for each escape. It is tested only where a character starts, so a sequence is never split.
  while (at < length && at < 256) {
    const unsigned char c = bytes[at];
    // Passing the bytes that remain keeps a sequence cut off by the end of the value from being
    // read past it. The result picks the branch: 1 for a plain byte, more for a whole character
    // copied as it is, and anything else is escaped byte by byte.
    const size_t sequence = kr::utf8SequenceLength(bytes + at, length - at);
    // Tested before the printable branch, which would let both through unescaped and make the end
    // of the quoted text ambiguous.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (sequence == 1 && c >= 0x20 && c != 0x7f) {
      out += char(c);
    } else if (sequence > 1) {
      out.append(reinterpret_cast<const char*>(bytes + at), sequence);
      at += sequence;
      continue;
    } else {
      // Control characters arrive here too, although they are well-formed: a newline, 0x0a,
      // becomes \x0a from the digits at 0 and 10.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    ++at;
  }
  if (at < length) out += "…";
  out += '"';
}

// Declared ahead because describe and describeSection call each other for nested values.
void describe(std::string& out, DescType type, const uint8_t* bytes, size_t length, uint32_t depth);

// The section is taken by value, so reading it to its end does not move the caller's copy.
void describeSection(std::string& out, ov::Section section, bool keyed, uint32_t depth) {
  out += keyed ? '{' : '[';
  ov::Item item;
  for (uint32_t n = 0; section.next(item); ++n) {
    if (n) out += ", ";
    if (keyed) {
      quoted(out, item.key);
      out += ": ";
    }
    describe(out, item.type, item.bytes, item.length, depth + 1);
  }
  // The loop also stops at an item that cannot be read; only end() tells that from a complete
  // section. The items read before the damage stay in the output.
  if (!section.end()) out += "<damaged>";
  out += keyed ? '}' : ']';
}

void describe(std::string& out, DescType type, const uint8_t* bytes, size_t length, uint32_t depth) {
  // Bounds the recursion on nested input. The outermost value has depth 0, and the test comes
  // before the type is looked at, so a plain value nested too deep is also replaced.
  if (depth > kOVMaxNestingDepth) {
    out += "<damaged>";
    return;
  }
  const std::string_view data(reinterpret_cast<const char*>(bytes), length);
  if (ov::isAggregate(type)) {
    ov::Section first, second;
    if (!ov::sections(type, data, &first, &second)) {
      out += "<damaged>";
      return;
    }
    if (type == kOVTypeEvent) {
      ov::Item eventClass, eventID;
      // The class and ID prefix is written only when both are present with 4 bytes, which the
      // copies below rely on; otherwise the description starts at the attributes.
      if (ov::findByKey(first, kOVAttrEventClass, eventClass) && eventClass.length == 4 &&
          ov::findByKey(first, kOVAttrEventID, eventID) && eventID.length == 4) {
        uint32_t c, i;
        std::memcpy(&c, eventClass.bytes, 4);
        std::memcpy(&i, eventID.bytes, 4);
        quoted(out, c);
        out += '/';
        quoted(out, i);
        out += ' ';
      }
      out += "attributes ";
      describeSection(out, first, true, depth);
      out += " parameters ";
      describeSection(out, second, true, depth);
      return;
    }
    describeSection(out, first, type == kOVTypeRecord, depth);
    return;
  }
  if (type == kOVTypeNull) {
    out += "null";
    return;
  }
  quoted(out, type);
  out += '(';
  // Large enough for the longest form below, a 20-digit size followed by " bytes", which takes 27
  // characters with the terminator.
  char number[32];
  if (type == kOVTypeUTF8Text || type == kOVTypeText || type == kOVTypeFileURL) {
    text(out, bytes, length);
  } else if ((type == kOVTypeType || type == kOVTypeEnumerated || type == kOVTypeKeyword) && length == 4) {
    uint32_t code;
    std::memcpy(&code, bytes, 4);
    quoted(out, code);
  } else if (type == kOVTypeBoolean && length == 1) {
    // Any non-zero byte is shown as true, while coercion to a boolean accepts only 0 and 1.
    out += bytes[0] ? "true" : "false";
  } else if (type == kOVTypeSInt16 && length == 2) {
    int16_t v;
    std::memcpy(&v, bytes, 2);
    std::snprintf(number, sizeof number, "%d", v);
    out += number;
  } else if ((type == kOVTypeSInt32 || type == kOVTypeKernelProcessID) && length == 4) {
    int32_t v;
    std::memcpy(&v, bytes, 4);
    std::snprintf(number, sizeof number, "%d", v);
    out += number;
  } else if (type == kOVTypeSInt64 && length == 8) {
    int64_t v;
    std::memcpy(&v, bytes, 8);
    std::snprintf(number, sizeof number, "%" PRId64, v);
    out += number;
  } else if (type == kOVTypeProcessSerialNumber && length == 8) {
    uint32_t halves[2];
    std::memcpy(halves, bytes, 8);
    std::snprintf(number, sizeof number, "0x%x-0x%x", halves[0], halves[1]);
    out += number;
  } else {
    std::snprintf(number, sizeof number, "%zu bytes", length);
    out += number;
  }
  out += ')';
}

}  // namespace

// Gives null for a null descriptor; otherwise the caller owns the string. The bytes are decoded as
// UTF-8, which is why text() escapes malformed input first.
extern "C" KRStringRef OVDescribeDesc(KRAllocatorRef allocator, const OVDesc* theDesc, Boolean) {
  if (!theDesc) return nullptr;
  std::string out;
  const std::string_view data = ov::bytesOf(theDesc);
  describe(out, theDesc->descriptorType, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
  return KRStringCreateWithBytes(allocator, reinterpret_cast<const uint8_t*>(out.data()), KRIndex(out.size()),
                                 kKRStringEncodingUTF8, false);
}
