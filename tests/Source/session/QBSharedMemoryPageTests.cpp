// The shared memory page: its layout as created, the header accessors and the
// seeds they bump, the writer's lock, the slot readers and writers, adopting a
// received page, and reads against a writer thread that must never tear.
#include "session/QBSharedMemoryPage.h"

#include "DWQ/DWQDescriptors.h"
#include "SessionPageFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace Quaybell::SharedMemory;
using sessiontest::addApplication;
using sessiontest::PageRef;

namespace {

// A page of caller-owned memory, for pages no daemon would write.
struct ViewedPage {
  // Zero-filled, and made of 64-bit words so that the page starts on an 8-byte boundary. It is
  // declared before the page reference, so it is destroyed after it and the object does not
  // outlive its memory.
  std::vector<uint64_t> memory = std::vector<uint64_t>(kUsedLength / 8, 0);
  PageRef page{nullptr};
  ViewedPage() {
    // The last argument is false because the vector owns this memory; the adoption test passes
    // true for a real mapping.
    auto* object = new (kKRAllocatorDefault) QBSharedMemoryPage(memory.data(), kUsedLength, false);
    page.ref = object->ref();
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(memory.data()); }
  // Copies the bytes instead of storing through a cast pointer, so it works at any offset.
  void put32(size_t offset, uint32_t value) { std::memcpy(bytes() + offset, &value, 4); }
};

// Only the two fields the page takes from a token are filled in: the process identifier in val[5]
// and its version in val[7].
audit_token_t tokenFor(int32_t pid, int32_t version) {
  audit_token_t token{};
  token.val[5] = static_cast<unsigned>(pid);
  token.val[7] = static_cast<unsigned>(version);
  return token;
}

// A new page has a fixed used length of 58464 bytes, rounded up to whole memory pages, and is
// backed by a sealed memory file that other processes can map for reading.
TEST(QBSharedMemoryPage, NewPageLayoutAndSealedMemory) {
  PageRef page(_QBSharedMemoryPageCreate(321));
  ASSERT_NE(page.get(), nullptr);
  EXPECT_EQ(KRGetTypeID(page.get()), _QBSharedMemoryGetTypeID());
  EXPECT_EQ(_QBSharedMemoryGetVersion(page.get()), 260u);
  EXPECT_EQ(_QBSharedMemoryGetSessionID(page.get()), 321u);
  EXPECT_EQ(_QBSharedMemoryGetApplicationListCount(page.get()), 0u);
  EXPECT_EQ(_QBSharedMemoryGetLockCount(page.get()), 0u);
  const long pageSize = sysconf(_SC_PAGESIZE);
  const uint32_t size = _QBSharedMemoryGetSize(page.get());
  EXPECT_GE(size, 58464u);
  EXPECT_EQ(size % pageSize, 0u);
  // The rounding adds less than one memory page. With 4096-byte pages, 15 of them give 61440,
  // which is 2976 more than the used length.
  EXPECT_LT(size - 58464u, static_cast<uint32_t>(pageSize));
  uint32_t capacity = 0;
  // Read from the raw bytes, which fixes the place of the field as well as its value; other
  // processes read the page by offset.
  std::memcpy(&capacity, page.bytes() + 0x8C, 4);
  EXPECT_EQ(capacity, 810u);
  for (auto getter : {_QBSharedMemoryGetFrontApplicationASNSeed, _QBSharedMemoryGetMenuBarOwnerASNSeed,
                      _QBSharedMemoryGetApplicationListSeed, _QBSharedMemoryGetPendingApplicationListSeed,
                      _QBSharedMemoryGetVisibleApplicationListSeed, _QBSharedMemoryGetApplicationInformationSeed})
    EXPECT_EQ(getter(page.get()), 100u);
  EXPECT_TRUE(_QBSharedMemoryIsApplicationInformationUsable(page.get()));

  // Only the creator's mapping writes: the memory file cannot be resized or
  // mapped writable again, while a read-only mapping sees the creator's writes.
  const int fd = _QBSharedMemoryGetMemoryFileDescriptor(page.get());
  ASSERT_GE(fd, 0);
  // The future-write seal refuses new writable mappings but leaves the one made earlier working,
  // so the creator must map the file before sealing it. The shrink seal keeps readers from
  // faulting on a mapping whose file was cut short.
  const int seals = fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE);
  EXPECT_EQ(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_NE(ftruncate(fd, size / 2), 0);
  void* reader = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(reader, MAP_FAILED);
  _QBSharedMemorySetFrontASNLow(page.get(), 0xABC);
  uint32_t front = 0;
  // Looks at the header field through the second mapping, so the value must have travelled through
  // the shared file and not through the object.
  std::memcpy(&front, static_cast<uint8_t*>(reader) + 0x50, 4);
  EXPECT_EQ(front, 0xABCu);
  munmap(reader, size);

  // The count of 1 shows that the calls above left no extra reference behind. The text is copied
  // into a std::string before the temporary description goes away.
  const std::string description(kr::utf8(kr::adopt(KRCopyDescription(page.get())).get()));
  EXPECT_EQ(description, "QBSharedMemory: sessionID=321 refs=1");
}

// Each setter gets a page of its own and must change its own field and at most one seed. The front
// and menu-bar owner setters move their seed by one; the others leave the six seeds alone.
TEST(QBSharedMemoryPage, HeaderSettersAndTheSeedsTheyBump) {
  using Setter = void (*)(QBSharedMemoryRef, uint32_t);
  using Getter = uint32_t (*)(QBSharedMemoryRef);
  struct Case {
    const char* name;
    Setter set;
    Getter get;
    Getter bumpedSeed;  // null: no seed moves
  } cases[] = {
      {"front", _QBSharedMemorySetFrontASNLow, _QBSharedMemoryGetFrontASNLow,
       _QBSharedMemoryGetFrontApplicationASNSeed},
      {"menu-bar owner", _QBSharedMemorySetMenuBarOwnerASNLow, _QBSharedMemoryGetMenuBarOwnerASNLow,
       _QBSharedMemoryGetMenuBarOwnerASNSeed},
      {"system process", _QBSharedMemorySetSystemProcessASNLow, _QBSharedMemoryGetSystemProcessASNLow, nullptr},
      {"session launcher", _QBSharedMemorySetSessionLauncherASNLow, _QBSharedMemoryGetSessionLauncherASNLow,
       nullptr},
      {"debug level", _QBSharedMemorySetDebugLevel, _QBSharedMemoryGetDebugLevel, nullptr},
      {"launch progress", _QBSharedMemorySetLaunchProgressFlags, _QBSharedMemoryGetLaunchProgressFlags, nullptr},
      {"window-server session", _QBSharedMemorySetPXSSessionID, _QBSharedMemoryGetPXSSessionID, nullptr},
      {"next to bring forward", _QBSharedMemorySetNextAppToBringForwardASNLow,
       _QBSharedMemoryGetNextAppToBringForwardASNLow, nullptr},
      {"meta flags", _QBSharedMemorySetMetaInformationFlags, _QBSharedMemoryGetMetaInformationFlags, nullptr},
      {"presentation options", _QBSharedMemorySetSystemUIPresentationOptions,
       _QBSharedMemoryGetSystemUIPresentationOptions, nullptr},
      {"expected front", _QBSharedMemorySetExpectedFrontApplicationASNLow,
       _QBSharedMemoryGetExpectedFrontApplicationASNLow, nullptr},
      {"application count", _QBSharedMemorySetApplicationListCount, _QBSharedMemoryGetApplicationListCount, nullptr},
  };
  const Getter seeds[] = {_QBSharedMemoryGetFrontApplicationASNSeed, _QBSharedMemoryGetMenuBarOwnerASNSeed,
                          _QBSharedMemoryGetApplicationListSeed, _QBSharedMemoryGetPendingApplicationListSeed,
                          _QBSharedMemoryGetVisibleApplicationListSeed,
                          _QBSharedMemoryGetApplicationInformationSeed};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef page(_QBSharedMemoryPageCreate(5));
    // A known value in another field, to catch a setter that writes to the wrong offset. This
    // setter moves no seed, so the seeds are still 100 when the case starts.
    _QBSharedMemorySetSystemProcessASNLow(page.get(), 0x77);
    // For the application count this is 4660, well past the capacity of 810: the header stores it
    // as given, and it is the readers that have to deal with it.
    c.set(page.get(), 0x1234);
    EXPECT_EQ(c.get(page.get()), 0x1234u);
    if (c.set != _QBSharedMemorySetSystemProcessASNLow) {
      EXPECT_EQ(_QBSharedMemoryGetSystemProcessASNLow(page.get()), 0x77u);
    }
    // Compares function pointers to pick out the one seed expected at 101. When bumpedSeed is null
    // nothing matches, so the six seeds must still read 100.
    for (Getter seed : seeds) EXPECT_EQ(seed(page.get()), seed == c.bumpedSeed ? 101u : 100u);
  }

