/*
 * Checks keyed archives from both ends: what is written must read back equal and with the same
 * class, and what cannot be written or read must fail with a certain code and explanation.
 * Ordinary archives come from archive and are read with unarchive, which returns the result and
 * the error together. Damaged ones are made either by editing the parsed tree (treeOf, entryOf,
 * then dataOf) or by putting a tree together with handMade. In such a tree the objects are
 * numbered by their place in "$objects", with the null entry at 0, and the classes by their place
 * in "$classes". Small classes near the end probe failure policies, replacement objects and errors
 * raised by an object itself.
 */
#include "Kelvane/KRPropertyList.h"
#include "OstrabaseTestSupport.h"

#include <functional>

using namespace oztest;

namespace {

// Lists no mutable class, and yet the round trip reads mutable strings and collections with this
// set: allowing a class also admits its mutable variant. The reverse does not hold, as the refusal
// of a plain string where RZMutableString is asked for shows.
const std::vector<const RZClass*>& valueClasses() {
  static const std::vector<const RZClass*> all = {
      RZClass::string(), RZClass::number(), RZClass::data(),       RZClass::date(), RZClass::url(),
      RZClass::uuid(),   RZClass::null(),   RZClass::array(),      RZClass::set(),  RZClass::orderedSet(),
      RZClass::dictionary()};
  return all;
}

Ref<KRSetRef> classes(std::initializer_list<const RZClass*> list) { return rz::classSet(list); }

Ref<KRSetRef> allValues() {
  std::vector<const void*> v(valueClasses().begin(), valueClasses().end());
  return kr::adopt(KRSetCreate(nullptr, v.data(), static_cast<KRIndex>(v.size()), &kKRTypeSetCallBacks));
}

// A failed write is reported, but the test goes on with null data, because EXPECT does not return.
Ref<KRDataRef> archive(const kr::Object* root, bool secure = true) {
  Ref<const RZError> error;
  Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(root, secure, &error);
  EXPECT_TRUE(data) << describe(error);
  return data;
}

// The archive's tree, to be changed by a test, and the bytes of a tree.
Ref<KRMutableDictionaryRef> treeOf(KRDataRef data) {
  // The containers come back mutable so that a test can change entries in place; the plain option
  // would give a tree that cannot be edited.
  auto tree = KRPropertyListCreateWithData(nullptr, data, kKRPropertyListMutableContainers, nullptr, nullptr);
  return Ref<KRMutableDictionaryRef>::adopt(rz::handle<KRMutableDictionaryRef>(static_cast<const kr::Object*>(tree)));
}
// Writes the binary format again after a change, so a refusal is due to the changed content and
// not to another file format.
Ref<KRDataRef> dataOf(KRDictionaryRef tree) {
  return kr::adopt(KRPropertyListCreateData(nullptr, rz::object(tree), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
}
// The result belongs to the tree and is valid while the tree lives. Treating it as mutable is
// right only for trees that came from treeOf.
KRMutableArrayRef objectsOf(KRMutableDictionaryRef tree) {
  return rz::handle<KRMutableArrayRef>(static_cast<const kr::Object*>(KRDictionaryGetValue(tree, str("$objects"))));
}
// The index is the number other entries use to refer to this one. It starts at 1 here, since entry
// 0 is the "$null" string and not a dictionary.
KRMutableDictionaryRef entryOf(KRMutableDictionaryRef tree, KRIndex index) {
  return rz::handle<KRMutableDictionaryRef>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(objectsOf(tree), index)));
}
// Under a key, an object is referred to by an array holding its number: ref(1) gives [1]. A bare
// number there would read as an integer value.
Ref<KRArrayRef> ref(int64_t index) { return array({any(num(index).get())}); }

// Builds an archive by hand: entries after the null entry, class names, top.
Ref<KRDataRef> handMade(std::initializer_list<const char*> classNames, std::vector<Ref<KRDictionaryRef>> entries,
                        Ref<KRDictionaryRef> top) {
  // The first entry passed in becomes object 1, after "$null". The names are numbered from 0, so
  // {"$class", 0} means the first name in the list.
  std::vector<const kr::Object*> names;
  std::vector<Ref<KRStringRef>> keep;
  // keep owns the strings while names holds bare pointers to them, so keep has to live until the
  // class list has retained them.
  for (const char* n : classNames) keep.push_back(str(n)), names.push_back(any(keep.back().get()));
  std::vector<const void*> objects = {str("$null").leak()};
  for (auto& e : entries) objects.push_back(e.get());
  std::vector<const void*> nameValues(names.begin(), names.end());
  Ref<KRArrayRef> classList = kr::adopt(KRArrayCreate(nullptr, nameValues.data(), static_cast<KRIndex>(nameValues.size()), &kKRTypeArrayCallBacks));
  Ref<KRArrayRef> objectList = kr::adopt(KRArrayCreate(nullptr, objects.data(), static_cast<KRIndex>(objects.size()), &kKRTypeArrayCallBacks));
  // The array holds its own reference to "$null" by now; this drops the one that leak handed over.
  // The other elements are still owned by entries.
  KRRelease(objects[0]);
  Ref<KRDictionaryRef> tree = dict({{"$archiver", any(str("RZKeyedArchiver").get())},
                                    {"$version", any(num(1).get())},
                                    {"$classes", any(classList.get())},
                                    {"$objects", any(objectList.get())},
                                    {"$top", any(top.get())}});
  return dataOf(tree);
}

// The outcome of one read, good or bad. Both members are null when the archived root was null, so
// the error and not the result tells whether reading failed.
struct Failure {
  Any result;
  Ref<const RZError> error;
  std::string debug() const {
    return error ? text(rz::handle<KRStringRef>(error->userInfoValue(RZDebugDescriptionErrorKey))) : "(no error)";
  }
};

Failure unarchive(KRSetRef allowed, KRDataRef data) {
  Failure f;
  f.result = RZKeyedUnarchiver::unarchivedObjectOfClasses(allowed, data, &f.error);
  return f;
}

}  // namespace

