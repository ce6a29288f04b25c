// Deep class checks, the record-proxy rule, decoding with the checks, the
// property-list classes and name-based UUIDs.
#include "base/QBSecureCoding.h"

#include "Quaybell/base/QBNameBasedUUID.h"
#include "ValueTestSupport.h"

#include "Log/Sink.h"
#include "Ostrabase/Ostrabase.h"

#include <gtest/gtest.h>

using namespace basetest;

namespace {

// Objects of a class chosen at run time: the record classes belong to another
// part of the library, so the tests register stand-ins of them only while
// no real ones exist.
class RecordLike final : public RZObject {
 public:
  explicit RecordLike(const RZClass* cls) noexcept : cls_(cls) {}
  const RZClass* rzClass() const noexcept override { return cls_; }
  // Nothing is written for an instance, so an archived one carries its class and no fields, and
  // decodeRecordLike has nothing to read from the coder.
  void encodeWithCoder(RZCoder&) const override {}

 private:
  const RZClass* cls_;
};

// Read these through recordClasses(), which fills them on first use; before that every pointer is
// null.
struct RecordClasses {
  const RZClass* record = nullptr;
  const RZClass* bundleRecord = nullptr;
  const RZClass* applicationRecord = nullptr;  // a subclass of the bundle record
  const RZClass* proxy = nullptr;
  // RecordsAllowTheRecordProxy archives instances and is skipped when this is false.
  bool standIns = false;  // the tests' own classes (which can be archived)
};

RecordClasses gClasses;

// Registration wants a plain function that takes only a coder, and the class pointer is not known
// until registration returns. A template over the member gives each class its own function, which
// looks the pointer up in gClasses at decoding time.
template <const RZClass* RecordClasses::*member>
kr::Ref<const RZObject> decodeRecordLike(RZCoder&) {
  return kr::adopt(static_cast<const RZObject*>(new RecordLike(gClasses.*member)));
}

const RecordClasses& recordClasses() {
  // The static initializer runs the lambda once per process, so the class names are registered
  // once however many tests ask for them.
  static const bool made = [] {
    gClasses.standIns = !RZClass::named("QBRecord") && !RZClass::named("_QBPellmarkRecordProxy");
    if (gClasses.standIns) {
      // The parent has to be registered first, because the bundle record below is given this
      // pointer as its superclass.
      gClasses.record = RZClass::registerObjectClass("QBRecord", RZClass::object(),
                                                     decodeRecordLike<&RecordClasses::record>, true);
      gClasses.bundleRecord = RZClass::registerObjectClass("QBBundleRecord", gClasses.record,
                                                           decodeRecordLike<&RecordClasses::bundleRecord>, true);
      // The proxy descends from the root class and not from the record, so an ordinary kind-of
      // check would refuse it. Only the special rule under test can let it in.
      gClasses.proxy = RZClass::registerObjectClass("_QBPellmarkRecordProxy", RZClass::object(),
                                                    decodeRecordLike<&RecordClasses::proxy>, true);
    } else {
      gClasses.record = RZClass::named("QBRecord");
      gClasses.bundleRecord = RZClass::named("QBBundleRecord");
      gClasses.proxy = RZClass::named("_QBPellmarkRecordProxy");
    }
    // This name belongs to the tests, so it is registered in both cases, but only after
    // bundleRecord has been set by one of the branches.
    gClasses.applicationRecord = RZClass::registerObjectClass(
        "QBTestApplicationRecord", gClasses.bundleRecord, decodeRecordLike<&RecordClasses::applicationRecord>, true);
    return true;
  }();
  (void)made;
  return gClasses;
}

// The new object's first reference passes to the returned Ref, so callers that need only a pointer
// must keep the Ref alive meanwhile.
kr::Ref<const kr::Object> recordLike(const RZClass* cls) {
  return kr::adopt(static_cast<const kr::Object*>(new RecordLike(cls)));
}

kr::Ref<KRSetRef> classes(std::initializer_list<const RZClass*> list) { return rz::classSet(list); }

// The proxy passes when the list names the record or the bundle record itself. With only the
// application record listed it fails, although that class inherits from the bundle record. A null
// object and a null class set both give false.
TEST(QBIsKindOfClasses, PlainClassesAndTheRecordProxyRule) {
  const RecordClasses& rc = recordClasses();
  kr::Ref<const kr::Object> proxy = recordLike(rc.proxy);
  kr::Ref<const kr::Object> bundle = recordLike(rc.bundleRecord);
  struct Case {
    const char* name;
    Value obj;
    kr::Ref<KRSetRef> classes;
    bool result;
  } cases[] = {
      {"string among strings", str("x"), classes({RZClass::string()}), true},
      {"string among numbers", str("x"), classes({RZClass::number(), RZClass::data()}), false},
      {"null", nullptr, classes({RZClass::string()}), false},
      {"no classes", str("x"), nullptr, false},
      {"bundle record is a record", bundle, classes({rc.record}), true},
      {"proxy for a bundle record", proxy, classes({rc.bundleRecord}), true},
      {"proxy for a record", proxy, classes({rc.record, RZClass::string()}), true},
      {"proxy for a subclass of the bundle record only", proxy, classes({rc.applicationRecord}), false},
      {"proxy for strings", proxy, classes({RZClass::string()}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_QBIsKindOfClasses(static_cast<const kr::Object*>(c.obj.get()), c.classes) != 0, c.result);
  }

  // The capture starts after the loop, so the messages of the table's proxy cases are not counted
  // and exactly one line is expected from the single call below.
  Log::CaptureSink capture;
  ASSERT_TRUE(_QBIsKindOfClasses(proxy, classes({rc.bundleRecord})));
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_EQ(capture.texts()[0], "Caller is checking if an object is a (maybe bundle) record, so allowing the Pellmark proxy too.");
  EXPECT_EQ(capture.entries()[0].level, Log::Level::Debug);
}

// Classes are matched by identity and not by inheritance: the record or the bundle record in the
// list counts, a subclass of the bundle record does not. The list may be a set or an array, and a
// null list contains nothing.
TEST(QBClassListContainsBundleRecord, IdentityInSetsAndArrays) {
  const RecordClasses& rc = recordClasses();
  EXPECT_TRUE(_QBClassListContainsBundleRecord(classes({RZClass::string(), rc.record}).get()));
  EXPECT_TRUE(_QBClassListContainsBundleRecord(array({rc.bundleRecord}).get()));
  EXPECT_FALSE(_QBClassListContainsBundleRecord(classes({rc.applicationRecord}).get()));
  EXPECT_FALSE(_QBClassListContainsBundleRecord(array({RZClass::string()}).get()));
  EXPECT_FALSE(_QBClassListContainsBundleRecord(nullptr));
}

TEST(QBDeepClassChecks, CollectionsOfClasses) {
  kr::Ref<KRStringRef> a = str("a");
  // This pointer is borrowed from a, which has to stay in scope as long as strA is used.
  const kr::Object* strA = rz::object(a.get());
  kr::Ref<KRArrayRef> strings = array({str("a"), str("b")});
  kr::Ref<KRArrayRef> mixed = array({str("a"), integer(1)});
  kr::Ref<KRSetRef> stringSet = set({str("a")});
  kr::Ref<KRMutableDictionaryRef> good = dict({{str("a"), integer(1)}, {str("b"), integer(2)}});
  // One pair is right and one is wrong, so a check that stopped at the first good pair could miss
  // the wrong one.
  kr::Ref<KRMutableDictionaryRef> secondValueWrong = dict({{str("a"), integer(1)}, {str("b"), str("two")}});
  kr::Ref<KRMutableDictionaryRef> numberKey = dict({{integer(1), integer(1)}});
  kr::Ref<KRSetRef> stringClass = classes({RZClass::string()});
  kr::Ref<KRSetRef> numberClass = classes({RZClass::number()});
  // The handle types are unrelated to kr::Object in C++, so the cast goes through the untyped
  // KRTypeRef. The result is borrowed; for a temporary such as array({}) it lasts until the end of
  // the full expression, long enough for the check.
  const auto o = [](const auto& r) { return static_cast<const kr::Object*>(static_cast<KRTypeRef>(r.get())); };

  // Arrays and sets.
  EXPECT_TRUE(_QBIsArrayWithValuesOfClass(o(array({})), RZClass::url()));
  EXPECT_FALSE(_QBIsArrayWithValuesOfClass(nullptr, RZClass::string()));
  // The elements are right but the container is not: a set of strings is no array of strings.
  EXPECT_FALSE(_QBIsArrayWithValuesOfClass(o(stringSet), RZClass::string()));
  EXPECT_TRUE(_QBIsArrayWithValuesOfClass(o(strings), RZClass::string()));
  EXPECT_FALSE(_QBIsArrayWithValuesOfClass(o(mixed), RZClass::string()));
  // A null class turns the element check off, so the mixed array that failed above now passes.
  EXPECT_TRUE(_QBIsArrayWithValuesOfClass(o(mixed), nullptr));
  EXPECT_TRUE(_QBIsArrayWithValuesOfClasses(o(mixed), classes({RZClass::string(), RZClass::number()})));
  EXPECT_TRUE(_QBIsSetWithValuesOfClass(o(stringSet), RZClass::string()));
  EXPECT_FALSE(_QBIsSetWithValuesOfClass(o(set({integer(3)})), RZClass::string()));
  EXPECT_FALSE(_QBIsSetWithValuesOfClasses(o(strings), stringClass));
  // An empty collection passes for whatever class is asked, as there is no element to refuse.
  EXPECT_TRUE(_QBIsSetWithValuesOfClass(o(set({})), RZClass::date()));

  // Any sequence: dictionaries enumerate their keys; a plain value enumerates nothing.
  EXPECT_TRUE(_QBIsSequenceOfClassWithValuesOfClasses(o(good), nullptr, stringClass));
  // The values play no part in this check: good passes for strings although its values are
  // numbers, and this one fails because its key is a number.
  EXPECT_FALSE(_QBIsSequenceOfClassWithValuesOfClasses(o(numberKey), nullptr, stringClass));
  EXPECT_TRUE(_QBIsSequenceOfClassWithValuesOfClasses(strA, nullptr, nullptr));
  // Without element classes the plain string is accepted, but once they are given something that
  // cannot be enumerated is refused. A null object fails even without them.
  EXPECT_FALSE(_QBIsSequenceOfClassWithValuesOfClasses(strA, nullptr, stringClass));
  EXPECT_FALSE(_QBIsSequenceOfClassWithValuesOfClasses(nullptr, nullptr, nullptr));

  // Dictionaries.
  EXPECT_TRUE(_QBIsDictionaryWithKeysAndValuesOfClasses(o(good), stringClass, numberClass));
  EXPECT_FALSE(_QBIsDictionaryWithKeysAndValuesOfClasses(o(secondValueWrong), stringClass, numberClass));
  // Null value classes leave only the values unchecked; the number key is still refused.
  EXPECT_FALSE(_QBIsDictionaryWithKeysAndValuesOfClasses(o(numberKey), stringClass, nullptr));
  EXPECT_TRUE(_QBIsDictionaryWithKeysAndValuesOfClasses(o(secondValueWrong), nullptr, nullptr));
  // With both class sets null the object must still be a dictionary.
  EXPECT_FALSE(_QBIsDictionaryWithKeysAndValuesOfClasses(o(strings), nullptr, nullptr));
  EXPECT_TRUE(_QBIsDictionaryWithKeysAndValuesOfClass(o(dict({})), RZClass::url(), RZClass::url()));
  EXPECT_TRUE(_QBIsDictionaryWithKeysAndValuesOfClass(o(good), RZClass::string(), RZClass::number()));
  EXPECT_FALSE(_QBIsDictionaryWithKeysAndValuesOfClass(o(good), RZClass::string(), RZClass::string()));
}

// Archives root and decodes it again with one of the coder additions.
struct Decoded {
  kr::Ref<const kr::Object> obj;
  kr::Ref<const RZError> error;
};

// Decode is called with the unarchiver and the root key; it may use another key, as the absent-key
// test does. A failure to archive is reported with the archiver's own description.
template <class Decode>
Decoded archiveAndDecode(const kr::Object* root, Decode decode) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(root, true, &error);
  EXPECT_TRUE(archive) << (error ? kr::utf8(rz::description(error.get()).get()) : "");
  kr::Ref<RZKeyedUnarchiver> unarchiver = RZKeyedUnarchiver::initForReadingFromData(archive, &error);
  Decoded d;
  d.obj = decode(*unarchiver, RZKeyedArchiveRootObjectKey);
  // The error is read after decoding, since the decode call is what records it in the unarchiver.
  // Decoded keeps its own reference because the unarchiver is released on return.
  d.error = kr::Ref<const RZError>(unarchiver->error());
  return d;
}

// Code 4864 alone does not tell who refused, since the unarchiver's own class errors use it too.
// The function and line entries in the user info mark the failure as one of the deep checks. Both
// are compared exactly, so a change to what the library records must be repeated in the callers
// here.
void expectDeepCheckFailure(const Decoded& d, const char* function, int line) {
  EXPECT_FALSE(d.obj);
  // A failed ASSERT leaves only this helper, and so keeps the lines below from using a null error;
  // the calling test goes on.
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.error->hasDomain(RZMochrelErrorDomain));
  EXPECT_EQ(d.error->code(), 4864);
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(d.error->userInfoValue(KRSTR("_QBFunction")))), function);
  int32_t recorded = 0;
  ASSERT_TRUE(KRNumberGetValue(reinterpret_cast<KRNumberRef>(d.error->userInfoValue(KRSTR("_QBLine"))),
                               kKRNumberSInt32Type, &recorded));
  EXPECT_EQ(recorded, line);
}

