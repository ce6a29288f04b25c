// The binary form "bplist00".
//
// Layout: the 8-byte header "bplist00", the objects, the offset table (one
// big-endian offset per object, offsetIntSize bytes each) and a 32-byte
// trailer: 6 unused bytes, offsetIntSize, objectRefSize, then the object
// count, the top object's number and the offset table's offset as big-endian
// 64-bit integers. An object starts with a marker byte whose high nibble is
// its type and whose low nibble is its size or element count (0xF: the count
// follows as an integer object); containers hold object numbers
// (objectRefSize bytes each), a dictionary all its keys and then all its
// values.
//
// The reader checks everything against the data before it uses it. Objects
// must lie between the header and the offset table; a container being decoded
// is marked so that a reference back to it is reported as a cycle; decoded
// objects are remembered by number, so shared references cost nothing extra
// and cannot multiply the work. Containers take over the references of their
// elements as they are decoded. The memo borrows what it remembers: every
// decoded object stays alive until the read ends, in the tree being built or
// on the reader's list of held values, which takes what a container does not
// keep (a set keeps one of two equal members, a dictionary one value of a
// repeated key) since it may still be referenced again. After a failure the
// values decoded so far stay on the stack until the reader goes.
#include "KRPropertyListInternal.h"

#include "KRStringPrivate.h"
#include "Kelvane/KRBinaryPropertyListView.h"
#include "Kelvane/KRBinaryPropertyListWriter.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kr::plist {
namespace {

using View = BinaryPropertyListView;

enum Marker : uint8_t {
  kNull = 0x00,
  kFalse = 0x08,
  kTrue = 0x09,
  kFill = 0x0F,
  kInt = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kASCII = 0x50,
  kUTF16 = 0x60,
  kUID = 0x80,
  kArray = 0xA0,
  kSet = 0xC0,
  kDict = 0xD0,
};

// A UID object reads as a dictionary whose one key is this.
KRStringRef uidKey() { return KRSTR("KR$UID"); }

// A memo entry for a container whose decoding is under way.
const char kInProgressTag = 0;
const KRTypeRef kInProgress = &kInProgressTag;

class Reader {
 public:
  Reader(const uint8_t* d, size_t n, const Builder& builder, std::string& error)
      : bytes_(d), size_(n), view_(d, n), builder_(builder), error_(error) {}

  bool open() {
    const View::Fault fault = view_.check();
    switch (fault) {
      case View::Fault::None: break;
      case View::Fault::NotBinary: return fail("Not binary property-list data");
      case View::Fault::Version:
        return fail(format("Unsupported binary property-list version \"%s\"", printable(bytes_ + 6, 2).c_str()));
      case View::Fault::TooShort:
        return fail(format("Binary property list of %zu bytes is too short to hold an object and a trailer", size_));
      case View::Fault::OffsetSize:
        return fail(format("Trailer at offset %zu gives an invalid offset size %u", view_.trailerOffset(),
                           view_.offsetSize()));
      case View::Fault::ReferenceSize:
        return fail(format("Trailer at offset %zu gives an invalid object reference size %u", view_.trailerOffset(),
                           view_.referenceSize()));
      case View::Fault::NoObjects: return fail(format("Trailer at offset %zu gives no objects", view_.trailerOffset()));
      case View::Fault::TopOutOfRange:
        return fail(
            format("Top object %llu is out of range (%llu objects)", ull(view_.top()), ull(view_.objectCount())));
      case View::Fault::TableOutOfRange:
        return fail(format("Offset table offset %llu is out of range", ull(view_.tableOffset())));
      case View::Fault::TableOverrun:
        return fail(format("Offset table of %llu objects at offset %llu runs into the trailer",
                           ull(view_.objectCount()), ull(view_.tableOffset())));
    }
    memo_.assignNull(static_cast<size_t>(view_.objectCount()));  // no larger than the offset table
    return true;
  }

