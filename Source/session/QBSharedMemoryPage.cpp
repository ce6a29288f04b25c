// QBSharedMemoryPage.cpp — the page object, its header and slot accessors,
// and the writer and reader protocols.
//
// Torn reads. The daemon rewrites a slot by setting its information seed to
// 0, storing the fields and then storing the new seed; a writer that adds,
// removes or reorders slots also holds the lock count above 0. A reader
// therefore takes a slot only when its seed was nonzero before the fields
// were read and the same afterwards, and no writer entered meanwhile; a
// walk over the slots also compares the list seed before and after. Every
// field is read with an atomic load, every count is clamped to the capacity.
#include "session/QBSharedMemoryPage.h"

#include "Quaybell/base/QBErrors.h"
#include "base/QBLogging.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

using namespace Quaybell::SharedMemory;

namespace Quaybell::SharedMemory {

// Rounds the used length up to whole system pages, once per process. With a unit of 4096, a used
// length of 5000 would become (5000 + 4095) / 4096 * 4096 = 8192. If sysconf fails, 4096 stands in
// as the unit.
size_t roundedPageLength() noexcept {
  static const size_t length = [] {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const size_t unit = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    return (kUsedLength + unit - 1) / unit * unit;
  }();
  return length;
}

}  // namespace Quaybell::SharedMemory

namespace {

// Gives the plain pointer that the atomic exchange, add and compare builtins need; the offset has
// to be a multiple of 4.
uint32_t* field32(uint8_t* base, size_t offset) noexcept { return reinterpret_cast<uint32_t*>(base + offset); }

// Relaxed is enough for the fields, since their order toward readers comes from the seed exchanges
// and the fence around them in rewriteSlot and clearSlot.
void store16(uint8_t* base, size_t offset, uint16_t value) noexcept {
  __atomic_store_n(reinterpret_cast<uint16_t*>(base + offset), value, __ATOMIC_RELAXED);
}
void store64(uint8_t* base, size_t offset, uint64_t value) noexcept {
  __atomic_store_n(reinterpret_cast<uint64_t*>(base + offset), value, __ATOMIC_RELAXED);
}

// Does no bounds check: each caller first holds the index below kCapacity or below clampedCount(),
// or the address would run past the slots.
uint8_t* slotAt(uint8_t* page, uint32_t index) noexcept {
  return page + kSlotsOffset + static_cast<size_t>(index) * kSlotLength;
}

// Stores every field of a slot but its information seed, in slot order.
void storeSlotFields(uint8_t* slot, const SlotValues& v) noexcept {
  store32(slot, kSlotASNLow, v.asnLow);
  store32(slot, kSlotFlags, v.flags);
  store16(slot, kSlotPosition, v.position);
  store32(slot, kSlotPid, static_cast<uint32_t>(v.pid));
  store32(slot, kSlotPidVersion, static_cast<uint32_t>(v.pidVersion));
  store64(slot, kSlotBundleHash, v.bundleIdentifierHash);
  store64(slot, kSlotAdditional1, v.additional1);
  store32(slot, kSlotAdditional2, static_cast<uint32_t>(v.additional2));
  store64(slot, kSlotAdditional3, v.additional3);
  store32(slot, kSlotAdditional4, static_cast<uint32_t>(v.additional4));
  store64(slot, kSlotAdditional5, v.additional5);
}

// The rewrite of a slot as readers must see it: seed 0 first, then the
// fields, then the new seed.
void rewriteSlot(uint8_t* slot, const SlotValues& v) noexcept {
  // With the seed at 0 and the fence after it, no new field can be seen under the old seed. A
  // reader that began with seed 7 finds 0 or the new seed at its second look and drops its copy.
  // This works only if the new seed differs from the old one: with 7 stored again, a mixed copy
  // would pass.
  __atomic_exchange_n(field32(slot, kSlotInfoSeed), 0u, __ATOMIC_SEQ_CST);
  Quaybell::SharedMemory::seedFenceRelease();
  storeSlotFields(slot, v);
  // Publishes the fields stored above: a reader that loads this seed with acquire also sees them.
  // A v.infoSeed of 0 leaves the slot unreadable, as after clearSlot.
  __atomic_exchange_n(field32(slot, kSlotInfoSeed), v.infoSeed, __ATOMIC_SEQ_CST);
}

// One atomic add, so bumps made at the same time all count. The value wraps from 0xFFFFFFFF to 0;
// readers compare seeds for equality, not for order.
void bump(const QBSharedMemoryPage* page, size_t offset) noexcept {
  if (auto* bytes = page->writableBytes()) __atomic_fetch_add(field32(bytes, offset), 1u, __ATOMIC_SEQ_CST);
}

// The index in this table is the number kept in the page's presentation mode field, so the order
// of the entries is part of the page format: "ContentHidden" is stored as 2.
const KRStringRef* presentationModeTable() noexcept {
  static const KRStringRef table[] = {KRSTR("Normal"), KRSTR("ContentSuppressed"), KRSTR("ContentHidden"),
                                      KRSTR("AllSuppressed"), KRSTR("AllHidden")};
  return table;
}
// Has to equal the number of entries in the table above, since both lookups use it as their bound.
constexpr unsigned kPresentationModeCount = 5;

}  // namespace