// The pointer is borrowed, so the caller's Ref must outlive the call it is passed to.
const kr::Object* obj(KRTypeRef v) { return static_cast<const kr::Object*>(v); }

TEST(QBCoderAdditions, DeepChecksRefuseWhatTheCoderLetsThrough) {
  // The coder allows {array, string} for the elements as well, so an array
  // nested in the array gets past it; the deep check refuses it.
  kr::Ref<KRArrayRef> nested = array({str("a"), array({str("b")})});
  expectDeepCheckFailure(archiveAndDecode(obj(nested.get()),
                                          [](RZCoder& c, KRStringRef k) {
                                            return qb_decodeArrayWithValuesOfClass(c, RZClass::string(), k);
                                          }),
                         "-[RZCoder(QuaybellAdditions) qb_decodeArrayWithValuesOfClass:forKey:]", 210);

  // The same holds for sets: the inner set is of an allowed class as a container, but it is not a
  // string and so not a valid element.
  kr::Ref<KRSetRef> nestedSet = set({str("a"), set({str("b")})});
  expectDeepCheckFailure(archiveAndDecode(obj(nestedSet.get()),
                                          [](RZCoder& c, KRStringRef k) {
                                            return qb_decodeSetWithValuesOfClass(c, RZClass::string(), k);
                                          }),
                         "-[RZCoder(QuaybellAdditions) qb_decodeSetWithValuesOfClass:forKey:]", 222);

  // The call names a single value class, yet the expected function text is that of the form taking
  // several value classes, so both forms report their failures under that name.
  const auto stringsToNumbers = [](RZCoder& c, KRStringRef k) {
    return qb_decodeDictionaryWithKeysOfClass(c, RZClass::string(), RZClass::number(), k);
  };
  // The value of "b" is a dictionary, a class the coder must allow for the outer object, so only
  // the deep check sees that it stands where a number belongs.
  kr::Ref<KRMutableDictionaryRef> nestedValue = dict({{str("a"), integer(1)}, {str("b"), dict({{str("c"), integer(2)}})}});
  expectDeepCheckFailure(archiveAndDecode(obj(nestedValue.get()), stringsToNumbers),
                         "-[RZCoder(QuaybellAdditions) qb_decodeDictionaryWithKeysOfClass:valuesOfClasses:forKey:]",
                         241);
  // Numbers are allowed as values, and the coder's one set of classes does not tell keys from
  // values; the deep check refuses the number as a key.
  kr::Ref<KRMutableDictionaryRef> numberKey = dict({{integer(1), integer(2)}});
  expectDeepCheckFailure(archiveAndDecode(obj(numberKey.get()), stringsToNumbers),
                         "-[RZCoder(QuaybellAdditions) qb_decodeDictionaryWithKeysOfClass:valuesOfClasses:forKey:]",
                         241);
}

