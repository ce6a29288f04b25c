// Strings: UTF-8 storage with UTF-16 lengths.
#include "Kelvane/KRString.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kr {

class String : public Object {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRString");
    return id;
  }
  String(std::string text, bool immortal) : Object(staticTypeID()), text_(std::move(text)), immortal_(immortal) {}
  const std::string& text() const noexcept { return text_; }

  bool equals(const Object& other) const noexcept override {
    return text_ == static_cast<const String&>(other).text_;
  }
  // FNV-1a over the UTF-8 bytes: stable across processes and runs.
  KRHashCode hash() const noexcept override {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text_) h = (h ^ c) * 1099511628211ull;
    return h;
  }
  KRStringRef copyDescription() const override {
    retain();
    return this;
  }

 protected:
  void destroy() const noexcept override {
    if (!immortal_) delete this;
  }

 private:
  std::string text_;
  bool immortal_;
};

KRStringRef constantString(const char* literal) {
  static std::mutex lock;
  static auto* map = new std::unordered_map<const char*, const String*>;
  std::lock_guard<std::mutex> g(lock);
  auto& slot = (*map)[literal];
  if (!slot) slot = new String(literal, true);
  return slot;
}

}  // namespace kr

static bool validUTF8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

KRTypeID KRStringGetTypeID(void) { return kr::String::staticTypeID(); }

KRStringRef KRStringCreateWithBytes(KRAllocatorRef, const uint8_t* bytes, KRIndex numBytes, KRStringEncoding encoding,
                                    Boolean) {
  if (numBytes < 0 || (!bytes && numBytes)) return nullptr;
  size_t n = static_cast<size_t>(numBytes);
  if (encoding == kKRStringEncodingUTF8 || encoding == kKRStringEncodingASCII) {
    if (!validUTF8(bytes, n)) return nullptr;
    if (encoding == kKRStringEncodingASCII)
      for (size_t i = 0; i < n; ++i)
        if (bytes[i] >= 0x80) return nullptr;
    return new kr::String(std::string(reinterpret_cast<const char*>(bytes), n), false);
  }
  return nullptr;
}

KRStringRef KRStringCreateWithCString(KRAllocatorRef alloc, const char* cStr, KRStringEncoding encoding) {
  if (!cStr) return nullptr;
  return KRStringCreateWithBytes(alloc, reinterpret_cast<const uint8_t*>(cStr), static_cast<KRIndex>(std::strlen(cStr)),
                                 encoding, FALSE);
}

const char* KRStringGetCStringPtr(KRStringRef str, KRStringEncoding encoding) {
  if (encoding != kKRStringEncodingUTF8) return nullptr;
  return str->text().c_str();
}

KRIndex KRStringGetLength(KRStringRef str) {
  KRIndex n = 0;
  for (unsigned char c : str->text()) {
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}
