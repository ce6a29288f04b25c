/*
 * Puts property lists through their binary, XML and OpenStep forms and checks values, mutability,
 * limits and exact error texts. The one-letter makers build expected trees, parse, filtered and
 * topLevelKeys turn bytes into results with their errors as text, write goes the other way, and
 * sameTree compares trees strictly. Valid bytes come from fixtures or from the writers under test,
 * while Bplist assembles binary data by hand so that one field can be wrong at a time. Create and
 * Copy results are owned and held in a Ref, and error strings are released as soon as their text
 * is copied.
 */
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRBinaryPropertyListView.h"
#include "Kelvane/Kelvane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using kr::Ref;

// A file that cannot be opened fails the test but does not stop it. The caller then gets an empty
// string, which the parser refuses with an error of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string fixture(const char* name) { return readFile(std::string(QB_TEST_FIXTURES) + "/plist/" + name); }

// A null string gives "(null)", so a dictionary value that is missing shows as a mismatch in
// EXPECT_EQ. The result is built from a C pointer and ends at the first NUL; strings with NULs
// inside have to be compared with Same.
std::string text(KRStringRef s) { return s ? KRStringGetCStringPtr(s, kKRStringEncodingUTF8) : "(null)"; }

// The length is passed along, so NUL bytes inside the input are kept. adopt takes over the
// reference that the create call returns, without adding another.
Ref<KRDataRef> dataOf(const std::string& bytes) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<KRIndex>(bytes.size())));
}

// Copies the bytes out, so the result stays usable after the data object is released.
std::string bytesOf(KRDataRef d) {
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(d)), static_cast<size_t>(KRDataGetLength(d)));
}

// An empty error stands for success. The format stays 0 when nothing reports one, as in filtered,
// which has no format to ask for.
struct Parsed {
  Ref<KRPropertyListRef> plist;
  KRPropertyListFormat format = 0;
  std::string error;
};

// The error string belongs to the caller, so its text is copied first and the string released
// after. Each call also checks that a result and an error exclude each other, which covers that
// rule for every input in these tests, good or malformed.
Parsed parse(const std::string& bytes, KROptionFlags options = kKRPropertyListImmutable) {
  Parsed p;
  KRStringRef error = nullptr;
  p.plist = kr::adopt(KRPropertyListCreateWithData(nullptr, dataOf(bytes), options, &p.format, &error));
  if (error) {
    p.error = text(error);
    KRRelease(error);
  }
  EXPECT_EQ(p.plist.get() == nullptr, !p.error.empty()) << "an error exactly when there is no result";
  return p;
}

// A refused write comes back as an empty string, which no successful write can equal, since every
// form has at least some bytes. errorOut is set to "" on success, so text left from an earlier
// call cannot be mistaken for a new error.
std::string write(KRPropertyListRef plist, KRPropertyListFormat format, std::string* errorOut = nullptr) {
  KRStringRef error = nullptr;
  Ref<KRDataRef> data = kr::adopt(KRPropertyListCreateData(nullptr, plist, format, 0, &error));
  if (errorOut) *errorOut = error ? text(error) : "";
  if (error) KRRelease(error);
  return data ? bytesOf(data) : std::string();
}

// Deep comparison that, unlike KREqual, also tells integers from reals and
// compares reals and dates bit for bit (so -0.0 differs from 0.0).
bool sameTree(KRTypeRef a, KRTypeRef b, std::string* where = nullptr);

