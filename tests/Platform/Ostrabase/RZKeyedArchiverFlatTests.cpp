// Archives of top-level keyed objects: whether written directly or by the
// general archiver, they must read back as the general archiver's archive,
// and reading them directly must give what the general unarchiver gives.
#include "Kelvane/KRPropertyList.h"
#include "OstrabaseTestSupport.h"

using namespace oztest;

namespace {

// Comparing parsed trees makes the check independent of how the bytes are laid out. Data that
// cannot be parsed gives a null tree.
Ref<const kr::Object> tree(KRDataRef data) {
  return Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(
      KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr)));
}

// The yardstick for the direct path: each object is encoded on its own under the key at the same
// index, so keys must be at least as long as objects.
Ref<KRDataRef> general(const std::vector<const kr::Object*>& objects, const std::vector<KRStringRef>& keys) {
  auto archiver = RZKeyedArchiver::initRequiringSecureCoding(true);
  for (size_t i = 0; i < objects.size(); ++i) archiver->encodeObject(objects[i], keys[i]);
  return archiver->finishEncoding();
}

// What the general unarchiver reads: the objects, or the error's code.
struct Reading {
  std::vector<Any> objects;
  // Zero means that the reading succeeded. On failure objects is empty, so two readings can be
  // compared without caring how far each one got.
  int64_t error = 0;
};

// Goes key by key and stops at the first failure. An error can come from opening the data, when u
// is null, or later from the unarchiver itself; either way the objects already read are dropped
// and only the code is kept.
Reading readGenerally(KRDataRef data, const std::vector<KRSetRef>& classes, const std::vector<KRStringRef>& keys) {
  Reading r;
  Ref<const RZError> error;
  auto u = RZKeyedUnarchiver::initForReadingFromData(data, &error);
  for (size_t i = 0; u && i < keys.size() && !u->error(); ++i) r.objects.push_back(u->decodeObjectOfClasses(classes[i], keys[i]));
  if (u && u->error()) error = Ref<const RZError>(u->error());
  if (error) r = Reading{{}, error->code()};
  return r;
}

// Reads all keys with one call, which must leave the output empty when it fails. A failure without
// an error becomes -1, so it is not taken for the 0 that means success.
Reading readAtOnce(KRDataRef data, const std::vector<KRSetRef>& classes, const std::vector<KRStringRef>& keys) {
  Reading r;
  Ref<const RZError> error;
  if (!RZKeyedUnarchiver::unarchivedObjectsOfClasses(data, classes, keys, r.objects, &error)) {
    EXPECT_TRUE(r.objects.empty());
    r = Reading{{}, error ? error->code() : -1};
  }
  return r;
}

// The ASSERT lines leave this helper but not its caller, so a caller that wants to stop has to ask
// for failures itself.
void expectSameReading(const Reading& a, const Reading& b, const std::string& where) {
  ASSERT_EQ(a.error, b.error) << where;
  ASSERT_EQ(a.objects.size(), b.objects.size()) << where;
  for (size_t i = 0; i < a.objects.size(); ++i) {
    const kr::Object* x = a.objects[i].get();
    const kr::Object* y = b.objects[i].get();
    // The address test comes first because it also accepts two nulls; KREqual is reached only with
    // two real objects.
    EXPECT_TRUE(x == y || (x && y && KREqual(x, y))) << where << " object " << i;
    if (x && y) {
      // Equal content is not enough: the class and, for numbers, the stored number type must match
      // too, so a value read back in another width is noticed.
      EXPECT_EQ(rz::classOf(x), rz::classOf(y)) << where << " object " << i;
      if (x->typeID() == KRNumberGetTypeID() && y->typeID() == KRNumberGetTypeID()) {
        EXPECT_EQ(KRNumberGetType(rz::handle<KRNumberRef>(x)), KRNumberGetType(rz::handle<KRNumberRef>(y))) << where;
      }
    }
  }
}

// The position of an object gives its key: the first is stored under "0", the second under "1".
struct Case {
  const char* name;
  std::vector<Any> objects;
};

// The arguments of a small call ("abc", 300, null and 2.5 under the keys "0"
// to "3") and their direct archive.
struct SmallCall {
  // Members are built in the order they are declared. The two vectors hold bare pointers to what
  // the members above them own, and data is made from both vectors, so this order must stay.
  Any text = any(str("abc").get()), n = any(num(300).get()), r = any(dbl(2.5).get());
  Ref<KRStringRef> k0 = str("0"), k1 = str("1"), k2 = str("2"), k3 = str("3");
  std::vector<const kr::Object*> objects = {text.get(), n.get(), nullptr, r.get()};
  std::vector<KRStringRef> keys = {k0.get(), k1.get(), k2.get(), k3.get()};
  Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithObjects(objects, keys, true, nullptr);
};