TEST(QBCoderAdditions, WhatPassesDecodes) {
  kr::Ref<KRArrayRef> strings = array({str("a"), str("b")});
  Decoded d = archiveAndDecode(obj(strings.get()), [](RZCoder& c, KRStringRef k) {
    return qb_decodeArrayWithValuesOfClass(c, RZClass::string(), k);
  });
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(KREqual(d.obj.get(), strings.get()));

  // The values are of two classes, and each needs to match only one of the classes in the set.
  kr::Ref<KRMutableDictionaryRef> map = dict({{str("a"), integer(1)}, {str("b"), str("two")}});
  // Assigning the whole struct replaces both the object and the error, so nothing of the previous
  // decode remains in d.
  d = archiveAndDecode(obj(map.get()), [](RZCoder& c, KRStringRef k) {
    return qb_decodeDictionaryWithKeysOfClass(c, RZClass::string(), classes({RZClass::number(), RZClass::string()}), k);
  });
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(KREqual(d.obj.get(), map.get()));

  d = archiveAndDecode(obj(str("plain").get()), [](RZCoder& c, KRStringRef k) {
    return qb_decodeObjectOfClass(c, RZClass::string(), k);
  });
  EXPECT_FALSE(d.error);
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(d.obj.get()))), "plain");
}