// ---- The object ----

QBSharedMemoryPage::QBSharedMemoryPage(QBSessionID session) noexcept {
  // A failure in any of these steps leaves page_ unset while the object itself still exists; the
  // methods that test page_ then answer false or do nothing.
  const size_t length = roundedPageLength();
  // Sealing must be allowed at creation, or adding the seals below would fail. The close-on-exec
  // flag keeps the descriptor out of programs that this process executes.
  const int fd = ::memfd_create("quaybell-session-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  void* memory = MAP_FAILED;
  // The file gets its length before it is mapped, because touching a mapping beyond the end of its
  // file raises SIGBUS. The mapping in turn comes before the seals, which refuse new writable
  // mappings but leave an existing one writable.
  if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0)
    memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Once mapped, the memory file can neither change size nor be mapped
  // writable again: the creator's mapping is the page's only writer.
  if (memory != MAP_FAILED &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    ::munmap(memory, length);
    // Sends a failed sealing down the same path as a failed mapping, which closes the descriptor
    // and logs. The memory is already unmapped at this point.
    memory = MAP_FAILED;
  }
  if (memory == MAP_FAILED) {
    if (fd >= 0) ::close(fd);
    QB_LOG_FAULT(Quaybell::rqeLog(), "Failed mapping shared memory page for session %d", session);
    return;
  }
  // From here on the destructor unmaps the memory and closes the descriptor. The descriptor stays
  // open because _QBSharedMemoryGetMemoryFileDescriptor hands it out.
  page_ = static_cast<uint8_t*>(memory);
  pageLength_ = length;
  memoryFile_ = fd;
  ownsPage_ = true;
  // Zeros give the page a valid empty state: lock count 0, application count 0 and an information
  // seed of 0 in each slot, which readSlot refuses. The header stores have to follow, or they
  // would be wiped.
  std::memset(page_, 0, kUsedLength);
  // Both readable() and locked() ask for this version, so a page without it counts as neither.
  store32(page_, kVersionOffset, kVersion);
  // This is the rounded length, not the used one; the client's fetch only asks that it be at least
  // kUsedLength.
  store32(page_, kSizeOffset, static_cast<uint32_t>(length));
  store32(page_, kSessionOffset, static_cast<uint32_t>(session));
  store32(page_, kDebugLevelOffset, 0);
  for (size_t offset : {kFrontSeedOffset, kMenuBarOwnerSeedOffset, kApplicationListSeedOffset,
                        kPendingApplicationListSeedOffset, kVisibleApplicationListSeedOffset,
                        kApplicationInformationSeedOffset})
    store32(page_, offset, kInitialSeed);
  // For information in the header only as far as this code goes: clampedCount() and the index
  // checks use the constant, not this field.
  store32(page_, kCapacityOffset, kCapacity);
}

// Wraps memory that exists already. With mapped false the object only borrows the address, so the
// caller must keep the memory alive longer than the object. With mapped true it takes the mapping
// over and adds a second one of its own.
QBSharedMemoryPage::QBSharedMemoryPage(const void* address, size_t length, bool mapped) noexcept : mapped_(mapped) {
  // Returning here takes nothing over: a mapping that is null or too short still belongs to the
  // caller.
  if (!address || length < kUsedLength) return;
  if (!mapped) {
    page_ = static_cast<uint8_t*>(const_cast<void*>(address));
    return;
  }
  // The mapping is recorded before mremap is tried, so the destructor unmaps it even when the
  // second mapping fails. That is why fetch then releases the object and must not call munmap
  // itself, which would unmap the same range twice.
  mappingAddress_ = const_cast<void*>(address);
  mappingLength_ = length;
  // A second mapping of the same shared pages, at an address of the system's
  // choosing (an old size of 0 makes a new mapping of a shared one).
  void* second = ::mremap(mappingAddress_, 0, length, MREMAP_MAYMOVE);
  // page_ stays unset, which fetch recognises by the null bytes() and reports as having no page.
  if (second == MAP_FAILED) return;
  page_ = static_cast<uint8_t*>(second);
  pageLength_ = length;
  ownsPage_ = true;
}

// Each resource is tested by itself because the kinds of page hold different ones: a created page
// has one mapping and a descriptor, a mapped client page has two mappings, and a borrowed page has
// nothing to give back.
QBSharedMemoryPage::~QBSharedMemoryPage() {
  if (page_ && ownsPage_) ::munmap(page_, pageLength_);
  if (mappingAddress_) ::munmap(mappingAddress_, mappingLength_);
  if (memoryFile_ >= 0) ::close(memoryFile_);
}

// The object comes back even when its constructor could not map the memory, so a result that is
// not null does not yet prove that there is a page behind it.
QBSharedMemoryPage* QBSharedMemoryPage::CreateSharedMemoryPage(QBSessionID session) noexcept {
  return new (kKRAllocatorDefault) QBSharedMemoryPage(session);
}

// Checks the type before the cast, so null or an object of another type gives null instead of a
// wrong pointer. The exported accessors below depend on this for their handling of bad references.
QBSharedMemoryPage* QBSharedMemoryPage::FromRef(QBSharedMemoryRef page) noexcept {
  if (!page || KRGetTypeID(page) != Class().typeID) return nullptr;
  return static_cast<QBSharedMemoryPage*>(KRObject::FromCoreObject(page));
}

