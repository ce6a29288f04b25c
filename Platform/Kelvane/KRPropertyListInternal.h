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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::plist {

// printf-style formatting into a std::string (for error texts).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "Nesting deeper than 512 levels" followed by the given location.
std::string nestingError(const std::string& where);

// The offset of the first byte that is not part of valid UTF-8, or npos.
size_t invalidUTF8Offset(const uint8_t* bytes, size_t n);

class ValueStack;

// ---- Building values ---------------------------------------------------------
// Every function returns an owned reference (+1), or NULL when the value cannot
// be made (invalid UTF-8 for strings).
class Builder {
 public:
  explicit Builder(KROptionFlags mutability) : mutability_(mutability) {}
  bool mutableContainers() const { return mutability_ != kKRPropertyListImmutable; }
  bool mutableLeaves() const { return mutability_ == kKRPropertyListMutableContainersAndLeaves; }

  // NULL when the bytes are not UTF-8.
  KRTypeRef string(const char* utf8, size_t n) const;
  // Bytes known to be ASCII: no check.
  KRTypeRef asciiString(const char* ascii, size_t n) const;
  // NULL on an unpaired surrogate.
  KRTypeRef utf16String(const uint8_t* bytes, size_t units, bool bigEndian) const;
  KRTypeRef data(const uint8_t* bytes, size_t n) const;
  KRTypeRef integer(int64_t value) const;
  // Above INT64_MAX; NULL while numbers cannot hold such values.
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
  // Containers that take over owned elements: no retain on the way in, and
  // the caller forgets the references instead of releasing them. What a
  // dictionary does not keep (the earlier value of a repeated key, the
  // repeated key, a key it stores a copy of) is pushed on displaced.
  KRTypeRef adoptArray(const KRTypeRef* values, size_t n) const;
  KRTypeRef adoptDictionary(const KRTypeRef* keysAndValues, size_t pairs, ValueStack& displaced) const;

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
// where a problem lies ("at KRBundleDocumentTypes[0].KRBundleTypeName").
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
  KRTypeRef* data() { return data_; }
  const KRTypeRef* data() const { return data_; }
  KRTypeRef& operator[](size_t i) { return data_[i]; }
  KRTypeRef operator[](size_t i) const { return data_[i]; }
  const KRTypeRef* begin() const { return data_; }
  const KRTypeRef* end() const { return data_ + size_; }
  [[gnu::always_inline]] void push_back(KRTypeRef v) {
    if (__builtin_expect(size_ == capacity_, 0)) grow(size_ + 1);
    data_[size_++] = v;
  }
  void shrink(size_t n) { size_ = n; }
  // n null entries.
  void assignNull(size_t n) {
    if (n > capacity_) grow(n);
    std::fill(data_, data_ + n, nullptr);
    size_ = n;
  }

 private:
  [[gnu::noinline]] void grow(size_t needed) {
    std::vector<KRTypeRef> bigger(std::max(needed, 2 * capacity_));
    std::copy(data_, data_ + size_, bigger.data());
    heap_.swap(bigger);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  KRTypeRef inline_[N];
  KRTypeRef* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
  std::vector<KRTypeRef> heap_;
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
  // Forgets the values above mark without releasing them (their references
  // have passed on).
  void forgetTo(size_t mark) { values_.shrink(mark); }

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

// Object ref alone, decoded at the nesting depth of a top-level value.
KRTypeRef binaryCreateObject(const uint8_t* bytes, size_t n, const Builder& builder, uint64_t ref, std::string& error);
// Decodes each of count objects into values (+1 each) with one reader;
// false with every value NULL and the error when one does not decode.
bool binaryCreateObjects(const uint8_t* bytes, size_t n, const Builder& builder, const uint64_t* refs, size_t count,
                         KRTypeRef* values, std::string& error);

bool hasBinaryHeader(const uint8_t* bytes, size_t n);

}  // namespace kr::plist