// Unlike the nested arrays above, a number is neither an array nor a string. Only the code is
// compared here, not the function and line entries.
TEST(QBCoderAdditions, AnArrayWithAForeignElementFailsWith4864) {
  kr::Ref<KRArrayRef> withNumber = array({str("a"), integer(1)});
  Decoded d = archiveAndDecode(obj(withNumber.get()), [](RZCoder& c, KRStringRef k) {
    return qb_decodeArrayWithValuesOfClass(c, RZClass::string(), k);
  });
  EXPECT_FALSE(d.obj);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->code(), 4864);
}

// The archive holds a string at its root, but the decode asks for another key. A null object
// therefore does not by itself mean failure; a caller has to look at the error to tell an absent
// key from refused data.
TEST(QBCoderAdditions, AbsentKeysAnswerNullWithoutAnError) {
  Decoded d = archiveAndDecode(obj(str("x").get()), [](RZCoder& c, KRStringRef) {
    return qb_decodeArrayWithValuesOfClass(c, RZClass::string(), KRSTR("absent"));
  });
  EXPECT_FALSE(d.obj);
  EXPECT_FALSE(d.error);
}

TEST(QBCoderAdditions, RecordsAllowTheRecordProxy) {
  const RecordClasses& rc = recordClasses();
  if (!rc.standIns) GTEST_SKIP() << "the record classes are the library's own";
  // Both Refs are temporaries that end with this statement, so from here on the array's own
  // references keep the two objects alive.
  kr::Ref<KRArrayRef> records = array({recordLike(rc.bundleRecord).get(), recordLike(rc.proxy).get()});

  Log::CaptureSink capture;
  Decoded d = archiveAndDecode(obj(records.get()), [&](RZCoder& c, KRStringRef k) {
    return qb_decodeArrayWithValuesOfClass(c, rc.bundleRecord, k);
  });
  EXPECT_FALSE(d.error);
  ASSERT_TRUE(d.obj);
  // A count of two shows that the proxy was decoded along with the bundle record and not dropped.
  EXPECT_EQ(KRArrayGetCount(rz::handle<KRArrayRef>(d.obj.get())), 2);
  // The message is searched for among all captured lines, so other lines logged during archiving
  // or decoding do not disturb the test.
  const std::vector<std::string> texts = capture.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Caller wants to code a (maybe bundle) record object, so allowing coding the Pellmark proxy too."),
            texts.end());

  // The coder alone does not know the rule.
  d = archiveAndDecode(obj(records.get()), [&](RZCoder& c, KRStringRef k) {
    return c.decodeObjectOfClasses(classes({RZClass::array(), rc.bundleRecord}).get(), k);
  });
  EXPECT_FALSE(d.obj);
  EXPECT_TRUE(d.error);

  // A subclass of the bundle record does not bring the proxy in.
  d = archiveAndDecode(obj(records.get()), [&](RZCoder& c, KRStringRef k) {
    return qb_decodeArrayWithValuesOfClass(c, rc.applicationRecord, k);
  });
  EXPECT_FALSE(d.obj);
  EXPECT_TRUE(d.error);
}

