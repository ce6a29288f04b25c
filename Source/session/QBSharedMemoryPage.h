// QBSharedMemoryPage.h — the page object behind QBSharedMemoryRef, the page's
// layout, and the consistent reads the session's readers build on.
//
// A page object either created its page (the session daemon: a memory file
// sealed against shrinking, growing and later writable mappings, written
// through the creator's own mapping), adopted one received from the daemon
// (mapped twice: the first mapping is kept, the page is read through a second
// mapping of the same memory), or views memory the caller owns (tests,
// fuzzing, benchmarks; nothing is freed).
#pragma once

#include "Quaybell/session/QBSharedMemory.h"
#include "Kelvane/KRString.h"
#include "base/KRObject.h"

#include <cstddef>
#include <cstdint>

namespace Quaybell::SharedMemory {

// The fences of the seed protocol: a writer's release between the fields and
// the new seed, a reader's acquire between the fields and the seed read again.
// ThreadSanitizer does not model fences (every field is an atomic access, so
// it sees no race either way), and gcc warns about them under it.
#pragma GCC diagnostic push
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void seedFenceAcquire() noexcept { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline void seedFenceRelease() noexcept { __atomic_thread_fence(__ATOMIC_RELEASE); }
#pragma GCC diagnostic pop

inline constexpr uint32_t kVersion = 260;
inline constexpr uint32_t kCapacity = 810;
inline constexpr size_t kHeaderLength = 144;
inline constexpr size_t kSlotLength = 72;
inline constexpr size_t kUsedLength = kHeaderLength + kCapacity * kSlotLength;  // 58,464
inline constexpr uint32_t kInitialSeed = 100;

// Header offsets.
inline constexpr size_t kVersionOffset = 0x00;
inline constexpr size_t kSizeOffset = 0x04;
inline constexpr size_t kSessionOffset = 0x08;
inline constexpr size_t kLockCountOffset = 0x0C;
inline constexpr size_t kDebugLevelOffset = 0x10;
inline constexpr size_t kChangeCountOffset = 0x14;
inline constexpr size_t kFrontSeedOffset = 0x20;
inline constexpr size_t kMenuBarOwnerSeedOffset = 0x24;
inline constexpr size_t kApplicationListSeedOffset = 0x28;
inline constexpr size_t kPendingApplicationListSeedOffset = 0x2C;
inline constexpr size_t kVisibleApplicationListSeedOffset = 0x30;
inline constexpr size_t kApplicationInformationSeedOffset = 0x34;
inline constexpr size_t kFrontLowOffset = 0x50;
inline constexpr size_t kMenuBarOwnerLowOffset = 0x54;
inline constexpr size_t kSystemProcessLowOffset = 0x58;
inline constexpr size_t kSessionLauncherLowOffset = 0x5C;
inline constexpr size_t kLaunchProgressFlagsOffset = 0x60;
inline constexpr size_t kUserActivityCountOffset = 0x64;
inline constexpr size_t kPXSSessionOffset = 0x68;
inline constexpr size_t kNextToBringForwardLowOffset = 0x6C;
inline constexpr size_t kPresentationModeOffset = 0x70;
inline constexpr size_t kMetaInformationFlagsOffset = 0x74;
inline constexpr size_t kPresentationOptionsOffset = 0x78;
inline constexpr size_t kExpectedFrontLowOffset = 0x7C;
inline constexpr size_t kApplicationCountOffset = 0x88;
inline constexpr size_t kCapacityOffset = 0x8C;
inline constexpr size_t kSlotsOffset = 0x90;

// Offsets inside a slot.
inline constexpr size_t kSlotASNLow = 0x00;
inline constexpr size_t kSlotInfoSeed = 0x04;
inline constexpr size_t kSlotFlags = 0x08;
inline constexpr size_t kSlotPosition = 0x0C;
inline constexpr size_t kSlotPid = 0x10;
inline constexpr size_t kSlotPidVersion = 0x14;
inline constexpr size_t kSlotBundleHash = 0x18;
inline constexpr size_t kSlotAdditional1 = 0x20;
inline constexpr size_t kSlotAdditional2 = 0x28;
inline constexpr size_t kSlotAdditional3 = 0x30;
inline constexpr size_t kSlotAdditional4 = 0x38;
inline constexpr size_t kSlotAdditional5 = 0x40;

// Application flags of a slot.
inline constexpr uint32_t kFlagHidden = 0x1;
inline constexpr uint32_t kFlagDying = 0x2;
inline constexpr uint32_t kFlagBackgroundOnly = 0x10;
inline constexpr uint32_t kFlagUIElement = 0x20;
inline constexpr uint32_t kFlagSignalledReady = 0x40;
inline constexpr uint32_t kFlagRegistered = 0x80;
inline constexpr uint32_t kFlagPermittedFront = 0x100;
inline constexpr uint32_t kFlagRecordingEvents = 0x200;
inline constexpr uint32_t kFlagSuppressRelaunch = 0x400;
inline constexpr uint32_t kFlagTerminatedByTAL = 0x800;
inline constexpr uint32_t kFlagStopped = 0x1000;
inline constexpr uint32_t kFlagWouldBeTerminatedByTAL = 0x2000;
inline constexpr uint32_t kFlagReadyToBeFrontable = 0x4000;
inline constexpr uint32_t kFlagHasDaemonOnlyValues = 0x8000;
inline constexpr uint32_t kFlagInvalid = 0x80000000u;

// Meta-information flags.
inline constexpr uint32_t kMetaFrontReservation = 0x1;
inline constexpr uint32_t kMetaPageDestroyed = 0x80000000u;

// The page's memory length: the used length rounded up to the system page size.
size_t roundedPageLength() noexcept;

// Atomic loads and stores of the page's fields (the page is shared with other
// processes; a plain access would be a data race).
inline uint32_t load32(const uint8_t* base, size_t offset) noexcept {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(base + offset), __ATOMIC_RELAXED);
}
inline uint32_t load32Acquire(const uint8_t* base, size_t offset) noexcept {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(base + offset), __ATOMIC_ACQUIRE);
}
inline uint16_t load16(const uint8_t* base, size_t offset) noexcept {
  return __atomic_load_n(reinterpret_cast<const uint16_t*>(base + offset), __ATOMIC_RELAXED);
}
inline uint64_t load64(const uint8_t* base, size_t offset) noexcept {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(base + offset), __ATOMIC_RELAXED);
}
inline void store32(uint8_t* base, size_t offset, uint32_t value) noexcept {
  __atomic_store_n(reinterpret_cast<uint32_t*>(base + offset), value, __ATOMIC_RELAXED);
}

