// Icon bindings: equality and hash, interning and handles, counts and
// over-releases, overrides and links, threads, flattening and reading back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Log/Log.h"
#include "Log/Sink.h"
#include "Support/LogCapture.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingCoding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/tables/QBBundleData.h"
#include "icons/BindingServices.h"
#include "Support/ScratchFolder.h"

using namespace Quaybell::Icons;
using Log::CaptureSink;
using qbtest::logged;

namespace {

// Log lines are checked by their text, objects included.
const bool kPrivateDataShown = (Log::setPrivateDataShown(true), true);

// Packs four characters with the first in the highest byte, so C("TEXT") is 0x54455854. The
// parameter type takes exactly four characters plus the terminator, so a literal of another length
// does not compile. Each character goes through uint8_t first, because a negative char would
// otherwise spread its sign bit over the bytes above it.
constexpr OSType C(const char (&s)[5]) {
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}

// adopt() takes over the reference that the create call hands out, so the string is released with
// the Ref. Where a test passes S(...) straight into a call, the string lives until the end of that
// whole expression.
kr::Ref<KRStringRef> S(const char* text) {
  return kr::Ref<KRStringRef>::adopt(KRStringCreateWithCString(kKRAllocatorDefault, text, kKRStringEncodingUTF8));
}
// There is no base URL, so the text has to be a full URL by itself.
kr::Ref<KRURLRef> U(const char* text) {
  return kr::Ref<KRURLRef>::adopt(KRURLCreateWithString(kKRAllocatorDefault, S(text), nullptr));
}
kr::Ref<KRDataRef> D(const std::vector<uint8_t>& bytes) {
  return kr::Ref<KRDataRef>::adopt(KRDataCreate(kKRAllocatorDefault, bytes.data(), static_cast<KRIndex>(bytes.size())));
}
// Copies the bytes out so that two flattened forms are compared by content, and a failed
// comparison prints them. The data must not be null.
std::vector<uint8_t> bytesOf(KRDataRef data) {
  const uint8_t* p = KRDataGetBytePtr(data);
  return std::vector<uint8_t>(p, p + KRDataGetLength(data));
}
// A null string becomes "(none)", since a std::string cannot be built from a null pointer. A
// getter that unexpectedly returns nothing then fails its comparison with a readable text.
std::string str(KRStringRef s) { return s ? KRStringGetCStringPtr(s, kKRStringEncodingUTF8) : "(none)"; }

// A registered binding released at scope end (one binding count).
struct Held {
  // May be null: a test that releases the binding by hand sets this to null so that the destructor
  // does not release it a second time.
  Binding* b;
  explicit Held(Binding* binding) : b(binding) {}
  ~Held() {
    // The false names the binding count, as opposed to the icon-reference count. What is held here
    // must therefore have been created or registered with false as well.
    if (b) BindingManager::Release(b, false);
  }
  // A copy would give back the same count twice.
  Held(const Held&) = delete;
  Binding* operator->() const { return b; }
};

// Returns the registered binding, which is an older object when an equal one is already known, so
// callers must use the result and not assume a fresh object. The caller gets one binding count to
// release. The temporary string behind get() lives until the whole return expression is done,
// which covers the constructor.
Binding* fileInfo(const char* ext, OSType type = 0, uint64_t flags = 0) {
  return BindingManager::FindOrRegister(new FileInfoBinding(ext ? S(ext).get() : nullptr, type, flags), false);
}

// Writes the lowest byte first whatever the byte order of the machine: 0x40000 becomes 00 00 04
// 00.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// Also writes the length in front of strings and nested records: a length of 3 is the byte 03
// followed by seven zero bytes.
void put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// Builds the 28 bytes that start a record: three 4-byte words and two 8-byte ones. The first
// 8-byte word is the length of a nested override record, so with 0 no bytes follow it and the
// badge comes next. The fields of the class go after these 28 bytes.
std::vector<uint8_t> header(uint32_t cls, uint32_t version = 0) {
  std::vector<uint8_t> v;
  put32(v, kBindingDataMagic);
  put32(v, version);
  put32(v, cls);
  put64(v, 0);  // no override
  put64(v, 0);  // badge
  return v;
}

}  // namespace

// ---- Equality and hash ----------------------------------------------------------------------

