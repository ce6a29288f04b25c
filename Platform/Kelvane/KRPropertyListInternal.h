// KRPropertyListInternal.h — what the property-list codecs share.
//
// Each codec lives in its own source file (binary, XML, OpenStep text); the
// public entry points in KRPropertyList.cpp detect the form and dispatch. The
// readers build values through Builder, which applies the mutability option in
// one place, and keep the children of open containers on one ValueStack so
// that nested containers cost no allocation of their own.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRPropertyList.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::plist {

// printf-style formatting into a std::string (for error texts).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "Nesting deeper than 512 levels" followed by the given location.
std::string nestingError(const std::string& where);

// ---- Unicode helpers ---------------------------------------------------------
void appendUTF8(std::string& out, uint32_t codePoint);
// Converts count UTF-16 units (big- or little-endian bytes) to UTF-8; false on
// an unpaired surrogate.
bool utf16ToUTF8(const uint8_t* bytes, size_t count, bool bigEndian, std::string& out);
// Appends the UTF-16BE form of valid UTF-8 text; returns the number of units.
size_t utf8ToUTF16BE(std::string_view utf8, std::string& out);
// The offset of the first byte that is not part of valid UTF-8, or npos.
size_t invalidUTF8Offset(const uint8_t* bytes, size_t n);
bool isASCII(std::string_view text);

// ---- Building values ---------------------------------------------------------
// Every function returns an owned reference (+1), or NULL when the value cannot
// be made (invalid UTF-8 for strings).
class Builder {
 public:
  explicit Builder(KROptionFlags mutability) : mutability_(mutability) {}
  bool mutableContainers() const { return mutability_ != kKRPropertyListImmutable; }
  bool mutableLeaves() const { return mutability_ == kKRPropertyListMutableContainersAndLeaves; }

  KRTypeRef string(const char* utf8, size_t n) const;
  KRTypeRef data(const uint8_t* bytes, size_t n) const;
  KRTypeRef integer(int64_t value) const;
  KRTypeRef unsignedInteger(uint64_t value) const;
  KRTypeRef real(double value) const;
  KRTypeRef real32(float value) const;
  KRTypeRef date(double absoluteTime) const;
  KRTypeRef boolean(bool value) const;
  KRTypeRef null() const;
  // Containers from borrowed elements.
  KRTypeRef array(const KRTypeRef* values, size_t n) const;
  KRTypeRef set(const KRTypeRef* values, size_t n) const;
  // keysAndValues holds key 0, value 0, key 1, value 1, ...
  KRTypeRef dictionary(const KRTypeRef* keysAndValues, size_t pairs) const;

 private:
  KROptionFlags mutability_;
};

bool isString(KRTypeRef value);

// ---- Walking trees -----------------------------------------------------------------

enum class Kind { String, Number, Boolean, Date, Data, Array, Dictionary, Set, Null, Other };
Kind kindOf(KRTypeRef value);
KRIndex countOf(KRTypeRef container, Kind kind);
// The UTF-8 text of a string (borrowed).
std::string_view stringText(KRStringRef s);
// The class name of a value's type, for error texts.
std::string typeName(KRTypeRef value);

// The containers from the top of a tree down to the one being visited, with
// the key or index taken in each, to find cycles and bound nesting, and to say
// where a problem lies ("at CFBundleDocumentTypes[0].CFBundleTypeName").
class TreePath {
 public:
  // Enters a container; false and the error on a cycle or too deep a tree.
  bool enter(KRTypeRef container, std::string& error);
  void leave() { steps_.pop_back(); }
  void atKey(KRTypeRef key) { steps_.back().key = key; }
  void atIndex(KRIndex index) { steps_.back().index = index; }
  std::string where() const;

 private:
  struct Step {
    KRTypeRef container;
    KRTypeRef key;
    KRIndex index;
  };
  std::vector<Step> steps_;
};

