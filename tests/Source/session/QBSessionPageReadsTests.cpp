// Answers computed from a page alone: the meta-information keys, the running
// lists in slot and front-to-back order, and matching by slot.
#include "session/QBMetaInformation.h"
#include "session/QBSessionPageReads.h"

#include "Kelvane/KRNumber.h"
#include "SessionPageFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace Quaybell::SharedMemory;
using sessiontest::addApplication;
using sessiontest::PageRef;

using sessiontest::lowsOf;

namespace {

// Borrows the C++ object behind the reference without taking ownership, so the pointer is good
// only while the PageRef passed in is alive.
const QBSharedMemoryPage* object(const PageRef& page) { return QBSharedMemoryPage::FromRef(page.get()); }

kr::Ref<KRTypeRef> number32(int32_t v) { return kr::adopt<KRTypeRef>(KRNumberCreate(nullptr, kKRNumberSInt32Type, &v)); }
kr::Ref<KRTypeRef> number64(int64_t v) { return kr::adopt<KRTypeRef>(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }
kr::Ref<KRTypeRef> asn(uint32_t low) { return kr::adopt<KRTypeRef>(_QBASNCreate(nullptr, 0, low)); }
// Order counts here: two arrays are equal only when their elements agree position by position, so
// the lows must be given in the order the answer should have.
kr::Ref<KRTypeRef> asns(std::vector<uint32_t> lows) {
  return kr::adopt<KRTypeRef>(createASNArray(lows.data(), static_cast<uint32_t>(lows.size())));
}
// Constants such as kKRBooleanTrue are not created by the caller, so a reference is added first;
// adopting one would release a reference nobody took.
kr::Ref<KRTypeRef> retained(KRTypeRef v) { return kr::Ref<KRTypeRef>::retain(v); }

// A session of three applications: a hidden one second in front that may come
// to the front, the frontmost that may too and records events, and a
// background-only one with no place in the order.
struct ThreeApplications {
  PageRef page{_QBSharedMemoryPageCreate(9)};
  // Slots 0, 1 and 2 hold lows 0x40, 0x41 and 0x42. Seeds start at 100, and the table below
  // expects 103 for the application list but 102 for the visible list, which fits three additions
  // of which two have a nonzero position. Adding an application here moves those numbers and the
  // counts.
  ThreeApplications() {
    addApplication(page.get(), 0, 0x40, kFlagHidden | kFlagPermittedFront, 2, 400);
    addApplication(page.get(), 1, 0x41, kFlagPermittedFront | kFlagRecordingEvents, 1, 401);
    addApplication(page.get(), 2, 0x42, kFlagBackgroundOnly, 0, 402);
    _QBSharedMemorySetSystemProcessASNLow(page.get(), 0x10);
    _QBSharedMemorySetLaunchProgressFlags(page.get(), 0x1 | 0x10 | 0x1000);
    // The count is only incremented, not set, so three calls on a new page are what makes the
    // user-activity key answer 3.
    for (int i = 0; i < 3; ++i) _QBSharedMemoryIncrementLaunchProgressUserActivityCount(page.get());
    // The page keeps a mode as an index and turns it back into its name on reading, so the key is
    // expected to answer the string and not a number.
    _QBSharedMemorySetSystemUIPresentationMode(page.get(), KRSTR("ContentHidden"));
    _QBSharedMemorySetSystemUIPresentationOptions(page.get(), 7);
    _QBSharedMemorySetMetaInformationFlags(page.get(), kMetaFrontReservation);
    _QBSharedMemorySetExpectedFrontApplicationASNLow(page.get(), 0x41);
  }
};

// An answer has two parts: valid says whether the page could answer, and the result is the value.
// A row with an empty expected value therefore wants valid true together with null, as for the
// session launcher, which the fixture does not set.
TEST(SessionMetaInformationFromPage, EveryKeyOfTheTable) {
  ThreeApplications s;
  // The counts follow from the fixture. Visible is 2 because 0x40 and 0x41 have a position, hidden
  // or not; hidden is 1 for 0x40; unhidden is 1 for 0x41, as the background-only 0x42 is left out
  // although it is not hidden. The permitted-front array is in slot order, 0x40 then 0x41,
  // although 0x41 is in front.
  struct Case {
    KRStringRef key;
    kr::Ref<KRTypeRef> expected;  // null: no value
  } cases[] = {
      {_kQBSessionIDKey, number32(9)},
      {_kQBApplicationCountKey, number64(3)},
      {_kQBVisibleApplicationCountKey, number32(2)},
      {_kQBHiddenApplicationCountKey, number32(1)},
      {_kQBUnhiddenApplicationCountKey, number32(1)},
      {_kQBFrontApplicationSeedKey, number64(100)},
      {_kQBMenuBarOwnerApplicationSeedKey, number64(100)},
      {_kQBApplicationListSeedKey, number64(103)},
      {_kQBVisibleApplicationListSeedKey, number64(102)},
      {_kQBDebugLevelKey, number32(0)},
      {_kQBSystemProcessASNKey, asn(0x10)},
      {_kQBSessionLauncherASNKey, {}},
      {_kQBLaunchInProgressKey, retained(kKRBooleanTrue)},
      {_kQBUserActivityCountKey, number32(3)},
      {_kQBMouseButtonDownKey, retained(kKRBooleanTrue)},
      {_kQBDisableAllPostLaunchBringForwardRequestsKey, retained(kKRBooleanFalse)},
      {_kQBMetaInfoPXSSessionIDKey, {}},
      {_kQBPermittedFrontASNsArrayKey, asns({0x40, 0x41})},
      {_kQBUIPresentationModeKey, retained(KRSTR("ContentHidden"))},
      {_kQBUIPresentationOptionsKey, number32(7)},
      {_kQBFrontReservationExistsKey, retained(kKRBooleanTrue)},
      {_kQBApplicationsRecordingOrvaneEventsKey, asns({0x41})},
      {_kQBExpectedFrontApplicationASNKey, asn(0x41)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kr::utf8(c.key));
    bool valid = true;
    // The copy function hands over a reference, which adopt takes so that it is released at the
    // end of each pass.
    kr::Ref<KRTypeRef> got = kr::adopt(_QBCopyMetaApplicationInformationItemFromSharedMemory(object(s.page), c.key, valid));
    EXPECT_TRUE(valid);
    if (c.expected) {
      // Stops the test on null, since the next two lines use the object.
      ASSERT_NE(got.get(), nullptr);
      // Checking the type separately tells a wrong kind of object, such as a number in place of a
      // boolean, from a wrong value.
      EXPECT_EQ(KRGetTypeID(got.get()), KRGetTypeID(c.expected.get()));
      EXPECT_TRUE(KREqual(got.get(), c.expected.get()));
    } else {
      EXPECT_EQ(got.get(), nullptr);
    }
  }
  // A key given as another string object with the same text is the same key.
  bool valid = true;
  // This string is built at run time and so is a different object from the key constant. A lookup
  // that compared addresses would miss it; the keys have to be compared by text.
  kr::Ref<KRStringRef> sameText = kr::makeString("QBHiddenApplicationCount");
  kr::Ref<KRTypeRef> got =
      kr::adopt(_QBCopyMetaApplicationInformationItemFromSharedMemory(object(s.page), sameText.get(), valid));
  EXPECT_TRUE(valid);
  EXPECT_TRUE(KREqual(got.get(), number32(1).get()));
}

// Keys that walk the slots are refused when the page is locked or a slot cannot be read, while a
// header key such as the session ID is still answered under the lock. The added slot 3 comes after
// three good ones, so a walk must drop what it has gathered instead of returning a partial answer.
TEST(SessionMetaInformationFromPage, WhatThePageCannotAnswer) {
  struct Case {
    const char* name;
    // A plain function pointer, so _QBSharedMemoryLock fits as it is and the lambdas in the table
    // must not capture anything.
    void (*spoil)(QBSharedMemoryRef);
    KRStringRef key;
    bool valid;
  } cases[] = {
      {"a key outside the table", [](QBSharedMemoryRef) {}, KRSTR("QBSomethingElse"), false},
      {"a walk over a locked page", _QBSharedMemoryLock, _kQBVisibleApplicationCountKey, false},
      {"a header key of a locked page", _QBSharedMemoryLock, _kQBSessionIDKey, true},
      {"an array walk over a slot marked invalid",
       [](QBSharedMemoryRef p) { addApplication(p, 3, 0x43, kFlagInvalid, 0, 403); }, _kQBPermittedFrontASNsArrayKey,
       false},
      {"a slot being rewritten (seed 0)", [](QBSharedMemoryRef p) { addApplication(p, 3, 0x43, 0, 0, 403, 0); },
       _kQBHiddenApplicationCountKey, false},
      {"a mode of no name",
       [](QBSharedMemoryRef p) { _QBSharedMemorySetSystemUIPresentationMode(p, KRSTR("Sideways")); },
       _kQBUIPresentationModeKey, false},
      {"a count past the capacity", [](QBSharedMemoryRef p) { _QBSharedMemorySetApplicationListCount(p, 811); },
       _kQBApplicationCountKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each row, because the damage stays: the lock is not released and the count is
    // not put back.
    ThreeApplications s;
    c.spoil(s.page.get());
    bool valid = true;
    kr::Ref<KRTypeRef> got = kr::adopt(_QBCopyMetaApplicationInformationItemFromSharedMemory(object(s.page), c.key, valid));
    EXPECT_EQ(valid, c.valid);
    if (!c.valid) {
      EXPECT_EQ(got.get(), nullptr);
    }
  }

  // A seed of 0 is no value, yet still an answer.
  ThreeApplications s;
  auto* bytes = s.page.bytes();
  // The seed is zeroed through the raw bytes because the seed functions used in these tests only
  // count up from 100.
  std::memset(bytes + kFrontSeedOffset, 0, 4);
  bool valid = true;
  EXPECT_EQ(_QBCopyMetaApplicationInformationItemFromSharedMemory(object(s.page), _kQBFrontApplicationSeedKey, valid),
            nullptr);
  EXPECT_TRUE(valid);
  // The key is a real object of another type, so the function must check the type before treating
  // it as a string. valid is still true from the call above, so the false expected next has to be
  // written by this call.
  EXPECT_EQ(_QBCopyMetaApplicationInformationItemFromSharedMemory(object(s.page), reinterpret_cast<KRStringRef>(kKRBooleanTrue), valid), nullptr);
  EXPECT_FALSE(valid) << "a key that is not a string";
}

// The list follows slot order and ignores positions. A dying application is left out both times,
// one flagged kFlagTerminatedByTAL comes in only when the second argument is true, and a hidden
// one is in both lists.
TEST(SessionRunningListsFromPage, SlotOrderAndWhatIsLeftOut) {
  PageRef page(_QBSharedMemoryPageCreate(9));
  // Starts at 1 so that the 100 expected below must have been stored by the call.
  uint32_t seed = 1;
  kr::Ref<KRArrayRef> empty = kr::adopt(copyApplicationListFromPage(object(page), false, seed));
  ASSERT_NE(empty.get(), nullptr) << "no applications under a nonzero seed is an empty list";
  EXPECT_EQ(KRArrayGetCount(empty.get()), 0);
  EXPECT_EQ(seed, 100u);

  addApplication(page.get(), 0, 0x40, 0, 1, 400);
  addApplication(page.get(), 1, 0x41, kFlagTerminatedByTAL, 0, 401);
  addApplication(page.get(), 2, 0x42, kFlagDying, 0, 402);
  addApplication(page.get(), 3, 0x43, kFlagHidden, 2, 403);
  kr::Ref<KRArrayRef> running = kr::adopt(copyApplicationListFromPage(object(page), false, seed));
  EXPECT_EQ(lowsOf(running.get()), (std::vector<uint32_t>{0x40, 0x43}));
  // The seed handed back is the one the list was read under, which lets a caller tell later
  // whether the list has changed.
  EXPECT_EQ(seed, _QBSharedMemoryGetApplicationListSeed(page.get()));
  kr::Ref<KRArrayRef> all = kr::adopt(copyApplicationListFromPage(object(page), true, seed));
  EXPECT_EQ(lowsOf(all.get()), (std::vector<uint32_t>{0x40, 0x41, 0x43}));

  struct Case {
    const char* name;
    // Takes the raw bytes as well as the page, since a seed of 0 can only be planted by writing
    // the memory directly. In the last row the count of 6 covers slots that were not filled, and
    // one empty slot is enough to refuse the whole list.
    void (*spoil)(uint8_t* bytes, QBSharedMemoryRef page);
  } unanswered[] = {
      {"locked", [](uint8_t*, QBSharedMemoryRef p) { _QBSharedMemoryLock(p); }},
      {"a seed of 0", [](uint8_t* b, QBSharedMemoryRef) { std::memset(b + kApplicationListSeedOffset, 0, 4); }},
      {"a count past the capacity", [](uint8_t*, QBSharedMemoryRef p) { _QBSharedMemorySetApplicationListCount(p, 900); }},
      {"an empty slot inside the count", [](uint8_t*, QBSharedMemoryRef p) { _QBSharedMemorySetApplicationListCount(p, 6); }},
  };
  for (const Case& c : unanswered) {
    SCOPED_TRACE(c.name);
    PageRef spoilt(_QBSharedMemoryPageCreate(9));
    addApplication(spoilt.get(), 0, 0x40, 0, 1, 400);
    c.spoil(spoilt.bytes(), spoilt.get());
    EXPECT_EQ(copyApplicationListFromPage(object(spoilt), false, seed), nullptr);
    // A refused list also reports seed 0, so a caller does not keep a seed that belongs to no
    // list.
    EXPECT_EQ(seed, 0u);
  }
}

// Position 1 is the front and 0 means no place in the order. The positions that remain after
// filtering must run 1, 2, 3 and so on without a gap or a repeat, or the page gives no answer. In
// the first row 0x42 at 1 and 0x40 at 2 give {0x42, 0x40}, with 0x41 at 0 and the dying 0x43
// dropped.
TEST(SessionRunningListsFromPage, FrontToBackOrder) {
  struct App {
    uint32_t low, flags;
    uint16_t position;
  };
  struct Case {
    const char* name;
    std::vector<App> apps;
    bool includeHidden;
    // Separates an empty order, which is an answer, from null: nobody visible gives an empty list,
    // while a hidden application left out at position 1 leaves only position 2 and gives null.
    bool answered;
    std::vector<uint32_t> order;
  } cases[] = {
      {"by position", {{0x40, 0, 2}, {0x41, 0, 0}, {0x42, 0, 1}, {0x43, kFlagDying, 3}}, false, true, {0x42, 0x40}},
      {"hidden ones included", {{0x40, kFlagHidden, 1}, {0x41, 0, 2}}, true, true, {0x40, 0x41}},
      {"a hidden one left out leaves a gap", {{0x40, kFlagHidden, 1}, {0x41, 0, 2}}, false, false, {}},
      {"two at one position", {{0x40, 0, 1}, {0x41, 0, 1}}, false, false, {}},
      {"a position past the capacity", {{0x40, 0, 1}, {0x41, 0, 900}}, false, false, {}},
      {"nobody visible", {{0x40, 0, 0}}, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef page(_QBSharedMemoryPageCreate(9));
    // Applications go into slots in table order, so a result in slot order would fail the first
    // row.
    for (uint32_t i = 0; i < c.apps.size(); ++i)
      addApplication(page.get(), i, c.apps[i].low, c.apps[i].flags, c.apps[i].position, static_cast<int32_t>(400 + i));
    uint32_t seed = 0;
    kr::Ref<KRArrayRef> order = kr::adopt(copyFrontToBackFromPage(object(page), c.includeHidden, seed));
    EXPECT_EQ(order.get() != nullptr, c.answered);
    if (c.answered) {
      EXPECT_EQ(lowsOf(order.get()), c.order);
      // This list is tied to the visible-list seed, not to the application-list seed that the
      // slot-order list reports.
      EXPECT_EQ(seed, _QBSharedMemoryGetVisibleApplicationListSeed(page.get()));
    }
  }
}

// The callback is asked about one slot at a time. Setting match adds that low half to the result,
// leaving it alone adds nothing, and returning false gives up the whole walk with null. No match
// at all is an empty array, not null.
TEST(SessionRunningListsFromPage, MatchesBySlot) {
  ThreeApplications s;
  auto byPid = [](int32_t wanted) {
    // Captures wanted by value because the returned lambda is used after byPid has returned.
    return [wanted](const QBSharedMemoryPage* page, uint32_t index, uint32_t& match) {
      uint32_t low = 0, flags = 0;
      int32_t pid = 0;
      // The outputs are looked at only when the read succeeded. A slot that cannot be read, is
      // empty or is dying is passed over, and the callback still returns true so that the walk
      // goes on.
      if (_QBSharedMemoryGetIndexedApplicationInformation(page->ref(), index, &low, nullptr, &flags, nullptr, &pid,
                                                          nullptr) &&
          pid == wanted && low && !(flags & kFlagDying))
        match = low;
      return true;
    };
  };
  kr::Ref<KRArrayRef> found = kr::adopt(iterateSharedMemoryForMatches(object(s.page), byPid(401)));
  EXPECT_EQ(lowsOf(found.get()), (std::vector<uint32_t>{0x41}));
  kr::Ref<KRArrayRef> none = kr::adopt(iterateSharedMemoryForMatches(object(s.page), byPid(999)));
  ASSERT_NE(none.get(), nullptr);
  EXPECT_EQ(KRArrayGetCount(none.get()), 0);
  EXPECT_EQ(iterateSharedMemoryForMatches(object(s.page), [](const QBSharedMemoryPage*, uint32_t, uint32_t&) {
              return false;
            }),
            nullptr);
  // 811 is one more than the page can hold, so the walk is refused even though pid 401 still sits
  // in slot 1.
  _QBSharedMemorySetApplicationListCount(s.page.get(), 811);
  EXPECT_EQ(iterateSharedMemoryForMatches(object(s.page), byPid(401)), nullptr);
}

// The writer replaces the whole list, inside a write, by generation g's list:
// g % 7 + 1 applications whose low halves are g * 16 + slot. A list read from
// the page must be one generation's list, whole.
TEST(SessionRunningListsFromPage, AListReadAgainstAWriterThreadIsOneGenerationsList) {
  PageRef page(_QBSharedMemoryPageCreate(9));
  std::atomic<bool> stop{false};
  // The slots, the count and both seeds change inside one lock, so a reader must refuse whatever
  // it saw in between. Slots beyond the new count keep old contents and are hidden by the count
  // alone. Positions are slot + 1, which makes front-to-back order the same as slot order, so one
  // check serves both lists.
  auto writeGeneration = [&](uint32_t g) {
    _QBSharedMemoryLock(page.get());
    const uint32_t n = g % 7 + 1;
    for (uint32_t i = 0; i < n; ++i)
      _QBSharedMemorySetIndexedApplicationInformation(page.get(), i, g * 16 + i, g, 0, static_cast<uint16_t>(i + 1),
                                                      1000 + i, 1, 0, 0, 0, 0, 0, 0);
    _QBSharedMemorySetApplicationListCount(page.get(), n);
    _QBSharedMemoryBumpApplicationListSeed(page.get());
    _QBSharedMemoryBumpVisibleApplicationListSeed(page.get());
    _QBSharedMemoryUnlock(page.get());
  };
  // Written before the readers start, because an empty list from a new page would be counted as
  // torn below.
  writeGeneration(1);
  std::thread writer([&] {
    // Relaxed order is enough: the flag only ends the loop and publishes no other data.
    for (uint32_t g = 2; !stop.load(std::memory_order_relaxed); ++g) writeGeneration(g);
  });
  uint64_t answered = 0, torn = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    uint32_t seed = 0;
    for (bool frontToBack : {false, true}) {
      kr::Ref<KRArrayRef> list = kr::adopt(frontToBack ? copyFrontToBackFromPage(object(page), true, seed)
                                                       : copyApplicationListFromPage(object(page), false, seed));
      // Null means the read met a write and gave no answer, which is allowed; only lists that were
      // returned are judged.
      if (!list) continue;
      ++answered;
      const std::vector<uint32_t> lows = lowsOf(list.get());
      // The generation is recovered from the first entry. For g = 10 the list has 10 % 7 + 1 = 4
      // entries, 160 to 163, and 160 / 16 gives 10 back. At most 7 entries are written, fewer than
      // 16, so two generations do not share a low half.
      const uint32_t g = lows.empty() ? 0 : lows[0] / 16;
      bool whole = !lows.empty() && lows.size() == g % 7 + 1;
      for (uint32_t i = 0; whole && i < lows.size(); ++i) whole = lows[i] == g * 16 + i;
      if (!whole) ++torn;
    }
  }
  stop = true;
  // The thread uses the page and the flag by reference, so it has to end before they go out of
  // scope.
  writer.join();
  EXPECT_EQ(torn, 0u);
  // Without this the test would pass when every read was refused.
  EXPECT_GT(answered, 0u);
}

}  // namespace