// The session is stored unsigned and goes back through int32_t, so a stored 0xFFFFFFFE prints as
// -2 and not as 4294967294. The caller releases the string.
KRStringRef QBSharedMemoryPage::copyDebugDesc() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("QBSharedMemory: sessionID=%ld refs=%ld"),
                                  static_cast<long>(static_cast<int32_t>(header(kSessionOffset))),
                                  static_cast<long>(KRGetRetainCount(coreObject())));
}

KRStringRef QBSharedMemoryPage::copyFormattingDesc(KRDictionaryRef) const { return copyDebugDesc(); }

// An index of 5 or more gives null, and so does the 0xFFFFFFFF that UIPresentationModeToInt
// returns for an unknown mode.
KRStringRef QBSharedMemoryPage::GetUIPresentationModeString(unsigned index) noexcept {
  return index < kPresentationModeCount ? presentationModeTable()[index] : nullptr;
}

// Compares by content, so an equal string made elsewhere matches too: "AllHidden" gives 4. Null
// and unknown strings give 0xFFFFFFFF, which cannot be mistaken for an index of the table.
uint32_t QBSharedMemoryPage::UIPresentationModeToInt(const void* mode) noexcept {
  if (!mode) return 0xFFFFFFFFu;
  const auto* table = presentationModeTable();
  for (unsigned i = 0; i < kPresentationModeCount; ++i)
    if (KREqual(table[i], static_cast<KRTypeRef>(mode))) return i;
  return 0xFFFFFFFFu;
}

// ---- Reading ----

bool QBSharedMemoryPage::readable() const noexcept {
  // True only for the moment of the call, as a writer may enter right after it. That is why
  // readSlot looks at the lock count again after it has copied the fields.
  return page_ && load32Acquire(page_, kVersionOffset) == kVersion && load32Acquire(page_, kLockCountOffset) == 0;
}

// Not the opposite of readable(): without a page, or with another version, both answer false.
bool QBSharedMemoryPage::locked() const noexcept {
  return page_ && load32(page_, kVersionOffset) == kVersion && load32Acquire(page_, kLockCountOffset) != 0;
}

// The count comes from shared memory and bounds loops over slots, so it is held to the capacity: a
// stored 900 walks 810 slots and does not run off the page.
uint32_t QBSharedMemoryPage::clampedCount() const noexcept {
  const uint32_t count = header(kApplicationCountOffset);
  return count < kCapacity ? count : kCapacity;
}

// Tests the stored count itself, where clampedCount() would hide a value above the capacity.
bool QBSharedMemoryPage::applicationInformationUsable() const noexcept {
  return page_ && header(kApplicationCountOffset) <= kCapacity;
}

// The index is checked against the capacity and not the application count, so callers that want
// only listed slots compare with clampedCount() first. On failure out keeps what it held.
bool QBSharedMemoryPage::readSlot(uint32_t index, SlotValues& out) const noexcept {
  if (!page_ || index >= kCapacity) return false;
  const uint8_t* slot = slotAt(page_, index);
  // The acquire load keeps the field loads below from moving ahead of it; otherwise old fields
  // could be paired with a newer seed.
  const uint32_t seed = load32Acquire(slot, kSlotInfoSeed);
  // A seed of 0 means that the slot is being rewritten or has been cleared.
  if (seed == 0) return false;
  SlotValues v;
  v.asnLow = load32(slot, kSlotASNLow);
  v.flags = load32(slot, kSlotFlags);
  v.position = load16(slot, kSlotPosition);
  v.pid = static_cast<int32_t>(load32(slot, kSlotPid));
  v.pidVersion = static_cast<int32_t>(load32(slot, kSlotPidVersion));
  v.bundleIdentifierHash = load64(slot, kSlotBundleHash);
  v.additional1 = load64(slot, kSlotAdditional1);
  v.additional2 = static_cast<int32_t>(load32(slot, kSlotAdditional2));
  v.additional3 = load64(slot, kSlotAdditional3);
  v.additional4 = static_cast<int32_t>(load32(slot, kSlotAdditional4));
  v.additional5 = load64(slot, kSlotAdditional5);
  Quaybell::SharedMemory::seedFenceAcquire();
  // The fence above keeps the field loads ahead of this second look. The lock count matters as
  // well, because a writer that entered during the copy may be moving slots about, even if this
  // one's seed has not changed yet.
  if (load32(slot, kSlotInfoSeed) != seed || load32(page_, kLockCountOffset) != 0) return false;
  v.infoSeed = seed;
  out = v;
  return true;
}

