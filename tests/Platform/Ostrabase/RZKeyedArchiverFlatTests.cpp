// Archives of top-level keyed objects: whether written directly or by the
// general archiver, they must read back as the general archiver's archive.
#include "Kelvane/KRPropertyList.h"
#include "OstrabaseTestSupport.h"

using namespace oztest;

namespace {

Ref<const kr::Object> tree(KRDataRef data) {
  return Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(
      KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr)));
}

Ref<KRDataRef> general(const std::vector<const kr::Object*>& objects, const std::vector<KRStringRef>& keys) {
  auto archiver = RZKeyedArchiver::initRequiringSecureCoding(true);
  for (size_t i = 0; i < objects.size(); ++i) archiver->encodeObject(objects[i], keys[i]);
  return archiver->finishEncoding();
}

struct Case {
  const char* name;
  std::vector<Any> objects;
};

TEST(RZKeyedArchiverObjects, ReadBackAsTheGeneralArchive) {
  Any shared = any(str("shared").get());
  std::vector<Any> many;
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
  const Ref<KRSetRef> allowed = rz::classSet({RZClass::string(), RZClass::mutableString(), RZClass::number(),
                                              RZClass::array()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const kr::Object*> objects;
    std::vector<Ref<KRStringRef>> ownKeys;
    std::vector<KRStringRef> keys;
    for (size_t i = 0; i < c.objects.size(); ++i) {
      objects.push_back(c.objects[i].get());
      ownKeys.push_back(str(std::to_string(i).c_str()));
      keys.push_back(ownKeys.back().get());
    }
    Ref<const RZError> error;
    Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithObjects(objects, keys, true, &error);
    ASSERT_TRUE(data) << describe(error);
    Ref<const kr::Object> written = tree(data);
    ASSERT_TRUE(written);
    EXPECT_TRUE(KREqual(written.get(), tree(general(objects, keys)).get())) << describe(written);
    auto u = RZKeyedUnarchiver::initForReadingFromData(data, &error);
    ASSERT_TRUE(u) << describe(error);
    for (size_t i = 0; i < objects.size(); ++i) {
      Any back = u->decodeObjectOfClasses(allowed.get(), keys[i]);
      ASSERT_EQ(u->error(), nullptr) << describe(u->error());
      EXPECT_TRUE(back.get() == objects[i] || KREqual(back.get(), objects[i])) << i;
      if (objects[i]) {
        EXPECT_EQ(rz::classOf(back.get()), rz::classOf(objects[i])) << i;
      }
    }
    if (objects.size() == 2 && objects[0] == objects[1]) {
      EXPECT_EQ(u->decodeObjectOfClasses(allowed.get(), keys[0]).get(), u->decodeObjectOfClasses(allowed.get(), keys[1]).get());
    }
  }
}

TEST(RZKeyedArchiverObjects, RefusedClassesAndUnarchivableObjectsStillFail) {
  Ref<KRStringRef> key = str("0");
  KRStringRef keys[] = {key.get()};
  // A string read where only numbers are allowed.
  Ref<KRStringRef> word = str("text");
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
  const kr::Object* odd[] = {aClass.get()};
  Ref<const RZError> error;
  EXPECT_FALSE(RZKeyedArchiver::archivedDataWithObjects(odd, keys, true, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), RZCoderInvalidValueError);
}

}  // namespace