// Everything a slot holds, read as one consistent picture.
struct SlotValues {
  uint32_t asnLow = 0;
  uint32_t infoSeed = 0;
  uint32_t flags = 0;
  uint16_t position = 0;
  int32_t pid = 0;
  int32_t pidVersion = 0;
  uint64_t bundleIdentifierHash = 0;
  uint64_t additional1 = 0;
  int32_t additional2 = 0;
  uint64_t additional3 = 0;
  int32_t additional4 = 0;
  uint64_t additional5 = 0;

  bool valid() const noexcept { return (flags & kFlagInvalid) == 0; }
  bool dying() const noexcept { return (flags & kFlagDying) != 0; }
};

}  // namespace Quaybell::SharedMemory

class QBSharedMemoryPage final : public KRObject {
  KROBJECT_DECLARE_CLASS("QBSharedMemoryRef");

  // Creates the page of a session (writer side); without memory the object
  // has no page.
  explicit QBSharedMemoryPage(QBSessionID session) noexcept;
  // Adopts a page: with mapped, the region received from the session daemon
  // (kept, and mapped a second time; when that fails the object has no page);
  // without, memory the caller owns and keeps alive.
  QBSharedMemoryPage(const void* address, size_t length, bool mapped) noexcept;
  ~QBSharedMemoryPage() override;

