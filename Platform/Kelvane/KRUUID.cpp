// Universally unique identifiers.
#include "Kelvane/KRUUID.h"

#include "Kelvane/KRString.h"
#include "Kelvane/KRHex.h"
#include "KRValueSupport.h"
#include "Kelvane/KRRandom.h"

#include <cerrno>
#include <cstring>

namespace kr {

// Wraps 16 raw bytes in an immutable value object and converts between those bytes and the
// 36-character text form. The C functions at the end build objects from random bytes, given bytes
// or a string, and read them back through a checked cast. Byte order is the same in storage, text
// and KRUUIDBytes, so no path swaps bytes.
class UUID final : public Object {
 public:
  static KRTypeID staticTypeID() {
    // The function-local static registers the class once, on the first call, even when several
    // threads arrive together.
    static KRTypeID id = registerBuiltinClass("KRUUID");
    return id;
  }
  explicit UUID(const uint8_t bytes[16]) : Object(staticTypeID()) { std::memcpy(bytes_, bytes, 16); }
  const uint8_t* bytes() const noexcept { return bytes_; }

  // The cast is unchecked, so the caller must pass another UUID.
  bool equals(const Object& other) const noexcept override {
    return std::memcmp(bytes_, static_cast<const UUID&>(other).bytes_, 16) == 0;
  }
  KRHashCode hash() const noexcept override {
    uint64_t a, b;
    std::memcpy(&a, bytes_, 8);
    std::memcpy(&b, bytes_ + 8, 8);
    // Mixing b before the XOR keeps equal halves from cancelling to zero and makes the order of
    // the halves count.
    return mixHash(a ^ mixHash(b));
  }
  KRStringRef copyDescription() const override { return stringWithText(text()); }

  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
  std::string text() const {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
      // Dashes fall before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23,
      // where parse expects them.
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += kDigits[bytes_[i] >> 4];
      out += kDigits[bytes_[i] & 15];
    }
    return out;
  }

  // Parses the 36-character text form in either case.
  static bool parse(const char* s, size_t n, uint8_t out[16]) noexcept {
    if (n != 36) return false;
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (s[i] != '-') return false;
        ++i;
        continue;
      }
      int hi = kr::hexDigitValue(s[i]), lo = kr::hexDigitValue(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out[b++] = static_cast<uint8_t>(hi << 4 | lo);
      i += 2;
    }
    return true;
  }

 private:
  uint8_t bytes_[16];
};

}  // namespace kr

namespace {

// The default argument is evaluated at the call site, so the abort message names the public
// function that received the wrong object.
const kr::UUID* uuid(KRUUIDRef u, const char* caller = __builtin_FUNCTION()) {
  const auto* p = kr::as<kr::UUID>(u);
  if (!p) kr::programmingError(caller, "not a UUID");
  return p;
}

}  // namespace

KRTypeID KRUUIDGetTypeID(void) { return kr::UUID::staticTypeID(); }

KRUUIDRef KRUUIDCreate(KRAllocatorRef) {
  uint8_t b[16];
  if (kr::randomBytes(b) != 0) return nullptr;
  // For example 0xE3 becomes 0x43 here, so the third text group starts with 4; in byte 8 the same
  // value becomes 0xA3.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  return new kr::UUID(b);
}

KRUUIDRef KRUUIDCreateFromUUIDBytes(KRAllocatorRef, KRUUIDBytes bytes) {
  static_assert(sizeof(KRUUIDBytes) == 16);
  uint8_t b[16];
  std::memcpy(b, &bytes, 16);
  return new kr::UUID(b);
}

KRUUIDRef KRUUIDCreateFromString(KRAllocatorRef, KRStringRef uuidStr) {
  if (!uuidStr) return nullptr;
  // The text form is ASCII, so its UTF-16 length is its byte length; a
  // string with a NUL inside is longer than its C string.
  const char* s = KRStringGetCStringPtr(uuidStr, kKRStringEncodingUTF8);
  uint8_t b[16];
  if (!s || KRStringGetLength(uuidStr) != 36 || !kr::UUID::parse(s, std::strlen(s), b)) return nullptr;
  return new kr::UUID(b);
}

KRStringRef KRUUIDCreateString(KRAllocatorRef, KRUUIDRef u) { return kr::stringWithText(uuid(u)->text()); }

KRUUIDBytes KRUUIDGetUUIDBytes(KRUUIDRef u) {
  KRUUIDBytes out;
  std::memcpy(&out, uuid(u)->bytes(), 16);
  return out;
}