TEST(RZKeyedArchiverObjects, ReadBackAsTheGeneralArchive) {
  Any shared = any(str("shared").get());
  std::vector<Any> many;
  // Every third entry is a string of i characters, from the empty one at 0 up to 30 at i = 30. The
  // others are powers of two up to 2 to the 31st, which no longer fits a signed 32-bit integer.
  for (int i = 0; i < 32; ++i) many.push_back(i % 3 ? any(num(int64_t{1} << i).get()) : any(str(std::string(i, 'x').c_str()).get()));
  auto mutableText = Ref<KRMutableStringRef>::adopt(KRStringCreateMutableCopy(nullptr, 0, str("changing")));
  const Case cases[] = {
      {"none", {}},
      {"string and number", {any(str("benchmark").get()), any(num(4242).get())}},
      {"empty and long strings", {any(str("").get()), any(str("a string longer than fifteen characters").get())}},
      {"integer widths", {any(num(0).get()), any(num(255).get()), any(num(256).get()), any(num(70000).get()),
                          any(num(int64_t{1} << 40).get()), any(num(-1).get()), any(num(INT64_MIN).get())}},
      {"reals", {any(dbl(0.5).get()), any(dbl(-1e300).get())}},
      {"nulls among values", {nullptr, any(str("b").get()), nullptr}},
      {"one object twice", {shared, shared}},
      {"a mutable string", {any(mutableText.get())}},
      {"32 objects", many},
      // Not written directly: the general archiver's own archive.
      {"non-ASCII string", {any(str("caf\xC3\xA9").get())}},
      {"boolean", {any(kKRBooleanTrue)}},
      {"array", {any(array({any(str("x").get())}).get())}},
      {"32-bit real", {[] { float f = 1.5f; return Any::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberFloat32Type, &f))); }()}},
  };
  // RZClass::null is not in the set, yet the case with nulls passes: a null pointer in the list is
  // read back as null without a class check. Booleans are read as numbers.
  const Ref<KRSetRef> allowed = rz::classSet({RZClass::string(), RZClass::mutableString(), RZClass::number(),
                                              RZClass::array()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const kr::Object*> objects;
    std::vector<Ref<KRStringRef>> ownKeys;
    std::vector<KRStringRef> keys;
    for (size_t i = 0; i < c.objects.size(); ++i) {
      objects.push_back(c.objects[i].get());
      // ownKeys keeps the strings alive. Growing that vector moves the references but not the
      // strings, so the bare pointers in keys stay good.
      ownKeys.push_back(str(std::to_string(i).c_str()));
      keys.push_back(ownKeys.back().get());
    }
    Ref<const RZError> error;
    Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithObjects(objects, keys, true, &error);
    ASSERT_TRUE(data) << describe(error);
    Ref<const kr::Object> written = tree(data);
    ASSERT_TRUE(written);
    // Whether the direct or the general path wrote the data, the tree must equal the one the
    // general archiver makes from the same input.
    EXPECT_TRUE(KREqual(written.get(), tree(general(objects, keys)).get())) << describe(written);
    auto u = RZKeyedUnarchiver::initForReadingFromData(data, &error);
    ASSERT_TRUE(u) << describe(error);
    for (size_t i = 0; i < objects.size(); ++i) {
      // One unarchiver reads all keys, so an object stored once for two keys can come back as the
      // same object.
      Any back = u->decodeObjectOfClasses(allowed.get(), keys[i]);
      ASSERT_EQ(u->error(), nullptr) << describe(u->error());
      EXPECT_TRUE(back.get() == objects[i] || KREqual(back.get(), objects[i])) << i;
      if (objects[i]) {
        EXPECT_EQ(rz::classOf(back.get()), rz::classOf(objects[i])) << i;
      }
    }
    std::vector<KRSetRef> sets(objects.size(), allowed.get());
    Reading direct = readAtOnce(data, sets, keys);
    expectSameReading(direct, readGenerally(data, sets, keys), "flat");
    // Here the reader that takes all keys at once gets the general archiver's bytes, so its result
    // may not depend on who wrote the archive.
    expectSameReading(readAtOnce(general(objects, keys), sets, keys), readGenerally(data, sets, keys), "general");
    // Holds just for the case that stores one object twice. Both readers must return a single
    // shared object, not two equal ones.
    if (objects.size() == 2 && objects[0] == objects[1]) {
      EXPECT_EQ(direct.objects[0].get(), direct.objects[1].get());
      EXPECT_EQ(u->decodeObjectOfClasses(allowed.get(), keys[0]).get(), u->decodeObjectOfClasses(allowed.get(), keys[1]).get());
    }
  }
}

