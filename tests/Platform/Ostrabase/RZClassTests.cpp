#include "OstrabaseTestSupport.h"

#include <atomic>

using namespace oztest;

namespace {

// A small hierarchy: Animal <- Dog, and a stand-in that answers for Dog.
class Animal : public RZObject {
  RZ_DECLARE_CLASS(Animal);
  static Ref<Animal> make() { return Ref<Animal>::adopt(new Animal); }

 protected:
  Animal() = default;
};

class Dog final : public Animal {
  RZ_DECLARE_CLASS(Dog);
  static Ref<Dog> make() { return Ref<Dog>::adopt(new Dog); }
  // Decoding a Dog makes an Animal: that decoder must not count as Dog's.
};

// Derives from RZObject and shares no C++ base with Dog other than that, so treating it as a Dog
// in memory would be wrong even though it claims to be one.
class DogStandIn final : public RZObject {
  RZ_DECLARE_CLASS(DogStandIn);
  static Ref<DogStandIn> make() { return Ref<DogStandIn>::adopt(new DogStandIn); }
  // Asks Dog's class about its whole chain rather than comparing with Dog alone, so the claim
  // covers Animal as well. Its own class still answers yes through the base method.
  bool isKindOfClass(const RZClass* cls) const noexcept override {
    return RZObject::isKindOfClass(cls) || Dog::staticClass()->isSubclassOfClass(cls);
  }
  // Membership is exact, so only Dog is added here. Animal stays false, as it does for a real Dog.
  bool isMemberOfClass(const RZClass* cls) const noexcept override {
    return cls == Dog::staticClass() || RZObject::isMemberOfClass(cls);
  }
};

// A value-like class: equal when the numbers are, copyable.
class Counter final : public RZObject {
  RZ_DECLARE_CLASS(Counter);
  static Ref<Counter> make(int n) {
    auto c = Ref<Counter>::adopt(new Counter);
    c->n = n;
    return c;
  }
  int n = 0;
  // The cast gives null for an object of another class, which makes the comparison false without
  // reading a number that is not there.
  bool equals(const kr::Object& other) const noexcept override {
    const Counter* o = rz::cast<Counter>(&other);
    return o && o->n == n;
  }
  // Built from the same number that equals() compares, so equal counters hash alike, as hashed
  // collections need. Change the two together.
  KRHashCode hash() const noexcept override { return static_cast<KRHashCode>(n); }
  // Makes a new object even though the result is const, so a copy is equal to its source but not
  // identical to it.
  Ref<const RZObject> copy() const override { return make(n); }
  Ref<RZObject> mutableCopy() const override { return make(n); }
};

}  // namespace

// The second argument is the superclass the library records, and it should agree with the C++
// base. The text is the name used for look-ups and descriptions, so Dog is found as "OZDog".
RZ_REGISTER_CLASS_NAMED(Animal, RZObject, "OZAnimal");
RZ_REGISTER_CLASS_NAMED(Dog, Animal, "OZDog");
RZ_REGISTER_CLASS_NAMED(DogStandIn, RZObject, "OZDogStandIn");
RZ_REGISTER_CLASS_NAMED(Counter, RZObject, "OZCounter");

TEST(RZClass, NamesFindClassesAndBack) {
  // Each row is checked in both directions, name to class and class to name. The table mixes value
  // classes, library objects and a class registered by this test.
  struct Case {
    const char* name;
    const RZClass* cls;
  } cases[] = {
      {"RZObject", RZClass::object()},         {"RZString", RZClass::string()},
      {"RZMutableString", RZClass::mutableString()}, {"RZArray", RZClass::array()},
      {"RZMutableArray", RZClass::mutableArray()},   {"RZDictionary", RZClass::dictionary()},
      {"RZMutableDictionary", RZClass::mutableDictionary()}, {"RZNumber", RZClass::number()},
      {"RZData", RZClass::data()},             {"RZMutableData", RZClass::mutableData()},
      {"RZDate", RZClass::date()},             {"RZURL", RZClass::url()},
      {"RZUUID", RZClass::uuid()},             {"RZSet", RZClass::set()},
      {"RZMutableSet", RZClass::mutableSet()}, {"RZOrderedSet", RZClass::orderedSet()},
      {"RZMutableOrderedSet", RZClass::mutableOrderedSet()}, {"RZNull", RZClass::null()},
      {"RZError", RZError::staticClass()},     {"OZDog", Dog::staticClass()},
      {"RZKeyedArchiver", RZKeyedArchiver::staticClass()}, {"RZCoder", RZCoder::staticClass()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.cls, nullptr);
    EXPECT_EQ(RZClassFromString(str(c.name)), c.cls);
    EXPECT_EQ(text(RZStringFromClass(c.cls)), c.name);
    // A class is itself an object here, and its description is the bare name, without the address
    // that an instance shows.
    EXPECT_EQ(describe(c.cls), c.name);
  }
  // Unknown names and null input give null in either direction rather than an error.
  EXPECT_EQ(RZClassFromString(str("OZNoSuchClass")), nullptr);
  EXPECT_EQ(RZClassFromString(nullptr), nullptr);
  EXPECT_EQ(RZStringFromClass(nullptr), nullptr);
}