::testing::AssertionResult Same(KRTypeRef a, KRTypeRef b) {
  // The path is filled in only on a mismatch, and gtest prints it as part of the failure.
  std::string where;
  if (sameTree(a, b, &where)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "trees differ at " << where;
}

// Copying the bytes is the defined way to see a double's bits; reading it through a uint64_t
// pointer would break the aliasing rules. 0.0 and -0.0 compare equal as doubles, yet their bits
// differ in the sign.
uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Types are compared first, then contents by type. The place of a difference is built from the
// inside out: for {"a": [1]} against {"a": [2]} the leaf sets "integer value", the array puts
// "[0]" in front and the dictionary ".a", giving ".a[0]integer value". Each level returns at its
// first difference. where may be null, so every use of it is guarded.
bool sameTree(KRTypeRef a, KRTypeRef b, std::string* where) {
  auto fail = [&](const std::string& what) {
    if (where) *where = what;
    return false;
  };
  // Two nulls count as different as well, so a read that failed can never match another one that
  // failed.
  if (!a || !b) return fail("null");
  if (KRGetTypeID(a) != KRGetTypeID(b)) return fail("type");
  KRTypeID t = KRGetTypeID(a);
  if (t == KRNumberGetTypeID()) {
    auto x = static_cast<KRNumberRef>(a), y = static_cast<KRNumberRef>(b);
    if (KRNumberIsFloatType(x) != KRNumberIsFloatType(y)) return fail("number kind");
    if (KRNumberIsFloatType(x)) {
      double dx, dy;
      KRNumberGetValue(x, kKRNumberFloat64Type, &dx);
      KRNumberGetValue(y, kKRNumberFloat64Type, &dy);
      // The || binds tighter than the ?:, so the whole condition picks the result. Two NaNs match
      // whatever their payload bits; all other reals need the same bits. Both are read as 64-bit,
      // and widening a 32-bit real is exact, so 1.5f still matches when it comes back in the wider
      // type.
      return (std::isnan(dx) && std::isnan(dy)) || bitsOf(dx) == bitsOf(dy) ? true : fail("real value");
    }
    int64_t ix, iy;
    KRNumberGetValue(x, kKRNumberSInt64Type, &ix);
    KRNumberGetValue(y, kKRNumberSInt64Type, &iy);
    return ix == iy ? true : fail("integer value");
  }
  if (t == KRDateGetTypeID())
    return bitsOf(KRDateGetAbsoluteTime(static_cast<KRDateRef>(a))) ==
                   bitsOf(KRDateGetAbsoluteTime(static_cast<KRDateRef>(b)))
               ? true
               : fail("date");
  if (t == KRArrayGetTypeID()) {
    auto x = static_cast<KRArrayRef>(a), y = static_cast<KRArrayRef>(b);
    // With equal counts, an index valid in x is valid in y too.
    if (KRArrayGetCount(x) != KRArrayGetCount(y)) return fail("array count");
    for (KRIndex i = 0; i < KRArrayGetCount(x); ++i)
      if (!sameTree(KRArrayGetValueAtIndex(x, i), KRArrayGetValueAtIndex(y, i), where)) {
        if (where) *where = "[" + std::to_string(i) + "]" + *where;
        return false;
      }
    return true;
  }
  if (t == KRDictionaryGetTypeID()) {
    auto x = static_cast<KRDictionaryRef>(a), y = static_cast<KRDictionaryRef>(b);
    KRIndex n = KRDictionaryGetCount(x);
    if (n != KRDictionaryGetCount(y)) return fail("dictionary count");
    // Entries are looked up by key, so their order does not matter. The counts are equal and a
    // dictionary's keys are distinct, so finding each key of x in y is enough; y cannot hold one
    // more.
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    KRDictionaryGetKeysAndValues(x, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i) {
      const void* other = KRDictionaryGetValue(y, keys[i]);
      if (!other || !sameTree(values[i], other, where)) {
        // When the key is missing, sameTree was not called and the string holds nothing about this
        // entry, so " (missing)" is used in its place.
        if (where) *where = "." + text(static_cast<KRStringRef>(keys[i])) + (other ? *where : " (missing)");
        return false;
      }
    }
    return true;
  }
  // Strings, data, booleans, nulls and sets end here. The members of a set are therefore compared
  // by KREqual's rules and not by the stricter ones above.
  return KREqual(a, b) ? true : fail("value");
}

// Whether a container, string or data is mutable: an immutable one's
// immutable copy is the object itself.
bool isMutable(KRTypeRef v) {
  KRTypeID t = KRGetTypeID(v);
  // A type outside these four is retained instead of copied. The pointer then equals v, the answer
  // is false, and the one release below balances either branch.
  KRTypeRef copy = t == KRArrayGetTypeID()        ? static_cast<KRTypeRef>(KRArrayCreateCopy(nullptr, static_cast<KRArrayRef>(v)))
                   : t == KRDictionaryGetTypeID() ? static_cast<KRTypeRef>(KRDictionaryCreateCopy(nullptr, static_cast<KRDictionaryRef>(v)))
                   : t == KRStringGetTypeID()     ? static_cast<KRTypeRef>(KRStringCreateCopy(nullptr, static_cast<KRStringRef>(v)))
                   : t == KRDataGetTypeID()       ? static_cast<KRTypeRef>(KRDataCreateCopy(nullptr, static_cast<KRDataRef>(v)))
                                                  : static_cast<KRTypeRef>(KRRetain(v));
  bool result = copy != v;
  KRRelease(copy);
  return result;
}

// ---- Making values ---------------------------------------------------------------

Ref<KRTypeRef> S(const std::string& s) {
  // The length comes from the std::string and not from a terminator, so S(std::string("a\0b", 3))
  // makes a string of three characters.
  return Ref<KRTypeRef>::adopt(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(s.data()),
                                                       static_cast<KRIndex>(s.size()), kKRStringEncodingUTF8, FALSE));
}
// The parameter is 64 bits wide, so I(0xFFFFFFFF) is 4294967295 and not -1. Values above INT64_MAX
// do not fit here; the tests make those with _KRNumberCreateWithUInt64.
Ref<KRTypeRef> I(int64_t v) { return Ref<KRTypeRef>::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }
Ref<KRTypeRef> R(double v) { return Ref<KRTypeRef>::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &v)); }
Ref<KRTypeRef> F(float v) { return Ref<KRTypeRef>::adopt(KRNumberCreate(nullptr, kKRNumberFloat32Type, &v)); }
// The time is in seconds counted from the start of 2001, so negative values lie before that date.
Ref<KRTypeRef> D(double t) { return Ref<KRTypeRef>::adopt(KRDateCreate(nullptr, t)); }
Ref<KRTypeRef> B(const std::string& bytes) {
  return Ref<KRTypeRef>::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size())));
}
// raw only borrows the pointers. values drops its references when the function returns, so the
// array has to keep its elements alive through the callbacks it is given.
Ref<KRTypeRef> A(std::vector<Ref<KRTypeRef>> values) {
  std::vector<const void*> raw;
  for (auto& v : values) raw.push_back(v.get());
  return Ref<KRTypeRef>::adopt(
      KRArrayCreate(nullptr, raw.data(), static_cast<KRIndex>(raw.size()), &kKRTypeArrayCallBacks));
}
// keys owns the key strings until the dictionary exists, since k holds bare pointers. If keys
// grows, the Ref objects move but the strings they point to do not, so pointers already in k stay
// good.
Ref<KRTypeRef> M(std::vector<std::pair<std::string, Ref<KRTypeRef>>> entries) {
  std::vector<Ref<KRTypeRef>> keys;
  std::vector<const void*> k, v;
  for (auto& [key, value] : entries) {
    keys.push_back(S(key));
    k.push_back(keys.back().get());
    v.push_back(value.get());
  }
  return Ref<KRTypeRef>::adopt(KRDictionaryCreate(nullptr, k.data(), v.data(), static_cast<KRIndex>(k.size()),
                                                  &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}
// Borrows without retaining. A temporary argument, as in write(P(A(...)), format), lives to the
// end of the full expression and so through the call; storing the pointer for longer would leave
// it dangling.
KRPropertyListRef P(const Ref<KRTypeRef>& v) { return static_cast<KRPropertyListRef>(v.get()); }


// Writes the low size bytes of v, highest first: be(60000, 2) gives 0xEA 0x60. Higher bytes are
// dropped silently, and a size of 0 gives an empty string. size must be 8 at most, as a shift by
// 64 or more bits is undefined.
std::string be(uint64_t v, unsigned size) {
  std::string s;
  for (unsigned i = size; i-- > 0;) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Assembles binary property-list data from raw objects, so that each case can
// break one thing: the objects are laid out after the header, followed by the
// offset table and the trailer, whose fields can be overridden.
struct Bplist {
  // Each entry is a complete encoded object: its marker byte, then its count, references or
  // content. An object is referred to by its position in this list.
  std::vector<std::string> objects;
  // Not widened on its own. One byte reaches offsets up to 255 only, so a case with larger data
  // has to set a bigger size or its table is cut short.
  unsigned offsetSize = 1;
  // Goes into the trailer and nowhere else. References are already encoded inside the objects, so
  // a case that changes this has to write them in the same width.
  unsigned refSize = 1;
  uint64_t top = 0;
  // Changes only the number in the trailer. The offset table keeps one entry for each real object,
  // which is how a case claims more or fewer objects than there are.
  std::optional<uint64_t> count;
  std::optional<uint64_t> tableOffset;
  std::vector<std::pair<size_t, uint64_t>> offsets;  // object number, offset to store instead

  size_t offsetOf(size_t object) const {
    size_t off = 8;
    for (size_t i = 0; i < object; ++i) off += objects[i].size();
    return off;
  }

  // The layout is the 8-byte header, the objects, one offset per object, and a 32-byte trailer.
  // With the single object "\x08" the object is at offset 8, the table at 9 and the trailer at 10,
  // and those numbers recur in the expected errors.
  std::string build() const {
    std::string out = "bplist00";
    std::vector<uint64_t> offs;
    for (auto& o : objects) {
      offs.push_back(out.size());
      out += o;
    }
    // Runs after the true offsets are collected, so an override replaces just its own entry. The
    // object number has to exist in objects.
    for (auto& [i, o] : offsets) offs[i] = o;
    uint64_t table = out.size();
    // An offsetSize of 0 adds nothing here, so the trailer then starts where the table would have
    // been.
    for (uint64_t o : offs) out += be(o, offsetSize);
    out += std::string(6, '\0');
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(refSize));
    // Three 8-byte big-endian fields close the trailer: the number of objects, the top object and
    // the table's offset. Each override takes the place of the true value.
    out += be(count.value_or(objects.size()), 8) + be(top, 8) + be(tableOffset.value_or(table), 8);
    return out;
  }
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Wraps a value in an XML property-list document.
std::string xmlDoc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// UTF-16 with a byte-order mark, from UTF-8 text.
std::string utf16(const std::string& utf8, bool bigEndian) {
  // Expects well-formed UTF-8: the length of a sequence is taken from its first byte, and the
  // bytes after it are read without a check.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  // Appends one 16-bit unit, so u has to be below 0x10000; larger code points are split before
  // they get here.
  auto put = [&](uint32_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  };
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The shift leaves only the payload bits of the first byte: 0x1F for two bytes, 0x0F for three
    // and 0x07 for four. Each following byte then adds six bits.
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600. Its upper ten bits are 0x3D and its lower ten 0x200, which
      // gives the pair D83D DE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// The Refs in keys hold the strings until the set is made, and the set has to retain them after
// that. An empty list makes an empty set, which is not the same as passing no set at all.
Ref<KRSetRef> keySet(std::vector<const char*> names) {
  std::vector<Ref<KRTypeRef>> keys;
  std::vector<const void*> raw;
  for (const char* n : names) {
    keys.push_back(S(n));
    raw.push_back(keys.back().get());
  }
  return kr::adopt(KRSetCreate(nullptr, raw.data(), static_cast<KRIndex>(raw.size()), &kKRTypeSetCallBacks));
}

struct Keys {
  Ref<KRSetRef> keys;
  KRPropertyListFormat format = 0;
  std::string error;
};

// The bytes are given whole, but only the keys of the top dictionary are asked for. As in parse,
// the error is owned here and released once its text is copied.
Keys topLevelKeys(const std::string& bytes) {
  Keys k;
  KRStringRef error = nullptr;
  k.keys = kr::adopt(_KRPropertyListCopyTopLevelKeys(nullptr, dataOf(bytes), 0, &k.format, &error));
  if (error) {
    k.error = text(error);
    KRRelease(error);
  }
  return k;
}

// A null key set is passed straight through, since one test depends on its being refused. The
// returned flag has to agree with whether there is a result.
Parsed filtered(const std::string& bytes, KRSetRef keys, KROptionFlags options = 0) {
  Parsed p;
  KRPropertyListRef out = nullptr;
  KRStringRef error = nullptr;
  Boolean ok = _KRPropertyListCreateFiltered(nullptr, dataOf(bytes), options, keys, &out, &error);
  p.plist = kr::adopt(out);
  EXPECT_EQ(ok != 0, out != nullptr);
  if (error) {
    p.error = text(error);
    KRRelease(error);
  }
  return p;
}

// {"good": "value", "bad": an object with an unknown marker}.
std::string withOneBadValue() {
  Bplist b;
  // The dictionary lists its key references 1 and 2 first, then the values 3 and 4. The objects
  // start at offsets 8, 13, 18, 22 and 28, so errors about the bad value name offset 28. "\x53"
  // and "bad" are separate literals because b, a and d are hex digits and would be taken into the
  // escape.
  b.objects = {"\xD2\x01\x02\x03\x04", "\x54good", "\x53" "bad", "\x55value", "\x70"};
  return b.build();
}


}  // namespace

// ---- Golden files ------------------------------------------------------------------

TEST(KRPropertyList, InfoDictionaryRoundTripsThroughBothFormsByteForByte) {
  std::string xml = fixture("Info.plist");
  std::string binary = fixture("Info.bplist");
  Parsed fromXML = parse(xml);
  ASSERT_TRUE(fromXML.plist) << fromXML.error;
  EXPECT_EQ(fromXML.format, kKRPropertyListXMLFormat_v1_0);
  Parsed fromBinary = parse(binary);
  ASSERT_TRUE(fromBinary.plist) << fromBinary.error;
  EXPECT_EQ(fromBinary.format, kKRPropertyListBinaryFormat_v1_0);

  // The two fixtures must hold the same tree. Writing each one in the other's form must then give
  // the other file exactly, so a change in a writer's key order or layout shows up here and needs
  // both fixtures looked at.
  EXPECT_TRUE(Same(fromXML.plist, fromBinary.plist));
  EXPECT_EQ(write(fromXML.plist, kKRPropertyListBinaryFormat_v1_0), binary);
  EXPECT_EQ(write(fromBinary.plist, kKRPropertyListXMLFormat_v1_0), xml);

  auto info = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(fromBinary.plist.get()));
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(info, KRSTR("KRBundleDisplayName")))),
            "Quillmark \u2014 Notes & <Drafts> \U0001F4DD");
  auto large = static_cast<KRNumberRef>(KRDictionaryGetValue(info, KRSTR("QuillLargestDocument")));
  int64_t v = 0;
  KRNumberGetValue(large, kKRNumberSInt64Type, &v);
  // 2^32 does not fit in 32 bits; a reader that kept only the low half would give 0.
  EXPECT_EQ(v, int64_t{1} << 32);
}