  PageRef page(_QBSharedMemoryPageCreate(5));
  struct Bump {
    void (*bump)(QBSharedMemoryRef);
    Getter get;
  } bumps[] = {{_QBSharedMemoryBumpFrontApplicationASNSeed, _QBSharedMemoryGetFrontApplicationASNSeed},
               {_QBSharedMemoryBumpMenuBarOwnerASNSeed, _QBSharedMemoryGetMenuBarOwnerASNSeed},
               {_QBSharedMemoryBumpApplicationListSeed, _QBSharedMemoryGetApplicationListSeed},
               {_QBSharedMemoryBumpPendingApplicationListSeed, _QBSharedMemoryGetPendingApplicationListSeed},
               {_QBSharedMemoryBumpVisibleApplicationListSeed, _QBSharedMemoryGetVisibleApplicationListSeed},
               {_QBSharedMemoryBumpApplicationInformationSeed, _QBSharedMemoryGetApplicationInformationSeed},
               {_QBSharedMemoryIncrementLaunchProgressUserActivityCount,
                _QBSharedMemoryGetLaunchProgressUserActivityCount}};
  for (const Bump& b : bumps) {
    // The starting value is read first because the counters do not begin alike: seeds start at
    // 100, the user-activity count does not.
    const uint32_t before = b.get(page.get());
    b.bump(page.get());
    b.bump(page.get());
    EXPECT_EQ(b.get(page.get()), before + 2);
  }