// The borrowed children of an array, set or dictionary (keys only for a
// dictionary), fetched at once; small containers need no allocation.
class ChildList {
 public:
  ChildList(KRTypeRef container, KRIndex count);
  ChildList(const ChildList&) = delete;
  ChildList& operator=(const ChildList&) = delete;
  KRIndex count() const { return count_; }
  KRTypeRef key(KRIndex i) const { return keys_ ? keys_[i] : nullptr; }
  KRTypeRef value(KRIndex i) const { return values_[i]; }
  const KRTypeRef* keys() const { return keys_; }

 private:
  static constexpr size_t kInline = 32;
  const void* inline_[kInline];
  std::vector<const void*> heap_;
  const void** keys_ = nullptr;
  const void** values_ = nullptr;
  KRIndex count_;
};

// Whether XML cannot hold the text (a control character other than tab, line
// feed and carriage return); error then says which character.
bool xmlStringProblem(std::string_view text, std::string& error);
// Whether an XML date can hold the absolute time (years 0000 to 9999).
bool xmlCanHoldDate(double absoluteTime);

// A vector of pointers whose first N entries live inside the object, so
// that reading a typical property list allocates nothing for its bookkeeping.
template <size_t N>
class PointerBuffer {
 public:
  PointerBuffer() = default;
  PointerBuffer(const PointerBuffer&) = delete;
  PointerBuffer& operator=(const PointerBuffer&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  KRTypeRef* data() { return heap_.empty() ? inline_ : heap_.data(); }
  const KRTypeRef* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  KRTypeRef& operator[](size_t i) { return data()[i]; }
  KRTypeRef operator[](size_t i) const { return data()[i]; }
  KRTypeRef* begin() { return data(); }
  KRTypeRef* end() { return data() + size_; }
  void push_back(KRTypeRef v) {
    if (size_ == N && heap_.empty()) heap_.assign(inline_, inline_ + N);
    if (heap_.empty()) inline_[size_] = v;
    else if (size_ < heap_.size()) heap_[size_] = v;
    else heap_.push_back(v);
    ++size_;
  }
  void shrink(size_t n) { size_ = n; }
  // n null entries.
  void assignNull(size_t n) {
    if (n > N) heap_.assign(n, nullptr);
    else std::fill(inline_, inline_ + n, nullptr);
    size_ = n;
  }

 private:
  KRTypeRef inline_[N];
  std::vector<KRTypeRef> heap_;
  size_t size_ = 0;
};

// Owned values of the containers being read, innermost last. A reader notes
// size() when a container opens and, when it closes, builds the container from
// the values above that mark and pops them.
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() { popTo(0); }

  size_t size() const { return values_.size(); }
  const KRTypeRef* from(size_t mark) const { return values_.data() + mark; }
  KRTypeRef at(size_t i) const { return values_[i]; }
  void push(KRTypeRef owned) { values_.push_back(owned); }
  void popTo(size_t mark);

 private:
  PointerBuffer<128> values_;
};

// ---- The codecs ------------------------------------------------------------------
// Readers return an owned value or NULL with the reason in error.
KRTypeRef readBinary(const uint8_t* bytes, size_t n, const Builder& builder, std::string& error);
KRTypeRef readXML(const uint8_t* bytes, size_t n, const Builder& builder, std::string& error);
KRTypeRef readOpenStep(const uint8_t* bytes, size_t n, const Builder& builder, std::string& error);

// Writers append the serialised form to out; false with the reason in error.
bool writeBinary(KRTypeRef plist, std::string& out, std::string& error);
bool writeXML(KRTypeRef plist, std::string& out, std::string& error);

// Lazy access to binary data: the keys of the top-level dictionary (decoding
// nothing else), and the top-level entries whose keys are in keys.
KRSetRef binaryCopyTopLevelKeys(const uint8_t* bytes, size_t n, std::string& error);
KRTypeRef binaryCreateFiltered(const uint8_t* bytes, size_t n, const Builder& builder, KRSetRef keys,
                                       std::string& error);

bool hasBinaryHeader(const uint8_t* bytes, size_t n);

}  // namespace kr::plist