TEST(KRPropertyList, ExampleApplicationInfoDictionary) {
  // The path climbs from the fixtures directory to the examples, so this test depends on where the
  // two lie relative to each other.
  std::string xml = readFile(std::string(QB_TEST_FIXTURES) + "/../../examples/Hello.app/Contents/Info.plist");
  Parsed p = parse(xml);
  ASSERT_TRUE(p.plist) << p.error;
  auto info = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(p.plist.get()));
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(info, KRSTR("KRBundleIdentifier")))), "com.example.hello");
  auto types = static_cast<KRArrayRef>(KRDictionaryGetValue(info, KRSTR("KRBundleDocumentTypes")));
  // Stops the test when the count is wrong, because the lines below read index 0.
  ASSERT_EQ(KRArrayGetCount(types), 1);
  auto type = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(types, 0));
  auto utis = static_cast<KRArrayRef>(KRDictionaryGetValue(type, KRSTR("QBItemContentTypes")));
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(utis, 0))), "public.plain-text");
  auto urls = static_cast<KRArrayRef>(KRDictionaryGetValue(info, KRSTR("KRBundleURLTypes")));
  auto schemes = static_cast<KRArrayRef>(
      KRDictionaryGetValue(static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(urls, 0)), KRSTR("KRBundleURLSchemes")));
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(schemes, 0))), "hello");
  // Compares the whole file, whitespace and key order included. Anyone who edits the example has
  // to keep it exactly as the XML writer would lay it out.
  EXPECT_EQ(write(p.plist, kKRPropertyListXMLFormat_v1_0), xml) << "the example is in the writer's own layout";
}

// ---- Values through both forms -------------------------------------------------------

TEST(KRPropertyList, EveryValueSurvivesBinaryAndXMLRoundTrips) {
  // The integers stand on both sides of each width the binary form has: 255 and 256, 65535 and
  // 65536, 2^32 - 1 and 2^32. 2^63 and the largest uint64 lie beyond int64, so a reader or writer
  // that assumed a sign would lose them. NaN and the infinities need text of their own in XML.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // Strings of 14 and 15 characters straddle the point where a length no longer fits in the marker
  // byte and a separate count follows. The long data is 320 bytes, so its count takes two bytes.
  // "]]>" and "\r\n" are there for XML, whose parsers turn a bare carriage return into a line feed
  // unless it is written as a character reference. Dates with fractions must return with every bit
  // in both forms.
  std::vector<std::pair<const char*, Ref<KRTypeRef>>> cases = {
      {"int min", I(std::numeric_limits<int64_t>::min())},
      {"int max", I(std::numeric_limits<int64_t>::max())},
      {"zero", I(0)},
      {"-1", I(-1)},
      {"1-byte edge", I(255)},
      {"2-byte", I(256)},
      {"2-byte edge", I(65535)},
      {"4-byte", I(65536)},
      {"4-byte edge", I(0xFFFFFFFF)},
      {"8-byte", I(int64_t{1} << 32)},
      {"2^63", Ref<KRTypeRef>::adopt(_KRNumberCreateWithUInt64(nullptr, uint64_t{1} << 63))},
      {"uint64 max", Ref<KRTypeRef>::adopt(_KRNumberCreateWithUInt64(nullptr, UINT64_MAX))},
      {"negative zero", R(-0.0)},
      {"huge real", R(1.7976931348623157e308)},
      {"denormal", R(5e-324)},
      {"tenth", R(0.1)},
      {"NaN", R(kNaN)},
      {"infinity", R(kInf)},
      {"-infinity", R(-kInf)},
      {"float32", F(1.5f)},
      {"reference date", D(0)},
      {"date before 2001", D(-1e9)},
      {"fractional date", D(1e9 + 0.5)},
      {"odd fraction", D(123.456)},
      {"negative fraction", D(-0.25)},
      {"tiny fraction", D(1e-83)},
      {"tiny negative", D(-1e-300)},
      {"just before 2001", D(-0.001)},
      {"negative and a half", D(-86400.5)},
      {"far future", D(2.5e11 + 0.125)},
      {"empty data", B("")},
      {"one byte", B(std::string(1, '\0'))},
      {"long data", B(repeat(std::string("\x00\xff\x80\x7f", 4), 80))},
      {"empty string", S("")},
      {"14 chars", S("abcdefghijklmn")},
      {"15 chars", S("abcdefghijklmno")},
      {"latin", S("caf\u00e9")},
      {"astral", S("\U0001F600 and \U00010348")},
      {"markup", S("a&b<c>d]]>e")},
      {"line ends", S("one\r\ntwo\rthree\n")},
      {"true", Ref<KRTypeRef>(kKRBooleanTrue)},
      {"false", Ref<KRTypeRef>(kKRBooleanFalse)},
      {"empty array", A({})},
      {"empty dict", M({})},
      {"nested", M({{"a", A({I(1), S("x"), M({{"k", D(5)}})})}, {"", S("empty key")}})},
  };
  for (KRPropertyListFormat format : {kKRPropertyListBinaryFormat_v1_0, kKRPropertyListXMLFormat_v1_0}) {
    for (auto& [name, value] : cases) {
      SCOPED_TRACE(std::string(name) + (format == kKRPropertyListXMLFormat_v1_0 ? " (XML)" : " (binary)"));
      Ref<KRTypeRef> wrapped = A({value});  // the XML and binary tops may be any value; wrap to test nesting too
      for (const Ref<KRTypeRef>& v : {value, wrapped}) {
        std::string error;
        std::string bytes = write(P(v), format, &error);
        // A fatal check, as a refused write leaves no bytes worth parsing.
        ASSERT_EQ(error, "");
        Parsed back = parse(bytes);
        ASSERT_TRUE(back.plist) << back.error;
        EXPECT_EQ(back.format, format);
        EXPECT_TRUE(Same(v, back.plist));
      }
    }
  }
}