  // A null reference reads 0 and writes nothing.
  for (const Case& c : cases) {
    // Run for the getters and setters in the table, so a caller that has no page yet can call them
    // without a check of its own.
    c.set(nullptr, 9);
    EXPECT_EQ(c.get(nullptr), 0u);
  }
  EXPECT_FALSE(_QBSharedMemoryIsApplicationInformationUsable(nullptr));
  EXPECT_EQ(_QBSharedMemoryGetPagePtr(nullptr), nullptr);
  EXPECT_EQ(_QBGetSharedMemoryPageInfoTEST(), -50);
}

// A count is usable from 0 up to and including 810. A mode is kept as an index from 0 to 4, and
// 0xFFFFFFFF stands for a name that is not known.
TEST(QBSharedMemoryPage, UsableCountsAndPresentationModes) {
  PageRef page(_QBSharedMemoryPageCreate(5));
  for (uint32_t count : {0u, 1u, 810u, 811u, 0xFFFFFFFFu}) {
    _QBSharedMemorySetApplicationListCount(page.get(), count);
    EXPECT_EQ(_QBSharedMemoryIsApplicationInformationUsable(page.get()), count <= 810) << count;
  }

  struct Mode {
    KRStringRef name;
    uint32_t index;
  } modes[] = {{KRSTR("Normal"), 0},        {KRSTR("ContentSuppressed"), 1}, {KRSTR("ContentHidden"), 2},
               {KRSTR("AllSuppressed"), 3}, {KRSTR("AllHidden"), 4},         {KRSTR("Sideways"), 0xFFFFFFFF},
               {nullptr, 0xFFFFFFFF}};
  for (const Mode& m : modes) {
    EXPECT_EQ(QBSharedMemoryPage::UIPresentationModeToInt(m.name), m.index);
    // The rows share one page, so the unknown name comes after AllHidden and has to replace the
    // stored 4; leaving the old mode in place would fail here.
    _QBSharedMemorySetSystemUIPresentationMode(page.get(), m.name);
    EXPECT_EQ(_QBSharedMemoryGetSystemUIPresentationMode(page.get()), m.index);
    // The Get form returns a borrowed string that must not be released, while the Copy form
    // returns a reference that the caller has to release.
    KRStringRef got = _QBSharedMemoryGetSystemUIPresentationModeStrRef(page.get());
    kr::Ref<KRStringRef> copied = kr::adopt(_QBSharedMemoryCopySystemUIPresentationModeStrRef(page.get()));
    if (m.index <= 4) {
      EXPECT_TRUE(KREqual(got, m.name));
      EXPECT_TRUE(KREqual(copied.get(), m.name));
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(copied.get(), nullptr);
    }
  }
}

