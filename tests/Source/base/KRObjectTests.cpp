// Program-defined core-object classes: layout, the runtime's callbacks, and
// the object's own reference count.
#include "base/KRObject.h"

#include "Kelvane/Kelvane.h"
#include "Log/Sink.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Counts destroyed QBTestThing objects from whichever test made them, so a test that checks it
// must set it to 0 first.
int gDestroyed = 0;

// A value with a name and a number; equal and hashed by the number.
class QBTestThing final : public KRObject {
  // The macro also has to leave the class in a public section, since the constructor after it is
  // called from outside.
  KROBJECT_DECLARE_CLASS("QBTestThing");

  explicit QBTestThing(int number) noexcept : number(number) {}
  ~QBTestThing() override { ++gDestroyed; }

  // The cast is unchecked, so other must be a QBTestThing.
  bool equal(const KRObject& other) const noexcept override {
    return number == static_cast<const QBTestThing&>(other).number;
  }
  // Built from the same field as equal(), so that equal things hash alike. The field is const,
  // which keeps the hash steady while a thing is a dictionary key.
  KRHashCode hash() const noexcept override { return static_cast<KRHashCode>(number) * 31; }
  // The caller owns the returned string and must release it.
  KRStringRef copyDebugDesc() const override {
    return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<thing %d>"), number);
  }

  const int number;
};

// A class that keeps every default.
class QBTestPlain final : public KRObject {
  KROBJECT_DECLARE_CLASS("QBTestPlain");
};

// The allocator is a placement argument of new. coreObject() turns the C++ object into the
// runtime's pointer, and adopt takes over the creation reference without adding one.
kr::Ref<KRTypeRef> make(int number) { return kr::adopt((new (kKRAllocatorDefault) QBTestThing(number))->coreObject()); }

TEST(KRObject, LivesRightBehindTheRuntimeHeader) {
  auto* thing = new (nullptr) QBTestThing(7);
  ASSERT_NE(thing, nullptr);
  KRTypeRef cf = thing->coreObject();
  EXPECT_EQ(KRGetTypeID(cf), QBTestThing::Class().typeID);
  // The instance data that the runtime finds behind its header is the C++ object itself, which
  // lets FromCoreObject go back from the runtime's pointer.
  EXPECT_EQ(_KRRuntimeGetInstanceData(cf), static_cast<void*>(thing));
  EXPECT_EQ(KRObject::FromCoreObject(cf), thing);
  EXPECT_EQ(kr::utf8(kr::adopt(KRCopyTypeIDDescription(QBTestThing::Class().typeID)).get()), "QBTestThing");
  // This pointer was not put in a Ref, so the creation reference is released by hand.
  KRRelease(cf);
}

TEST(KRObject, TheRecordIsVersionZeroAndNamesItsCallbacks) {
  const KRClass& cls = QBTestThing::Class();
  EXPECT_EQ(cls.version, 0);
  EXPECT_STREQ(cls.className, "QBTestThing");
  EXPECT_EQ(cls.init, nullptr);
  EXPECT_EQ(cls.copy, nullptr);
  EXPECT_EQ(cls.finalize, &KRClass::FinalizeObj);
  EXPECT_EQ(cls.equal, &KRClass::EqualObj);
  EXPECT_EQ(cls.hash, &KRClass::HashObj);
  EXPECT_EQ(cls.copyFormattingDesc, &KRClass::CopyFormattingDescObj);
  EXPECT_EQ(cls.copyDebugDesc, &KRClass::CopyDebugDescObj);
  EXPECT_NE(cls.typeID, static_cast<KRTypeID>(_kKRRuntimeNotATypeID));
  // The runtime keeps a pointer to this very record and not a copy, so the record must stay at its
  // address while the class is in use.
  EXPECT_EQ(_KRRuntimeGetClassWithTypeID(cls.typeID), &cls);
}

TEST(KRObject, RuntimeCallsReachTheVirtualOperations) {
  kr::Ref<KRTypeRef> a = make(3), b = make(3), c = make(4);
  EXPECT_TRUE(KREqual(a, b));
  EXPECT_FALSE(KREqual(a, c));
  EXPECT_EQ(KRHash(a), 93u);
  EXPECT_EQ(kr::utf8(kr::adopt(KRCopyDescription(c)).get()), "<thing 4>");

  // Equal things are one key of a dictionary.
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Stored under a and looked up with b, a different object with the same number. This needs both
  // hash() and equal() to agree.
  KRDictionarySetValue(d, a, kKRBooleanTrue);
  EXPECT_TRUE(KRDictionaryContainsKey(d, b));
}

TEST(KRObject, DefaultsAreIdentityAndTheAddressAndTheRuntimeDescription) {
  kr::Ref<KRTypeRef> a = kr::adopt((new (nullptr) QBTestPlain)->coreObject());
  kr::Ref<KRTypeRef> b = kr::adopt((new (nullptr) QBTestPlain)->coreObject());
  EXPECT_TRUE(KREqual(a, a));
  EXPECT_FALSE(KREqual(a, b));
  // The default hash is the address of the runtime object, not that of the C++ object behind the
  // header.
  EXPECT_EQ(KRHash(a), reinterpret_cast<uintptr_t>(a.get()));
  char expected[64];
  std::snprintf(expected, sizeof expected, "<QBTestPlain %p>", a.get());
  EXPECT_EQ(kr::utf8(kr::adopt(KRCopyDescription(a)).get()), expected);
}

TEST(KRObject, TheLastReleaseRunsTheDestructor) {
  gDestroyed = 0;
  {
    kr::Ref<KRTypeRef> a = make(1);
    // The copy adds a reference. Both end with the scope, yet the destructor may run only once.
    kr::Ref<KRTypeRef> again = a;
    EXPECT_EQ(gDestroyed, 0);
  }
  EXPECT_EQ(gDestroyed, 1);
}

TEST(KRObject, OwnReferenceCountAddsClampsAndLogsBelowZero) {
  kr::Ref<KRTypeRef> a = make(9);
  KRObject* object = KRObject::FromCoreObject(a);
  // This count starts at 0. Adding 2 and then 1 gives 3, and adding 2^32 gives 0x100000003, which
  // is only reported as 0xFFFFFFFF. The stored value is wider than the answer, so taking 2^32 away
  // again yields 3.
  EXPECT_EQ(object->refCount(2), 2u);
  EXPECT_EQ(KRClass::Refcount(1, a), 3u);
  EXPECT_EQ(object->refCount(0x100000000LL), 0xFFFFFFFFu);  // above 0xFFFFFFFE
  EXPECT_EQ(object->refCount(-0x100000000LL), 3u);

  Log::CaptureSink capture;
  // 3 - 4 is -1, which is reported as 0xFFFFFFFF, the same answer as for a count that is too
  // large. Only the log entry tells the two apart.
  EXPECT_EQ(object->refCount(-4), 0xFFFFFFFFu);  // below zero
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].level, Log::Level::Error);
  EXPECT_EQ(capture.entries()[0].text.rfind("FAILURE: deallocated 0x", 0), 0u) << capture.entries()[0].text;
  EXPECT_NE(capture.entries()[0].text.find(std::to_string(reinterpret_cast<intptr_t>(a.get())) + " below zero."),
            std::string::npos);
  EXPECT_EQ(object->refCount(1), 0u);  // back to zero by an increment: nothing is finalized
  EXPECT_EQ(KRObject::FromCoreObject(a), object);
}

}  // namespace