TEST(KRPropertyList, SetsNullUIDsAndNULsOfBinaryData) {
  // {"$top": {"root": UID 1}, "set": {("a", U+1F600)}, "big": INT64_MIN as 16 bytes, "none": null}
  Bplist b;
  // Object 0 names its keys as objects 1 to 4 and its values as 5 to 8. Object 5 pairs "root" (9)
  // with the UID (10), and object 6 is the set of 11 and 12, the latter in UTF-16. The 16-byte
  // integer has eight 0xFF bytes above 2^63, which is INT64_MIN sign-extended and so still fits in
  // 64 bits; its value is checked only through the comparison after rewriting.
  b.objects = {"\xD4\x01\x02\x03\x04\x05\x06\x07\x08", "\x54$top", "\x53set", "\x53" "big", "\x54none",
               "\xD1\x09\x0A", "\xC2\x0B\x0C", "\x14" + std::string(8, '\xFF') + be(uint64_t{1} << 63, 8),
               std::string(1, '\0'), "\x54root", "\x80\x01", "\x51" "a", std::string("\x62\xD8\x3D\xDE\x00", 5)};
  Parsed p = parse(b.build());
  ASSERT_TRUE(p.plist) << p.error;
  auto top = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(p.plist.get()));
  auto set = static_cast<KRSetRef>(KRDictionaryGetValue(top, KRSTR("set")));
  ASSERT_EQ(KRGetTypeID(set), KRSetGetTypeID());
  EXPECT_TRUE(KRSetContainsValue(set, S("\U0001F600").get()));
  // Compared by address: the reader must hand out the shared null object itself.
  EXPECT_EQ(KRDictionaryGetValue(top, KRSTR("none")), static_cast<const void*>(kKRNull));
  // A UID has no type of its own in the tree. It reads as a dictionary with the single key
  // "KR$UID" and an integer value.
  Ref<KRTypeRef> uid = M({{"root", M({{"KR$UID", I(1)}})}});
  EXPECT_TRUE(Same(KRDictionaryGetValue(top, KRSTR("$top")), uid));

  std::string again = write(p.plist, kKRPropertyListBinaryFormat_v1_0);
  // 0x80 marks a UID of one byte and 0x01 is its value.
  EXPECT_NE(again.find("\x80\x01"), std::string::npos) << "the UID is written as a UID";
  EXPECT_TRUE(Same(parse(again).plist, p.plist));
  EXPECT_TRUE(KRPropertyListIsValid(p.plist, kKRPropertyListBinaryFormat_v1_0));
  // The set and the null alone rule out XML; the binary form takes both.
  EXPECT_FALSE(KRPropertyListIsValid(p.plist, kKRPropertyListXMLFormat_v1_0));

  // NUL characters are kept by the binary form and refused by XML.
  Ref<KRTypeRef> nuls = A({S(std::string("a\0b", 3)), S(std::string("\0\xC3\xA9\0", 4))});
  // The NULs stand in the middle, at the start and at the end. The second string also has a
  // non-ASCII character, so it cannot be stored as an ASCII string in the binary form.
  EXPECT_TRUE(Same(parse(write(P(nuls), kKRPropertyListBinaryFormat_v1_0)).plist, nuls));
  std::string error;
  EXPECT_EQ(write(P(nuls), kKRPropertyListXMLFormat_v1_0, &error), "");
  EXPECT_EQ(error, "A string holds the control character U+0000, which XML cannot hold, at [0]");

  // In XML a UID is the dictionary it reads as, and becomes a UID again in binary.
  std::string xml = write(P(uid), kKRPropertyListXMLFormat_v1_0);
  // XML shows the plain dictionary. The binary writer goes by its shape, so it has to recognise a
  // dictionary that came from XML just as well as one read from a UID.
  EXPECT_NE(xml.find("<key>KR$UID</key>"), std::string::npos);
  EXPECT_NE(write(parse(xml).plist, kKRPropertyListBinaryFormat_v1_0).find("\x80\x01"), std::string::npos);

  // A UID at the top is a dictionary to the lazy readers as well.
  Bplist uidTop;
  uidTop.objects = {"\x80\x05"};
  Keys keys = topLevelKeys(uidTop.build());
  ASSERT_TRUE(keys.keys) << keys.error;
  EXPECT_TRUE(KRSetContainsValue(keys.keys, KRSTR("KR$UID")));
  EXPECT_TRUE(Same(filtered(uidTop.build(), keySet({"KR$UID"})).plist, M({{"KR$UID", I(5)}})));
}

TEST(KRPropertyList, BinaryWriterSharesEqualValuesAndUsesSmallestSizes) {
  // The trailer is the last 32 bytes. The two sizes follow its six leading bytes, at 26 and 25
  // from the end, and the object count fills the eight bytes after them. The data must be long
  // enough to hold a trailer.
  auto trailer = [](const std::string& b) {
    struct {
      unsigned offsetSize, refSize;
      uint64_t count;
    } t{static_cast<unsigned char>(b[b.size() - 26]), static_cast<unsigned char>(b[b.size() - 25]), 0};
    for (size_t i = b.size() - 24; i < b.size() - 16; ++i) t.count = t.count << 8 | static_cast<unsigned char>(b[i]);
    return t;
  };
  // The array, "abc" once, 1 once, 1.0 apart from 1, true once.
  std::string b = write(P(A({S("abc"), S("abc"), I(1), I(1), R(1.0), Ref<KRTypeRef>(kKRBooleanTrue),
                               Ref<KRTypeRef>(kKRBooleanTrue)})),
                        kKRPropertyListBinaryFormat_v1_0);
  EXPECT_EQ(trailer(b).count, 5u);
  EXPECT_EQ(trailer(b).refSize, 1u);
  EXPECT_EQ(trailer(b).offsetSize, 1u);

  std::vector<Ref<KRTypeRef>> many;
  for (int i = 0; i < 300; ++i) many.push_back(I(i));
  b = write(P(A(many)), kKRPropertyListBinaryFormat_v1_0);
  // 301 objects are more than one byte can number, so references take two bytes. The array alone
  // needs over 600 bytes for them, which pushes later offsets past 255 but leaves them well under
  // 65536.
  EXPECT_EQ(trailer(b).count, 301u);
  EXPECT_EQ(trailer(b).refSize, 2u);
  EXPECT_EQ(trailer(b).offsetSize, 2u);

  // Strings are shared by text across many distinct ones, also those seen
  // again long after first: the array and 300 strings.
  std::vector<Ref<KRTypeRef>> texts;
  // The second round runs backwards, so the distance between equal strings varies: "text 299"
  // repeats at once, while "text 0" returns only as the last of the 600 entries.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 300; ++i) texts.push_back(S("text " + std::to_string(round ? 299 - i : i)));
  Ref<KRTypeRef> array = A(texts);
  b = write(P(array), kKRPropertyListBinaryFormat_v1_0);
  EXPECT_EQ(trailer(b).count, 301u);
  EXPECT_TRUE(Same(parse(b).plist, array));
}