TEST(QBUnarchiverAddition, DecodesTheRootOrPassesTheUnarchiversError) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(obj(str("root").get()), true, &error);
  kr::Ref<const kr::Object> root = qb_unarchivedObjectOfClass(RZClass::string(), archive, &error);
  EXPECT_EQ(kr::utf8(rz::handle<KRStringRef>(root.get())), "root");

  // The same archive is read with the wrong class. The missing _QBFunction entry below shows that
  // the error is passed on as it came, without the details a deep check adds.
  root = qb_unarchivedObjectOfClass(RZClass::number(), archive, &error);
  EXPECT_FALSE(root);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4864);
  EXPECT_EQ(error->userInfoValue(KRSTR("_QBFunction")), nullptr);  // the unarchiver's own error

  // Clearing the old error makes the check below prove that the unreadable data set a new one.
  error.reset();
  EXPECT_FALSE(qb_unarchivedObjectOfClass(RZClass::string(), makeData("not an archive"), &error));
  EXPECT_TRUE(error);
  // The error pointer is optional; with none, the null result is the only sign of failure.
  EXPECT_FALSE(qb_unarchivedObjectOfClass(RZClass::string(), makeData("not an archive"), nullptr));
}

TEST(ZRZPropertyListClasses, TheSixClassesOnce) {
  KRSetRef classSet = ZRZGetPropertyListClasses();
  // Pointer equality: repeated calls return one shared set, which is not adopted here because the
  // caller does not own it.
  ASSERT_EQ(classSet, ZRZGetPropertyListClasses());
  // Six entries together with the six classes found in the loop fix the contents exactly.
  EXPECT_EQ(KRSetGetCount(classSet), 6);
  for (const RZClass* c : {RZClass::array(), RZClass::data(), RZClass::date(), RZClass::dictionary(),
                           RZClass::number(), RZClass::string()})
    EXPECT_TRUE(KRSetContainsValue(classSet, c)) << c->name();
  EXPECT_FALSE(KRSetContainsValue(classSet, RZClass::url()));
}