// The short form for walks: it follows the same steps as readSlot but skips the bundle hash and
// the additional fields, which keep their former values in out. A change to the read order in one
// of the two belongs in the other as well.
bool QBSharedMemoryPage::readSlotSummary(uint32_t index, SlotValues& out) const noexcept {
  if (!page_ || index >= kCapacity) return false;
  const uint8_t* slot = slotAt(page_, index);
  const uint32_t seed = load32Acquire(slot, kSlotInfoSeed);
  if (seed == 0) return false;
  const uint32_t low = load32(slot, kSlotASNLow);
  const uint32_t flags = load32(slot, kSlotFlags);
  const uint16_t position = load16(slot, kSlotPosition);
  const int32_t pid = static_cast<int32_t>(load32(slot, kSlotPid));
  const int32_t pidVersion = static_cast<int32_t>(load32(slot, kSlotPidVersion));
  Quaybell::SharedMemory::seedFenceAcquire();
  if (load32(slot, kSlotInfoSeed) != seed || load32(page_, kLockCountOffset) != 0) return false;
  // out is filled only after both checks have passed, so a failed read never leaves half of a slot
  // in it.
  out.asnLow = low;
  out.infoSeed = seed;
  out.flags = flags;
  out.position = position;
  out.pid = pid;
  out.pidVersion = pidVersion;
  return true;
}

// False does not prove that the application is absent: the page may be locked, or the slot may
// have changed while it was read.
bool QBSharedMemoryPage::findSlotByASNLow(uint32_t asnLow, SlotValues& out) const noexcept {
  if (!readable()) return false;
  const uint32_t count = clampedCount();
  for (uint32_t i = 0; i < count; ++i) {
    if (load32(slotAt(page_, i), kSlotASNLow) != asnLow) continue;
    // The scan compared a bare load, so the slot is read again consistently and its low half
    // compared once more, in case another application took the slot in between. The first match
    // decides; the scan does not go on after a failed read.
    return readSlot(i, out) && out.asnLow == asnLow;
  }
  return false;
}

// Takes the first slot with this pid in slot order, dying or not. ConvertToCanonicalASNLow
// searches from the end and skips dying slots, so with the pid in slots 3 and 7, both live, this
// finds 3 and that one 7.
bool QBSharedMemoryPage::findSlotByPid(int32_t pid, SlotValues& out) const noexcept {
  if (!readable()) return false;
  const uint32_t count = clampedCount();
  for (uint32_t i = 0; i < count; ++i) {
    if (static_cast<int32_t>(load32(slotAt(page_, i), kSlotPid)) != pid) continue;
    return readSlot(i, out) && out.pid == pid;
  }
  return false;
}

// ---- Writing ----