TEST(RZKeyedArchiver, RoundTripsEveryValueKind) {
  Ref<KRMutableStringRef> mutableText = kr::adopt(KRStringCreateMutable(nullptr, 0));
  KRStringAppendCString(mutableText, "grows", kKRStringEncodingUTF8);
  float f = 0.1f;
  Ref<KRNumberRef> single = kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat32Type, &f));
  Ref<KRURLRef> base = kr::adopt(KRURLCreateWithString(nullptr, str("file:///Applications/"), nullptr));
  Ref<KRURLRef> relative = kr::adopt(KRURLCreateWithString(nullptr, str("Mail.app/"), base));
  KRUUIDBytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromUUIDBytes(nullptr, b));
  Ref<KRDateRef> date = kr::adopt(KRDateCreate(nullptr, 123456.5));
  Ref<KROrderedSetRef> ordered;
  {
    // z comes before a on purpose: a set that lost its order, or sorted its members, would not be
    // equal afterwards.
    Ref<KRStringRef> z = str("z"), a = str("a");
    const void* v[] = {z.get(), a.get()};
    ordered = kr::adopt(KROrderedSetCreate(nullptr, v, 2, &kKRTypeSetCallBacks));
  }
  // Keys of two kinds, a number and a string, so the dictionary cannot be stored as a plain map
  // with string keys.
  Ref<KRDictionaryRef> numberKeys;
  {
    const void* k[] = {num(1).leak(), str("two").leak()};
    const void* v[] = {str("one").leak(), array({any(kKRNull)}).leak()};
    numberKeys = kr::adopt(KRDictionaryCreate(nullptr, k, v, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // The dictionary has retained keys and values; this returns the four references that leak left
    // with the test.
    for (const void* x : {k[0], k[1], v[0], v[1]}) KRRelease(x);
  }
  // The mutable copies test that being mutable survives the archive, which equal content alone
  // would not show.
  Ref<kr::Object> mutableList = rz::mutableCopy(any(array({any(num(1).get())}).get()));
  Ref<kr::Object> mutableMap = rz::mutableCopy(any(dict({{"k", any(num(1).get())}}).get()));
  Ref<kr::Object> mutableBytes = rz::mutableCopy(any(bytes("xyz").get()));
  Ref<kr::Object> mutableMembers = rz::mutableCopy(any(set({any(num(1).get())}).get()));
  Ref<kr::Object> mutableOrdered = rz::mutableCopy(any(ordered.get()));
  struct Case {
    const char* what;
    Any value;
    // The class expected back. Both booleans expect the number class, as they have none of their
    // own here.
    const RZClass* member;
  } cases[] = {
      {"mutable array", mutableList, RZClass::mutableArray()},
      {"mutable dictionary", mutableMap, RZClass::mutableDictionary()},
      {"mutable data", mutableBytes, RZClass::mutableData()},
      {"mutable set", mutableMembers, RZClass::mutableSet()},
      {"mutable ordered set", mutableOrdered, RZClass::mutableOrderedSet()},
      {"string", any(str("héllo \u2603").get()), RZClass::string()},
      {"empty string", any(str("").get()), RZClass::string()},
      {"string holding NUL", any(kr::makeString(std::string_view("a\0b", 3)).get()), RZClass::string()},
      {"mutable string", any(mutableText.get()), RZClass::mutableString()},
      {"integer", any(num(INT64_MIN).get()), RZClass::number()},
      {"double", any(dbl(-2.5e-300).get()), RZClass::number()},
      {"float", any(single.get()), RZClass::number()},
      {"true", any(kKRBooleanTrue), RZClass::number()},
      {"false", any(kKRBooleanFalse), RZClass::number()},
      {"data", any(bytes(std::string("\0\1\2", 3)).get()), RZClass::data()},
      {"empty data", any(bytes("").get()), RZClass::data()},
      {"date", any(date.get()), RZClass::date()},
      {"absolute URL", any(base.get()), RZClass::url()},
      {"relative URL", any(relative.get()), RZClass::url()},
      {"UUID", any(uuid.get()), RZClass::uuid()},
      {"null", any(kKRNull), RZClass::null()},
      {"array", any(array({any(num(1).get()), any(array({any(str("in").get())}).get())}).get()), RZClass::array()},
      {"empty array", any(array({}).get()), RZClass::array()},
      {"set", any(set({any(num(1).get()), any(str("x").get())}).get()), RZClass::set()},
      {"ordered set", any(ordered.get()), RZClass::orderedSet()},
      {"dictionary", any(dict({{"a", any(num(1).get())}, {"b", any(dict({}).get())}}).get()), RZClass::dictionary()},
      {"dictionary with other keys", any(numberKeys.get()), RZClass::dictionary()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Failure back = unarchive(allValues(), archive(c.value));
    ASSERT_TRUE(back.result) << back.debug();
    EXPECT_TRUE(KREqual(back.result.get(), c.value.get())) << describe(back.result) << " vs " << describe(c.value);
    // Checked apart from equality, so a mutable array that came back immutable, or the other way
    // round, fails here.
    EXPECT_TRUE(rz::isMemberOf(back.result, c.member)) << rz::classOf(back.result)->name();
  }
  Failure back = unarchive(allValues(), archive(any(relative.get())));
  ASSERT_TRUE(back.result);
  // The relative URL must come back with its base as a separate part and not be flattened into one
  // absolute address.
  EXPECT_TRUE(KREqual(KRURLGetBaseURL(rz::handle<KRURLRef>(back.result.get())), base.get())) << "the base travels";
  Failure null = unarchive(allValues(), archive(nullptr));
  EXPECT_FALSE(null.result);
  EXPECT_FALSE(null.error) << "a null root is no error";
}

// Builds a graph in which one shape appears twice and another has a parent, first with a cycle and
// then without.
TEST(RZKeyedArchiver, ObjectsWithNestedAndSharedObjects) {
  Ref<Shape> root = Shape::make("root", 4);
  Ref<Shape> shared = Shape::make("shared", 3);
  Ref<Shape> other = Shape::make("other", 5);
  other->parent = root;  // not a cycle: root is not reached from other's values while root is written
  shared->filled = true;
  shared->area = 0.5;
  // shared is listed first and last, with other between them, to check below that both places lead
  // to one object again.
  root->children = {shared, other, shared};
  Ref<const RZError> error;
  Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(root, true, &error);
  ASSERT_FALSE(data) << "other's parent is root, which is being written: a cycle";
  EXPECT_EQ(error->code(), RZCoderInvalidValueError);

  // The new parent cuts the only way from other back to root, so the same graph can now be
  // written.
  other->parent = Shape::make("elsewhere", 0);
  data = archive(root);
  Failure back = unarchive(classes({Shape::staticClass()}), data);
  ASSERT_TRUE(back.result) << back.debug();
  // A borrowed pointer; back.result keeps the whole graph alive for the checks that follow.
  const Shape* s = rz::cast<Shape>(back.result.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(text(s->name), "root");
  EXPECT_EQ(s->sides, 4);
  ASSERT_EQ(s->children.size(), 3u);
  EXPECT_EQ(s->children[0].get(), s->children[2].get()) << "a shared object comes back shared";
  EXPECT_NE(s->children[0].get(), s->children[1].get());
  EXPECT_EQ(text(s->children[0]->name), "shared");
  EXPECT_TRUE(s->children[0]->filled);
  EXPECT_EQ(s->children[0]->area, 0.5);
  ASSERT_TRUE(s->children[1]->parent);
  EXPECT_EQ(text(s->children[1]->parent->name), "elsewhere");
  EXPECT_FALSE(s->parent);
}

TEST(RZKeyedArchiver, KeyedPrimitivesAtTheTopLevel) {
  // Values are written straight to the archiver under keys of their own, without a root object.
  Ref<RZKeyedArchiver> a = RZKeyedArchiver::initRequiringSecureCoding(true);
  a->encodeInt32(-7, str("i32"));
  a->encodeInt64(INT64_MAX, str("i64"));
  a->encodeInteger(42, str("int"));
  a->encodeBool(true, str("yes"));
  a->encodeDouble(2.75, str("d"));
  a->encodeBytes(reinterpret_cast<const uint8_t*>("raw"), 3, str("bytes"));
  // A null object is still recorded under its key, so the reader can tell it from a key that was
  // never written.
  a->encodeObject(nullptr, str("nothing"));
  Ref<KRDataRef> data = a->finishEncoding();
  ASSERT_TRUE(data);
  // Finishing twice is allowed and gives the same data object, not a second archive.
  EXPECT_EQ(a->finishEncoding().get(), data.get());

  Ref<const RZError> error;
  Ref<RZKeyedUnarchiver> u = RZKeyedUnarchiver::initForReadingFromData(data, &error);
  ASSERT_TRUE(u) << describe(error);
  EXPECT_TRUE(u->requiresSecureCoding());
  EXPECT_EQ(u->decodeInt32ForKey(str("i32")), -7);
  EXPECT_EQ(u->decodeInt64ForKey(str("i64")), INT64_MAX);
  EXPECT_EQ(u->decodeIntegerForKey(str("int")), 42);
  EXPECT_TRUE(u->decodeBoolForKey(str("yes")));
  EXPECT_EQ(u->decodeDoubleForKey(str("d")), 2.75);
  EXPECT_EQ(u->decodeDoubleForKey(str("int")), 42.0) << "integers read as doubles";
  size_t length = 0;
  const uint8_t* raw = u->decodeBytesForKey(str("bytes"), &length);
  ASSERT_EQ(length, 3u);
  // The bytes have no terminator, so the string is built with the length that was returned.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 3), "raw");
  EXPECT_TRUE(u->containsValueForKey(str("nothing")));
  EXPECT_FALSE(u->decodeObjectOfClass(RZClass::string(), str("nothing")));
  // Absent keys answer empty values without failing.
  EXPECT_FALSE(u->containsValueForKey(str("absent")));
  EXPECT_EQ(u->decodeInt64ForKey(str("absent")), 0);
  EXPECT_FALSE(u->decodeBoolForKey(str("absent")));
  // length still holds 3 from the read above; an absent key must set it to 0 as well as return
  // null.
  EXPECT_EQ(u->decodeBytesForKey(str("absent"), &length), nullptr);
  EXPECT_EQ(length, 0u);
  // This has to come before the failing read below. The first error stays with the unarchiver, so
  // later reads could no longer show that absent keys are harmless.
  EXPECT_EQ(u->error(), nullptr);
  // A value out of int32's range fails.
  EXPECT_EQ(u->decodeInt32ForKey(str("i64")), 0);
  // INT64_MAX is not cut down to 32 bits: the read gives 0, and only the error tells this 0 from a
  // stored one.
  ASSERT_NE(u->error(), nullptr);
  EXPECT_EQ(u->error()->code(), RZCoderReadCorruptError);
  // The same key gave -7 earlier. After an error a 0 means nothing, so a decoder must look at the
  // error before it uses a value.
  EXPECT_EQ(u->decodeInt32ForKey(str("i32")), 0) << "a failed coder answers nothing more";
}

// Each refusal gives the documented code and says what was wrong.
TEST(RZKeyedArchiver, RefusesWhatTheReaderDidNotAllowOrCannotRead) {
  Ref<Shape> named = Shape::make("n", 1);
  Ref<KRDataRef> shapeData = archive(named);
  // Gives a copy of the shape archive with one keyed value replaced, or removed if value is null.
  // The tree is parsed anew on each call, so the changes of one case do not reach another.
  auto changedShape = [&](const char* key, const kr::Object* value) {
    Ref<KRMutableDictionaryRef> tree = treeOf(shapeData);
    // Entry 1 is the root shape. Its encoded values are in "$keys", apart from the class number in
    // "$class".
    KRMutableDictionaryRef keys = rz::handle<KRMutableDictionaryRef>(
        static_cast<const kr::Object*>(KRDictionaryGetValue(entryOf(tree, 1), str("$keys"))));
    if (value)
      KRDictionarySetValue(keys, str(key), value);
    else
      KRDictionaryRemoveValue(keys, str(key));
    return dataOf(tree);
  };
  // A top level whose root is object 1, the first entry given to handMade.
  Ref<KRDictionaryRef> rootTop = dict({{"root", any(ref(1).get())}});
  // In the hand-made rows, collections list their elements as bare object numbers. The cyclic
  // array is object 1 with the elements [1], so it holds itself, and the null element is [0],
  // which points at "$null". The reference to object 9 fails because that table has just the null
  // entry, and class number 3 fails because no class names were given. Reading the shape of class
  // Plain needs an insecure archive, as a secure one would already be refused while writing.
  struct Case {
    const char* what;
    Ref<KRDataRef> data;
    Ref<KRSetRef> allowed;
    int64_t code;
    const char* says;
  } cases[] = {
      {"class not allowed", archive(any(num(1).get())), classes({RZClass::string()}), RZCoderReadCorruptError,
       "class RZNumber where only RZString are allowed"},
      {"element not allowed", archive(any(array({any(str("a").get()), any(num(2).get())}).get())),
       classes({RZClass::array(), RZClass::string()}), RZCoderReadCorruptError, "class RZNumber"},
      {"dictionary key not allowed", archive(any(dict({{"k", any(str("v").get())}}).get())),
       classes({RZClass::dictionary(), RZClass::number()}), RZCoderReadCorruptError, "class RZString"},
      {"mutable variant not allowed", archive(any(str("s").get())), classes({RZClass::mutableString()}),
       RZCoderReadCorruptError, "class RZString where only RZMutableString"},
      {"object of another class", shapeData, classes({Tag::staticClass()}), RZCoderReadCorruptError,
       "class OZShape where only OZTag"},
      {"class without a decoder", archive(Plain::make(), false), classes({Plain::staticClass()}),
       RZCoderReadCorruptError, "cannot be decoded"},
      {"unknown class", handMade({"OZNoSuchClass"}, {dict({{"$class", any(num(0).get())}})}, rootTop),
       classes({RZClass::object()}), RZCoderReadCorruptError, "unknown class \"OZNoSuchClass\""},
      {"wrong type under a key", changedShape("name", any(num(5).get())), classes({Shape::staticClass()}),
       RZCoderReadCorruptError, "The value for key \"name\" is not an object."},
      {"integer key holds a string", changedShape("sides", any(str("four").get())), classes({Shape::staticClass()}),
       RZCoderReadCorruptError, "The value for key \"sides\" is not an integer."},
      {"boolean key holds an integer", changedShape("filled", any(num(1).get())), classes({Shape::staticClass()}),
       RZCoderReadCorruptError, "is not a boolean"},
      {"missing value the decoder needs", changedShape("name", nullptr), classes({Shape::staticClass()}),
       RZCoderValueNotFoundError, "no name"},
      {"reference outside the table", handMade({}, {}, dict({{"root", any(ref(9).get())}})), allValues(),
       RZCoderReadCorruptError, "refers to object 9"},
      {"cyclic array", handMade({"RZArray"}, {dict({{"$class", any(num(0).get())}, {"v", any(array({any(num(1).get())}).get())}})}, rootTop),
       classes({RZClass::array()}), RZCoderReadCorruptError, "cyclic"},
      {"cyclic object", changedShape("parent", any(ref(1).get())), classes({Shape::staticClass()}),
       RZCoderReadCorruptError, "cyclic"},
      {"null element", handMade({"RZArray"}, {dict({{"$class", any(num(0).get())}, {"v", any(array({any(num(0).get())}).get())}})}, rootTop),
       classes({RZClass::array()}), RZCoderReadCorruptError, "null object"},
      {"short UUID", handMade({"RZUUID"}, {dict({{"$class", any(num(0).get())}, {"v", any(bytes("short").get())}})}, rootTop),
       classes({RZClass::uuid()}), RZCoderReadCorruptError, "does not hold a value of its kind"},
      {"class index outside the table", handMade({}, {dict({{"$class", any(num(3).get())}})}, rootTop),
       classes({RZClass::object()}), RZCoderReadCorruptError, "names no valid class"},
      {"no root object", handMade({}, {}, dict({})), allValues(), RZCoderValueNotFoundError, "no root object"},
      {"error user info with a key that is not a string",
       handMade({"RZError", "RZString", "RZDictionary", "RZNumber"},
                {dict({{"$class", any(num(0).get())},
                       {"$keys", any(dict({{"domain", any(ref(2).get())}, {"code", any(num(1).get())}, {"userInfo", any(ref(3).get())}}).get())}}),
                 dict({{"$class", any(num(1).get())}, {"v", any(str("domain").get())}}),
                 dict({{"$class", any(num(2).get())}, {"k", any(array({any(num(4).get())}).get())}, {"v", any(array({any(num(2).get())}).get())}}),
                 dict({{"$class", any(num(3).get())}, {"v", any(num(1).get())}})},
                rootTop),
       classes({RZError::staticClass()}), RZCoderReadCorruptError, "key that is not a string"},
      {"not an archive", bytes("{\"json\": true}"), allValues(), RZCoderReadCorruptError, "not a keyed archive"},
      {"another property list",
       kr::adopt(KRPropertyListCreateData(nullptr, any(dict({{"a", any(num(1).get())}}).get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr)),
       allValues(), RZCoderReadCorruptError, "names no archiver"},
      {"empty data", bytes(""), allValues(), RZCoderReadCorruptError, "not a keyed archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Failure f = unarchive(c.allowed, c.data);
    EXPECT_FALSE(f.result);
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error->hasDomain(RZMochrelErrorDomain));
    // Two codes are told apart: a value that is absent though needed gives
    // RZCoderValueNotFoundError, and one that is present but wrong gives RZCoderReadCorruptError.
    EXPECT_EQ(f.error->code(), c.code);
    EXPECT_NE(f.debug().find(c.says), std::string::npos) << f.debug();
  }
}

// Cuts one valid archive at each length from 0 to one byte short of whole. A part must not decode
// to anything, not even to the objects that are complete in it.
TEST(RZKeyedArchiver, EveryTruncationIsRefused) {
  Ref<Shape> root = Shape::make("root", 4);
  root->children = {Shape::make("a", 1), Shape::make("b", 2)};
  Ref<KRDataRef> data = archive(root);
  // The full length is left out of the loop, since that archive is valid.
  const KRIndex n = KRDataGetLength(data);
  for (KRIndex cut = 0; cut < n; ++cut) {
    Ref<KRDataRef> part = kr::adopt(KRDataCreate(nullptr, KRDataGetBytePtr(data), cut));
    Failure f = unarchive(classes({Shape::staticClass()}), part);
    EXPECT_FALSE(f.result) << cut;
    ASSERT_TRUE(f.error) << cut;
    // The code is the same wherever the cut falls, so a caller need not know how far reading got.
    EXPECT_EQ(f.error->code(), RZCoderReadCorruptError) << cut;
  }
}

TEST(RZKeyedArchiver, NestingIsBounded) {
  // Writing refuses what reading would refuse.
  Ref<KRArrayRef> deep = array({any(str("bottom").get())});
  // One array around the string, then kMaxDepth + 10 more, is well past the limit. The writer has
  // to refuse it, or it would produce an archive that the reader could not open.
  for (int i = 0; i < RZKeyedUnarchiver::kMaxDepth + 10; ++i) deep = array({any(deep.get())});
  Ref<const RZError> error;
  EXPECT_FALSE(RZKeyedArchiver::archivedDataWithRootObject(any(deep.get()), true, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), RZCoderInvalidValueError);

  // A hand-made archive nesting 300 arrays.
  std::vector<Ref<KRDictionaryRef>> entries;
  // Entry i holds the number i + 1, so array 1 contains array 2 and so on, until array 300 points
  // at entry 301, the string added below. It is made by hand because the archiver would refuse to
  // write it.
  for (int i = 1; i <= 300; ++i)
    entries.push_back(dict({{"$class", any(num(0).get())}, {"v", any(array({any(num(i + 1).get())}).get())}}));
  // Class number 1 is RZString, the second name passed to handMade.
  entries.push_back(dict({{"$class", any(num(1).get())}, {"v", any(str("bottom").get())}}));
  Failure f = unarchive(classes({RZClass::array(), RZClass::string()}),
                        handMade({"RZArray", "RZString"}, entries, dict({{"root", any(ref(1).get())}})));
  EXPECT_FALSE(f.result);
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->code(), RZCoderReadCorruptError);
  EXPECT_NE(f.debug().find("deeper than 256"), std::string::npos) << f.debug();
}

// Writing fails in three ways here: a value that contains itself, an object with no archivable
// class, and an object that a secure archive does not accept. The three share one code and differ
// in the explanation.
TEST(RZKeyedArchiver, WritingRefusesWhatCannotBeArchived) {
  Ref<KRMutableArrayRef> loop = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // The array now holds a reference to itself, so releasing it would never free it; that is why it
  // is emptied at the end.
  KRArrayAppendValue(loop, loop);
  struct Case {
    const char* what;
    Any root;
    bool secure;
    const char* says;
  } cases[] = {
      {"cycle", any(loop.get()), true, "cyclic"},
      {"a type with no class", any(array({any(RZClass::string())}).get()), true, "of type RZClass cannot be archived"},
      {"no secure coding", Plain::make(), true, "OZPlain does not support secure coding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<const RZError> error;
    EXPECT_FALSE(RZKeyedArchiver::archivedDataWithRootObject(c.root, c.secure, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), RZCoderInvalidValueError);
    std::string says = text(rz::handle<KRStringRef>(error->userInfoValue(RZDebugDescriptionErrorKey)));
    EXPECT_NE(says.find(c.says), std::string::npos) << says;
  }
  KRArrayRemoveAllValues(loop);  // break the cycle so the array can go
}

TEST(RZKeyedArchiver, CollectionsAreCheckedWithEachSetTheyAreReadWith) {
  // One array is encoded under two keys, so both keys lead to the same stored object.
  Ref<KRArrayRef> mixed = array({any(str("a").get()), any(num(1).get())});
  Ref<RZKeyedArchiver> a = RZKeyedArchiver::initRequiringSecureCoding(true);
  a->encodeObject(any(mixed.get()), str("wide"));
  a->encodeObject(any(mixed.get()), str("narrow"));
  Ref<RZKeyedUnarchiver> u = RZKeyedUnarchiver::initForReadingFromData(a->finishEncoding(), nullptr);
  ASSERT_TRUE(u);
  // The sets differ in the number class alone, which the second element of the array needs.
  const RZClass* wide[] = {RZClass::array(), RZClass::string(), RZClass::number()};
  const RZClass* narrow[] = {RZClass::array(), RZClass::string()};
  Any first = u->decodeObjectOfClasses(wide, str("wide"));
  // The key "narrow" is read with the wide set here. That succeeds and puts nothing on record that
  // would let the narrower set through later.
  Any again = u->decodeObjectOfClasses(wide, str("narrow"));
  EXPECT_TRUE(first);
  EXPECT_EQ(first.get(), again.get()) << "the same set gives the same object";
  // The array has been decoded already, but an object accepted for one set is checked again for
  // another. Handing out the earlier result here would let a number past a caller who did not
  // allow it.
  EXPECT_FALSE(u->decodeObjectOfClasses(narrow, str("narrow"))) << "the shared array holds a number";
  ASSERT_NE(u->error(), nullptr);
  EXPECT_EQ(u->error()->code(), RZCoderReadCorruptError);
}

TEST(RZKeyedArchiver, SecureReadersNameTheirClasses) {
  Ref<KRDataRef> data = archive(any(str("x").get()));
  Ref<RZKeyedUnarchiver> u = RZKeyedUnarchiver::initForReadingFromData(data, nullptr);
  ASSERT_TRUE(u);
  // A reader requires secure coding from the start, so a call that names no classes fails even
  // though the archive is sound.
  EXPECT_FALSE(u->decodeObjectForKey(RZKeyedArchiveRootObjectKey));
  ASSERT_NE(u->error(), nullptr);
  EXPECT_EQ(u->error()->code(), RZCoderReadCorruptError);

  // A second reader is needed because the first one has failed, and a failed reader gives nothing
  // more.
  Ref<RZKeyedUnarchiver> open = RZKeyedUnarchiver::initForReadingFromData(data, nullptr);
  open->setRequiresSecureCoding(false);
  Any any = open->decodeObjectForKey(RZKeyedArchiveRootObjectKey);
  EXPECT_TRUE(KREqual(any.get(), str("x").get()));
  open->finishDecoding();
  // The same key was read a moment ago, so it is finishDecoding and not the archive that makes
  // this null.
  EXPECT_FALSE(open->decodeObjectForKey(RZKeyedArchiveRootObjectKey)) << "nothing is read after finishing";
}

namespace {

// Tells whether a decoder went on past its child. The policy test resets it before each read,
// since it is shared by all Probe objects.
int gAfterChild = 0;

// Decodes a child shape, then records that it went on.
class Probe final : public RZObject {
  RZ_DECLARE_CLASS(Probe);
  Ref<const Shape> child;
  void encodeWithCoder(RZCoder& coder) const override { coder.encodeObject(child, KRSTR("child")); }
  // Under the policy that sets the error, the failed child comes back null and the count still
  // goes up. Under the raising policy control leaves at the child, so the count stays as it was.
  static Ref<const Probe> initWithCoder(RZCoder& coder) {
    auto p = Ref<Probe>::adopt(new Probe);
    // The decoded object is a temporary; the Ref made around the cast takes its own reference
    // before that temporary ends.
    p->child = Ref<const Shape>(rz::cast<Shape>(coder.decodeObjectOfClass(Shape::staticClass(), KRSTR("child"))));
    ++gAfterChild;
    return p;
  }
  // Returns a mutable object, unlike the make of the two classes below, so that the test can set
  // child.
  static Ref<Probe> make() { return Ref<Probe>::adopt(new Probe); }
};

// Written as a Shape in its place.
class Stand final : public RZObject {
  RZ_DECLARE_CLASS(Stand);
  static Ref<const Stand> make() { return Ref<const Stand>::adopt(new Stand); }
  // Called while writing: the archive holds a Shape and no trace of Stand, so this class needs no
  // decoder and the reader has to allow Shape.
  Ref<const kr::Object> replacementObjectForCoder(RZCoder&) const override { return Shape::make("stood in", 9); }
};

// Hands out a Tag in its place once decoded.
class Sleeper final : public RZObject {
  RZ_DECLARE_CLASS(Sleeper);
  static Ref<const Sleeper> make() { return Ref<const Sleeper>::adopt(new Sleeper); }
  static Ref<const Sleeper> initWithCoder(RZCoder&) { return make(); }
  // Called after initWithCoder: the archive names Sleeper, but the caller receives the Tag. Both
  // classes must therefore be in the allowed set.
  Ref<const kr::Object> awakeAfterUsingCoder(RZCoder&) const override { return Tag::make(); }
};

}  // namespace

RZ_REGISTER_CLASS_NAMED(Probe, RZObject, "OZProbe");
RZ_REGISTER_CLASS_NAMED(Stand, RZObject, "OZStand");
RZ_REGISTER_CLASS_NAMED(Sleeper, RZObject, "OZSleeper");

// Reads one broken archive under both failure policies. The error is the same in each; what
// differs is whether the decoder around the failure carries on.
TEST(RZKeyedArchiver, FailurePolicies) {
  Ref<Probe> probe = Probe::make();
  Ref<Shape> unnamed = Shape::make("x", 1);
  probe->child = unnamed;
  Ref<KRDataRef> data = archive(probe);
  // Remove the child's name so that its decoder fails.
  Ref<KRMutableDictionaryRef> tree = treeOf(data);
  // Starts at 1 because entry 0 is a string, which entryOf must not treat as a dictionary. Entries
  // without "$keys" or without "name" are left as they are; the probe's own entry has just
  // "child".
  for (KRIndex i = 1; i < KRArrayGetCount(objectsOf(tree)); ++i) {
    auto keys = static_cast<const kr::Object*>(KRDictionaryGetValue(entryOf(tree, i), str("$keys")));
    if (keys && KRDictionaryContainsKey(rz::handle<KRDictionaryRef>(keys), str("name")))
      KRDictionaryRemoveValue(rz::handle<KRMutableDictionaryRef>(keys), str("name"));
  }
  Ref<KRDataRef> broken = dataOf(tree);
  for (auto policy : {RZDecodingFailurePolicy::setErrorAndReturn, RZDecodingFailurePolicy::raiseException}) {
    gAfterChild = 0;
    Ref<RZKeyedUnarchiver> u = RZKeyedUnarchiver::initForReadingFromData(broken, nullptr);
    ASSERT_TRUE(u);
    // The policy is set before the first read, since it decides what happens at the moment of
    // failure.
    u->setDecodingFailurePolicy(policy);
    EXPECT_EQ(u->decodingFailurePolicy(), policy);
    Any result = u->decodeObjectOfClass(Probe::staticClass(), RZKeyedArchiveRootObjectKey);
    ASSERT_NE(u->error(), nullptr);
    // The code comes from the shape's decoder, which misses its name, and it passes through Probe
    // unchanged.
    EXPECT_EQ(u->error()->code(), RZCoderValueNotFoundError);
    if (policy == RZDecodingFailurePolicy::raiseException) {
      EXPECT_FALSE(result);
      EXPECT_EQ(gAfterChild, 0) << "raising stops the decoders at the failure";
    } else {
      EXPECT_EQ(gAfterChild, 1) << "setting the error lets the decoder carry on";
    }
    // At the top level a failure never throws, whatever the policy.
    u->failWithError(RZError::errorWithDomain(RZMochrelErrorDomain, 1));
    // The error with code 1 was reported second and is dropped, so the cause found first remains
    // visible.
    EXPECT_EQ(u->error()->code(), RZCoderValueNotFoundError) << "the first error stays";
  }
}

TEST(RZKeyedArchiver, ReplacementObjects) {
  // Shape is the only class allowed, which works because it is what the archive contains; the name
  // of Stand is never seen by the reader.
  Failure back = unarchive(classes({Shape::staticClass()}), archive(Stand::make()));
  ASSERT_TRUE(back.result) << back.debug();
  const Shape* s = rz::cast<Shape>(back.result.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(text(s->name), "stood in");

  Failure awake = unarchive(classes({Sleeper::staticClass(), Tag::staticClass()}), archive(Sleeper::make()));
  ASSERT_TRUE(awake.result) << awake.debug();
  EXPECT_TRUE(rz::isMemberOf(awake.result, Tag::staticClass()));
  // Sleeper by itself passes the first check, on the class named in the archive. The Tag it turns
  // into fails the second one, so a decoder cannot slip an unlisted class to the caller.
  Failure refused = unarchive(classes({Sleeper::staticClass()}), archive(Sleeper::make()));
  EXPECT_FALSE(refused.result);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), RZCoderReadCorruptError) << "what a decoder hands out is checked too";
}

namespace {
// Fails the archiver after writing one value, then tries to write another.
class Refuser final : public RZObject {
  RZ_DECLARE_CLASS(Refuser);
  static Ref<const Refuser> make() { return Ref<const Refuser>::adopt(new Refuser); }
  static Ref<const Refuser> initWithCoder(RZCoder&) { return make(); }
  // Carries on after reporting an error. The second report must not replace the first, and the
  // value written last must neither clear the error nor turn the attempt into an archive.
  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeInt64(1, KRSTR("before"));
    coder.failWithError(RZError::errorWithDomain(RZOSStatusErrorDomain, -3296).get());
    coder.failWithError(RZError::errorWithDomain(RZOSStatusErrorDomain, -1).get());
    coder.encodeInt64(2, KRSTR("after"));
  }
};
RZ_REGISTER_CLASS(Refuser, RZObject);
}  // namespace

TEST(RZKeyedArchiver, AnObjectMayFailTheArchiverWithItsOwnError) {
  kr::Ref<const RZError> error;
  // There is no archive at all, although a value was written before the failure.
  EXPECT_FALSE(RZKeyedArchiver::archivedDataWithRootObject(Refuser::make().get(), true, &error));
  ASSERT_TRUE(error);
  // The object's own domain and code reach the caller as they are, not wrapped in the
  // RZCoderInvalidValueError that the archiver gives for its own refusals.
  EXPECT_EQ(kr::utf8(error->domain()), kr::utf8(RZOSStatusErrorDomain));
  EXPECT_EQ(error->code(), -3296) << "the first error stays";
}