  // A new page object (owned core object), or null.
  static QBSharedMemoryPage* CreateSharedMemoryPage(QBSessionID session) noexcept;
  // The object behind a reference (null for NULL or another type).
  static QBSharedMemoryPage* FromRef(QBSharedMemoryRef page) noexcept;
  QBSharedMemoryRef ref() const noexcept { return static_cast<QBSharedMemoryRef>(coreObject()); }

  // The process-wide cache of the client (QBSharedMemoryCache.cpp).
  static QBSharedMemoryPage* CopyForSessionID(QBSessionID session, bool fetchIfNeeded);
  static void InvalidateCachedSharedMemoryPages(QBSessionID session);

  static KRStringRef GetUIPresentationModeString(unsigned index) noexcept;
  static uint32_t UIPresentationModeToInt(const void* mode) noexcept;

  const uint8_t* bytes() const noexcept { return page_; }
  uint8_t* writableBytes() const noexcept { return page_; }
  bool mapped() const noexcept { return mapped_; }
  int memoryFile() const noexcept { return memoryFile_; }

  // Header values (0 without a page).
  uint32_t header(size_t offset) const noexcept {
    return page_ ? Quaybell::SharedMemory::load32(page_, offset) : 0;
  }
  // Version 260 and the lock count 0: a page a reader may answer from.
  bool readable() const noexcept;
  bool locked() const noexcept;
  // min(application count, 810).
  uint32_t clampedCount() const noexcept;
  bool applicationInformationUsable() const noexcept;

  // Reads slot index into out when the slot's information seed was nonzero
  // and unchanged across the read and no writer entered meanwhile.
  bool readSlot(uint32_t index, Quaybell::SharedMemory::SlotValues& out) const noexcept;
  // The same for the fields walks need (low half, seed, flags, position,
  // process identifier and version); the rest of out is left alone.
  bool readSlotSummary(uint32_t index, Quaybell::SharedMemory::SlotValues& out) const noexcept;
  // The searching readers: the index of the first slot, among the clamped
  // count, whose low half (process identifier) is the key, read consistently;
  // false when the page is not readable, nothing matches, or the read tore.
  bool findSlotByASNLow(uint32_t asnLow, Quaybell::SharedMemory::SlotValues& out) const noexcept;
  bool findSlotByPid(int32_t pid, Quaybell::SharedMemory::SlotValues& out) const noexcept;

  // The writer protocol.
  void lock() const noexcept;
  void unlock() const noexcept;
  bool SetApplicationInformation(uint64_t asn, const uint32_t* infoSeed, const uint32_t* flags,
                                 const uint32_t* position, const uint64_t* bundleIdentifierHash,
                                 const uint64_t* additional1, const int32_t* additional2,
                                 const uint64_t* additional3, const int32_t* additional4,
                                 const uint64_t* additional5, audit_token_t token) const noexcept;
  void writeSlot(uint32_t index, const Quaybell::SharedMemory::SlotValues& values) const noexcept;
  void clearSlot(uint32_t index) const noexcept;

  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;

 private:
  uint8_t* page_ = nullptr;
  bool mapped_ = false;
  void* mappingAddress_ = nullptr;
  size_t mappingLength_ = 0;
  size_t pageLength_ = 0;
  int memoryFile_ = -1;
  bool ownsPage_ = false;
};

namespace Quaybell::SharedMemory {

// The page of the session for a reader on the calling thread, without a
// reference count change, lock or allocation once the thread has it: valid
// until this thread's next call of borrowPage (or of anything that may call
// it). Null when the session has no page. The session must be resolved.
const QBSharedMemoryPage* borrowPage(QBSessionID session);

// Tests and benchmarks: puts the page (retained) in the cache as the
// session's, or removes the session's for NULL.
void setCachedPageForTesting(QBSessionID session, QBSharedMemoryRef page);

// The low half that names the serial number's slot in the page, or 0.
uint32_t ConvertToCanonicalASNLow(const QBSharedMemoryPage* page, KRTypeRef asn) noexcept;

}  // namespace Quaybell::SharedMemory