// Results are compared by address, so the look-up must return the dictionary's own value and not
// an equal copy. A null class skips the class check. A value of the wrong class and an absent key
// both give null, so the caller cannot tell them apart.
TEST(ZRZDictionaryObjectForKeyOfClass, TypedLookUp) {
  kr::Ref<KRMutableDictionaryRef> d = dict({{str("name"), str("Quaybell")}, {str("count"), integer(3)}});
  EXPECT_EQ(ZRZDictionaryObjectForKeyOfClass(d, str("name"), RZClass::string()), KRDictionaryGetValue(d, str("name")));
  EXPECT_EQ(ZRZDictionaryObjectForKeyOfClass(d, str("name"), RZClass::number()), nullptr);
  EXPECT_EQ(ZRZDictionaryObjectForKeyOfClass(d, str("count"), nullptr), KRDictionaryGetValue(d, str("count")));
  EXPECT_EQ(ZRZDictionaryObjectForKeyOfClass(d, str("absent"), nullptr), nullptr);
}

// The created string is released at the end of the statement, so its text is copied into a
// std::string first.
std::string uuidText(KRUUIDRef u) { return std::string(kr::utf8(kr::adopt(KRUUIDCreateString(nullptr, u)).get())); }

// The UUID is the first 16 digest bytes with two of them altered. MD5 of "a" begins
// 0cc175b9c0f1b6a831c3: byte 6 goes from b6 to 36 for version 3, and byte 8 from 31 to B1 for the
// variant. The data is hashed alone, without the namespace that standard name-based UUIDs put in
// front.
TEST(QBNameBasedUUID, DigestsVersionsAndVariant) {
  struct Case {
    const char* data;
    QBUUIDDigestType type;
    const char* uuid;  // computed independently from the digests
  } cases[] = {
      {"com.orvane.Quaybell", kQBUUIDDigestSHA256, "4D2F0418-B50D-564C-A6E1-8CEAFF69CF6A"},
      {"com.orvane.Quaybell", kQBUUIDDigestSHA1, "EE16ECB1-237D-554A-A00B-8A6510206447"},
      {"com.orvane.Quaybell", kQBUUIDDigestMD5, "A5ED0A2C-96D3-306B-9F34-7D49482E1355"},
      {"a", kQBUUIDDigestSHA256, "CA978112-CA1B-5DCA-BAC2-31B39A23DC4D"},
      {"a", kQBUUIDDigestSHA1, "86F7E437-FAA5-57FC-A15D-1DDCB9EAEAEA"},
      {"a", kQBUUIDDigestMD5, "0CC175B9-C0F1-36A8-B1C3-99E269772661"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " " + std::to_string(c.type));
    kr::Ref<KRUUIDRef> u = kr::adopt(_QB_UUIDWithData(makeData(c.data), c.type));
    ASSERT_TRUE(u);
    const std::string text = uuidText(u);
    EXPECT_EQ(text, c.uuid);
    // Index 14 follows eight digits, a hyphen, four digits and another hyphen. SHA-256 is marked
    // as version 5, the same as SHA-1.
    EXPECT_EQ(text[14], c.type == kQBUUIDDigestMD5 ? '3' : '5');  // the 13th digit is the version
    // Index 19 is the first digit of the fourth group; with its top two bits fixed to 10 it can
    // only be 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);  // the variant bits 10
    // A second call with fresh data of the same content must give an equal UUID, as nothing random
    // or time-based may enter it.
    kr::Ref<KRUUIDRef> again = kr::adopt(_QB_UUIDWithData(makeData(c.data), c.type));
    EXPECT_TRUE(KREqual(u.get(), again.get()));
  }
}

// Empty and null data are answered before any digest counts: the result is all zeros, without
// version or variant bits, whichever digest is asked for.
TEST(QBNameBasedUUID, EmptyDataGivesTheNullUUID) {
  kr::Ref<KRUUIDRef> null = kr::adopt(_QB_nullUUID());
  EXPECT_EQ(uuidText(null), "00000000-0000-0000-0000-000000000000");
  for (QBUUIDDigestType t : {kQBUUIDDigestSHA256, kQBUUIDDigestSHA1, kQBUUIDDigestMD5}) {
    EXPECT_TRUE(KREqual(kr::adopt(_QB_UUIDWithData(makeData(""), t)).get(), null.get()));
    EXPECT_TRUE(KREqual(kr::adopt(_QB_UUIDWithData(nullptr, t)).get(), null.get()));
  }
  // An unknown digest type gives a null reference even for good data, which is different from the
  // null UUID above.
  EXPECT_EQ(_QB_UUIDWithData(makeData("a"), 3), nullptr);
}

}  // namespace