// The lock is a count kept in the page, not a mutex: readers do not wait for it but answer false
// while it is above zero.
TEST(QBSharedMemoryPage, LockMakesReadersAnswerFalse) {
  PageRef page(_QBSharedMemoryPageCreate(5));
  addApplication(page.get(), 0, 0x40, 0, 1, 1000);
  uint32_t seed = 0;
  EXPECT_TRUE(_QBSharedMemoryGetApplicationInformation(page.get(), 0x40, &seed, nullptr, nullptr, nullptr));
  EXPECT_TRUE(_QBSharedMemoryIsUnlocked(page.get()));

  _QBSharedMemoryLock(page.get());
  // Locks nest. After two locks the first unlock leaves the count at 1 and readers still refuse;
  // the second one lets them answer again.
  _QBSharedMemoryLock(page.get());
  EXPECT_EQ(_QBSharedMemoryGetLockCount(page.get()), 2u);
  EXPECT_TRUE(_QBSharedMemoryIsLocked(page.get()));
  EXPECT_FALSE(_QBSharedMemoryIsUnlocked(page.get()));
  // A nonzero value planted before the call, so the 0 that follows must have been written. The
  // search by low half clears its outputs when it fails, unlike the indexed reader below.
  seed = 99;
  EXPECT_FALSE(_QBSharedMemoryGetApplicationInformation(page.get(), 0x40, &seed, nullptr, nullptr, nullptr));
  EXPECT_EQ(seed, 0u);
  uint32_t low = 99;
  EXPECT_FALSE(_QBSharedMemoryGetIndexedApplicationInformation(page.get(), 0, &low, nullptr, nullptr, nullptr,
                                                               nullptr, nullptr));
  EXPECT_EQ(low, 99u) << "an indexed reader leaves its outputs alone on a locked page";
  _QBSharedMemoryUnlock(page.get());
  EXPECT_FALSE(_QBSharedMemoryGetApplicationInformation(page.get(), 0x40, nullptr, nullptr, nullptr, nullptr));
  _QBSharedMemoryUnlock(page.get());
  EXPECT_TRUE(_QBSharedMemoryGetApplicationInformation(page.get(), 0x40, nullptr, nullptr, nullptr, nullptr));
  // One unlock too many leaves the count at 0. If it wrapped below zero, the page would look
  // locked to its readers from then on.
  _QBSharedMemoryUnlock(page.get());
  EXPECT_EQ(_QBSharedMemoryGetLockCount(page.get()), 0u);

  // A null reference is neither locked nor unlocked, so one answer cannot be had by negating the
  // other.
  EXPECT_FALSE(_QBSharedMemoryIsLocked(nullptr));
  EXPECT_FALSE(_QBSharedMemoryIsUnlocked(nullptr));
}