void QBSharedMemoryPage::lock() const noexcept {
  if (!page_) return;
  uint32_t* count = field32(page_, kLockCountOffset);
  uint32_t seen = __atomic_load_n(count, __ATOMIC_RELAXED);
  // A failed exchange puts the current count into seen, so the next round adds to a fresh value.
  // This is a count and not a mutex: a second writer is not held up but raises it to 2, and
  // readers stay out until both have left.
  while (!__atomic_compare_exchange_n(count, &seen, seen + 1, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
}

void QBSharedMemoryPage::unlock() const noexcept {
  if (!page_) return;
  uint32_t* count = field32(page_, kLockCountOffset);
  uint32_t seen = __atomic_load_n(count, __ATOMIC_RELAXED);
  // A count of 0 is left alone, since going below it would wrap to 0xFFFFFFFF and keep readers
  // out. After a failed exchange, seen holds the current count, so the test for 0 is made afresh
  // in each round.
  while (seen != 0 &&
         !__atomic_compare_exchange_n(count, &seen, seen - 1, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
}

// Rewrites the slot of an application that is already listed and answers false when there is none;
// it never adds one. A null pointer stores 0 for its field and does not keep the old value, so
// callers pass everything they want to remain.
bool QBSharedMemoryPage::SetApplicationInformation(uint64_t asn, const uint32_t* infoSeed, const uint32_t* flags,
                                                   const uint32_t* position, const uint64_t* bundleIdentifierHash,
                                                   const uint64_t* additional1, const int32_t* additional2,
                                                   const uint64_t* additional3, const int32_t* additional4,
                                                   const uint64_t* additional5,
                                                   audit_token_t token) const noexcept {
  if (!page_) return false;
  lock();
  // Slots hold only the low 32 bits, so 0x100000005 looks for 5.
  const uint32_t low = static_cast<uint32_t>(asn);
  const uint32_t count = clampedCount();
  bool found = false;
  for (uint32_t i = 0; i < count && !found; ++i) {
    uint8_t* slot = slotAt(page_, i);
    if (load32(slot, kSlotASNLow) != low) continue;
    found = true;
    SlotValues v;
    v.asnLow = low;
    // Without a seed the slot ends with 0 and cannot be read until it is rewritten, although the
    // method still answers true.
    v.infoSeed = infoSeed ? *infoSeed : 0;
    v.flags = flags ? *flags : 0;
    // The slot keeps 16 bits of the position: 65537 would be stored as 1.
    v.position = static_cast<uint16_t>(position ? *position : 0);
    v.pid = audit_token_to_pid(token);
    v.pidVersion = audit_token_to_pidversion(token);
    v.bundleIdentifierHash = bundleIdentifierHash ? *bundleIdentifierHash : 0;
    v.additional1 = additional1 ? *additional1 : 0;
    v.additional2 = additional2 ? *additional2 : 0;
    v.additional3 = additional3 ? *additional3 : 0;
    v.additional4 = additional4 ? *additional4 : 0;
    v.additional5 = additional5 ? *additional5 : 0;
    rewriteSlot(slot, v);
  }
  // The loop ends through found and not through a return, so each lock() above is matched here. A
  // way out that skipped this would leave the count raised and the page unreadable.
  unlock();
  return found;
}

// Takes no lock and touches neither the application count nor a list seed. A writer that adds,
// removes or reorders slots holds the lock around its calls and does those steps itself. An index
// beyond the capacity is ignored.
void QBSharedMemoryPage::writeSlot(uint32_t index, const SlotValues& values) const noexcept {
  if (page_ && index < kCapacity) rewriteSlot(slotAt(page_, index), values);
}

// Empties the slot in place: later slots do not move up and the application count stays as it was.
void QBSharedMemoryPage::clearSlot(uint32_t index) const noexcept {
  if (!page_ || index >= kCapacity) return;
  // The seed goes to 0 before any field does, so that no reader takes a
  // half-cleared slot.
  uint8_t* slot = slotAt(page_, index);
  __atomic_exchange_n(field32(slot, kSlotInfoSeed), 0u, __ATOMIC_SEQ_CST);
  Quaybell::SharedMemory::seedFenceRelease();
  storeSlotFields(slot, SlotValues{});
  store16(slot, 0x0E, 0);  // the reserved fields
  store32(slot, 0x2C, 0);
  store32(slot, 0x3C, 0);
  // Unlike rewriteSlot this ends with a seed of 0, so readSlot refuses the slot until it is
  // written again.
  __atomic_exchange_n(field32(slot, kSlotInfoSeed), 0u, __ATOMIC_SEQ_CST);
}

// ---- The exported accessors ----

namespace {

const QBSharedMemoryPage* pageOf(QBSharedMemoryRef ref) noexcept { return QBSharedMemoryPage::FromRef(ref); }

// The answer 0 also stands for a missing page, so a caller that must tell the two apart has to
// check the reference itself.
uint32_t get(QBSharedMemoryRef ref, size_t offset) noexcept {
  const auto* page = pageOf(ref);
  return page ? page->header(offset) : 0;
}

// Stores the value and moves no seed; setters whose readers watch a seed bump it themselves
// afterwards.
void set(QBSharedMemoryRef ref, size_t offset, uint32_t value) noexcept {
  const auto* page = pageOf(ref);
  if (page && page->writableBytes()) store32(page->writableBytes(), offset, value);
}

void bumpRef(QBSharedMemoryRef ref, size_t offset) noexcept {
  if (const auto* page = pageOf(ref)) bump(page, offset);
}

// Lets callers pass null for each value they do not want.
template <class T>
void put(T* out, T value) noexcept {
  if (out) *out = value;
}

}  // namespace

// The caller owns the returned reference. The page behind it may still be missing if the mapping
// failed, in which case the getters have nothing to report.
QBSharedMemoryRef _QBSharedMemoryPageCreate(QBSessionID session) {
  auto* page = QBSharedMemoryPage::CreateSharedMemoryPage(session);
  return page ? page->ref() : nullptr;
}

KRTypeID _QBSharedMemoryGetTypeID(void) { return QBSharedMemoryPage::Class().typeID; }

// The pointer is good only while the caller keeps the page object alive, since the destructor
// unmaps the memory.
void* _QBSharedMemoryGetPagePtr(QBSharedMemoryRef ref) {
  const auto* page = pageOf(ref);
  return page ? page->writableBytes() : nullptr;
}

// The descriptor still belongs to the page object, which closes it when destroyed; a caller that
// needs it longer duplicates it.
int _QBSharedMemoryGetMemoryFileDescriptor(QBSharedMemoryRef ref) {
  const auto* page = pageOf(ref);
  return page ? page->memoryFile() : -1;
}

OSStatus _QBGetSharedMemoryPageInfoTEST(void) { return kQBParamErr; }

// These getters each load one header value without looking at the lock, so two calls in a row may
// fall on either side of a change.
uint32_t _QBSharedMemoryGetVersion(QBSharedMemoryRef p) { return get(p, kVersionOffset); }
uint32_t _QBSharedMemoryGetSize(QBSharedMemoryRef p) { return get(p, kSizeOffset); }
uint32_t _QBSharedMemoryGetSessionID(QBSharedMemoryRef p) { return get(p, kSessionOffset); }
uint32_t _QBSharedMemoryGetLockCount(QBSharedMemoryRef p) { return get(p, kLockCountOffset); }
uint32_t _QBSharedMemoryGetDebugLevel(QBSharedMemoryRef p) { return get(p, kDebugLevelOffset); }
void _QBSharedMemorySetDebugLevel(QBSharedMemoryRef p, uint32_t v) { set(p, kDebugLevelOffset, v); }
uint32_t _QBSharedMemoryGetChangeCount(QBSharedMemoryRef p) { return get(p, kChangeCountOffset); }

uint32_t _QBSharedMemoryGetFrontApplicationASNSeed(QBSharedMemoryRef p) { return get(p, kFrontSeedOffset); }
void _QBSharedMemoryBumpFrontApplicationASNSeed(QBSharedMemoryRef p) { bumpRef(p, kFrontSeedOffset); }
uint32_t _QBSharedMemoryGetMenuBarOwnerASNSeed(QBSharedMemoryRef p) { return get(p, kMenuBarOwnerSeedOffset); }
void _QBSharedMemoryBumpMenuBarOwnerASNSeed(QBSharedMemoryRef p) { bumpRef(p, kMenuBarOwnerSeedOffset); }
uint32_t _QBSharedMemoryGetApplicationListSeed(QBSharedMemoryRef p) { return get(p, kApplicationListSeedOffset); }
void _QBSharedMemoryBumpApplicationListSeed(QBSharedMemoryRef p) { bumpRef(p, kApplicationListSeedOffset); }
uint32_t _QBSharedMemoryGetPendingApplicationListSeed(QBSharedMemoryRef p) {
  return get(p, kPendingApplicationListSeedOffset);
}
void _QBSharedMemoryBumpPendingApplicationListSeed(QBSharedMemoryRef p) {
  bumpRef(p, kPendingApplicationListSeedOffset);
}
uint32_t _QBSharedMemoryGetVisibleApplicationListSeed(QBSharedMemoryRef p) {
  return get(p, kVisibleApplicationListSeedOffset);
}
void _QBSharedMemoryBumpVisibleApplicationListSeed(QBSharedMemoryRef p) {
  bumpRef(p, kVisibleApplicationListSeedOffset);
}
uint32_t _QBSharedMemoryGetApplicationInformationSeed(QBSharedMemoryRef p) {
  return get(p, kApplicationInformationSeedOffset);
}
void _QBSharedMemoryBumpApplicationInformationSeed(QBSharedMemoryRef p) {
  bumpRef(p, kApplicationInformationSeedOffset);
}

uint32_t _QBSharedMemoryGetFrontASNLow(QBSharedMemoryRef p) { return get(p, kFrontLowOffset); }
void _QBSharedMemorySetFrontASNLow(QBSharedMemoryRef p, uint32_t v) {
  set(p, kFrontLowOffset, v);
  // The seed moves after the value, so a reader that sees the new seed also finds the new low
  // half. The other way round, it could keep the old one under the new seed and not look again.
  // The seed moves even when v equals the stored value.
  bumpRef(p, kFrontSeedOffset);
}
uint32_t _QBSharedMemoryGetMenuBarOwnerASNLow(QBSharedMemoryRef p) { return get(p, kMenuBarOwnerLowOffset); }
void _QBSharedMemorySetMenuBarOwnerASNLow(QBSharedMemoryRef p, uint32_t v) {
  set(p, kMenuBarOwnerLowOffset, v);
  // After the value, for the same reason as with the front application.
  bumpRef(p, kMenuBarOwnerSeedOffset);
}
uint32_t _QBSharedMemoryGetSystemProcessASNLow(QBSharedMemoryRef p) { return get(p, kSystemProcessLowOffset); }
// No seed tells of this change, so users read the field afresh, as ConvertToCanonicalASNLow does
// for the serial number (0, 1).
void _QBSharedMemorySetSystemProcessASNLow(QBSharedMemoryRef p, uint32_t v) { set(p, kSystemProcessLowOffset, v); }
uint32_t _QBSharedMemoryGetSessionLauncherASNLow(QBSharedMemoryRef p) { return get(p, kSessionLauncherLowOffset); }
void _QBSharedMemorySetSessionLauncherASNLow(QBSharedMemoryRef p, uint32_t v) {
  set(p, kSessionLauncherLowOffset, v);
}
uint32_t _QBSharedMemoryGetLaunchProgressFlags(QBSharedMemoryRef p) { return get(p, kLaunchProgressFlagsOffset); }
void _QBSharedMemorySetLaunchProgressFlags(QBSharedMemoryRef p, uint32_t v) { set(p, kLaunchProgressFlagsOffset, v); }
uint32_t _QBSharedMemoryGetLaunchProgressUserActivityCount(QBSharedMemoryRef p) {
  return get(p, kUserActivityCountOffset);
}
// An atomic add in place of a get and a set, so that two increments at the same time are both
// counted.
void _QBSharedMemoryIncrementLaunchProgressUserActivityCount(QBSharedMemoryRef p) {
  bumpRef(p, kUserActivityCountOffset);
}
uint32_t _QBSharedMemoryGetPXSSessionID(QBSharedMemoryRef p) { return get(p, kPXSSessionOffset); }
void _QBSharedMemorySetPXSSessionID(QBSharedMemoryRef p, uint32_t v) { set(p, kPXSSessionOffset, v); }
uint32_t _QBSharedMemoryGetNextAppToBringForwardASNLow(QBSharedMemoryRef p) {
  return get(p, kNextToBringForwardLowOffset);
}
void _QBSharedMemorySetNextAppToBringForwardASNLow(QBSharedMemoryRef p, uint32_t v) {
  set(p, kNextToBringForwardLowOffset, v);
}
uint32_t _QBSharedMemoryGetSystemUIPresentationMode(QBSharedMemoryRef p) { return get(p, kPresentationModeOffset); }
// Null or an unknown mode is stored as 0xFFFFFFFF, for which the string getter then returns null.
void _QBSharedMemorySetSystemUIPresentationMode(QBSharedMemoryRef p, KRStringRef mode) {
  set(p, kPresentationModeOffset, QBSharedMemoryPage::UIPresentationModeToInt(mode));
}
KRStringRef _QBSharedMemoryGetSystemUIPresentationModeStrRef(QBSharedMemoryRef p) {
  // The reference is checked first because get() answers 0 without a page, and 0 would come out as
  // "Normal".
  return pageOf(p) ? QBSharedMemoryPage::GetUIPresentationModeString(get(p, kPresentationModeOffset)) : nullptr;
}
KRStringRef _QBSharedMemoryCopySystemUIPresentationModeStrRef(QBSharedMemoryRef p) {
  KRStringRef mode = _QBSharedMemoryGetSystemUIPresentationModeStrRef(p);
  // The string from the getter carries no reference for the caller, so the copy form adds the one
  // that its caller releases.
  return mode ? static_cast<KRStringRef>(KRRetain(mode)) : nullptr;
}
uint32_t _QBSharedMemoryGetMetaInformationFlags(QBSharedMemoryRef p) { return get(p, kMetaInformationFlagsOffset); }
void _QBSharedMemorySetMetaInformationFlags(QBSharedMemoryRef p, uint32_t v) {
  set(p, kMetaInformationFlagsOffset, v);
}
uint32_t _QBSharedMemoryGetSystemUIPresentationOptions(QBSharedMemoryRef p) {
  return get(p, kPresentationOptionsOffset);
}
void _QBSharedMemorySetSystemUIPresentationOptions(QBSharedMemoryRef p, uint32_t v) {
  set(p, kPresentationOptionsOffset, v);
}
uint32_t _QBSharedMemoryGetExpectedFrontApplicationASNLow(QBSharedMemoryRef p) {
  return get(p, kExpectedFrontLowOffset);
}
void _QBSharedMemorySetExpectedFrontApplicationASNLow(QBSharedMemoryRef p, uint32_t v) {
  set(p, kExpectedFrontLowOffset, v);
}
// The stored count, not clamped; a loop over the slots has to bound it by the capacity itself.
uint32_t _QBSharedMemoryGetApplicationListCount(QBSharedMemoryRef p) { return get(p, kApplicationCountOffset); }
// The count is stored unchecked. Above the capacity, the information counts as not usable, while
// the lookups still walk the first 810 slots.
void _QBSharedMemorySetApplicationListCount(QBSharedMemoryRef p, uint32_t count) {
  set(p, kApplicationCountOffset, count);
}
Boolean _QBSharedMemoryIsApplicationInformationUsable(QBSharedMemoryRef p) {
  const auto* page = pageOf(p);
  return page && page->applicationInformationUsable();
}

// Each call needs one _QBSharedMemoryUnlock, and readers get nothing from the slots until the
// count is back at 0.
void _QBSharedMemoryLock(QBSharedMemoryRef p) {
  if (const auto* page = pageOf(p)) page->lock();
}
void _QBSharedMemoryUnlock(QBSharedMemoryRef p) {
  if (const auto* page = pageOf(p)) page->unlock();
}
Boolean _QBSharedMemoryIsLocked(QBSharedMemoryRef p) {
  const auto* page = pageOf(p);
  return page && page->locked();
}
// A bad reference answers false here and in _QBSharedMemoryIsLocked alike, while a page of another
// version counts as unlocked.
Boolean _QBSharedMemoryIsUnlocked(QBSharedMemoryRef p) {
  const auto* page = pageOf(p);
  if (!page) return false;
  return !page->locked();
}

// Unlike the indexed forms below, this one sets every output it is given, to 0 when there is no
// valid slot, so no old values stay behind.
Boolean _QBSharedMemoryGetApplicationInformation(QBSharedMemoryRef p, uint32_t asnLow, uint32_t* infoSeed,
                                                 uint32_t* flags, uint32_t* position, int32_t* pid) {
  SlotValues v;
  const auto* page = pageOf(p);
  const bool found = page && page->findSlotByASNLow(asnLow, v);
  const bool valid = found && v.valid();
  put(infoSeed, valid ? v.infoSeed : 0u);
  put(flags, valid ? v.flags : 0u);
  put(position, valid ? uint32_t{v.position} : 0u);
  put(pid, valid ? v.pid : 0);
  return valid;
}

Boolean _QBSharedMemoryGetApplicationInformationForPid(QBSharedMemoryRef p, int32_t pid, uint32_t* asnLow,
                                                       uint32_t* infoSeed, uint32_t* flags, int32_t* pidVersion,
                                                       uint32_t* position) {
  SlotValues v;
  const auto* page = pageOf(p);
  const bool found = page && page->findSlotByPid(pid, v);
  const bool valid = found && v.valid();
  // The low half depends on found and the other outputs on valid: a slot that was read but is not
  // valid still names its application, though the answer is false.
  put(asnLow, found ? v.asnLow : 0u);
  put(infoSeed, valid ? v.infoSeed : 0u);
  put(flags, valid ? v.flags : 0u);
  put(pidVersion, valid ? v.pidVersion : 0);
  put(position, valid ? uint32_t{v.position} : 0u);
  return valid;
}

Boolean _QBSharedMemoryGetIndexedApplicationInformation(QBSharedMemoryRef p, uint32_t index, uint32_t* asnLow,
                                                        uint32_t* infoSeed, uint32_t* flags, uint32_t* position,
                                                        int32_t* pid, int32_t* pidVersion) {
  const auto* page = pageOf(p);
  if (!page || !page->bytes()) return false;
  // Both seeds are loaded before the slot is, so that a change of the lists during the read shows
  // up in the comparison at the end.
  const uint32_t listSeed = page->header(kApplicationListSeedOffset);
  const uint32_t visibleSeed = page->header(kVisibleApplicationListSeedOffset);
  SlotValues v;
  if (!page->readable() || index >= page->clampedCount() || !page->readSlot(index, v)) return false;
  // The outputs are filled before the last checks, so after a false answer they may hold values
  // that must not be used. If the slot could not be read at all, they are left untouched.
  put(asnLow, v.asnLow);
  put(infoSeed, v.infoSeed);
  put(flags, v.flags);
  put(position, uint32_t{v.position});
  put(pid, v.pid);
  put(pidVersion, v.pidVersion);
  if (!v.valid()) return false;
  Quaybell::SharedMemory::seedFenceAcquire();
  if (page->header(kApplicationListSeedOffset) != listSeed) return false;
  // The visible list seed counts only for callers that asked for the position, so a mere change of
  // the front-to-back order does not void the other values.
  return !position || page->header(kVisibleApplicationListSeedOffset) == visibleSeed;
}

// Works like the indexed form above, including outputs that may be filled before a false answer.
// It returns no position, so the application list seed is the only one compared.
Boolean _QBSharedMemoryGetIndexedApplicationAdditionalInformation(QBSharedMemoryRef p, uint32_t index,
                                                                  uint32_t* asnLow, uint32_t* infoSeed,
                                                                  uint32_t* flags, uint64_t* bundleIdentifierHash,
                                                                  uint64_t* additional1, int32_t* additional2,
                                                                  uint64_t* additional3, int32_t* additional4,
                                                                  uint64_t* additional5) {
  const auto* page = pageOf(p);
  if (!page || !page->bytes()) return false;
  const uint32_t listSeed = page->header(kApplicationListSeedOffset);
  SlotValues v;
  if (!page->readable() || index >= page->clampedCount() || !page->readSlot(index, v)) return false;
  put(asnLow, v.asnLow);
  put(infoSeed, v.infoSeed);
  put(flags, v.flags);
  put(bundleIdentifierHash, v.bundleIdentifierHash);
  put(additional1, v.additional1);
  put(additional2, v.additional2);
  put(additional3, v.additional3);
  put(additional4, v.additional4);
  put(additional5, v.additional5);
  if (!v.valid()) return false;
  Quaybell::SharedMemory::seedFenceAcquire();
  return page->header(kApplicationListSeedOffset) == listSeed;
}

// Takes the process from the audit token, and null pointers store 0, as in
// SetApplicationInformation, which also does the locking.
Boolean _QBSharedMemorySetApplicationInformationFromToken(QBSharedMemoryRef p, uint64_t asn,
                                                          const uint32_t* infoSeed, const uint32_t* flags,
                                                          const uint32_t* position,
                                                          const uint64_t* bundleIdentifierHash,
                                                          const uint64_t* additional1, const int32_t* additional2,
                                                          const uint64_t* additional3, const int32_t* additional4,
                                                          const uint64_t* additional5, audit_token_t token) {
  const auto* page = pageOf(p);
  return page && page->SetApplicationInformation(asn, infoSeed, flags, position, bundleIdentifierHash, additional1,
                                                 additional2, additional3, additional4, additional5, token);
}

// Writes slot index whether or not it lies below the application count, and without locking. To
// add an application, the caller locks, fills the slot, raises the count, bumps the list seed and
// unlocks.
void _QBSharedMemorySetIndexedApplicationInformation(QBSharedMemoryRef p, uint32_t index, uint32_t asnLow,
                                                     uint32_t infoSeed, uint32_t flags, uint16_t position,
                                                     uint32_t pid, uint32_t pidVersion,
                                                     uint64_t bundleIdentifierHash, uint64_t additional1,
                                                     uint32_t additional2, uint64_t additional3,
                                                     uint32_t additional4, uint64_t additional5) {
  const auto* page = pageOf(p);
  if (!page) return;
  SlotValues v;
  v.asnLow = asnLow;
  v.infoSeed = infoSeed;
  v.flags = flags;
  v.position = position;
  // The casts keep the bits, so a pid passed as 0xFFFFFFFF is held as -1 and stored again as
  // 0xFFFFFFFF.
  v.pid = static_cast<int32_t>(pid);
  v.pidVersion = static_cast<int32_t>(pidVersion);
  v.bundleIdentifierHash = bundleIdentifierHash;
  v.additional1 = additional1;
  v.additional2 = static_cast<int32_t>(additional2);
  v.additional3 = additional3;
  v.additional4 = static_cast<int32_t>(additional4);
  v.additional5 = additional5;
  page->writeSlot(index, v);
}

// Leaves the count and the list seeds to the caller, as clearSlot does; a cleared slot still below
// the count makes walkSlots report a torn walk.
void _QBSharedMemoryClearIndexedApplicationInformation(QBSharedMemoryRef p, uint32_t index) {
  if (const auto* page = pageOf(p)) page->clearSlot(index);
}