TEST(KRPropertyList, WritersRejectWhatTheirFormCannotHold) {
  Ref<KRTypeRef> set = Ref<KRTypeRef>::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
  Ref<KRTypeRef> one = I(1);
  const void* numberKeys[] = {one.get()};
  const void* numberValues[] = {one.get()};
  Ref<KRTypeRef> numberKey = Ref<KRTypeRef>::adopt(KRDictionaryCreate(
      nullptr, numberKeys, numberValues, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The dictionary is made around the still empty array and then appended to it, so each holds the
  // other. Starting from the dictionary, the writer goes through "list" and element 0 and meets
  // the dictionary again, hence "list[0]" in the error.
  KRMutableArrayRef cyclic = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  Ref<KRTypeRef> inner = M({{"list", Ref<KRTypeRef>(static_cast<KRTypeRef>(cyclic))}});
  KRArrayAppendValue(cyclic, inner.get());

  struct Case {
    const char* name;
    // Each case owns one reference, either passed on by leak() or added by KRRetain for objects
    // that are also held outside the table. The release at the end of the loop gives it back.
    KRTypeRef value;
    KRPropertyListFormat format;
    const char* error;
  } cases[] = {
      {"set in XML", A({S("x"), set}).leak(), kKRPropertyListXMLFormat_v1_0,
       "A value of type KRSet cannot be written in XML (at [1])"},
      {"null in XML", M({{"n", A({Ref<KRTypeRef>(kKRNull)})}}).leak(), kKRPropertyListXMLFormat_v1_0,
       "A value of type KRNull cannot be written in XML (at n[0])"},
      {"UUID", A({Ref<KRTypeRef>::adopt(KRUUIDCreate(nullptr))}).leak(), kKRPropertyListBinaryFormat_v1_0,
       "A value of type KRUUID cannot be written in the binary form (at [0])"},
      {"number key", KRRetain(numberKey.get()), kKRPropertyListXMLFormat_v1_0, "A key of the dictionary at the top level is not a string"},
      {"cycle", KRRetain(inner.get()), kKRPropertyListBinaryFormat_v1_0, "Cycle in object graph at list[0]"},
      {"control character", S("bell\a").leak(), kKRPropertyListXMLFormat_v1_0,
       "A string holds the control character U+0007, which XML cannot hold, at the top level"},
      {"noncharacter", A({S("x\xEF\xBF\xBF")}).leak(), kKRPropertyListXMLFormat_v1_0,
       "A string holds the noncharacter U+FFFF, which XML cannot hold, at [0]"},
      {"date past 9999", D(1e13).leak(), kKRPropertyListXMLFormat_v1_0,
       "Date 1e+13 is outside the years 0000 to 9999 that XML dates can hold at the top level"},
      {"OpenStep", S("x").leak(), kKRPropertyListOpenStepFormat, "Writing the OpenStep form is not supported"},
      {"unknown format", S("x").leak(), 7, "Unknown property-list format 7"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(write(static_cast<KRPropertyListRef>(c.value), c.format, &error), "");
    EXPECT_EQ(error, c.error);
    // A string is valid as OpenStep although writing that form is refused, so for that case the
    // validity check would not agree with the writer.
    if (c.format != 7 && c.format != kKRPropertyListOpenStepFormat) {
      EXPECT_FALSE(KRPropertyListIsValid(static_cast<KRPropertyListRef>(c.value), c.format));
    }
    KRRelease(c.value);
  }
  // Breaks the cycle first. Releasing the array while it still holds the dictionary would leave
  // the two keeping each other alive.
  KRArrayRemoveAllValues(cyclic);
  KRRelease(cyclic);
}

TEST(KRPropertyList, IsValidFollowsEachForm) {
  // The number, the date and the boolean are what keep this tree out of the OpenStep form. The
  // textual one has nothing but strings, data and containers and is valid there.
  Ref<KRTypeRef> full = M({{"n", I(1)}, {"d", D(0)}, {"b", Ref<KRTypeRef>(kKRBooleanTrue)}, {"s", S("x")}});
  Ref<KRTypeRef> textual = M({{"s", S("x")}, {"a", A({S("y"), B("z")})}});
  EXPECT_TRUE(KRPropertyListIsValid(P(full), kKRPropertyListBinaryFormat_v1_0));
  EXPECT_TRUE(KRPropertyListIsValid(P(full), kKRPropertyListXMLFormat_v1_0));
  EXPECT_FALSE(KRPropertyListIsValid(P(full), kKRPropertyListOpenStepFormat)) << "OpenStep text has no numbers";
  EXPECT_TRUE(KRPropertyListIsValid(P(textual), kKRPropertyListOpenStepFormat));
  EXPECT_FALSE(KRPropertyListIsValid(P(textual), 3));
  // A null value is not valid, and asking about it must not crash.
  EXPECT_FALSE(KRPropertyListIsValid(nullptr, kKRPropertyListXMLFormat_v1_0));
}

// ---- Top-level keys and filtered reads ----------------------------------------------


TEST(KRPropertyList, TopLevelKeysAndFilteredReadsOfBothForms) {
  // The complete read serves as the reference for both the key count and the filtered values
  // below.
  Parsed whole = parse(fixture("Info.bplist"));
  ASSERT_TRUE(whole.plist) << whole.error;
  auto info = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(whole.plist.get()));
  for (const char* name : {"Info.bplist", "Info.plist"}) {
    SCOPED_TRACE(name);
    std::string bytes = fixture(name);
    Keys k = topLevelKeys(bytes);
    ASSERT_TRUE(k.keys) << k.error;
    // "Info." takes five characters, so the sixth, name[5], is 'b' for the binary file and 'p' for
    // the XML one.
    EXPECT_EQ(k.format, name[5] == 'b' ? kKRPropertyListBinaryFormat_v1_0 : kKRPropertyListXMLFormat_v1_0);
    EXPECT_EQ(KRSetGetCount(k.keys), KRDictionaryGetCount(info));
    EXPECT_TRUE(KRSetContainsValue(k.keys, KRSTR("KRBundleDocumentTypes")));

    // "NotThere" is in neither file. A wanted key that does not exist is passed over without an
    // error, so two entries are expected.
    Parsed f = filtered(bytes, keySet({"KRBundleIdentifier", "KRBundleDocumentTypes", "NotThere"}));
    ASSERT_TRUE(f.plist) << f.error;
    auto d = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(f.plist.get()));
    EXPECT_EQ(KRDictionaryGetCount(d), 2);
    for (const char* key : {"KRBundleIdentifier", "KRBundleDocumentTypes"})
      EXPECT_TRUE(Same(KRDictionaryGetValue(d, S(key).get()), KRDictionaryGetValue(info, S(key).get())));

    // An empty key set is a valid request and gives an empty dictionary. A null set is an error,
    // as checked further down.
    Parsed none = filtered(bytes, keySet({}));
    ASSERT_TRUE(none.plist);
    EXPECT_EQ(KRDictionaryGetCount(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(none.plist.get()))), 0);
  }
}

// Every width of big-endian integer the binary form uses, from bytes whose
// high bits are set (a sign or byte-order slip shows).
TEST(KRPropertyList, BinaryViewReadsBigEndianIntegersOfEveryWidth) {
  const uint8_t bytes[8] = {0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88};
  // Indexed by the width in bytes; entry 0 only fills the place and is never compared, since the
  // loop starts at 1.
  const uint64_t expected[9] = {0,
                                0xF1,
                                0xF1E2,
                                0xF1E2D3,
                                0xF1E2D3C4,
                                0xF1E2D3C4B5,
                                0xF1E2D3C4B5A6,
                                0xF1E2D3C4B5A697,
                                0xF1E2D3C4B5A69788};
  for (unsigned size = 1; size <= 8; ++size)
    EXPECT_EQ(kr::BinaryPropertyListView::readBE(bytes, size), expected[size]) << size;
}

TEST(KRPropertyList, BinaryTopLevelReadsDecodeNoOtherValue) {
  std::string bytes = withOneBadValue();
  // A full read fails on the bad value. The key listing and the read of "good" below succeed on
  // the same bytes, so neither may touch a value it was not asked for.
  EXPECT_EQ(parse(bytes).error, "Unknown object marker 0x70 at offset 28");
  Keys k = topLevelKeys(bytes);
  ASSERT_TRUE(k.keys) << k.error;
  EXPECT_EQ(KRSetGetCount(k.keys), 2);
  Parsed good = filtered(bytes, keySet({"good"}));
  ASSERT_TRUE(good.plist) << good.error;
  EXPECT_TRUE(Same(good.plist, M({{"good", S("value")}})));
  EXPECT_EQ(filtered(bytes, keySet({"bad"})).error, "Unknown object marker 0x70 at offset 28");
}