// The three kinds of reader treat an invalid slot differently: the search by low half returns
// zeros, the search by pid still gives the low half, and the indexed reader fills in the outputs
// although it answers false.
TEST(QBSharedMemoryPage, SlotReaders) {
  PageRef page(_QBSharedMemoryPageCreate(5));
  addApplication(page.get(), 0, 0x40, kFlagHidden, 2, 1000, 21);
  // Flagged invalid but otherwise complete, with a low half, a pid and a nonzero information seed,
  // so the flag alone makes the readers answer false.
  addApplication(page.get(), 1, 0x41, kFlagInvalid | kFlagDying, 0, 1001, 22);
  addApplication(page.get(), 2, 0x42, 0, 1, 1002, 23);

  struct Search {
    const char* name;
    uint32_t low;
    bool answer;
    uint32_t seed, flags, position;
    int32_t pid;
  } searches[] = {
      {"valid", 0x40, true, 21, kFlagHidden, 2, 1000},
      {"marked invalid: zeros", 0x41, false, 0, 0, 0, 0},
      {"absent", 0x99, false, 0, 0, 0, 0},
  };
  for (const Search& s : searches) {
    SCOPED_TRACE(s.name);
    // The outputs start at 1, so the zeros expected for an invalid or absent application have to
    // be stored by the call.
    uint32_t seed = 1, flags = 1, position = 1;
    int32_t pid = 1;
    EXPECT_EQ(_QBSharedMemoryGetApplicationInformation(page.get(), s.low, &seed, &flags, &position, &pid), s.answer);
    EXPECT_EQ(seed, s.seed);
    EXPECT_EQ(flags, s.flags);
    EXPECT_EQ(position, s.position);
    EXPECT_EQ(pid, s.pid);
  }

  struct PidSearch {
    const char* name;
    int32_t pid;
    bool answer;
    uint32_t low, flags;
    int32_t version;
  } pidSearches[] = {
      {"valid", 1002, true, 0x42, 0, 11},
      {"invalid still names its low half", 1001, false, 0x41, 0, 0},
      {"absent", 4444, false, 0, 0, 0},
  };
  for (const PidSearch& s : pidSearches) {
    SCOPED_TRACE(s.name);
    uint32_t low = 1, flags = 1;
    int32_t version = 1;
    EXPECT_EQ(_QBSharedMemoryGetApplicationInformationForPid(page.get(), s.pid, &low, nullptr, &flags, &version,
                                                             nullptr),
              s.answer);
    EXPECT_EQ(low, s.low);
    EXPECT_EQ(flags, s.flags);
    EXPECT_EQ(version, s.version);
  }

  uint32_t low = 0, seed = 0, flags = 0, position = 0;
  int32_t pid = 0, version = 0;
  EXPECT_TRUE(_QBSharedMemoryGetIndexedApplicationInformation(page.get(), 2, &low, &seed, &flags, &position, &pid,
                                                              &version));
  EXPECT_EQ(low, 0x42u);
  EXPECT_EQ(seed, 23u);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(pid, 1002);
  EXPECT_EQ(version, 11);
  // Reset so that the 0x41 below must come from this call, not from the read before it.
  low = 0;
  EXPECT_FALSE(_QBSharedMemoryGetIndexedApplicationInformation(page.get(), 1, &low, nullptr, &flags, nullptr,
                                                               nullptr, nullptr));
  EXPECT_EQ(low, 0x41u) << "an invalid slot is still read out";
  // The list has three applications, so index 3 is the first one past the end. The outputs may all
  // be null when only the answer matters.
  EXPECT_FALSE(_QBSharedMemoryGetIndexedApplicationInformation(page.get(), 3, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, nullptr));
  uint64_t hash = 0, a1 = 0, a3 = 0, a5 = 0;
  int32_t a2 = 0, a4 = 0;
  EXPECT_TRUE(_QBSharedMemoryGetIndexedApplicationAdditionalInformation(page.get(), 0, &low, nullptr, nullptr, &hash,
                                                                        &a1, &a2, &a3, &a4, &a5));
  EXPECT_EQ(hash, 0x1234u);
  EXPECT_EQ(a1 + a2 + a3 + a4 + a5, 15u);

  // A count past the capacity is clamped, never followed past the slots.
  _QBSharedMemorySetApplicationListCount(page.get(), 5000);
  EXPECT_TRUE(_QBSharedMemoryGetApplicationInformation(page.get(), 0x42, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(_QBSharedMemoryGetIndexedApplicationInformation(page.get(), 810, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, nullptr));

  // A cleared slot is gone for every reader.
  _QBSharedMemoryClearIndexedApplicationInformation(page.get(), 0);
  EXPECT_FALSE(_QBSharedMemoryGetApplicationInformation(page.get(), 0x40, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(_QBSharedMemoryGetIndexedApplicationInformation(page.get(), 0, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, nullptr));
  // Slot 0 begins at kSlotsOffset, and the whole slot has to be zero so that no field of the old
  // application is left for the next one.
  for (size_t i = 0; i < kSlotLength; ++i) EXPECT_EQ(page.bytes()[kSlotsOffset + i], 0) << i;
}

TEST(QBSharedMemoryPage, PagesNoReaderTrusts) {
  // Another version, or a slot whose information seed is 0 (being rewritten):
  // nothing is answered from them.
  ViewedPage viewed;
  viewed.put32(kVersionOffset, 259);
  viewed.put32(kApplicationCountOffset, 1);
  viewed.put32(kSlotsOffset + kSlotASNLow, 0x40);
  viewed.put32(kSlotsOffset + kSlotInfoSeed, 5);
  viewed.put32(kSlotsOffset + kSlotPid, 77);
  EXPECT_FALSE(_QBSharedMemoryGetApplicationInformation(viewed.page.get(), 0x40, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(_QBSharedMemoryGetApplicationInformationForPid(viewed.page.get(), 77, nullptr, nullptr, nullptr,
                                                              nullptr, nullptr));
  EXPECT_FALSE(_QBSharedMemoryGetIndexedApplicationInformation(viewed.page.get(), 0, nullptr, nullptr, nullptr,
                                                               nullptr, nullptr, nullptr));
  // The lock count is judged apart from the version, so unlocked does not mean that the page can
  // be read.
  EXPECT_TRUE(_QBSharedMemoryIsUnlocked(viewed.page.get()));

  // Changing only the version makes the same slot readable, which shows that the refusals above
  // came from the version and not from the slot.
  viewed.put32(kVersionOffset, 260);
  EXPECT_TRUE(_QBSharedMemoryGetApplicationInformation(viewed.page.get(), 0x40, nullptr, nullptr, nullptr, nullptr));
  // An information seed of 0 makes the slot unreadable to both kinds of reader, though its low
  // half and pid are still there.
  viewed.put32(kSlotsOffset + kSlotInfoSeed, 0);
  EXPECT_FALSE(_QBSharedMemoryGetApplicationInformation(viewed.page.get(), 0x40, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(_QBSharedMemoryGetIndexedApplicationInformation(viewed.page.get(), 0, nullptr, nullptr, nullptr,
                                                               nullptr, nullptr, nullptr));
}

// Updates the slot of an application that is already listed, taking the pid and version from the
// audit token and the other values through pointers. It finds the slot by low half and answers
// false when there is none.
TEST(QBSharedMemoryPage, SetApplicationInformationFromToken) {
  PageRef page(_QBSharedMemoryPageCreate(5));
  const uint32_t seed = 9, flags = kFlagSignalledReady;
  // 0x10003 is 65539, and its low 16 bits give the 3 expected below.
  const uint32_t position = 0x10003;  // only the low 16 bits are kept
  const uint64_t hash = 0xFEED;
  EXPECT_FALSE(_QBSharedMemorySetApplicationInformationFromToken(page.get(), 0x40, &seed, &flags, &position, &hash,
                                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                 tokenFor(500, 3)))
      << "never adds a slot";
  EXPECT_EQ(_QBSharedMemoryGetApplicationListCount(page.get()), 0u);

  // Added with pid 1 so that the 500 read back can only have come from the token.
  addApplication(page.get(), 0, 0x40, 0, 0, 1);
  // The high half 5 is not part of the match: the slot is found by the low half 0x40 alone.
  EXPECT_TRUE(_QBSharedMemorySetApplicationInformationFromToken(page.get(), (uint64_t{5} << 32) | 0x40, &seed, &flags,
                                                                &position, &hash, nullptr, nullptr, nullptr, nullptr,
                                                                nullptr, tokenFor(500, 3)));
  // Whatever locking the update does is undone by the time it returns; a count left above 0 would
  // shut out the readers.
  EXPECT_EQ(_QBSharedMemoryGetLockCount(page.get()), 0u);
  uint32_t low = 0, gotSeed = 0, gotFlags = 0, gotPosition = 0;
  int32_t pid = 0, version = 0;
  ASSERT_TRUE(_QBSharedMemoryGetIndexedApplicationInformation(page.get(), 0, &low, &gotSeed, &gotFlags, &gotPosition,
                                                              &pid, &version));
  EXPECT_EQ(low, 0x40u);
  EXPECT_EQ(gotSeed, 9u);
  EXPECT_EQ(gotFlags, kFlagSignalledReady);
  EXPECT_EQ(gotPosition, 3u);
  EXPECT_EQ(pid, 500);
  EXPECT_EQ(version, 3);
  // a1 starts at 9, so reading 0 shows that the null pointer stored a 0 and that the reader copied
  // it out.
  uint64_t gotHash = 0, a1 = 9;
  ASSERT_TRUE(_QBSharedMemoryGetIndexedApplicationAdditionalInformation(page.get(), 0, nullptr, nullptr, nullptr,
                                                                        &gotHash, &a1, nullptr, nullptr, nullptr,
                                                                        nullptr));
  EXPECT_EQ(gotHash, 0xFEEDu);
  EXPECT_EQ(a1, 0u) << "a null pointer stores 0";
  EXPECT_FALSE(_QBSharedMemorySetApplicationInformationFromToken(nullptr, 0x40, &seed, nullptr, nullptr, nullptr,
                                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                 tokenFor(1, 1)));
}

// Follows the path of a page received from another process: file descriptor, shared memory object,
// mapping, then a page object that maps the memory for itself.
TEST(QBSharedMemoryPage, AdoptedPageIsASecondMappingOfTheSameMemory) {
  PageRef created(_QBSharedMemoryPageCreate(8));
  const size_t length = _QBSharedMemoryGetSize(created.get());
  dwq_object_t shmem = dwq_shmem_create_with_fd(_QBSharedMemoryGetMemoryFileDescriptor(created.get()), length);
  ASSERT_NE(shmem, nullptr);
  void* first = nullptr;
  ASSERT_EQ(dwq_shmem_map(shmem, &first), length);
  // The mapping must remain usable after the shared memory object is gone, as the page is built
  // from it next.
  KRRelease(shmem);

  // true makes the object set up its own mapping of the region instead of using the address it was
  // given, so the two addresses differ.
  auto* adopted = new (kKRAllocatorDefault) QBSharedMemoryPage(first, length, true);
  PageRef page(adopted->ref());
  ASSERT_NE(adopted->bytes(), nullptr);
  EXPECT_NE(static_cast<const void*>(adopted->bytes()), first);
  EXPECT_TRUE(adopted->mapped());
  EXPECT_EQ(_QBSharedMemoryGetSessionID(page.get()), 8u);
  // Written through the creator's object and read through the adopted one, which works only if
  // both map the same memory and not a copy.
  addApplication(created.get(), 0, 0x55, 0, 1, 4242);
  EXPECT_TRUE(_QBSharedMemoryGetApplicationInformation(page.get(), 0x55, nullptr, nullptr, nullptr, nullptr));
  // An adopted page has no memory file of its own to hand on, and -1 says so.
  EXPECT_EQ(_QBSharedMemoryGetMemoryFileDescriptor(page.get()), -1);

  // A region shorter than a page gives an object without one.
  std::vector<uint8_t> small(1000);
  // 1000 bytes is far less than the 58464 a page needs, so the object exists but its page pointer
  // is null. Callers still get a valid reference, and its readers answer 0 or false.
  auto* tooShort = new (kKRAllocatorDefault) QBSharedMemoryPage(small.data(), small.size(), false);
  PageRef none(tooShort->ref());
  EXPECT_EQ(_QBSharedMemoryGetPagePtr(none.get()), nullptr);
  EXPECT_EQ(_QBSharedMemoryGetVersion(none.get()), 0u);
  EXPECT_FALSE(_QBSharedMemoryGetApplicationInformation(none.get(), 0, nullptr, nullptr, nullptr, nullptr));
  // An object without a page counts as unlocked, whereas a null reference does not.
  EXPECT_TRUE(_QBSharedMemoryIsUnlocked(none.get()));
}

// Every field of a slot written by the writer thread is derived from one
// generation number, so a reader that mixes two writes sees fields that
// disagree.
struct Generation {
  // Depends only on the slot, not on the generation, so that the readers can go on searching for
  // the same low half while the other fields change.
  static uint32_t low(uint32_t index) { return 0x100 + index; }
  // The seed is the generation, and the other fields must follow from it. For generation 200 the
  // pid is 200, the version is ~200 or -201, the flags are 200 & 0x7F = 72, and the hash holds 200
  // in both halves. The seed may not be 0, which marks a slot being rewritten.
  static bool consistent(uint32_t index, uint32_t low, uint32_t seed, uint32_t flags, int32_t pid, int32_t version,
                         uint64_t hash) {
    return low == Generation::low(index) && seed != 0 && static_cast<uint32_t>(pid) == seed &&
           static_cast<uint32_t>(version) == ~seed && flags == (seed & 0x7Fu) && hash == (uint64_t{seed} << 32 | seed);
  }
};

// One thread rewrites slots while two others read them in four ways. A read may be refused, but a
// read that answers must give fields that belong to one write.
TEST(QBSharedMemoryPage, ReadsAgainstAWriterThreadNeverTear) {
  PageRef page(_QBSharedMemoryPageCreate(6));
  constexpr uint32_t kSlots = 16;
  // Derives the fields from the generation by the same rules that Generation checks; the two have
  // to be changed together.
  auto write = [&](uint32_t index, uint32_t generation) {
    _QBSharedMemorySetIndexedApplicationInformation(page.get(), index, Generation::low(index), generation,
                                                    generation & 0x7F, static_cast<uint16_t>(index + 1), generation,
                                                    ~generation, uint64_t{generation} << 32 | generation, generation,
                                                    generation, generation, generation, generation);
  };
  for (uint32_t i = 0; i < kSlots; ++i) write(i, 1);
  // Set after the slots are filled, so the count does not cover a slot without contents.
  _QBSharedMemorySetApplicationListCount(page.get(), kSlots);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint32_t generation = 2;
    while (!stop.load(std::memory_order_relaxed)) {
      // Unlocked rewrites of single slots, and locked rewrites of all of them
      // as the daemon makes when the list changes.
      write(generation % kSlots, generation);
      ++generation;
      if (generation % 64 == 0) {
        _QBSharedMemoryLock(page.get());
        for (uint32_t i = 0; i < kSlots; ++i) write(i, generation);
        _QBSharedMemoryBumpApplicationListSeed(page.get());
        _QBSharedMemoryUnlock(page.get());
        // Moves on after the locked rewrite too, so that two separate writes do not carry the same
        // generation and a mix of them would be noticed.
        ++generation;
      }
    }
  });

  // Atomic because both reader threads add to them.
  std::atomic<uint64_t> answered{0}, torn{0};
  auto reader = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < deadline) {
      for (uint32_t i = 0; i < kSlots; ++i) {
        uint32_t low = 0, seed = 0, flags = 0;
        int32_t pid = 0, version = 0;
        uint64_t hash = 0;
        // A false answer is skipped without being counted: the slot was being rewritten or the
        // page was locked, and refusing is then correct.
        if (_QBSharedMemoryGetIndexedApplicationAdditionalInformation(page.get(), i, &low, &seed, &flags, &hash,
                                                                      nullptr, nullptr, nullptr, nullptr, nullptr)) {
          answered.fetch_add(1, std::memory_order_relaxed);
          // The additional reader gives no process identifier.
          if (low != Generation::low(i) || hash != (uint64_t{seed} << 32 | seed) || flags != (seed & 0x7F))
            torn.fetch_add(1);
        }
        if (_QBSharedMemoryGetIndexedApplicationInformation(page.get(), i, &low, &seed, &flags, nullptr, &pid,
                                                            &version)) {
          answered.fetch_add(1, std::memory_order_relaxed);
          // This reader does not return the hash, so a matching one is built from the seed and the
          // check rests on the other fields.
          if (!Generation::consistent(i, low, seed, flags, pid, version, uint64_t{seed} << 32 | seed))
            torn.fetch_add(1);
        }
        if (_QBSharedMemoryGetApplicationInformation(page.get(), Generation::low(i), &seed, &flags, nullptr, &pid)) {
          answered.fetch_add(1, std::memory_order_relaxed);
          if (static_cast<uint32_t>(pid) != seed || flags != (seed & 0x7F)) torn.fetch_add(1);
        }
        // Searches for the pid just read, which the writer may have replaced since; a miss is
        // simply not counted. A locked rewrite gives the same pid to sixteen slots, so the match
        // may be another slot, and the low half is not compared.
        if (_QBSharedMemoryGetApplicationInformationForPid(page.get(), pid, &low, &seed, &flags, &version, nullptr)) {
          answered.fetch_add(1, std::memory_order_relaxed);
          if (static_cast<uint32_t>(version) != ~seed || flags != (seed & 0x7F)) torn.fetch_add(1);
        }
      }
    }
  };
  std::thread r1(reader), r2(reader);
  // The readers are joined before stop is set, so the writer stays busy for as long as they read.
  r1.join();
  r2.join();
  stop = true;
  // The writer uses the page and the flag by reference and must end before they are destroyed.
  writer.join();
  EXPECT_EQ(torn.load(), 0u);
  // Readers that refused every time would report no torn reads either, so at least one answer is
  // needed for the result to mean anything.
  EXPECT_GT(answered.load(), 0u) << "the readers must also get answers while the writer runs";
}

}  // namespace