TEST(RZClass, RegisteredAtLoadBeforeAnyUse) {
  // OZCounter's staticClass() is called by nothing before this look-up.
  const RZClass* cls = RZClassFromString(str("OZCounter"));
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls, Counter::staticClass());
  // The superclass is the one named at registration.
  EXPECT_EQ(cls->superclass(), RZClass::object());
}

// Shape defines initWithCoder and Plain does not, and secure coding support follows from that.
// Library classes such as RZError and the string class support it too.
TEST(RZClass, DecodersAreOnlyAClassOwn) {
  EXPECT_TRUE(Shape::staticClass()->supportsSecureCoding());
  EXPECT_NE(Shape::staticClass()->decoder(), nullptr);
  EXPECT_FALSE(Plain::staticClass()->supportsSecureCoding());
  EXPECT_EQ(Plain::staticClass()->decoder(), nullptr);
  EXPECT_TRUE(RZError::staticClass()->supportsSecureCoding());
  EXPECT_TRUE(RZClass::string()->supportsSecureCoding());
}

TEST(RZClass, KindsOfValues) {
  Ref<KRMutableStringRef> mutableText = kr::adopt(KRStringCreateMutable(nullptr, 0));
  Ref<KRMutableArrayRef> mutableList = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  Ref<KRMutableDictionaryRef> mutableMap = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  Ref<KRMutableDataRef> mutableBytes = kr::adopt(KRDataCreateMutable(nullptr, 0));
  Ref<KRMutableSetRef> mutableSet = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  Ref<KRMutableOrderedSetRef> mutableOrdered = kr::adopt(KROrderedSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
  Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, str("file:///tmp/"), nullptr));
  Ref<KRDateRef> date = kr::adopt(KRDateCreate(nullptr, 0));
  // The member field is the exact class expected, kinds lists classes that must answer yes, and
  // notKinds those that must answer no. The rows fix some less obvious rules: a mutable value is
  // also of the immutable kind but not the reverse, a boolean is a number, and an ordered set is
  // not a set.
  struct Case {
    const char* what;
    Any obj;
    const RZClass* member;
    std::vector<const RZClass*> kinds;
    std::vector<const RZClass*> notKinds;
  } cases[] = {
      {"string", any(str("x").get()), RZClass::string(), {RZClass::string(), RZClass::object()},
       {RZClass::mutableString(), RZClass::number()}},
      {"mutable string", any(mutableText.get()), RZClass::mutableString(),
       {RZClass::string(), RZClass::mutableString(), RZClass::object()}, {RZClass::data()}},
      {"array", any(array({}).get()), RZClass::array(), {RZClass::array()}, {RZClass::mutableArray(), RZClass::set()}},
      {"mutable array", any(mutableList.get()), RZClass::mutableArray(), {RZClass::array(), RZClass::mutableArray()},
       {RZClass::mutableSet()}},
      {"mutable dictionary", any(mutableMap.get()), RZClass::mutableDictionary(),
       {RZClass::dictionary(), RZClass::mutableDictionary()}, {RZClass::array()}},
      {"mutable data", any(mutableBytes.get()), RZClass::mutableData(), {RZClass::data(), RZClass::mutableData()},
       {RZClass::string()}},
      {"mutable set", any(mutableSet.get()), RZClass::mutableSet(), {RZClass::set(), RZClass::mutableSet()},
       {RZClass::orderedSet()}},
      {"mutable ordered set", any(mutableOrdered.get()), RZClass::mutableOrderedSet(),
       {RZClass::orderedSet(), RZClass::mutableOrderedSet()}, {RZClass::set()}},
      {"number", any(num(3).get()), RZClass::number(), {RZClass::number()}, {RZClass::string()}},
      {"boolean", any(kKRBooleanTrue), RZClass::number(), {RZClass::number()}, {RZClass::null()}},
      {"null", any(kKRNull), RZClass::null(), {RZClass::null(), RZClass::object()}, {RZClass::number()}},
      {"uuid", any(uuid.get()), RZClass::uuid(), {RZClass::uuid()}, {RZClass::data()}},
      {"url", any(url.get()), RZClass::url(), {RZClass::url()}, {RZClass::string()}},
      {"date", any(date.get()), RZClass::date(), {RZClass::date()}, {RZClass::number()}},
      {"dictionary", any(dict({}).get()), RZClass::dictionary(), {RZClass::dictionary()}, {RZClass::array()}},
      {"set", any(set({}).get()), RZClass::set(), {RZClass::set()}, {RZClass::orderedSet()}},
      {"data", any(bytes("ab").get()), RZClass::data(), {RZClass::data()}, {RZClass::mutableData()}},
      {"class object", any(RZClass::string()), nullptr, {RZClass::object()}, {RZClass::string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The class object row expects null: a class has no class of its own to report, though it
    // still counts as an RZObject. That is why the member check below is guarded.
    EXPECT_EQ(rz::classOf(c.obj), c.member);
    if (c.member) {
      EXPECT_TRUE(rz::isMemberOf(c.obj, c.member));
    }
    for (const RZClass* k : c.kinds) EXPECT_TRUE(rz::isKindOf(c.obj, k)) << k->name();
    for (const RZClass* k : c.notKinds) EXPECT_FALSE(rz::isKindOf(c.obj, k)) << k->name();
  }
  // Being of a kind and being a member part ways here: the mutable string passed as a kind of
  // string above, yet it is not a member of the string class.
  EXPECT_FALSE(rz::isMemberOf(any(mutableText.get()), RZClass::string()));
  EXPECT_FALSE(rz::isMemberOf(any(mutableList.get()), RZClass::array()));
  EXPECT_FALSE(rz::isMemberOf(any(array({}).get()), RZClass::mutableArray()));
  // A null object is of no kind, and no object is of a null class; both questions answer false.
  EXPECT_FALSE(rz::isKindOf(nullptr, RZClass::object()));
  EXPECT_FALSE(rz::isKindOf(any(num(1).get()), nullptr));
}

TEST(RZClass, KindsOfObjects) {
  Ref<Dog> dog = Dog::make();
  Ref<Animal> animal = Animal::make();
  Ref<DogStandIn> standIn = DogStandIn::make();
  EXPECT_TRUE(rz::isKindOf(dog, Animal::staticClass()));
  EXPECT_TRUE(rz::isKindOf(dog, RZClass::object()));
  EXPECT_TRUE(rz::isMemberOf(dog, Dog::staticClass()));
  // Membership does not climb to the superclass, unlike the kind check three lines up.
  EXPECT_FALSE(rz::isMemberOf(dog, Animal::staticClass()));
  EXPECT_FALSE(rz::isKindOf(animal, Dog::staticClass()));
  EXPECT_FALSE(rz::isKindOf(dog, RZClass::string()));
  EXPECT_EQ(rz::classOf(dog), Dog::staticClass());

  // The stand-in answers for Dog in the class tests, but a cast follows its
  // real class and never hands it out as a Dog.
  EXPECT_TRUE(rz::isKindOf(standIn, Dog::staticClass()));
  EXPECT_TRUE(rz::isKindOf(standIn, Animal::staticClass()));
  EXPECT_TRUE(rz::isMemberOf(standIn, Dog::staticClass()));
  EXPECT_EQ(rz::cast<Dog>(standIn.get()), nullptr);
  // A cast to a base class succeeds and keeps the same object, while the next line shows that a
  // plain Animal is not turned into a Dog.
  EXPECT_EQ(rz::cast<Animal>(dog.get()), dog.get());
  EXPECT_EQ(rz::cast<Dog>(animal.get()), nullptr);
  EXPECT_EQ(rz::cast<Dog>(any(str("x").get())), nullptr);
}

TEST(RZClass, KindOfClassSets) {
  Ref<KRSetRef> classes = rz::classSet({RZClass::string(), Animal::staticClass()});
  EXPECT_EQ(KRSetGetCount(classes), 2);
  EXPECT_TRUE(rz::isKindOfClasses(any(str("x").get()), classes));
  // Dog is not in the set itself; it matches through its superclass Animal.
  EXPECT_TRUE(rz::isKindOfClasses(Dog::make(), classes));
  EXPECT_FALSE(rz::isKindOfClasses(any(num(1).get()), classes));
  // A null object and a null set both answer false, so callers need no check of their own for a
  // yes or no.
  EXPECT_FALSE(rz::isKindOfClasses(nullptr, classes));
  EXPECT_FALSE(rz::isKindOfClasses(any(str("x").get()), nullptr));
  // A set holding something other than classes ignores it.
  Ref<KRSetRef> mixed = set({any(str("RZString").get()), any(RZClass::number())});
  // The string in the set spells a class name but is not looked up as one, so a string value finds
  // no match. The number class beside it still works.
  EXPECT_FALSE(rz::isKindOfClasses(any(str("x").get()), mixed));
  EXPECT_TRUE(rz::isKindOfClasses(any(num(1).get()), mixed));
}

TEST(RZObject, DescriptionsEqualityAndCopies) {
  Ref<Counter> a = Counter::make(7);
  Ref<Counter> b = Counter::make(7);
  Ref<Dog> dog = Dog::make();
  char expected[64];
  // The default description is the registered name and the object's address. The expected text is
  // made with %p from the same pointer, so the address must be printed in the platform's own form.
  std::snprintf(expected, sizeof expected, "<OZDog %p>", static_cast<const void*>(dog.get()));
  EXPECT_EQ(describe(dog), expected);
  EXPECT_EQ(text(rz::debugDescription(dog)), expected);
  EXPECT_TRUE(KREqual(a.get(), b.get()));
  EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
  // Both sides here are RZObjects, so the answer comes from Counter's failed cast and not from
  // comparing numbers.
  EXPECT_FALSE(KREqual(a.get(), dog.get())) << "objects of another class are never equal";
  // Dog does not override equals(), so two separate dogs differ although they hold no data that
  // could differ.
  EXPECT_FALSE(KREqual(dog.get(), Dog::make().get())) << "the default is identity";

  Any copied = rz::copy(a);
  ASSERT_TRUE(copied);
  // Counter's copy() makes a new object, so the pointers must differ while the values stay equal.
  EXPECT_NE(copied.get(), a.get());
  EXPECT_TRUE(KREqual(copied.get(), a.get()));
  EXPECT_FALSE(rz::copy(dog)) << "a class without copy() cannot be copied";
  EXPECT_FALSE(rz::mutableCopy(dog));
}

TEST(RZObject, CopiesOfValues) {
  Ref<KRStringRef> s = str("text");
  Any copied = rz::copy(any(s.get()));
  // Compares pointers, not contents: no second string may be made.
  EXPECT_EQ(copied.get(), rz::object(s.get())) << "an immutable value copies as itself";
  Ref<kr::Object> mutableText = rz::mutableCopy(any(s.get()));
  ASSERT_TRUE(mutableText);
  EXPECT_TRUE(rz::isMemberOf(mutableText, RZClass::mutableString()));
  KRStringAppendCString(rz::handle<KRMutableStringRef>(mutableText.get()), "!", kKRStringEncodingUTF8);
  EXPECT_EQ(text(rz::handle<KRStringRef>(mutableText.get())), "text!");
  Any frozen = rz::copy(mutableText);
  // Copying a mutable string gives one of the immutable class that holds the text as it was
  // appended to, "text!".
  EXPECT_TRUE(rz::isMemberOf(frozen, RZClass::string()));
  EXPECT_EQ(text(rz::handle<KRStringRef>(frozen.get())), "text!");

  Ref<KRArrayRef> list = array({any(num(1).get()), any(str("a").get())});
  Ref<kr::Object> grown = rz::mutableCopy(any(list.get()));
  ASSERT_TRUE(grown);
  // Growing the copy must leave its source alone: the list keeps 2 items while the copy goes to 3.
  KRArrayAppendValue(rz::handle<KRMutableArrayRef>(grown.get()), num(2));
  EXPECT_EQ(KRArrayGetCount(list), 2);
  EXPECT_EQ(KRArrayGetCount(rz::handle<KRArrayRef>(grown.get())), 3);
  Any n = rz::copy(any(num(5).get()));
  // Compares by value only, so this does not demand the same object back as the string check above
  // does.
  EXPECT_TRUE(KREqual(n.get(), num(5).get()));
  EXPECT_FALSE(rz::mutableCopy(any(num(5).get()))) << "numbers have no mutable variant";
}