TEST(BindingEquality, EqualBindingsAreOneAndUnequalOnesAreNot) {
  // The lambdas in the table capture these holders by reference and use their bindings as bases,
  // so the holders must outlive every use of the table.
  Held txt(fileInfo("txt"));
  Held png(fileInfo("png"));
  Held jwxA(BindingManager::CreateWithJWX(S("public.plain-text"), false));
  Held jwxB(BindingManager::CreateWithJWX(S("public.png"), false));
  struct Case {
    const char* name;
    std::function<Binding*()> a, b;
    bool equal;
  };
  // The table keeps factories and not objects, because the loop hands each object over to
  // registration. A pair differs in one respect at a time. In "class differs" both sides have null
  // contents, so only the class can tell them apart.
  const std::vector<Case> cases = {
      {"file same", [] { return new FileInfoBinding(S("txt"), 0, 0); }, [] { return new FileInfoBinding(S("txt"), 0, 0); }, true},
      {"file ext", [] { return new FileInfoBinding(S("txt"), 0, 0); }, [] { return new FileInfoBinding(S("png"), 0, 0); }, false},
      {"file flags", [] { return new FileInfoBinding(S("txt"), 0, 0); }, [] { return new FileInfoBinding(S("txt"), 0, 2); }, false},
      {"file type", [] { return new FileInfoBinding(nullptr, C("TEXT"), 0); }, [] { return new FileInfoBinding(nullptr, C("TEXT"), 0); }, true},
      {"file badge", [] { return new FileInfoBinding(S("txt"), 0, 0); },
       [] { auto* b = new FileInfoBinding(S("txt"), 0, 0); b->setBadge(0x200); return b; }, false},
      {"jwx", [] { return new JWXBinding(S("a.b")); }, [] { return new JWXBinding(S("a.b")); }, true},
      {"jwx differs", [] { return new JWXBinding(S("a.b")); }, [] { return new JWXBinding(S("a.c")); }, false},
      {"class differs", [] { return new JWXBinding(static_cast<KRStringRef>(nullptr)); }, [] { return new SideFaultFileBinding(static_cast<KRURLRef>(nullptr)); }, false},
      {"variant", [&] { return new VariantBinding(txt.b, 1, 0); }, [&] { return new VariantBinding(txt.b, 1, 0); }, true},
      {"variant base", [&] { return new VariantBinding(txt.b, 1, 0); }, [&] { return new VariantBinding(png.b, 1, 0); }, false},
      {"variant flags", [&] { return new VariantBinding(txt.b, 1, 0); }, [&] { return new VariantBinding(txt.b, 4, 0); }, false},
      {"composite", [&] { return new CompositeBinding(jwxA.b, txt.b); }, [&] { return new CompositeBinding(jwxA.b, txt.b); }, true},
      {"composite order", [&] { return new CompositeBinding(jwxA.b, txt.b); }, [&] { return new CompositeBinding(txt.b, jwxA.b); }, false},
      {"volume", [] { return new VolumeBinding(C("hdsk"), nullptr, nullptr); }, [] { return new VolumeBinding(C("hdsk"), nullptr, nullptr); }, true},
      {"volume type", [] { return new VolumeBinding(C("hdsk"), nullptr, nullptr); }, [] { return new VolumeBinding(C("cddr"), nullptr, nullptr); }, false},
      {"custom data", [] { return new CustomBinding(D({1, 2}).get(), nullptr); }, [] { return new CustomBinding(D({1, 2}).get(), nullptr); }, true},
      {"custom data differs", [] { return new CustomBinding(D({1, 2}).get(), nullptr); }, [] { return new CustomBinding(D({1, 3}).get(), nullptr); }, false},
      {"custom base differs", [&] { return new CustomBinding(D({1}).get(), txt.b); }, [&] { return new CustomBinding(D({1}).get(), png.b); }, false},
      // Without a resource the bases are not compared, so the hashes must
      // leave them out too.
      {"custom no resource", [&] { return new CustomBinding(static_cast<KRDataRef>(nullptr), jwxA.b); },
       [&] { return new CustomBinding(static_cast<KRDataRef>(nullptr), jwxB.b); }, true},
      {"side fault", [] { return new SideFaultFileBinding(static_cast<KRURLRef>(nullptr)); }, [] { return new SideFaultFileBinding(static_cast<KRURLRef>(nullptr)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding* a = c.a();
    Binding* b = c.b();
    // Equality is asked in both directions, since for two different classes each direction runs a
    // different class's comparison.
    EXPECT_EQ(a->equal(*b), c.equal);
    EXPECT_EQ(b->equal(*a), c.equal);
    // Only equal bindings owe each other the same hash. Unequal ones may collide, so nothing is
    // claimed about them.
    if (c.equal) {
      EXPECT_EQ(a->hash(), b->hash());
    }
    // From here on only ra and rb are used. For an equal pair the second registration answers with
    // the first binding, so the object behind b need not be the registered one.
    Binding* ra = BindingManager::FindOrRegister(a, false);
    Binding* rb = BindingManager::FindOrRegister(b, false);
    EXPECT_EQ(ra == rb, c.equal);
    // Both releases are needed even when ra and rb are the same binding, because each registration
    // gave its own count.
    BindingManager::Release(ra, false);
    BindingManager::Release(rb, false);
  }
}

// ---- Components and badges ------------------------------------------------------------------

TEST(BindingComponents, BadgesFollowFlagsAndVariants) {
  struct Case {
    uint64_t flags, badge, expected;
  };
  // The rows show how a badge set by hand meets the one the flags give. Flags 0x480 give 0x40000
  // and 0x100 together, 0x40100, but 0x500 gives only 0x40000 and drops the 0x20000 of flag 0x100.
  // A set badge of 0x10000 loses to the flag's 0x40000, while 0x80000 wins over it. In the same
  // way a set 0x200 replaces the 0x100 of flag 0x80.
  const Case cases[] = {
      {0x400, 0, 0x40000},         {0x100, 0, 0x20000},      {0x80, 0, 0x100},
      {0x480, 0, 0x40100},         {0x200, 0, 0},            {0x400, 0x10000, 0x40000},
      {0x400, 0x40000 * 2, 0x80000}, {0x80, 0x200, 0x200},   {0x500, 0, 0x40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Built on the stack and not registered, so there is no handle and no count to release.
    FileInfoBinding b(nullptr, 0, c.flags);
    b.setBadge(c.badge);
    EXPECT_EQ(b.getBadge(), c.expected);
  }
  Held txt(fileInfo("txt"));
  // This variant and the next share the base and the badge 0x100 and differ only in their flags.
  // The answers 0 and 0x100 therefore come from the flags alone: the selected variant shows no
  // badge.
  VariantBinding withFlags(txt.b, kVariantFlagSelected, 0x100);
  EXPECT_EQ(withFlags.getBadge(), 0u);
  VariantBinding badgeOnly(txt.b, 0, 0x100);
  EXPECT_EQ(badgeOnly.getBadge(), 0x100u);
  // A variant has no extension of its own here. The answer comes from its base.
  EXPECT_EQ(str(withFlags.getExtension()), "txt");
  VariantBinding noBase(nullptr, 1, 0);
  EXPECT_EQ(noBase.getType(), 0u);
  // The same object answers 0 through its own type and kUnknownTypeCode through a const Binding,
  // so the static type at the call decides which answer a caller gets.
  EXPECT_EQ(static_cast<const Binding&>(noBase).getType(), kUnknownTypeCode);
}

TEST(BindingComponents, DescriptionsKeepTheirTexts) {
  FileInfoBinding file(nullptr, C("TEXT"), 0);
  kr::Ref<KRStringRef> d = kr::Ref<KRStringRef>::adopt(file.copyDebugDesc());
  // rfind with start position 0 can only match at the very beginning, which makes this a prefix
  // check. The text right after the prefix is left open, and the file type is looked for
  // separately.
  EXPECT_EQ(str(d).rfind("FileInfoBinding [0x0] - extension: (NULL), JWX: ", 0), 0u) << str(d);
  EXPECT_NE(str(d).find("fileType: TEXT"), std::string::npos) << str(d);
  JWXBinding jwx(static_cast<KRStringRef>(nullptr));
  d = kr::Ref<KRStringRef>::adopt(jwx.copyDebugDesc());
  EXPECT_EQ(str(d), "JWXBinding [0x0] - JWX: (NULL)");
  CompositeBinding composite(nullptr, nullptr);
  d = kr::Ref<KRStringRef>::adopt(composite.copyDebugDesc());
  EXPECT_EQ(str(d), "CompositeBinding [0x0]");
}

TEST(BindingComponents, OldVersionWordAndVolumeToken) {
  BundleBinding* none = nullptr;
  (void)none;
  // Bits 42-63 = 1, 21-41 = 1, 0-20 = 3 → 1.1.3.
  std::vector<uint8_t> v = header(kBundleBindingClass);
  // The record is laid out by hand, so the order and width of these fields must match what the
  // decoder reads. One field too many or too few shifts all that follow.
  put64(v, 0);                                   // no URL
  put64(v, 0);                                   // no identifier
  // This word is the only source of a version in the record, as the has-version word at the end is
  // 0. The expected 1.1.3 therefore proves that the packed form was taken apart.
  put64(v, (1ull << 42) | (1ull << 21) | 3);     // old version
  put64(v, 0);
  put32(v, 0);
  put32(v, 0);
  put32(v, 0);
  put32(v, 0);  // has-version 0: no version bytes follow
  Held b(BindingManager::CreateWithData(D(v), false));
  ASSERT_NE(b.b, nullptr);
  // The cast relies on the class number put into the header and on the null check just before it.
  const QBVersionNumber version = static_cast<BundleBinding*>(b.b)->version();
  EXPECT_EQ(version.major, 1u);
  EXPECT_EQ(version.minor, 1u);
  EXPECT_EQ(version.bugFix, 3u);

  VolumeBinding volume(C("hdsk"), nullptr, nullptr);
  QBBindingValidationToken token{};
  // Token and state are asked for with a null context: a volume binding needs no database for
  // either. The store generation of such a token is all ones.
  volume._generateValidationToken(nullptr, &token);
  EXPECT_EQ(token.storeGeneration, 0xFFFFFFFFu);
  EXPECT_EQ(volume._getValidationState(nullptr, &token), kQBBindingValidationStateCurrent);
  // With the key off by one the token goes straight from current to invalid. There is no stale
  // state in between, unlike with the claim-based tokens of the next test.
  token.bindableKey += 1;  // another system version
  EXPECT_EQ(volume._getValidationState(nullptr, &token), kQBBindingValidationStateInvalid);
}

namespace {
// A fake database for validation: a store generation and bindables by key.
struct FakeDatabase {
  // The services are lambdas without captures, so what they answer with has to be static. It
  // outlives each FakeDatabase object, which is why the test sets all four values again before it
  // relies on them.
  static inline uint32_t store = 1;
  static inline std::map<uint32_t, uint32_t> bindables;  // key → generation
  static inline uint32_t claimKey = 0;                     // what a lookup finds (0: a keyless claim)
  static inline bool claimFound = false;
  // Member initialisers run before the constructor body, so this keeps the services as they were
  // before the fakes go in.
  BindingServices saved = bindingServices();
  FakeDatabase() {
    auto& s = bindingServices();
    s.openContext = [](QBContext*) { return true; };
    s.closeContext = [](QBContext*) {};
    s.storeGeneration = [](QBContext*) { return store; };
    // A claim can be found without a usable bindable: with claimKey 0 and no entry for it in the
    // map, the lookup still returns true and reports key 0 and generation 0. Returning false means
    // that there is no claim at all.
    s.findClaimBindable = [](QBContext*, OSType, KRStringRef, uint64_t, uint32_t* key, uint32_t* generation) {
      if (!claimFound) return false;
      *key = claimKey;
      *generation = bindables.count(claimKey) ? bindables[claimKey] : 0;
      return true;
    };
    s.findTypeBindable = [](QBContext*, KRStringRef, uint32_t* key, uint32_t* generation) {
      if (!claimFound) return false;
      *key = claimKey;
      *generation = bindables.count(claimKey) ? bindables[claimKey] : 0;
      return true;
    };
    // A key that is not in the map returns false, which is how a claim that has gone away shows
    // itself.
    s.bindableGeneration = [](QBContext*, uint32_t key, uint32_t* generation) {
      if (!bindables.count(key)) return false;
      *generation = bindables[key];
      return true;
    };
  }
  // Puts the whole table of services back, including any entry the test replaced after
  // construction.
  ~FakeDatabase() { bindingServices() = saved; }
};
}  // namespace

TEST(BindingValidation, TokensTellCurrentStaleAndInvalid) {
  FakeDatabase db;
  FileInfoBinding file(S("txt"), 0, 0);
  JWXBinding type(S("public.plain-text"));
  // Both classes go through the same steps. The fake's two lookups read the same static values, so
  // it does not matter here which of them a class uses.
  for (Binding* b : {static_cast<Binding*>(&file), static_cast<Binding*>(&type)}) {
    SCOPED_TRACE(b->getBindingClass());
    // All four values are set anew on each turn, because the previous turn ends with store 2, an
    // empty map and no claim.
    FakeDatabase::store = 1;
    FakeDatabase::bindables = {{7, 40}};
    FakeDatabase::claimKey = 7;
    FakeDatabase::claimFound = true;
    QBBindingValidationToken token = b->getValidationToken();
    EXPECT_EQ(token.storeGeneration, 1u);
    EXPECT_EQ(token.bindableKey, 7u);
    EXPECT_EQ(token.bindableGeneration, 40u);
    EXPECT_EQ(b->getValidationState(token), kQBBindingValidationStateCurrent);
    // The token was taken at store 1 with key 7 at generation 40. Store 2 no longer agrees, but
    // key 7 still has generation 40, so the token is stale and not invalid.
    FakeDatabase::store = 2;  // the store changed, the claim did not
    EXPECT_EQ(b->getValidationState(token), kQBBindingValidationStateStale);
    // The store stays at 2, so the bindable's generation is compared once more: 41 against the
    // token's 40 makes the token invalid.
    FakeDatabase::bindables[7] = 41;  // the claim changed
    EXPECT_EQ(b->getValidationState(token), kQBBindingValidationStateInvalid);
    FakeDatabase::bindables.clear();  // the claim is gone
    EXPECT_EQ(b->getValidationState(token), kQBBindingValidationStateInvalid);
    // A token without a bindable: evaluated again.
    QBBindingValidationToken keyless{1, 0, 0};
    // The token says store 1 and the store is at 2, so it cannot be current. With key 0 there is
    // no generation to compare either, and the lookup decides: a claim found again gives stale,
    // none gives invalid.
    FakeDatabase::claimKey = 0;
    EXPECT_EQ(b->getValidationState(keyless), kQBBindingValidationStateStale);
    FakeDatabase::claimFound = false;
    EXPECT_EQ(b->getValidationState(keyless), kQBBindingValidationStateInvalid);
  }
  // Without a context: a zero token, logged, and state 0.
  CaptureSink sink;
  // Only this one entry is replaced, and the FakeDatabase destructor restores it with the rest.
  bindingServices().openContext = [](QBContext*) { return false; };
  QBBindingValidationToken token = file.getValidationToken();
  EXPECT_EQ(token.storeGeneration + token.bindableKey + token.bindableGeneration, 0u);
  EXPECT_TRUE(logged(sink, "_QBContextInit failed"));
  EXPECT_EQ(file.getValidationState(token), kQBBindingValidationStateInvalid);
}

// ---- Interning and handles ------------------------------------------------------------------

namespace {
// Registers fresh bindings until one takes a new slot, so that no freed
// handle is waiting; the bindings stay held by `held`.
Binding* drainFreeHandles(std::vector<Binding*>& held, int& serial) {
  // Every binding made here stays in `held`, so each turn uses up one waiting handle and the loop
  // comes to an end. The ids must differ from those of all bindings still alive, since an equal id
  // would return an existing binding and take no slot. `serial` is passed by reference to keep
  // them distinct.
  for (;;) {
    const std::string id = "test.drain." + std::to_string(serial++);
    Binding* b = BindingManager::CreateWithJWX(S(id.c_str()), false);
    held.push_back(b);
    // The low 8 bits of a handle are its generation and the rest is its slot: 0x503 is slot 5,
    // generation 3. The retain count is 0 because the binding was created with a binding count
    // only.
    if ((b->iconRef() & 0xFF) == 3 && BindingManager::FindAndGetRetainCount(b->iconRef()) == 0) {
      // Generation 3 is a fresh slot only when nothing was freed before;
      // a reused slot at generation 3 (after a wrap) is told apart by
      // registering once more.
      Binding* next = BindingManager::CreateWithJWX(S(("test.drain." + std::to_string(serial++)).c_str()), false);
      held.push_back(next);
      // Neighbouring slots show that both handles came from the unused end of the table: after
      // 0x503 the next one must lie in slot 6. The binding returned is also the last entry of
      // `held`, so a caller that releases it must take it out of there first.
      if ((next->iconRef() >> 8) == (b->iconRef() >> 8) + 1) return next;
    }
  }
}
}  // namespace

TEST(BindingManagerHandles, GenerationsRunOddAndStaleHandlesFindNothing) {
  std::vector<Binding*> held;
  int serial = 0;
  Binding* last = drainFreeHandles(held, serial);
  const uint64_t slot = last->iconRef() >> 8;
  EXPECT_EQ(last->iconRef() & 0xFF, 3u);
  // The binding is released by hand two lines on. Left in `held`, it would be released again by
  // the loop at the end.
  held.pop_back();
  // The handle is copied before the release, as the binding must not be read after its last count
  // is gone.
  uint64_t stale = last->iconRef();
  BindingManager::Release(last, false);
  EXPECT_EQ(BindingManager::FindAndRetain(stale), nullptr);
  std::vector<uint64_t> generations;
  for (int i = 0; i < 128; ++i) {
    Binding* b = BindingManager::CreateWithJWX(S(("test.cycle." + std::to_string(i)).c_str()), false);
    // The drain left no other handle waiting, so each round gets back the slot that the round
    // before gave up.
    EXPECT_EQ(b->iconRef() >> 8, slot);
    generations.push_back(b->iconRef() & 0xFF);
    // The slot is in use again at this point, so only the generation keeps the old handle from
    // finding the new binding.
    EXPECT_EQ(BindingManager::FindAndRetain(stale), nullptr);
    stale = b->iconRef();
    BindingManager::Release(b, false);
  }
  // Each reuse adds 2 to the generation, starting from 3, so round i has 5 + 2i in 8 bits. Round
  // 125 reaches 255, round 126 would be 257 and wraps to 1, and round 127 is at 3 again. The
  // generation stays odd throughout.
  EXPECT_EQ(generations[0], 5u);
  EXPECT_EQ(generations[125], 255u);
  EXPECT_EQ(generations[126], 1u);
  EXPECT_EQ(generations[127], 3u);
  for (Binding* b : held) BindingManager::Release(b, false);
  // Handles of other shapes find nothing.
  for (uint64_t h : {0ull, 0x3ull, 0xFFFFFF03ull, 0x80000003ull, 0x7FFFFF03ull})
    EXPECT_EQ(BindingManager::FindAndRetain(h), nullptr) << h;
}

TEST(BindingManagerHandles, FreedSlotsAreReusedFirstInFirstOut) {
  std::vector<Binding*> held;
  // The serials start far from those of the test before, so the ids of the two tests do not
  // overlap.
  int serial = 1000;
  drainFreeHandles(held, serial);
  Binding* a = BindingManager::CreateWithJWX(S("test.fifo.a"), false);
  Binding* b = BindingManager::CreateWithJWX(S("test.fifo.b"), false);
  const uint64_t slotA = a->iconRef() >> 8, slotB = b->iconRef() >> 8;
  // The releases run against the order of creation. Handing out the latest freed slot first, or
  // the lowest slot first, would give c the slot of a. Only the order of release gives it the slot
  // of b.
  BindingManager::Release(b, false);
  BindingManager::Release(a, false);
  Binding* c = BindingManager::CreateWithJWX(S("test.fifo.c"), false);
  Binding* d = BindingManager::CreateWithJWX(S("test.fifo.d"), false);
  EXPECT_EQ(c->iconRef() >> 8, slotB);
  EXPECT_EQ(d->iconRef() >> 8, slotA);
  BindingManager::Release(c, false);
  BindingManager::Release(d, false);
  for (Binding* x : held) BindingManager::Release(x, false);
}

// ---- Counts and over-releases ----------------------------------------------------------------

TEST(BindingManagerCounts, EachReleaseLowersOnlyItsOwnKind) {
  CaptureSink sink;
  // With true the creation gives an icon reference, with false a binding count. After the next
  // creation the one binding has one of each, and the rest of the test takes them away separately.
  Binding* b = BindingManager::CreateWithJWX(S("test.counts"), true);
  const uint64_t handle = b->iconRef();
  EXPECT_EQ(BindingManager::CreateWithJWX(S("test.counts"), false), b);  // same value, same binding
  EXPECT_EQ(BindingManager::GetCounts(b).binding, 1u);
  EXPECT_EQ(BindingManager::FindAndGetRetainCount(handle), 1u);

  // The icon reference goes, but the binding count keeps the binding registered, so the handle can
  // still be looked up.
  BindingManager::FindAndRelease(handle);
  EXPECT_EQ(BindingManager::FindAndGetRetainCount(handle), 0u);
  // A second icon-reference release finds no icon reference: it must not
  // take the binding count that another holder has.
  BindingManager::FindAndRelease(handle);
  EXPECT_TRUE(logged(sink, "Over-release of"));
  // An assertion and not an expectation, because the test goes on using b, which would be gone if
  // the count had been taken.
  ASSERT_EQ(BindingManager::GetCounts(b).binding, 1u);
  EXPECT_EQ(BindingManager::FindAndRetain(handle), b);  // still registered
  BindingManager::FindAndRelease(handle);

  // Icon-family references: released like icon references, not owners.
  BindingManager::RetainForIconFamily(b);
  // A family reference does not show in the retain count. The release that follows finds no icon
  // reference and lowers the family count to 0, while the binding count stays at 1.
  EXPECT_EQ(BindingManager::FindAndGetRetainCount(handle), 0u);
  BindingManager::FindAndRelease(handle);
  EXPECT_EQ(BindingManager::GetCounts(b).iconFamily, 0u);
  EXPECT_EQ(BindingManager::GetCounts(b).binding, 1u);

  // The earlier over-release is still in the sink and would spoil the check at the end, which
  // wants none.
  sink.clear();
  // After this b must not be used. The lookup goes by the handle saved at the start.
  BindingManager::Release(b, false);  // the last count: unregistered
  EXPECT_EQ(BindingManager::FindAndRetain(handle), nullptr);
  EXPECT_FALSE(logged(sink, "Over-release of"));
}

TEST(BindingManagerCounts, BindingOverReleaseKeepsIconReferences) {
  CaptureSink sink;
  Binding* b = BindingManager::CreateWithJWX(S("test.counts.2"), true);
  // The binding has only an icon reference, so this release finds no count of its own kind. It is
  // logged and changes nothing, which is why b can still be read afterwards.
  BindingManager::Release(b, false);
  EXPECT_TRUE(logged(sink, "Over-release of"));
  EXPECT_EQ(BindingManager::FindAndGetRetainCount(b->iconRef()), 1u);
  BindingManager::Release(b, true);
}

TEST(BindingManagerCounts, VariantsAndUsageFlags) {
  Held txt(fileInfo("txt"));
  Held v1(BindingManager::CreateVariant(txt.b, kVariantFlagTemplate, 0, false));
  // A variant of a variant is built on the innermost binding: the base of v2 is txt and not v1, so
  // variants do not pile up.
  Held v2(BindingManager::CreateVariant(v1.b, kVariantFlagSelected, 0, false));
  ASSERT_EQ(v2->getBindingClass(), kVariantBindingClass);
  EXPECT_EQ(static_cast<VariantBinding*>(v2.b)->base(), txt.b);
  // With no flags and no badge there is nothing to vary, so the plain base comes back and not a
  // variant with zero flags.
  Held same(BindingManager::CreateVariant(v1.b, 0, 0, false));
  EXPECT_EQ(same.b, txt.b);

  struct Case {
    uint64_t usage;
    OSStatus status;
    uint64_t variantFlags;  // ~0: the binding itself
    bool none;
  };
  // Usage bits map to variant flags and combine: 0x1 gives 0x10, 0x800000 gives 0x8, and both
  // together give 0x18. The bits 0x10000000 and 0x20000000 refuse the binding with -2582, and
  // 0x20000001 shows that the refusal wins over a bit that would otherwise give a variant.
  const Case cases[] = {
      {0, 0, ~0ull, false},           {0x1, 0, 0x10, false},          {0x400000, 0, 0x1, false},
      {0x800000, 0, 0x8, false},      {0x800001, 0, 0x18, false},     {0x40000000, 0, ~0ull, false},
      {0x10000000, -2582, 0, true},   {0x20000000, -2582, 0, true},   {0x20000001, -2582, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    Binding* b = BindingManager::Retain(txt.b, true);
    // The call takes over the icon reference in b. It keeps it, exchanges it for one on the
    // variant, or drops it and sets b to null. Releasing whatever comes back must therefore leave
    // txt without icon references in each row.
    EXPECT_EQ(BindingManager::AdaptBindingForUsageFlags(&b, c.usage), c.status);
    if (c.none) {
      EXPECT_EQ(b, nullptr);
    } else if (c.variantFlags == ~0ull) {
      EXPECT_EQ(b, txt.b);
    } else {
      ASSERT_EQ(b->getBindingClass(), kVariantBindingClass);
      EXPECT_EQ(static_cast<VariantBinding*>(b)->variantFlags(), c.variantFlags);
      EXPECT_EQ(static_cast<VariantBinding*>(b)->base(), txt.b);
    }
    if (b) BindingManager::Release(b, true);
    EXPECT_EQ(BindingManager::GetCounts(txt.b).iconRef, 0u);
  }
  Binding* none = nullptr;
  // With no binding there is nothing to refuse, so the same usage bit that gives -2582 above gives
  // 0 here.
  EXPECT_EQ(BindingManager::AdaptBindingForUsageFlags(&none, 0x20000000), 0);
}

// ---- Overrides ------------------------------------------------------------------------------

TEST(BindingOverrides, SelfAndCyclesAreRefused) {
  CaptureSink sink;
  Held a(BindingManager::CreateWithJWX(S("test.override.a"), false));
  Held b(BindingManager::CreateWithJWX(S("test.override.b"), false));
  a->overrideWithBinding(a.b);
  EXPECT_TRUE(logged(sink, "Overiding binding with self: JWXBinding"));
  EXPECT_EQ(a->copyOverride(), nullptr);

  // A binding with its own resource data, whose cacheing profile of 0 differs from the 1 of a
  // plain type binding. That tells which end of an override chain has answered.
  Held custom(BindingManager::CreateWithResourceData(D({7}), false));
  a->overrideWithBinding(custom.b);
  b->overrideWithBinding(a.b);
  EXPECT_EQ(b->getCacheingProfile(), 0u);  // the last of b → a → custom
  sink.clear();
  // The override b → a exists already, so a → b would close a ring. The refusal must leave the
  // earlier override of a in place, which the next check confirms.
  a->overrideWithBinding(b.b);  // b's chain reaches a
  EXPECT_TRUE(logged(sink, "Refusing to override binding"));
  Binding* over = a->copyOverride();
  EXPECT_EQ(over, custom.b);
  // copyOverride hands out a binding count of its own, which has to be given back.
  BindingManager::Release(over, false);
  // A cycle through a held binding: a variant of a as a's override.
  Held variant(BindingManager::CreateVariant(a.b, 1, 0, false));
  sink.clear();
  // The variant has a as its base, so the ring would run a → variant → a, partly through a base
  // and not through overrides alone.
  a->overrideWithBinding(variant.b);
  EXPECT_TRUE(logged(sink, "Refusing to override binding"));
  b->overrideWithBinding(nullptr);
  // Without its override a answers for itself again, with profile 1 in place of custom's 0.
  a->overrideWithBinding(nullptr);
  EXPECT_EQ(a->getCacheingProfile(), 1u);
}

// ---- Links ----------------------------------------------------------------------------------

namespace {
// Alias files of the fake: the bookmark data of an alias URL is the URL of
// its target; a target that is itself in the map is another alias.
std::map<std::string, std::string>& aliasTargets() {
  // Shared state in a function, because the fake services below are plain functions that carry no
  // data of their own.
  static std::map<std::string, std::string> targets;
  return targets;
}
// Null means that the URL is not an alias file. Otherwise the data holds the target's URL text
// without a terminator, in a new object that the caller owns.
KRDataRef fakeBookmark(KRURLRef url) {
  const std::string key = str(KRURLGetString(url));
  auto it = aliasTargets().find(key);
  if (it == aliasTargets().end()) return nullptr;
  return KRDataCreate(kKRAllocatorDefault, reinterpret_cast<const uint8_t*>(it->second.data()),
                      static_cast<KRIndex>(it->second.size()));
}
Binding* fakeFromBookmark(KRDataRef data, bool legacy) {
  // The length is passed along because the bytes have no terminator.
  std::string target(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), KRDataGetLength(data));
  // A target that is itself an alias becomes another link binding, not yet resolved, so a chain
  // grows by one link each time a link is followed. Any other target becomes the same plain text
  // file binding.
  if (aliasTargets().count(target))
    return BindingManager::FindOrRegister(new LinkBinding(U(target.c_str()), nullptr, 0, kBindingFlagAliasFile), legacy);
  return BindingManager::FindOrRegister(new FileInfoBinding(S("txt"), C("TEXT"), 0), legacy);
}

struct FakeLinks {
  BindingServices saved = bindingServices();
  FakeLinks() {
    bindingServices().copyBookmarkDataFromFile = fakeBookmark;
    bindingServices().createWithBookmarkData = fakeFromBookmark;
  }
  // In both tests the fake is declared first and so destroyed last, after the links they hold.
  // Clearing the map keeps one test's aliases out of the next.
  ~FakeLinks() {
    bindingServices() = saved;
    aliasTargets().clear();
  }
};

Binding* alias(const std::string& url) {
  return BindingManager::FindOrRegister(new LinkBinding(U(url.c_str()), nullptr, 0, kBindingFlagAliasFile), false);
}
}  // namespace

TEST(BindingLinks, ChainsResolveUpToTheLimitAndCyclesStayUnresolved) {
  FakeLinks fake;
  CaptureSink sink;
  struct Case {
    int length;
    OSType expected;
  };
  // The chains of 1 and 10 reach the text file and the chain of 30 does not. The limit lies
  // somewhere between, and the test does not pin its exact value.
  for (const Case c : {Case{1, C("TEXT")}, Case{10, C("TEXT")}, Case{30, kUnknownTypeCode}}) {
    SCOPED_TRACE(c.length);
    // Each length has its own folder in the URLs, so the three chains share no link. In the chain
    // of 10, links 0 to 8 point to the next one and link 9 points to the text file.
    const std::string prefix = "file:///chain" + std::to_string(c.length) + "/";
    for (int i = 0; i < c.length; ++i)
      aliasTargets()[prefix + std::to_string(i)] = i + 1 < c.length ? prefix + std::to_string(i + 1) : "file:///t.txt";
    // Only the head is asked. The links behind it are made while the answer is looked for.
    Held head(alias(prefix + "0"));
    EXPECT_EQ(head->getType(), c.expected);
  }
  // a → b → a: the loop is refused when it would close.
  aliasTargets()["file:///a"] = "file:///b";
  aliasTargets()["file:///b"] = "file:///a";
  Held a(alias("file:///a"));
  sink.clear();
  EXPECT_EQ(a->getType(), kUnknownTypeCode);
  // An unresolved link still answers with its own alias flag, while the type and the URL, which
  // would come from the target, stay unknown and null.
  EXPECT_EQ(a->getBindingFlags(), kBindingFlagAliasFile);
  EXPECT_EQ(a->getURL(), nullptr);
  EXPECT_TRUE(logged(sink, "A link binding must not target itself. (URL: file:///"));
  // An alias to itself.
  aliasTargets()["file:///self"] = "file:///self";
  Held self(alias("file:///self"));
  EXPECT_EQ(self->getType(), kUnknownTypeCode);
}

TEST(BindingLinks, ConcurrentResolutionKeepsOneLinkedBinding) {
  FakeLinks fake;
  aliasTargets()["file:///race"] = "file:///t.txt";
  // Equal to what the fake makes for the target, so interning gives the link this very binding,
  // and its count can be watched from here.
  Held target(BindingManager::FindOrRegister(new FileInfoBinding(S("txt"), C("TEXT"), 0), false));
  for (int round = 0; round < 20; ++round) {
    Held link(alias("file:///race" + std::string(round % 2 ? "" : "")));
    std::vector<std::thread> threads;
    // The link is new and unresolved when the threads start, so several of them can follow it at
    // once. All must see the type of the target.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { EXPECT_EQ(link->getType(), C("TEXT")); });
    for (auto& t : threads) t.join();
    // Each thread that resolved the link got a count on the target. Only the one kept by the link
    // may remain, so 2 is right and a larger number means that a loser did not give its count
    // back.
    EXPECT_EQ(BindingManager::GetCounts(target.b).binding, 2u);  // ours and the link's
    BindingManager::Release(link.b, false);
    // The release had to come before the next check, so the holder is emptied to keep it from
    // releasing again at the end of the round.
    link.b = nullptr;
    EXPECT_EQ(BindingManager::GetCounts(target.b).binding, 1u);
  }
}

// ---- Threads --------------------------------------------------------------------------------

TEST(BindingManagerThreads, InterningAndReleasingAtOnceKeepsCountsRight) {
  Held keep(BindingManager::CreateWithJWX(S("test.threads.keep"), false));
  // Taken after `keep` is registered, so the number at the end has to be the same with `keep`
  // included.
  const size_t before = BindingManager::GetRegisteredCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // Eight threads share 17 ids, so the same value is registered by one thread while another
      // gives up its last count. The sum i + t mixes the two kinds of count among threads working
      // on one binding.
      for (int i = 0; i < 2000; ++i) {
        const std::string id = "test.threads." + std::to_string(i % 17);
        Binding* b = BindingManager::CreateWithJWX(S(id.c_str()), (i + t) % 2 == 0);
        Binding* v = BindingManager::CreateVariant(b, 1, 0, false);
        const uint64_t h = b->iconRef();
        // The thread holds b, so its handle is valid throughout. FindAndRetain adds an icon
        // reference, which is why the release says true whatever kind b was created with.
        if (Binding* found = BindingManager::FindAndRetain(h)) BindingManager::Release(found, true);
        (void)b->getDataRepresentation(0);
        BindingManager::Release(v, false);
        // Must use the same expression as the creation above. The other kind would be an
        // over-release and would leave the real count behind.
        BindingManager::Release(b, (i + t) % 2 == 0);
      }
    });
  for (auto& t : threads) t.join();
  // A binding left over by a lost release, or an extra one from two threads registering the same
  // id, would show as a larger number.
  EXPECT_EQ(BindingManager::GetRegisteredCount(), before);
  EXPECT_EQ(BindingManager::GetCounts(keep.b).binding, 1u);
}

// ---- Flattened form -------------------------------------------------------------------------

TEST(BindingData, FileInfoBindingFlattensByteForByte) {
  Held b(fileInfo("txt"));
  std::vector<uint8_t> expected = header(kFileInfoBindingClass);
  put64(expected, 3);
  expected.insert(expected.end(), {'t', 'x', 't'});
  put32(expected, 0);
  put64(expected, 0);
  // 28 bytes of header, 8 for the length, 3 for the text, 4 for the type and 8 for the flags make
  // 51.
  ASSERT_EQ(expected.size(), 51u);
  EXPECT_EQ(bytesOf(b->getDataRepresentation(0)), expected);
  // Options of later requests do not change the cached form.
  EXPECT_EQ(b->getDataRepresentation(1), b->getDataRepresentation(0));
}

TEST(BindingData, EveryClassComesBackAsTheSameBinding) {
  Held txt(fileInfo("txt", C("TEXT"), 0x80));
  Held jwx(BindingManager::CreateWithJWX(S("public.png"), false));
  // The order counts: made[7], the binding with resource data, serves below as the override of the
  // last entry. Each entry has one binding count, released at the end.
  std::vector<Binding*> made = {
      BindingManager::FindOrRegister(new FileInfoBinding(nullptr, C("APPL"), 0x1), false),
      BindingManager::FindOrRegister(new LinkBinding(U("file:///nowhere/l"), S("txt"), 0, kBindingFlagSymbolicLink), false),
      BindingManager::CreateWithJWX(S("com.example.thing"), false),
      BindingManager::CreateVariant(txt.b, kVariantFlagBadgeOnly, 0x100, false),
      BindingManager::CreateWithCompositeComponents(jwx.b, txt.b, false),
      BindingManager::CreateWithCompositeComponents(nullptr, txt.b, false),
      BindingManager::FindOrRegister(new VolumeBinding(C("cddr"), S("com.example.kext"), S("Icon")), false),
      BindingManager::CreateWithResourceData(D({1, 2, 3}), false),
      BindingManager::FindOrRegister(new CustomBinding(U("file:///nowhere/icon.icns").get(), txt.b), false),
      BindingManager::FindOrRegister(new SideFaultFileBinding(U("file:///x/a.pdf.cloud")), false),
  };
  // A bundle binding and an override travel too.
  {
    std::vector<uint8_t> v = header(kBundleBindingClass);
    const std::string url = "file:///Applications/X.app/";
    put64(v, url.size());
    v.insert(v.end(), url.begin(), url.end());
    put64(v, 5);
    v.insert(v.end(), {'a', '.', 'b', '.', 'c'});
    put64(v, 0);
    put64(v, 0x40000);
    put32(v, 0x400000);
    put32(v, 2);
    put32(v, 77);
    // The has-version word is 1 here, so three 8-byte numbers follow for version 1.2.3, and the
    // packed version word further up is 0.
    put32(v, 1);
    put64(v, 1);
    put64(v, 2);
    put64(v, 3);
    made.push_back(BindingManager::CreateWithData(D(v), false));
  }
  Binding* overridden = BindingManager::FindOrRegister(new FileInfoBinding(S("ovr"), 0, 0), false);
  // The override has to be set before the loop flattens the binding, as the flattened form is kept
  // after the first request.
  overridden->overrideWithBinding(made[7]);
  made.push_back(overridden);
  for (Binding* b : made) {
    ASSERT_NE(b, nullptr);
    kr::Ref<KRStringRef> desc = kr::Ref<KRStringRef>::adopt(b->copyDebugDesc());
    SCOPED_TRACE(str(desc));
    KRDataRef data = b->getDataRepresentation(0);
    // Read just before reading back, because the binding may already have more than one count, as
    // made[7] does through its use as an override.
    const uint64_t count = BindingManager::GetCounts(b).binding;
    Binding* back = BindingManager::CreateWithData(data, false);
    // The same pointer, not only an equal value: what is read back goes through registration and
    // meets the binding still held here.
    EXPECT_EQ(back, b);
    EXPECT_EQ(BindingManager::GetCounts(b).binding, count + 1);
    // Another data object with the same bytes reads back to the same value.
    kr::Ref<KRDataRef> copy = kr::Ref<KRDataRef>::adopt(KRDataCreateCopy(kKRAllocatorDefault, data));
    // With a new data object the match cannot rest on the identity of the first one. The bytes
    // themselves have to be decoded.
    Binding* again = BindingManager::CreateWithData(copy, false);
    EXPECT_EQ(again, b);
    BindingManager::Release(back, false);
    BindingManager::Release(again, false);
  }
  EXPECT_EQ(made.back()->copyOverride(), made[7]);
  // Gives back the count that copyOverride handed out in the comparison above.
  BindingManager::Release(made[7], false);
  overridden->overrideWithBinding(nullptr);
  for (Binding* b : made) BindingManager::Release(b, false);
}

TEST(BindingData, DataLeftOutOfCustomIconsReadsBackWithoutResource) {
  Held txt(fileInfo("txt"));
  CustomBinding custom(D({9, 9}).get(), txt.b);
  kr::Ref<KRMutableDataRef> data = kr::Ref<KRMutableDataRef>::adopt(KRDataCreateMutable(kKRAllocatorDefault, 0));
  BindingEncoder encoder(data, kBindingEncodeWithoutResourceData);
  // Encodes directly, with the option that leaves out the resource bytes, and so does not go
  // through the form that getDataRepresentation keeps.
  custom.encode(&encoder);
  Held back(BindingManager::CreateWithData(data.get(), false));
  ASSERT_NE(back.b, nullptr);
  EXPECT_EQ(back->getResource(), nullptr);
  // The base still travels, and as txt is held here it comes back as the very same binding.
  EXPECT_EQ(static_cast<CustomBinding*>(back.b)->base(), txt.b);
}

TEST(BindingData, MalformedDataGetsItsAnswer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool binding;
    const char* log;  // nullptr: nothing logged
  };
  // Damage falls into two groups. A record whose start is too short, has the wrong magic, another
  // version or an unknown class gives no binding. Once the header is accepted, missing or broken
  // fields are read as empty and a binding still comes back, with nothing logged.
  std::vector<Case> cases = {
      {"three bytes", {0x64, 0x6E, 0x69}, false, nullptr},
      {"wrong magic", {1, 2, 3, 4, 0, 0, 0, 0, 1, 0, 0, 0}, false, nullptr},
      {"version 1", header(1, 1), false, "incompatable version of the serialization protocol"},
      {"class 3", header(3), false, "CreateWithData called with binding data of unrecognized binding class: 3."},
      {"class 8", header(8), false, "unrecognized binding class: 8."},
      {"class 12", header(12), false, "unrecognized binding class: 12."},
      {"header only", header(kFileInfoBindingClass), true, nullptr},
  };
  {
    std::vector<uint8_t> v = header(kJWXBindingClass);
    put64(v, 1ull << 63);  // a count no data can hold
    cases.push_back({"huge string count", v, true, nullptr});
  }
  {
    std::vector<uint8_t> v = header(kFileInfoBindingClass);
    put64(v, 3);
    // The length says 3 and two bytes are there. The extension must then be absent altogether and
    // not the partial "tx".
    v.insert(v.end(), {'t', 'x'});  // cut inside the extension
    cases.push_back({"cut string", v, true, nullptr});
  }
  {
    std::vector<uint8_t> v = header(kVariantBindingClass);
    put64(v, 1);
    // Claims 40 bytes where only the four of the next word remain.
    put64(v, 40);  // nested record longer than the rest
    put32(v, 0);
    cases.push_back({"cut nested", v, true, nullptr});
  }
  {
    std::vector<uint8_t> v = header(kJWXBindingClass);
    put64(v, 2);
    // 0xC3 starts a two-byte sequence and 0x28 cannot continue one. The length is right, so only
    // the encoding makes the string unreadable.
    v.insert(v.end(), {0xC3, 0x28});  // not UTF-8
    cases.push_back({"bad utf8", v, true, nullptr});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so a message from one row cannot satisfy or spoil another.
    CaptureSink sink;
    Binding* b = BindingManager::CreateWithData(D(c.bytes), false);
    EXPECT_EQ(b != nullptr, c.binding);
    if (c.log) {
      EXPECT_TRUE(logged(sink, c.log)) << c.log;
    } else {
      EXPECT_TRUE(sink.texts().empty()) << (sink.texts().empty() ? "" : sink.texts()[0]);
    }
    if (b) {
      EXPECT_EQ(b->getExtension(), nullptr);
      EXPECT_EQ(b->getJWX(), nullptr);
      BindingManager::Release(b, false);
    }
  }
  CaptureSink sink;
  EXPECT_EQ(BindingManager::CreateWithData(nullptr, false), nullptr);
  EXPECT_TRUE(logged(sink, "Failed to create QBBindingRef with NULL data."));
}

TEST(BindingData, OverridesNestAtMostThirtyTwoDeep) {
  // A record whose override is a record whose override is … `depth` records.
  auto nested = [](int depth) {
    std::vector<uint8_t> inner;
    // Builds from the inside out: each turn wraps the finished record as the override of a new
    // one. The first record has 42 bytes and no override. The second states an override length of
    // 42, includes those bytes and comes to 84.
    for (int i = 0; i < depth; ++i) {
      std::vector<uint8_t> v;
      put32(v, kBindingDataMagic);
      put32(v, 0);
      put32(v, kJWXBindingClass);
      put64(v, inner.size());
      v.insert(v.end(), inner.begin(), inner.end());
      put64(v, 0);
      // Each level has its own id, so no two records of the nest are the same binding.
      const std::string id = "deep." + std::to_string(i);
      put64(v, id.size());
      v.insert(v.end(), id.begin(), id.end());
      inner = v;
    }
    return inner;
  };
  const size_t before = BindingManager::GetRegisteredCount();
  {
    CaptureSink sink;
    // The inner scope releases the binding, and with it the overrides it holds, before the number
    // of registered bindings is compared.
    Held ok(BindingManager::CreateWithData(D(nested(32)), false));
    EXPECT_NE(ok.b, nullptr);
    EXPECT_FALSE(logged(sink, "nested deeper"));
  }
  EXPECT_EQ(BindingManager::GetRegisteredCount(), before);
  CaptureSink sink;
  // One record more than the accepted 32. The whole record is refused, not just the part that lies
  // too deep.
  EXPECT_EQ(BindingManager::CreateWithData(D(nested(33)), false), nullptr);
  EXPECT_TRUE(logged(sink, "CreateWithData called with binding data nested deeper than 32 records."));
  EXPECT_EQ(BindingManager::CreateWithData(D(nested(120)), false), nullptr);
  // The refused records must leave no inner binding registered behind them.
  EXPECT_EQ(BindingManager::GetRegisteredCount(), before);
}

// ---- Bundle bindings ------------------------------------------------------------------------

namespace {
struct FakeBundles {
  BindingServices saved = bindingServices();
  FakeBundles() {
    // The facts follow from words in the URL, which add up: "old-placeholder.app" sets the class,
    // the item flag and the bundle flag, while "B.bundle" sets none of the three.
    bindingServices().loadBundleInfo = [](KRURLRef url, BundleInfo* info) {
      const std::string path = str(KRURLGetString(url));
      info->registered = true;
      info->bundleIdentifier = S("com.example.bundle");
      info->version = _QBMakeVersionNumber(2, 0, 1);
      if (path.find(".app") != std::string::npos) info->bundleClass = 2;
      if (path.find("old") != std::string::npos) info->itemFlags = 0x400000;
      if (path.find("placeholder") != std::string::npos) info->bundleFlags = 0x40000;
      return true;
    };
  }
  ~FakeBundles() { bindingServices() = saved; }
};
}  // namespace

TEST(BundleBindings, FlagsTypesAndBadgesComeFromTheBundleFacts) {
  FakeBundles fake;
  struct Case {
    const char* url;
    OSType type;
    uint64_t flags;
    uint64_t badge;
    const char* jwx;
  };
  // Read downwards, the rows show what each fact adds. An application has 0x20 more than the 0x42
  // of a plain bundle, an old one adds 0x800 and badge 2, and a placeholder adds 0x8000 and loses
  // that badge. The last row has the facts of a plain bundle, so its type comes from the URL.
  const Case cases[] = {
      {"file:///A.app/", C("APPL"), 0x62, 0, "com.orvane.application-bundle"},
      {"file:///old.app/", C("APPL"), 0x862, 2, "com.orvane.application-bundle"},
      {"file:///old-placeholder.app/", C("APPL"), 0x8862, 0, "com.orvane.application-bundle"},
      {"file:///B.bundle/", C("fldr"), 0x42, 0, "com.orvane.bundle"},
      {"file:///x/myDocuments.cannedSearch/", C("amff"), 0x42, 0, "com.orvane.bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Held b(BindingManager::FindOrRegister(new BundleBinding(U(c.url)), false));
    // The type is asked for through a const reference here and through a plain pointer on the next
    // line. The two calls give different answers for one object, so the cast must stay.
    EXPECT_EQ(static_cast<const Binding&>(*b.b).getType(), c.type);
    EXPECT_EQ(b->getType(), kUnknownTypeCode);
    EXPECT_EQ(b->getBindingFlags(), c.flags);
    EXPECT_EQ(b->getBadge(), c.badge);
    EXPECT_EQ(str(b->copyJWX()), c.jwx);
    EXPECT_EQ(str(static_cast<BundleBinding*>(b.b)->bundleIdentifier()), "com.example.bundle");
    // The flattened form keeps the facts.
    Binding* back = BindingManager::CreateWithData(b->getDataRepresentation(0), false);
    // The same binding can come back only if the facts in the flattened form compare equal to the
    // loaded ones.
    EXPECT_EQ(back, b.b);
    BindingManager::Release(back, false);
  }
}

TEST(BundleBindings, StoredFactsAreTakenAsStored) {
  QBContext context{};  // no database: no identifier string to read
  QBBundleData data{};
  // The same class and flags as the old placeholder in the test above, but handed over in a stored
  // record. Flags and badge must come out the same, 0x8862 and 0.
  data._clas = 2;
  data._bundleFlags = 0x40000;
  data._itemFlags = 0x400000;
  data.base.version = _QBMakeVersionNumber(3, 1, 0);
  Held b(BindingManager::CreateWithURLAndBundleData(U("file:///P.app/"), &context, &data, false));
  EXPECT_EQ(b->getBindingFlags(), 0x8862u);
  EXPECT_EQ(b->getBadge(), 0u);  // a placeholder gets no unsupported badge
  EXPECT_EQ(static_cast<BundleBinding*>(b.b)->version().major, 3u);
  EXPECT_EQ(str(b->getExtension()), "app");
}

TEST(BindingLinks, RealSymbolicLinksResolveThroughTheFileSystem) {
  BindingServices saved = bindingServices();
  // The blueprint of a resolved URL, faked: a file binding of its extension.
  bindingServices().createWithURL = [](KRURLRef url, bool legacy) -> Binding* {
    // The extension is taken from the URL that the link led to, so it shows later whether the link
    // was followed.
    kr::Ref<KRStringRef> ext = kr::adopt(KRURLCopyPathExtension(url));
    return BindingManager::FindOrRegister(new FileInfoBinding(ext, C("TEXT"), 0), legacy);
  };
  std::string folderText = qbtest::scratchPattern("qb-icons-XXXXXX");
  // mkdtemp writes the final name over the pattern in place, so it needs this writable buffer.
  // `folder` points into folderText, which must stay alive and unchanged.
  char* folder = folderText.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string target = std::string(folder) + "/note.txt", link = std::string(folder) + "/link",
                    dangling = std::string(folder) + "/dangling";
  FILE* f = fopen(target.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Creating the link succeeds although its target does not exist, which gives a link that is
  // really there but leads nowhere.
  ASSERT_EQ(symlink((std::string(folder) + "/missing").c_str(), dangling.c_str()), 0);
  {
    Held resolved(BindingManager::FindOrRegister(
        new LinkBinding(U(("file://" + link).c_str()), nullptr, 0, kBindingFlagSymbolicLink), false));
    EXPECT_EQ(resolved->getType(), C("TEXT"));
    // The link's own name has no extension, so "txt" can only come from note.txt, the file it
    // points to.
    EXPECT_EQ(str(resolved->getExtension()), "txt");
    // Flags and badge stay those of the link, even though type and extension come from the target.
    EXPECT_EQ(resolved->getBindingFlags(), kBindingFlagSymbolicLink);
    EXPECT_EQ(resolved->getBadge(), 0x200u);  // the alias badge
    Held unresolved(BindingManager::FindOrRegister(
        new LinkBinding(U(("file://" + dangling).c_str()), nullptr, 0, kBindingFlagSymbolicLink), false));
    EXPECT_EQ(unresolved->getType(), kUnknownTypeCode);
    EXPECT_EQ(unresolved->getURL(), nullptr);
    EXPECT_EQ(unresolved->getBindingFlags(), kBindingFlagSymbolicLink);
    kr::Ref<KRDateRef> date = unresolved->getContentModificationDate();
    // The target is missing but the link itself is on disk, and a date is still expected for it.
    EXPECT_NE(date.get(), nullptr);
  }
  // The block above has ended, so both links are released while the faked service is still in
  // place and before the folder is removed.
  bindingServices() = saved;
  std::filesystem::remove_all(folder);
}