  // Decodes object ref at the given nesting depth: +1, or NULL and the error.
  // A dictionary key (asKey) must be a string.
  KRTypeRef decode(uint64_t ref, int depth, bool asKey = false) {
    const uint64_t objects = view_.objectCount();
    if (ref >= objects)
      return fail(format("Object reference %llu is out of range (%llu objects)", ull(ref), ull(objects))), nullptr;
    KRTypeRef known = memo_[ref];
    if (known == kInProgress) return fail(format("Cycle in object graph at object %llu", ull(ref))), nullptr;
    if (known && (!asKey || isString(known))) return KRRetain(known);
    size_t off;
    if (!objectOffset(ref, off)) return nullptr;
    uint8_t marker = bytes_[off];
    if (asKey && (marker & 0xF0) != kASCII && (marker & 0xF0) != kUTF16)
      return fail(format("Dictionary key at offset %zu is not a string", off)), nullptr;
    uint8_t info = marker & 0x0F;
    KRTypeRef value = nullptr;
    bool share = true;  // leaves and immutable containers are remembered
    switch (marker & 0xF0) {
      case 0x00:
        if (marker == kNull) value = builder_.null();
        else if (marker == kFalse || marker == kTrue) value = builder_.boolean(marker == kTrue);
        else return badMarker(marker, off);
        break;
      case kInt: {
        if (info > 4) return badMarker(marker, off);
        unsigned size = 1u << info;
        if (!need(off + 1, size)) return nullptr;
        value = integer(bytes_ + off + 1, size, off);
        break;
      }
      case kReal:
        if (info == 2) {
          if (!need(off + 1, 4)) return nullptr;
          auto bits = static_cast<uint32_t>(View::readBE(bytes_ + off + 1, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          value = builder_.real32(f);
        } else if (info == 3) {
          if (!need(off + 1, 8)) return nullptr;
          value = builder_.real(doubleAt(off + 1));
        } else {
          return badMarker(marker, off);
        }
        break;
      case 0x30:
        if (marker != kDate) return badMarker(marker, off);
        if (!need(off + 1, 8)) return nullptr;
        value = builder_.date(doubleAt(off + 1));
        break;
      case kData:
      case kASCII:
      case kUTF16: {
        uint64_t count;
        size_t pos;
        size_t unit = (marker & 0xF0) == kUTF16 ? 2 : 1;
        if (!header(off, count, pos) || !fits(count, unit, pos, off)) return nullptr;
        share = !builder_.mutableLeaves();
        if (!share && !spend(count * unit)) return nullptr;
        value = bytesObject(marker & 0xF0, bytes_ + pos, static_cast<size_t>(count), off);
        break;
      }
      case kUID: {
        unsigned size = info + 1u;
        if (size > 8) return fail(format("UID of %u bytes at offset %zu is too large", size, off)), nullptr;
        if (!need(off + 1, size)) return nullptr;
        value = uid(View::readBE(bytes_ + off + 1, size));
        share = !builder_.mutableContainers();
        break;
      }
      case kArray:
      case kSet:
      case kDict:
        value = container(ref, marker & 0xF0, off, depth);
        share = !builder_.mutableContainers();
        break;
      default:
        return badMarker(marker, off);
    }
    if (value && share) memo_[ref] = value;
    return value;
  }

  KRSetRef topLevelKeys() {
    size_t off, pos;
    uint64_t count;
    Top top = topDictionary(off, count, pos);
    if (top == Top::None) return nullptr;
    if (top == Top::UID) stack_.push(KRRetain(uidKey()));
    for (uint64_t i = 0; i < count; ++i) {
      KRTypeRef key = dictionaryKey(pos, i);
      if (!key) return nullptr;
      stack_.push(key);
    }
    Builder immutable(kKRPropertyListImmutable);
    return static_cast<KRSetRef>(immutable.set(stack_.from(0), stack_.size()));
  }

  KRTypeRef filtered(KRSetRef wanted) {
    size_t off, pos;
    uint64_t count;
    Top top = topDictionary(off, count, pos);
    if (top == Top::None) return nullptr;
    if (top == Top::UID)
      return setContains(wanted, uidKey()) ? decode(view_.top(), 0) : builder_.dictionary(nullptr, 0);
    for (uint64_t i = 0; i < count; ++i) {
      KRTypeRef key = dictionaryKey(pos, i);
      if (!key) return nullptr;
      if (!setContains(wanted, key)) {
        held_.push(key);
        continue;
      }
      stack_.push(key);
      KRTypeRef value = decode(view_.reference(pos, count + i), 1);
      if (!value) return nullptr;
      stack_.push(value);
    }
    KRTypeRef result = builder_.adoptDictionary(stack_.from(0), stack_.size() / 2, held_);
    stack_.forgetTo(0);
    return result;
  }

  uint64_t top() const { return view_.top(); }

 private:
  static unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

  static std::string printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += p[i] >= 0x20 && p[i] < 0x7f ? std::string(1, static_cast<char>(p[i]))
                                                                    : format("\\x%02x", p[i]);
    return s;
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  std::nullptr_t badMarker(uint8_t marker, size_t off) {
    fail(format("Unknown object marker 0x%02x at offset %zu", marker, off));
    return nullptr;
  }

  // Whether size bytes at pos lie before the offset table.
  bool need(size_t pos, size_t size) {
    if (view_.need(pos, size)) return true;
    return fail(format("Unexpected end of data at offset %zu", pos));
  }

  bool objectOffset(uint64_t ref, size_t& off) {
    uint64_t o = View::readBE(bytes_ + view_.table() + ref * view_.offsetSize(), view_.offsetSize());
    if (o < View::kHeaderSize || o >= view_.table())
      return fail(format("Offset %llu of object %llu is out of range", ull(o), ull(ref)));
    off = static_cast<size_t>(o);
    return true;
  }

  // Reads the element count of the object at off (in the marker, or in the
  // integer object after it) and the position of its contents.
  bool header(size_t off, uint64_t& count, size_t& pos) {
    count = bytes_[off] & 0x0F;
    pos = off + 1;
    return __builtin_expect(count != 0x0F, 1) || longCount(count, pos);
  }
  // A count of 15 or more, in the integer object at pos.
  [[gnu::noinline]] bool longCount(uint64_t& count, size_t& pos) {
    if (!need(pos, 1)) return false;
    uint8_t m = bytes_[pos];
    if ((m & 0xF0) != kInt || (m & 0x0F) > 3)
      return fail(format("Invalid count marker 0x%02x at offset %zu", m, pos));
    unsigned size = 1u << (m & 0x0F);
    if (!need(pos + 1, size)) return false;
    count = View::readBE(bytes_ + pos + 1, size);
    pos += 1 + size;
    return true;
  }

  // Whether count elements of unit bytes fit between pos and the offset table,
  // checked before anything is allocated for them.
  bool fits(uint64_t count, size_t unit, size_t pos, size_t off) {
    size_t remaining = view_.table() - pos;
    if (count <= remaining && count * unit <= remaining) return true;  // unit <= 16: no overflow
    return fail(format("Count %llu at offset %zu exceeds the remaining %zu bytes", ull(count), off, remaining));
  }

  // Objects that are not remembered (mutable ones) are decoded again for each
  // reference to them. Their work, in elements and bytes, may not exceed a
  // fixed multiple of the data's size, so that references shared many times
  // cannot make the result vastly larger than the input.
  bool spend(uint64_t units) {
    constexpr uint64_t kFactor = 16;
    spent_ += 1 + units;
    if (spent_ <= kFactor * size_ + 65536) return true;
    return fail(format("Shared references expand the data more than %llu-fold", ull(kFactor)));
  }

  double doubleAt(size_t pos) const {
    uint64_t bits = View::readBE(bytes_ + pos, 8);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }

  KRTypeRef integer(const uint8_t* p, unsigned size, size_t off) {
    if (size < 8) return builder_.integer(static_cast<int64_t>(View::readBE(p, size)));
    if (size == 8) return builder_.integer(static_cast<int64_t>(View::readBE(p, 8)));
    // 16 bytes: a 128-bit signed integer that must fit in 64 bits, signed or
    // unsigned.
    uint64_t high = View::readBE(p, 8);
    uint64_t low = View::readBE(p + 8, 8);
    if (high == 0 && low <= static_cast<uint64_t>(INT64_MAX)) return builder_.integer(static_cast<int64_t>(low));
    if (high == 0) {
      KRTypeRef v = builder_.unsignedInteger(low);
      if (!v) fail(format("Integer %llu at offset %zu exceeds the signed 64-bit range of numbers", ull(low), off));
      return v;
    }
    if (high == ~uint64_t{0} && (low >> 63)) return builder_.integer(static_cast<int64_t>(low));
    fail(format("Integer at offset %zu does not fit in 64 bits", off));
    return nullptr;
  }

  KRTypeRef bytesObject(uint8_t type, const uint8_t* p, size_t count, size_t off) {
    if (type == kData) return builder_.data(p, count);
    auto chars = reinterpret_cast<const char*>(p);
    if (type == kASCII) {
      if (!u8::allASCII(chars, count)) return fail(format("Non-ASCII byte in ASCII string at offset %zu", off)), nullptr;
      return builder_.asciiString(chars, count);
    }
    KRTypeRef s = builder_.utf16String(p, count, true);
    if (!s) fail(format("Unpaired surrogate in UTF-16 string at offset %zu", off));
    return s;
  }

  KRTypeRef uid(uint64_t v) {
    KRTypeRef pair[2] = {uidKey(), builder_.integer(static_cast<int64_t>(v))};
    KRTypeRef dict = builder_.dictionary(pair, 1);
    KRRelease(pair[1]);
    return dict;
  }

  KRTypeRef container(uint64_t ref, uint8_t type, size_t off, int depth) {
    uint64_t count;
    size_t pos;
    size_t perElement = type == kDict ? 2 * view_.referenceSize() : view_.referenceSize();
    if (!header(off, count, pos) || !fits(count, perElement, pos, off)) return nullptr;
    if (depth >= kKRPropertyListMaxDepth) return fail(nestingError(format("at offset %zu", off))), nullptr;
    if (builder_.mutableContainers() && !spend(count)) return nullptr;
    memo_[ref] = kInProgress;
    size_t mark = stack_.size();
    bool ok = true;
    for (uint64_t i = 0; i < count && ok; ++i) {
      if (type == kDict) {
        KRTypeRef key = dictionaryKey(pos, i);
        ok = key != nullptr;
        if (ok) stack_.push(key);
      }
      if (ok) {
        KRTypeRef value = decode(view_.reference(pos, type == kDict ? count + i : i), depth + 1);
        ok = value != nullptr;
        if (ok) stack_.push(value);
      }
    }
    memo_[ref] = nullptr;
    if (!ok) return nullptr;
    const KRTypeRef* values = stack_.from(mark);
    size_t n = stack_.size() - mark;
    KRTypeRef result;
    if (type == kArray) {
      result = builder_.adoptArray(values, n);
    } else if (type == kDict) {
      result = builder_.adoptDictionary(values, n / 2, held_);
    } else {
      // A set may keep one of two equal members: the decoded references
      // are held until the end.
      result = builder_.set(values, n);
      for (size_t i = mark; i < stack_.size(); ++i) held_.push(stack_.at(i));
    }
    stack_.forgetTo(mark);
    return result;
  }

  // Key i of the dictionary whose references start at pos; must be a string.
  KRTypeRef dictionaryKey(size_t pos, uint64_t i) {
    return decode(view_.reference(pos, i), 0, true);
  }

  // The top object as a dictionary: its entry count and where its references
  // start. A UID reads as a dictionary too (with no references: count 0).
  enum class Top { None, Dictionary, UID };
  Top topDictionary(size_t& off, uint64_t& count, size_t& pos) {
    count = 0;
    if (!open() || !objectOffset(view_.top(), off)) return Top::None;
    if ((bytes_[off] & 0xF0) == kUID) return Top::UID;
    if ((bytes_[off] & 0xF0) != kDict) return fail("Top-level object is not a dictionary"), Top::None;
    return header(off, count, pos) && fits(count, 2 * view_.referenceSize(), pos, off) ? Top::Dictionary : Top::None;
  }

  static bool setContains(KRSetRef set, KRTypeRef value) { return KRSetContainsValue(set, value); }

  const uint8_t* bytes_;
  size_t size_;
  View view_;  // the trailer's fields, once open() has checked them
  const Builder& builder_;
  std::string& error_;
  uint64_t spent_ = 0;
  PointerBuffer<256> memo_;  // borrowed
  ValueStack stack_;
  ValueStack held_;
};

// ---- Writer ----------------------------------------------------------------------
// The tree is first flattened into a numbered object list (the top object is
// number 0; equal strings, numbers and dates share one object), then written
// in number order with the smallest reference and offset sizes that fit.

class Writer {
 public:
  Writer(std::string& out, std::string& error) : out_(out), error_(error) {}

  bool write(KRTypeRef plist) {
    uint32_t top;
    if (!flatten(plist, top)) return false;
    BinaryPropertyListWriter out(objects_.size(), 0);
    for (const Object& o : objects_) encode(o, out);
    out.finish(top);
    if (out_.empty())
      out_ = std::move(out.bytes());
    else
      out_ += out.bytes();
    return true;
  }

 private:
  enum class Form : uint8_t { String, Integer, Unsigned, Real32, Real64, Date, Data, Boolean, Null, Array, Set, Dictionary, UID };
  struct Object {
    KRTypeRef value;
    Form form;
    uint32_t first;  // containers: the first of their references in refs_
    uint32_t count;
    uint64_t bits;   // numbers and dates: the value's bits
  };
  struct ScalarKey {
    uint64_t bits;
    Form form;
    bool operator==(const ScalarKey& o) const { return bits == o.bits && form == o.form; }
  };
  struct ScalarHash {
    size_t operator()(const ScalarKey& k) const { return std::hash<uint64_t>()(k.bits * 31 + static_cast<uint8_t>(k.form)); }
  };

  uint32_t add(KRTypeRef v, Form form, uint32_t first = 0, uint32_t count = 0, uint64_t bits = 0) {
    objects_.push_back({v, form, first, count, bits});
    return static_cast<uint32_t>(objects_.size() - 1);
  }

  // The object of a string's text: the first string of that text written.
  uint32_t string(KRTypeRef v) {
    const auto str = static_cast<KRStringRef>(v);
    const std::string_view text = stringText(str);
    if (2 * (stringCount_ + 1) > stringSlots_.size()) growStrings();
    // The string's own hash of its text: kept by immutable strings (keys
    // and constants are hashed once, not at every write), equal for equal
    // texts.
    const auto hash = static_cast<uint32_t>(str->hash());
    const size_t mask = stringSlots_.size() - 1;
    size_t i = hash & mask;
    for (; stringSlots_[i].object; i = (i + 1) & mask) {
      const StringSlot& slot = stringSlots_[i];
      if (slot.hash == hash && stringText(static_cast<KRStringRef>(objects_[slot.object - 1].value)) == text)
        return slot.object - 1;
    }
    const uint32_t index = add(v, Form::String);
    stringSlots_[i] = {index + 1, hash};
    ++stringCount_;
    return index;
  }

  void growStrings() {
    std::vector<StringSlot> old(std::max<size_t>(64, 2 * stringSlots_.size()));
    old.swap(stringSlots_);
    const size_t mask = stringSlots_.size() - 1;
    for (const StringSlot& slot : old) {
      if (!slot.object) continue;
      size_t i = slot.hash & mask;
      while (stringSlots_[i].object) i = (i + 1) & mask;
      stringSlots_[i] = slot;
    }
  }

  uint32_t scalar(KRTypeRef v, Form form, uint64_t bits) {
    auto [it, added] = scalars_.try_emplace(ScalarKey{bits, form}, 0);
    if (added) it->second = add(v, form, 0, 0, bits);
    return it->second;
  }

  // How a number is stored, and the bits of its value in that form.
  static Form numberForm(KRNumberRef n, uint64_t& bits) {
    if (KRNumberGetType(n) == kKRNumberSInt128Type) {
      _KRNumberGetUInt64Value(n, &bits);
      return Form::Unsigned;
    }
    if (!KRNumberIsFloatType(n)) {
      int64_t i;
      KRNumberGetValue(n, kKRNumberSInt64Type, &i);
      bits = static_cast<uint64_t>(i);
      return Form::Integer;
    }
    KRNumberType t = KRNumberGetType(n);
    if (t == kKRNumberFloat32Type || t == kKRNumberFloatType) {
      float f;
      KRNumberGetValue(n, kKRNumberFloat32Type, &f);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      bits = b;
      return Form::Real32;
    }
    double d;
    KRNumberGetValue(n, kKRNumberFloat64Type, &d);
    std::memcpy(&bits, &d, 8);
    return Form::Real64;
  }

  bool flatten(KRTypeRef v, uint32_t& index) {
    switch (kindOf(v)) {
      case Kind::String:
        index = string(v);
        return true;
      case Kind::Number: {
        uint64_t bits;
        Form form = numberForm(static_cast<KRNumberRef>(v), bits);
        index = scalar(v, form, bits);
        return true;
      }
      case Kind::Date: {
        double d = KRDateGetAbsoluteTime(static_cast<KRDateRef>(v));
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        index = scalar(v, Form::Date, bits);
        return true;
      }
      case Kind::Boolean:
        index = scalar(v, Form::Boolean, KRBooleanGetValue(static_cast<KRBooleanRef>(v)));
        return true;
      case Kind::Data:
        index = add(v, Form::Data);
        return true;
      case Kind::Null:
        index = scalar(v, Form::Null, 0);
        return true;
      case Kind::Array:
      case Kind::Set:
      case Kind::Dictionary:
        return container(v, index);
      case Kind::Other:
        break;
    }
    error_ = format("A value of type %s cannot be written in the binary form (%s)", typeName(v).c_str(),
                    path_.where().c_str());
    return false;
  }

  // A dictionary whose one entry is "KR$UID" with a non-negative integer is
  // written as a UID object (what the reader turns UID objects into).
  static bool isUID(KRTypeRef dict, KRIndex count) {
    if (count != 1) return false;
    const void* v = KRDictionaryGetValue(static_cast<KRDictionaryRef>(dict), uidKey());
    if (!v || kindOf(v) != Kind::Number || KRNumberIsFloatType(static_cast<KRNumberRef>(v))) return false;
    int64_t i;
    KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &i);
    return i >= 0;
  }

  bool container(KRTypeRef v, uint32_t& index) {
    Kind kind = kindOf(v);
    KRIndex count = countOf(v, kind);
    if (kind == Kind::Dictionary && isUID(v, count)) {
      uint64_t bits;
      numberForm(static_cast<KRNumberRef>(KRDictionaryGetValue(static_cast<KRDictionaryRef>(v), uidKey())), bits);
      index = add(v, Form::UID, 0, 0, bits);
      return true;
    }
    if (!path_.enter(v, error_)) return false;
    ChildList children(v, count);
    size_t first = refs_.size();
    Form form = kind == Kind::Dictionary ? Form::Dictionary : kind == Kind::Set ? Form::Set : Form::Array;
    index = add(v, form, static_cast<uint32_t>(first), static_cast<uint32_t>(count));
    auto n = static_cast<size_t>(count);
    refs_.resize(first + (kind == Kind::Dictionary ? 2 * n : n));
    for (size_t i = 0; i < n; ++i) {
      uint32_t ref;
      if (KRTypeRef key = children.key(static_cast<KRIndex>(i))) {
        path_.atKey(nullptr);
        if (!isString(key)) {
          error_ = "A key of the dictionary " + path_.where() + " is not a string";
          return false;
        }
        path_.atKey(key);
        flatten(key, ref);
        refs_[first + i] = ref;
        if (!flatten(children.value(static_cast<KRIndex>(i)), ref)) return false;
        refs_[first + n + i] = ref;
      } else {
        path_.atIndex(static_cast<KRIndex>(i));
        if (!flatten(children.value(static_cast<KRIndex>(i)), ref)) return false;
        refs_[first + i] = ref;
      }
    }
    path_.leave();
    return true;
  }

  void encode(const Object& o, BinaryPropertyListWriter& out) {
    switch (o.form) {
      case Form::String: {
        auto str = static_cast<KRStringRef>(o.value);
        if (str->isASCII()) {
          out.asciiString(str->utf8());
        } else {
          KRIndex units = str->length();
          char* at = out.utf16String(static_cast<size_t>(units));
          KRStringGetBytes(str, KRRangeMake(0, units), kKRStringEncodingUTF16BE, 0, FALSE,
                           reinterpret_cast<uint8_t*>(at), 2 * units, nullptr);
        }
        break;
      }
      case Form::Integer: out.integer(o.bits); break;
      case Form::Unsigned: out.unsignedInteger(o.bits); break;  // above INT64_MAX
      case Form::Real32: out.real32(static_cast<uint32_t>(o.bits)); break;
      case Form::Real64: out.real64(o.bits); break;
      case Form::Date: out.date(o.bits); break;
      case Form::Data: {
        auto d = static_cast<KRDataRef>(o.value);
        out.data(KRDataGetBytePtr(d), static_cast<size_t>(KRDataGetLength(d)));
        break;
      }
      case Form::Boolean: out.boolean(KRBooleanGetValue(static_cast<KRBooleanRef>(o.value))); break;
      case Form::Null: out.null(); break;
      case Form::UID: out.uid(o.bits); break;
      case Form::Array:
      case Form::Set:
      case Form::Dictionary: {
        if (o.form == Form::Array) out.array(o.count);
        else if (o.form == Form::Set) out.set(o.count);
        else out.dictionary(o.count);
        size_t n = o.form == Form::Dictionary ? 2 * size_t{o.count} : o.count;
        for (size_t i = 0; i < n; ++i) out.reference(refs_[o.first + i]);
        break;
      }
    }
  }

  std::string& out_;
  std::string& error_;
  TreePath path_;
  std::vector<Object> objects_;
  std::vector<uint32_t> refs_;
  // The strings written, by text: open addressing (a power of two at least
  // twice the strings) over their objects, numbered from 1 (0 is empty).
  struct StringSlot {
    uint32_t object;
    uint32_t hash;
  };
  std::vector<StringSlot> stringSlots_;
  size_t stringCount_ = 0;
  std::unordered_map<ScalarKey, uint32_t, ScalarHash> scalars_;
};

}  // namespace

bool hasBinaryHeader(const uint8_t* bytes, size_t n) { return n >= 6 && std::memcmp(bytes, "bplist", 6) == 0; }

KRTypeRef readBinary(const uint8_t* bytes, size_t n, const Builder& builder, std::string& error) {
  Reader reader(bytes, n, builder, error);
  if (!reader.open()) return nullptr;
  return reader.decode(reader.top(), 0);
}

KRSetRef binaryCopyTopLevelKeys(const uint8_t* bytes, size_t n, std::string& error) {
  Builder immutable(kKRPropertyListImmutable);
  Reader reader(bytes, n, immutable, error);
  return reader.topLevelKeys();
}

KRTypeRef binaryCreateFiltered(const uint8_t* bytes, size_t n, const Builder& builder, KRSetRef keys,
                                       std::string& error) {
  Reader reader(bytes, n, builder, error);
  return reader.filtered(keys);
}

KRTypeRef binaryCreateObject(const uint8_t* bytes, size_t n, const Builder& builder, uint64_t ref, std::string& error) {
  Reader reader(bytes, n, builder, error);
  if (!reader.open()) return nullptr;
  return reader.decode(ref, 1);
}

bool binaryCreateObjects(const uint8_t* bytes, size_t n, const Builder& builder, const uint64_t* refs, size_t count,
                         KRTypeRef* values, std::string& error) {
  for (size_t i = 0; i < count; ++i) values[i] = nullptr;
  Reader reader(bytes, n, builder, error);
  if (!reader.open()) return false;
  for (size_t i = 0; i < count; ++i) {
    values[i] = reader.decode(refs[i], 1);
    if (values[i]) continue;
    for (size_t j = 0; j < i; ++j) {
      KRRelease(values[j]);
      values[j] = nullptr;
    }
    return false;
  }
  return true;
}

}  // namespace kr::plist

namespace kr::plist {
bool writeBinary(KRTypeRef plist, std::string& out, std::string& error) {
  return Writer(out, error).write(plist);
}
}  // namespace kr::plist