// Objects read in place, several with one reader: an object two of them
// name is decoded once and shared; one that does not decode leaves every
// value out, as the filtered read of those keys does.
TEST(KRPropertyList, BinaryObjectsReadTogetherShareAndFailTogether) {
  // {"a": "value", "b": "value" (the same object), "bad": an unknown marker}.
  Bplist b;
  // Keys are objects 1 to 3; the values are object 4 twice and then 5, the one that cannot be
  // decoded. There are six objects, so number 9 in the last case is out of range.
  b.objects = {"\xD3\x01\x02\x03\x04\x04\x05", "\x51" "a", "\x51" "b", "\x53" "bad", "\x55value", "\x70"};
  const std::string bytes = b.build();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  struct Case {
    const char* name;
    std::vector<uint64_t> objects;
    bool decoded;
  };
  const Case cases[] = {
      {"one object twice", {4, 4}, true},
      {"none", {}, true},
      {"one that does not decode", {4, 5}, false},
      {"one beyond the objects", {4, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slots start with a pointer that is neither null nor real. After a failure they must all
    // be null, so the call has to clear them itself, even the slot whose object was decoded before
    // the bad one. The starting value is never dereferenced.
    std::vector<KRPropertyListRef> values(c.objects.size(), reinterpret_cast<KRPropertyListRef>(1));
    KRStringRef error = nullptr;
    const Boolean done = _KRPropertyListCreateWithBinaryObjects(nullptr, data, bytes.size(), c.objects.data(),
                                                                c.objects.size(), kKRPropertyListImmutable,
                                                                values.data(), &error);
    EXPECT_EQ(done != 0, c.decoded);
    EXPECT_EQ(error != nullptr, !c.decoded);
    if (error) KRRelease(error);
    for (KRPropertyListRef value : values) {
      if (!c.decoded) {
        EXPECT_EQ(value, nullptr);
        continue;
      }
      EXPECT_TRUE(Same(value, S("value")));
      // Equal contents would not prove sharing, so the addresses are compared as well.
      EXPECT_EQ(value, values.front()) << "one object, decoded once";
    }
    // Every slot carries its own reference, even when two hold the same object: {4, 4} is released
    // twice.
    if (c.decoded)
      for (KRPropertyListRef value : values) KRRelease(value);
  }
  const uint64_t one = 4;
  KRPropertyListRef value = nullptr;
  // Data without a binary header is refused, and the caller may pass no place for the error. The
  // value must be null afterwards.
  EXPECT_FALSE(_KRPropertyListCreateWithBinaryObjects(nullptr, reinterpret_cast<const uint8_t*>("plain"), 5, &one, 1,
                                                      kKRPropertyListImmutable, &value, nullptr));
  EXPECT_EQ(value, nullptr);
}

TEST(KRPropertyList, TopLevelReadsNeedADictionary) {
  // Both forms must refuse a top-level array with the same words, so a caller need not know which
  // form it was given.
  std::string array = write(P(A({S("a")})), kKRPropertyListBinaryFormat_v1_0);
  for (const std::string& bytes : {array, write(P(A({S("a")})), kKRPropertyListXMLFormat_v1_0)}) {
    EXPECT_EQ(topLevelKeys(bytes).error, "Top-level object is not a dictionary");
    EXPECT_EQ(filtered(bytes, keySet({"a"})).error, "Top-level object is not a dictionary");
  }
  EXPECT_EQ(topLevelKeys("").error, "No property-list data (0 bytes)");
  EXPECT_EQ(filtered(array, nullptr).error, "No key set (NULL)");
}

// ---- Mutability ------------------------------------------------------------------------

TEST(KRPropertyList, MutabilityOptionsOfReadsAndDeepCopies) {
  // The same tree in three forms: one array under "list" with the string "s" and the bytes 00 01,
  // which base64 writes as "AAE=". The binary form is made by the writer under test.
  struct Input {
    const char* name;
    std::string bytes;
  } inputs[] = {
      {"XML", xmlDoc("<dict><key>list</key><array><string>s</string><data>AAE=</data></array></dict>")},
      {"binary", write(P(M({{"list", A({S("s"), B(std::string("\0\1", 2))})}})), kKRPropertyListBinaryFormat_v1_0)},
      {"OpenStep", "{ list = ( s, <0001> ); }"},
  };
  struct Expect {
    // containers covers the dictionary and the array, leaves the string and the data. No option
    // makes leaves mutable while containers stay immutable.
    KROptionFlags option;
    bool containers, leaves;
  } expects[] = {{kKRPropertyListImmutable, false, false},
                 {kKRPropertyListMutableContainers, true, false},
                 {kKRPropertyListMutableContainersAndLeaves, true, true}};
  // ASSERT_TRUE returns from the lambda only, which is why it must return void; the loop that
  // calls it carries on.
  auto check = [](KRTypeRef top, const Expect& e) {
    auto list = static_cast<KRArrayRef>(KRDictionaryGetValue(static_cast<KRDictionaryRef>(top), KRSTR("list")));
    ASSERT_TRUE(list);
    EXPECT_EQ(isMutable(top), e.containers);
    EXPECT_EQ(isMutable(list), e.containers);
    EXPECT_EQ(isMutable(KRArrayGetValueAtIndex(list, 0)), e.leaves) << "string";
    EXPECT_EQ(isMutable(KRArrayGetValueAtIndex(list, 1)), e.leaves) << "data";
  };
  for (auto& in : inputs) {
    Parsed original = parse(in.bytes);
    ASSERT_TRUE(original.plist) << in.name << ": " << original.error;
    for (auto& e : expects) {
      SCOPED_TRACE(std::string(in.name) + " option " + std::to_string(e.option));
      Parsed p = parse(in.bytes, e.option);
      ASSERT_TRUE(p.plist) << p.error;
      check(p.plist, e);
      EXPECT_TRUE(Same(p.plist, original.plist));
      // Every copy is made from the immutable original, so the mutability seen in it can come only
      // from the option.
      Ref<KRPropertyListRef> copy = kr::adopt(KRPropertyListCreateDeepCopy(nullptr, original.plist, e.option));
      ASSERT_TRUE(copy);
      check(copy, e);
      EXPECT_TRUE(Same(copy, original.plist));
      // The copy must be a new object even when both are immutable, unlike the plain copy that
      // isMutable relies on.
      EXPECT_NE(static_cast<KRTypeRef>(copy.get()), static_cast<KRTypeRef>(original.plist.get()));
      Parsed f = filtered(in.bytes, keySet({"list"}), e.option);
      ASSERT_TRUE(f.plist) << f.error;
      check(f.plist, e);
    }
  }
  // 3 is none of the known options. The reader explains that in its error, while the deep copy has
  // no error to fill and just returns null.
  EXPECT_EQ(parse(inputs[0].bytes, 3).error, "Unknown mutability option 3");
  EXPECT_EQ(KRPropertyListCreateDeepCopy(nullptr, parse(inputs[0].bytes).plist, 3), nullptr);
}

// ---- OpenStep text -------------------------------------------------------------------

TEST(KRPropertyList, OpenStepTextAndStringsFiles) {
  // OpenStep text has no numbers, so a bare 1 reads as the string "1". A key without a value
  // stands for itself, a trailing comma and spaces inside data are accepted, \101 is octal for
  // "A", and text with nothing but comments is an empty dictionary. The byte-order mark decides
  // how the text is decoded, and only then is it told apart from XML.
  struct Case {
    const char* name;
    std::string text;
    Ref<KRTypeRef> expected;
  } cases[] = {
      {"strings file", "/* Title */\n\"key\" = \"value\";\n// a note\n\"other\" = \"x\";\n",
       M({{"key", S("value")}, {"other", S("x")}})},
      {"unquoted words", "key = value; path = /usr/lib:$HOME-1.2_+;", M({{"key", S("value")}, {"path", S("/usr/lib:$HOME-1.2_+")}})},
      {"key alone", "\"same\";", M({{"same", S("same")}})},
      {"escapes", "\"e\" = \"\\n\\t\\\"\\\\\\U00e9\\101\\a\\'\";", M({{"e", S("\n\t\"\\\u00e9A\a'")}})},
      {"astral escape", "\"s\" = \"\\UD83D\\UDE00\";", M({{"s", S("\U0001F600")}})},
      {"raw UTF-8", "\"\u00e9\" = \"\U0001F600\";", M({{"\u00e9", S("\U0001F600")}})},
      {"braced", "{ a = (1, \"two\", ( ),); b = <0fbd 77>; c = {}; }",
       M({{"a", A({S("1"), S("two"), A({})})}, {"b", B("\x0f\xbd\x77")}, {"c", M({})}})},
      {"array", "( a, 'b c' )", A({S("a"), S("b c")})},
      {"string", "\"just text\"", S("just text")},
      {"comments only", "/* nothing */ // here\n", M({})},
      {"UTF-8 mark", "\xEF\xBB\xBF\"k\" = \"v\";", M({{"k", S("v")}})},
      {"UTF-16LE mark", utf16("\"k\" = \"v\";\n\"\u00e9\" = \"\U0001F600\";", false),
       M({{"k", S("v")}, {"\u00e9", S("\U0001F600")}})},
      {"UTF-16BE mark", utf16("\"k\" = \"v\";\n\"\u00e9\" = \"\U0001F600\";", true),
       M({{"k", S("v")}, {"\u00e9", S("\U0001F600")}})},
      {"UTF-16 XML", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist><string>\u00e9</string></plist>", false),
       S("\u00e9")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text);
    ASSERT_TRUE(p.plist) << p.error;
    // The expected format depends on the name of the case, so renaming "UTF-16 XML" would break
    // this check.
    EXPECT_EQ(p.format, std::string(c.name) == "UTF-16 XML" ? kKRPropertyListXMLFormat_v1_0 : kKRPropertyListOpenStepFormat);
    EXPECT_TRUE(Same(p.plist, c.expected));
  }
  Parsed strings = parse(fixture("InfoPlist.strings"));
  ASSERT_TRUE(strings.plist) << strings.error;
  EXPECT_TRUE(Same(strings.plist, M({{"KRBundleDisplayName", S("Quillmark \u2014 \"Notes\"")},
                                      {"KRBundleName", S("Quillmark")},
                                      {"QuillGreeting", S("Hello,\n\tworld \U0001F30D")}})));
}

// ---- Malformed input -------------------------------------------------------------------

TEST(KRPropertyList, MalformedInputGivesClearErrors) {
  // bp makes sound data from raw objects; with then spoils a single field of its own copy and
  // builds the bytes.
  auto bp = [](std::vector<std::string> objects) {
    Bplist b;
    b.objects = std::move(objects);
    return b;
  };
  auto with = [](Bplist b, auto change) {
    change(b);
    return b.build();
  };
  // A chain of 100,000 arrays, each naming the next. Every one takes five bytes, a marker and a
  // 4-byte reference, so object 512 starts at 8 + 512 * 5 = 2568, the offset at which the reader
  // must give up. The data passes 500,000 bytes, too much for short offsets. Recursion without a
  // limit could use up the stack here.
  std::string deepBinary = [] {
    Bplist b;
    b.offsetSize = 4;
    b.refSize = 4;
    for (uint32_t i = 0; i < 100000; ++i) b.objects.push_back("\xA1" + be(i + 1, 4));
    b.objects.push_back(std::string("\xA0", 1));
    return b.build();
  }();
  const std::string lol = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY lol \"lol\">\n"
                          "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n]>\n<plist><string>&lol2;</string></plist>\n";
  const std::string xxe = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY xxe SYSTEM \"file:///etc/passwd\">\n]>\n"
                          "<plist><string>&xxe;</string></plist>\n";
  struct Case {
    const char* name;
    std::string bytes;
    // Null where the exact text is not fixed. Cutting the file at 1500 bytes makes ordinary
    // content stand where the trailer should be, so the test asks only for some error.
    const char* error;
  } cases[] = {
      {"empty", "", "No property-list data (0 bytes)"},
      // Binary: header and trailer.
      {"too short", "bplist00\x08", "Binary property list of 9 bytes is too short to hold an object and a trailer"},
      {"version", "bplist15" + std::string(33, '\0'), "Unsupported binary property-list version \"15\""},
      {"truncated", fixture("Info.bplist").substr(0, 1500), nullptr},
      {"offset size 0", with(bp({"\x08"}), [](Bplist& b) { b.offsetSize = 0; }), "Trailer at offset 9 gives an invalid offset size 0"},
      {"ref size 9", with(bp({"\x08"}), [](Bplist& b) { b.refSize = 9; }),
       "Trailer at offset 10 gives an invalid object reference size 9"},
      {"no objects", with(bp({"\x08"}), [](Bplist& b) { b.count = 0; }), "Trailer at offset 10 gives no objects"},
      {"top out of range", with(bp({"\x08"}), [](Bplist& b) { b.top = 3; }), "Top object 3 is out of range (1 objects)"},
      {"table before objects", with(bp({"\x08"}), [](Bplist& b) { b.tableOffset = 4; }), "Offset table offset 4 is out of range"},
      {"table past the end", with(bp({"\x08"}), [](Bplist& b) { b.tableOffset = 1000; }),
       "Offset table offset 1000 is out of range"},
      {"table into trailer", with(bp({"\x08"}), [](Bplist& b) { b.count = 5; }),
       "Offset table of 5 objects at offset 9 runs into the trailer"},
      // Binary: offsets and references.
      {"offset past objects", with(bp({"\x08"}), [](Bplist& b) { b.offsets = {{0, 200}}; }), "Offset 200 of object 0 is out of range"},
      {"offset in header", with(bp({"\x08"}), [](Bplist& b) { b.offsets = {{0, 3}}; }), "Offset 3 of object 0 is out of range"},
      {"reference out of range", bp({"\xA1\x07", "\x08"}).build(), "Object reference 7 is out of range (2 objects)"},
      {"self cycle", bp({std::string("\xA1\x00", 2)}).build(), "Cycle in object graph at object 0"},
      {"indirect cycle", bp({"\xD1\x01\x02", "\x51k", std::string("\xA1\x00", 2)}).build(), "Cycle in object graph at object 0"},
      {"deep nesting", deepBinary, "Nesting deeper than 512 levels at offset 2568"},
      // Binary: counts and lengths.
      {"huge array count", bp({"\xAF\x13" + be(uint64_t{1} << 62, 8)}).build(),
       "Count 4611686018427387904 at offset 8 exceeds the remaining 0 bytes"},
      {"huge data count", bp({"\x4F\x12" + be(0xFFFFFFFF, 4) + "ab"}).build(),
       "Count 4294967295 at offset 8 exceeds the remaining 2 bytes"},
      {"string too long", bp({"\x55" "ab"}).build(), "Count 5 at offset 8 exceeds the remaining 2 bytes"},
      {"UTF-16 too long", bp({"\x62" "abc"}).build(), "Count 2 at offset 8 exceeds the remaining 3 bytes"},
      {"dictionary too long", bp({std::string("\xD2\x00\x00", 3)}).build(), "Count 2 at offset 8 exceeds the remaining 2 bytes"},
      {"truncated integer", bp({std::string("\x13\x00\x01", 3)}).build(), "Unexpected end of data at offset 9"},
      {"truncated date", bp({std::string("\x33\x00", 2)}).build(), "Unexpected end of data at offset 9"},
      {"truncated count", bp({"\x5F"}).build(), "Unexpected end of data at offset 9"},
      {"bad count marker", bp({"\x5F\x20"}).build(), "Invalid count marker 0x20 at offset 9"},
      // Binary: objects.
      {"unknown marker", bp({"\x70"}).build(), "Unknown object marker 0x70 at offset 8"},
      {"fill as object", bp({"\x0F"}).build(), "Unknown object marker 0x0f at offset 8"},
      {"1-byte real", bp({std::string("\x21\x00\x00", 3)}).build(), "Unknown object marker 0x21 at offset 8"},
      {"wide integer", bp({"\x14" + be(1, 8) + be(0, 8)}).build(), "Integer at offset 8 does not fit in 64 bits"},
      {"key not a string", bp({"\xD1\x01\x02", "\x08", "\x08"}).build(), "Dictionary key at offset 11 is not a string"},
      {"non-ASCII string", bp({"\x52\xC3\xA9"}).build(), "Non-ASCII byte in ASCII string at offset 8"},
      {"lone surrogate", bp({std::string("\x61\xD8\x00", 3)}).build(), "Unpaired surrogate in UTF-16 string at offset 8"},
      {"wide UID", bp({"\x88" + std::string(9, '\1')}).build(), "UID of 9 bytes at offset 8 is too large"},
      // XML.
      {"unknown tag", xmlDoc("<foo/>"), "Unknown XML element <foo> at line 3"},
      {"bad base64", xmlDoc("<data>ab$c</data>"), "Invalid character '$' in base64 data at line 3"},
      {"truncated base64", xmlDoc("<data>abcde</data>"), "Truncated base64 data at line 3"},
      {"bad month", xmlDoc("<date>2001-13-01T00:00:00Z</date>"), "Invalid date \"2001-13-01T00:00:00Z\" at line 3"},
      {"no leap day", xmlDoc("<date>2001-02-29T00:00:00Z</date>"), "Invalid date \"2001-02-29T00:00:00Z\" at line 3"},
      {"no zone", xmlDoc("<date>2001-01-01T00:00:00</date>"), "Invalid date \"2001-01-01T00:00:00\" at line 3"},
      {"bad integer", xmlDoc("<integer>12a</integer>"), "Invalid integer \"12a\" at line 3"},
      {"integer too large", xmlDoc("<integer>99999999999999999999</integer>"),
       "Integer \"99999999999999999999\" at line 3 is out of the 64-bit range"},
      {"beyond unsigned 64-bit", xmlDoc("<integer>18446744073709551616</integer>"),
       "Integer \"18446744073709551616\" at line 3 is out of the 64-bit range"},
      {"bad real", xmlDoc("<real>1.5x</real>"), "Invalid real \"1.5x\" at line 3"},
      {"value without key", xmlDoc("<dict><string>a</string></dict>"), "Missing <key> before <string> at line 3"},
      {"key without value", xmlDoc("<dict><key>a</key></dict>"), "Missing value for key \"a\" in <dict> ending at line 3"},
      {"two keys", xmlDoc("<dict><key>a</key><key>b</key></dict>"), "Missing value for key \"a\" at line 3"},
      {"key outside dict", xmlDoc("<array><key>a</key></array>"), "<key> outside a <dict> at line 3"},
      {"two top values", xmlDoc("<string>a</string><string>b</string>"), "More than one top-level value at line 3"},
      {"stray text", xmlDoc("<dict>oops</dict>"), "Unexpected text \"oops\" at line 3"},
      {"element in string", xmlDoc("<string>a<b/></string>"), "Unexpected element <b> inside <string> at line 3"},
      {"text in true", xmlDoc("<true>yes</true>"), "Unexpected text inside <true> at line 3"},
      {"no value", "<plist></plist>", "No property list value in the XML document"},
      {"tag mismatch", xmlDoc("<string>a</plist>"), "XML syntax error at line 3: Opening and ending tag mismatch: string line 3 and plist"},
      {"undefined entity", xmlDoc("<string>&foo;</string>"), "XML syntax error at line 3: Entity 'foo' not defined"},
      {"billion laughs", lol, "Entity declarations are not allowed (entity \"lol\" at line 3)"},
      {"external entity", xxe, "Entity declarations are not allowed (entity \"xxe\" at line 3)"},
      {"deep XML", "<plist>" + repeat("<array>", 100000), "Nesting deeper than 512 levels at line 1"},
      {"not UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist><string>\xA3" "ege</string></plist>\n",
       "XML syntax error at line 2: Input is not proper UTF-8, indicate encoding ! Bytes: 0xA3 0x65 0x67 0x65"},
      {"undecodable", "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>\n<plist><string>\xA3" "ege</string></plist>\n",
       "XML encoding error at line 1: input conversion failed due to input error, bytes 0xA3 0x65 0x67 0x65"},
      // OpenStep text.
      {"unterminated string", "\"a\" = \"b;\n", "Unterminated string starting at line 1"},
      {"missing semicolon", "\"a\" = \"b\"\n\"c\" = \"d\";", "Unexpected '\"' at line 2, expected ';'"},
      {"unterminated comment", "\"a\" = \"b\"; /* no end\n", "Unterminated comment starting at line 1"},
      {"bad hex", "<0fz>", "Invalid character 'z' in data at line 1"},
      {"odd hex", "<0fb>", "Odd number of hex digits in data at line 1"},
      {"unterminated data", "<0f", "Unterminated data starting at line 1"},
      {"unpaired escape", "\"\\UD83D\"", "Unpaired surrogate \\UD83D at line 1"},
      {"deep text", repeat("(", 100000), "Nesting deeper than 512 levels at line 1"},
      {"trailing garbage", "(a) b", "Unexpected 'b' after the top-level value at line 1"},
      {"unclosed dictionary", "{ a = b;", "Unexpected end of text at line 1, expected '}'"},
      {"container key", "{ (a) = b; }", "Dictionary key at line 1 is not a string"},
      {"invalid UTF-8", "\"\xff\"", "Invalid UTF-8 at offset 1"},
      {"odd UTF-16", "\xFF\xFE" "a", "UTF-16 text has an odd number of bytes"},
      {"UTF-16 lone surrogate", std::string("\xFF\xFE\x00\xD8", 4), "Unpaired surrogate in UTF-16LE text"},
  };
  ::testing::internal::CaptureStderr();  // bad input is reported to the caller, never printed
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lengths are judged against the bytes left before the offset table. A UTF-16 count of 2 needs
    // four bytes, so three are too few, and a dictionary of 2 needs four references, so two are
    // too few.
    Parsed p = parse(c.bytes);
    // Only EXPECT checks are used in this loop. A fatal one would leave the function with stderr
    // still captured.
    EXPECT_FALSE(p.plist);
    if (c.error) {
      EXPECT_EQ(p.error, c.error);
    } else {
      EXPECT_FALSE(p.error.empty());
    }
    // Mutable reads must refuse the same inputs. Their messages are not compared here, though
    // parse still checks that there is one.
    for (KROptionFlags option : {kKRPropertyListMutableContainers, kKRPropertyListMutableContainersAndLeaves})
      EXPECT_FALSE(parse(c.bytes, option).plist);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(KRPropertyList, SharedReferencesAreDecodedOnce) {
  // Forty arrays, each holding the next one twice: 2^40 paths through 41 objects.
  Bplist b;
  // Object i names object i + 1 twice, and the last pair leads to object 40, the value true.
  for (uint8_t i = 0; i < 40; ++i) b.objects.push_back(std::string("\xA2") + char(i + 1) + char(i + 1));
  b.objects.push_back("\x09");
  std::string bytes = b.build();
  Parsed immutable = parse(bytes);
  // Only the existence of the result is checked. Same follows every reference anew and would walk
  // all 2^40 paths.
  ASSERT_TRUE(immutable.plist) << immutable.error;
  // A mutable array cannot stand in two places, since changing one would change the other, so each
  // reference needs a copy. The reader has to stop that growth early instead of trying to build
  // it.
  EXPECT_EQ(parse(bytes, kKRPropertyListMutableContainers).error, "Shared references expand the data more than 16-fold");
  // The same with one long string referenced 60,000 times by mutable leaves.
  Bplist strings;
  strings.offsetSize = 4;
  // The first object is an array of 60,000 one-byte references to object 1, a string of 20,000
  // characters. Separate mutable strings would take 1.2 billion characters from some 80,000 bytes
  // of input. Shared immutable ones take the string once, so the plain read succeeds.
  strings.objects = {"\xAF\x11" + be(60000, 2) + std::string(60000, '\x01'), "\x5F\x11" + be(20000, 2) + std::string(20000, 's')};
  std::string fanIn = strings.build();
  ASSERT_TRUE(parse(fanIn).plist);
  EXPECT_EQ(parse(fanIn, kKRPropertyListMutableContainersAndLeaves).error,
            "Shared references expand the data more than 16-fold");
  // Objects a container drops (the first value of a repeated key, the second
  // of two equal set members) may be referenced again later.
  Bplist repeated;
  // The top array names objects 1, 5, 3 and 6. Object 1 has the key "k" twice, with "a" (3) and
  // then "b" (4), and the later value wins. Object 5 is a set of 4 and 6, both "b", so one member
  // remains. Objects 3 and 6 appear again in the array and must still be usable after being
  // dropped, so their references have to balance.
  repeated.objects = {"\xA4\x01\x05\x03\x06", "\xD2\x02\x02\x03\x04", "\x51k", "\x51" "a", "\x51" "b",
                      "\xC2\x04\x06", "\x51" "b"};
  for (KROptionFlags option : {kKRPropertyListImmutable, kKRPropertyListMutableContainersAndLeaves}) {
    Parsed p = parse(repeated.build(), option);
    ASSERT_TRUE(p.plist) << p.error;
    auto top = static_cast<KRArrayRef>(static_cast<KRTypeRef>(p.plist.get()));
    ASSERT_EQ(KRArrayGetCount(top), 4);
    EXPECT_TRUE(Same(KRArrayGetValueAtIndex(top, 0), M({{"k", S("b")}})));
    EXPECT_EQ(KRSetGetCount(static_cast<KRSetRef>(KRArrayGetValueAtIndex(top, 1))), 1);
    EXPECT_TRUE(Same(KRArrayGetValueAtIndex(top, 2), S("a")));
    EXPECT_TRUE(Same(KRArrayGetValueAtIndex(top, 3), S("b")));
  }
  // So may a key that a filtered read passes over.
  Bplist skipped;
  // The data is {"skip": "x", "want": "skip"}, where the last value is the same object as the
  // first key. The read passes over that key and then needs its object as a value.
  skipped.objects = {"\xD2\x01\x03\x02\x01", "\x54skip", "\x51x", "\x54want"};
  for (KROptionFlags option : {kKRPropertyListImmutable, kKRPropertyListMutableContainersAndLeaves}) {
    Parsed f = filtered(skipped.build(), keySet({"want"}), option);
    ASSERT_TRUE(f.plist) << f.error;
    EXPECT_TRUE(Same(f.plist, M({{"want", S("skip")}})));
  }
  // A little sharing is fine in every mode.
  Bplist small;
  // The array holds object 1 twice, and object 1 is an array with false in it. Two copies of so
  // small an object stay under the 16-fold limit, so the mutable read succeeds.
  small.objects = {"\xA2\x01\x01", "\xA1\x02", "\x08"};
  Parsed p = parse(small.build(), kKRPropertyListMutableContainers);
  ASSERT_TRUE(p.plist) << p.error;
  EXPECT_TRUE(Same(p.plist, A({A({Ref<KRTypeRef>(kKRBooleanFalse)}), A({Ref<KRTypeRef>(kKRBooleanFalse)})})));
}