// The direct writer's bytes stay what they are: peers and stored archives
// compare and keep them, so a change of object numbering, of a marker or of
// a size shows here.
TEST(RZKeyedArchiverObjects, DirectArchivesKeepTheirBytes) {
  const SmallCall call;
  ASSERT_TRUE(call.data);
  std::string hex;
  // The bytes are taken as unsigned, so the shift gives an index from 0 to 15 even for bytes of
  // 0x80 and above; 0x62 becomes "62".
  for (unsigned char c : bytesOf(call.data.get())) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  EXPECT_EQ(hex,
            "62706c6973743030d50102030405060708090a59246172636869766572582476657273696f6e5824636c61737365735824"
            "6f626a656374735424746f705f100f525a4b6579656441726368697665721001a20e0fa40b101316d4191c1f221a1d2023"
            "55246e756c6c5624636c617373517658525a537472696e6758525a4e756d626572d20c0d1112100053616263d20c0d1415"
            "100111012cd20c0d171810012340040000000000005130a11b10015131a11e10025132a12110005133a124100308131d26"
            "2f383d4f51545962686f717a83888a8e9395989d9fa8aaacaeb0b2b4b6b8babcbe00000000000001010000000000000025"
            "000000000000000000000000000000c0");
}

TEST(RZKeyedArchiverObjects, RefusedClassesAndUnarchivableObjectsStillFail) {
  Ref<KRStringRef> key = str("0");
  KRStringRef keys[] = {key.get()};
  // A string read where only numbers are allowed.
  Ref<KRStringRef> word = str("text");
  // The Any is a temporary that ends with this statement; word is what keeps the string alive for
  // the archiver.
  const kr::Object* text[] = {any(word.get()).get()};
  Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithObjects(text, keys, true, nullptr);
  ASSERT_TRUE(data);
  auto u = RZKeyedUnarchiver::initForReadingFromData(data, nullptr);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->decodeObjectOfClasses(rz::classSet({RZClass::number()}).get(), key.get()));
  ASSERT_TRUE(u->error());
  EXPECT_EQ(u->error()->code(), RZCoderReadCorruptError);
  // A core object the archive cannot hold.
  Any aClass = any(RZClass::string());
  // This is the class object itself and not an instance of the class.
  const kr::Object* odd[] = {aClass.get()};
  Ref<const RZError> error;
  EXPECT_FALSE(RZKeyedArchiver::archivedDataWithObjects(odd, keys, true, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), RZCoderInvalidValueError);
}

// Every change of one byte of a flat archive (to each of a few values) reads
// directly as the general unarchiver reads it: the same objects or the same
// error.
TEST(RZKeyedArchiverObjects, DamagedArchivesReadDirectlyAsTheGeneralUnarchiverReadsThem) {
  const SmallCall call;
  const std::vector<KRStringRef>& keys = call.keys;
  KRDataRef data = call.data.get();
  ASSERT_TRUE(data);
  // The null at key "2" is declared as a string in both lists; having no object there must not
  // upset either reader.
  Ref<KRSetRef> strings = rz::classSet({RZClass::string()}), numbers = rz::classSet({RZClass::number()});
  // As declared, and with the first two argument's classes swapped (refused).
  const std::vector<std::vector<KRSetRef>> declarations = {{strings, numbers, strings, numbers},
                                                           {numbers, strings, strings, numbers}};
  const std::string original = bytesOf(data);
  for (const auto& classes : declarations) {
    // Checks the undamaged bytes first. With the swapped classes this already compares two
    // refusals, which must carry the same code.
    expectSameReading(readAtOnce(data, classes, keys), readGenerally(data, classes, keys), "undamaged");
    for (size_t at = 0; at < original.size(); ++at) {
      // The last two values are computed from the byte itself: 0x51 is also tried as 0x50 and
      // 0x52, and adding 1 to 0xFF wraps to 0. A value equal to the byte changes nothing, and the
      // readings must still agree.
      for (uint8_t value : {uint8_t(0x00), uint8_t(0x01), uint8_t(0x0F), uint8_t(0x10), uint8_t(0x13), uint8_t(0x23),
                            uint8_t(0x30), uint8_t(0x51), uint8_t(0xA1), uint8_t(0xD2), uint8_t(0xFF),
                            uint8_t(original[at] ^ 0x01), uint8_t(original[at] + 1)}) {
        std::string damaged = original;
        damaged[at] = static_cast<char>(value);
        Ref<KRDataRef> d = bytes(damaged);
        expectSameReading(readAtOnce(d, classes, keys), readGenerally(d, classes, keys),
                          "byte " + std::to_string(at) + " = " + std::to_string(value));
        // Stops at the first difference. Without this, one fault in a reader would be reported
        // again for a great many byte and value pairs.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
