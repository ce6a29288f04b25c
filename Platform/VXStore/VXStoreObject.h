// VXStoreObject.h — the store object: an image in a memory region and the
// operations on it.
//
// The object's own fields (the region, the image size, the mutable flag) are
// trusted; everything read from the image is not: every offset and count
// taken from the image is checked against the image size before it is
// followed, so a damaged image can give wrong answers but never leads a read
// or a write outside the region. The image never moves while the object
// lives, except when garbage collection replaces it.
//
// Not thread-safe for changes: callers give a changing store exclusive
// access. Reads may run on many threads at once.
#pragma once

#include "VXStore/VXAccessContext.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStringBinding.h"
#include "VXImage.h"
#include "VXRegion.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace vx {

using image::ld32;
using image::st32;

// A store string read in place.
struct StringRef {
  const char* text = nullptr;
  uint32_t length = 0;
  uint32_t hash = 0;
  uint32_t payload = 0;  // offset of the string's payload
};

class Store final : public kr::Object {
 public:
  // Registered when the library loads; inline, since every entry point
  // checks its handle with it.
  static KRTypeID staticTypeID() { return sTypeID; }

  // ---- making stores (VXStore.cpp)
  static Store* createEmpty(OSStatus* status);
  // Maps size bytes of fd read-only and checks the header and directory.
  static Store* openDescriptor(int fd, size_t size, OSStatus* status);
  Store* createMutableCopy(OSStatus* status) const;

  [[nodiscard]] OSStatus writeToPath(const char* path, uint32_t mode) const;
  int createIPCDescriptor(OSStatus* status);

  bool isMutable() const { return mutable_; }
  void setMutable(bool on) { mutable_ = on && region_.writable(); }
  uint32_t generation() const { return hdr(image::hGeneration); }
  void setExhaustionHandler(std::function<void(VXStoreTableID)> h) { exhaustionHandler_ = std::move(h); }
  void setExpectedContext(VXStoreAccessContextRef context);

  // Starts a change: kVXStoreErrReadOnly for a read-only store; checks that the
  // expected access context grants writing; validates an image from outside
  // before its first change (kVXStoreErrValidation when it is damaged);
  // counts the change.
  [[nodiscard]] OSStatus beginChange();

  // ---- checked access to the image
  uint32_t size() const { return size_; }
  // [offset, offset + length) when it lies inside the image, else null. No
  // sum is formed that could wrap around.
  [[gnu::always_inline]] const uint8_t* at(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset ? base_ + offset : nullptr;
  }
  uint8_t* atMutable(uint64_t offset, uint64_t length) { return const_cast<uint8_t*>(std::as_const(*this).at(offset, length)); }
  // The same for an offset and a length that are each a 32-bit value, or a
  // 32-bit value plus a 32-bit count of small records: their sum cannot wrap,
  // so one comparison does.
  [[gnu::always_inline]] const uint8_t* atNear(uint64_t offset, uint64_t length) const {
    return offset + length <= size_ ? base_ + offset : nullptr;
  }
  uint32_t hdr(uint32_t field) const { return ld32(base_ + field); }
  // Writing a field of the table directory's place refreshes the look-up
  // cache below (the field is a constant at every call).
  [[gnu::always_inline]] void setHdr(uint32_t field, uint32_t value) {
    st32(base_ + field, value);
    if (field >= image::hDirectory && field <= image::hTableCount) noteDirectory();
  }
  // The image's size changes only through here, so that the look-up cache
  // never outlives the bounds it was checked against.
  void setSize(uint32_t size) {
    size_ = size;
    noteDirectory();
  }

  // ---- blocks (VXHeap.cpp); offsets are payload offsets, 0 for none
  uint32_t allocBlock(uint32_t payloadLength, uint32_t tag, uint32_t aux);
  void freeBlock(uint32_t payload);
  // Moves the payload to a block of newLength bytes (keeping tag, aux and
  // the first bytes); 0 when no room, the old block then stays.
  uint32_t resizeBlock(uint32_t payload, uint32_t newLength);

  // ---- tables and units (VXTable.cpp)
  const uint8_t* descriptorAt(uint32_t index) const;
  const uint8_t* descriptor(VXStoreTableID table) const;
  const uint8_t* descriptor(VXStoreTableID table, uint32_t kind) const;
  uint8_t* mutableDescriptor(VXStoreTableID table) { return const_cast<uint8_t*>(descriptor(table)); }
  uint32_t tableCount() const;
  std::string_view tableName(const uint8_t* descriptor) const;
  VXStoreTableID findTable(std::string_view name) const;
  VXStoreTableID addTable(const char* name, uint32_t kind, uint32_t unitSize, OSStatus* status);

  const uint8_t* unitIn(const uint8_t* descriptor, VXStoreUnitID unit, uint32_t* length) const;
  const uint8_t* unit(VXStoreTableID table, VXStoreUnitID unit, uint32_t* length) const;
  uint8_t* mutableUnit(VXStoreTableID table, VXStoreUnitID unit, uint32_t* length) {
    return const_cast<uint8_t*>(this->unit(table, unit, length));
  }
  // Allocation and freeing for every table with units; the change must have
  // begun. allocUnit leaves the payload zeroed when bytes is null.
  VXStoreUnitID allocUnit(VXStoreTableID table, uint32_t size, const void* bytes, OSStatus* status);
  OSStatus freeUnit(VXStoreTableID table, VXStoreUnitID unit);
  uint8_t* resizeUnit(VXStoreTableID table, VXStoreUnitID unit, uint32_t newLength);
  const uint8_t* tableHeader(VXStoreTableID table, uint32_t* length) const;
  [[nodiscard]] OSStatus writeTableHeader(VXStoreTableID table, uint32_t offset, uint32_t length, const void* bytes);
  void enumerateUnits(VXStoreTableID table,
                      VXBlock<void(VXStoreUnitID, const void*, uint32_t, bool*)> block) const;

  // ---- strings (VXString.cpp)
  bool stringAt(VXStringID string, StringRef* out) const;
  VXStringID findString(const char* chars, uint32_t length, uint32_t hash, uint32_t* payload) const;
  VXStringID internString(const char* chars, uint32_t length, bool constant);
  OSStatus retainString(VXStringID string);
  OSStatus releaseString(VXStringID string);
  OSStatus makeStringConstant(VXStringID string);
  bool insertStringIndex(uint32_t hash, uint32_t payload);

  // ---- arrays (VXArray.cpp)
  const uint8_t* arrayAt(VXArrayID array, uint32_t* count, uint32_t* capacity) const;
  VXArrayID createArray(const uint32_t* values, uint32_t count, uint32_t capacity, OSStatus* status);

  // ---- probed entry blocks: the string index, map and binding entries.
  // `fields` points at three consecutive u32 of the image: the payload offset
  // of the entry block, its capacity (a power of two) and its count.
  struct Probed {
    uint8_t* entries = nullptr;
    uint32_t capacity = 0;
  };
  Probed probed(const uint8_t* fields, uint32_t stride) const;
  // An empty entry for an element of that hash, the block grown first when
  // it is 70% full (the count is then one higher); null when the image is full.
  template <class Used, class Home>
  uint8_t* addProbedEntry(uint8_t* fields, uint32_t stride, uint32_t hash, uint32_t tag, Used used, Home home);
  template <class Used, class Home>
  void removeProbed(uint8_t* fields, uint32_t stride, uint32_t slot, Used used, Home home);

  // ---- maps and bindings (VXMap.cpp, VXStringBinding.cpp)
  const uint8_t* mapEntry(const uint8_t* descriptor, uint32_t key, uint32_t* slot) const;
  bool bindingFind(const uint8_t* descriptor, const StringRef& text, VXStringID id, bool caseInsensitive,
                   uint32_t* slot) const;

  // ---- whole image (VXValidate.cpp, VXCollect.cpp)
  bool validate(int level) const;
  bool collect(uint32_t flags);

 protected:
  ~Store() override;

 private:
  Store();
  bool initEmpty();
  void adopt(Region&& region, uint32_t size);
  // The checksum of the image with this header (whose checksum field is 0).
  uint64_t checksum(const uint8_t* header) const;
  bool checksumMatches() const;
  // The header as the image is written out: the size and a fresh checksum.
  void outgoingHeader(uint8_t* header) const;
  // Writes the image as it goes out (that header, then the rest) to the
  // empty file fd: the same bytes as outgoingHeader's header and the rest.
  bool writeOutgoingImage(int fd) const;

  // Derives the look-up cache from the header and the image's size.
  void noteDirectory();

  Region region_;
  uint8_t* base_ = nullptr;
  uint32_t size_ = 0;
  // The look-up cache of descriptorAt, derived from the header and the size:
  // the directory's payload offset and how many of its leading records lie
  // whole inside the image (at most the smaller of the table count and the
  // capacity). It saves every look-up the header's reads and one bounds
  // comparison; the bound it stands for is the same.
  uint32_t directory_ = 0;
  uint32_t directoryRecords_ = 0;
  bool mutable_ = false;
  // The image is byte for byte what came from a file or descriptor (and so
  // carries its checksum); cleared by the first change.
  bool pristine_ = false;
  // A pristine image that failed the check made before its first change.
  bool damaged_ = false;
  mutable std::atomic<int> checksumVerdict_{0};  // 0 unknown, 1 matches, 2 does not
  // The highest level a pristine image passed validation at (-1: none). A
  // pristine image cannot change, so the check before its first change
  // need not walk it again when its opening already did.
  mutable std::atomic<int> validatedLevel_{-1};
  std::function<void(VXStoreTableID)> exhaustionHandler_;
  kr::Ref<VXStoreAccessContextRef> expected_;
  uint64_t changes_ = 0;

  std::mutex ipcLock_;  // guards ipcFd_ and ipcChanges_; the store is copied to a sealed descriptor under it
  int ipcFd_ = -1;
  uint64_t ipcChanges_ = 0;

  static const KRTypeID sTypeID;
  friend class Collector;
};

// ---- the look-ups every read goes through, inline -----------------------------

[[gnu::always_inline]] inline uint32_t Store::tableCount() const {
  uint32_t count = hdr(image::hTableCount), capacity = hdr(image::hDirectoryCapacity);
  return count < capacity ? count : capacity;
}

inline void Store::noteDirectory() {
  const uint64_t directory = hdr(image::hDirectory);
  const uint64_t room = directory <= size_ ? (size_ - directory) / image::kDescriptorSize : 0;
  directory_ = static_cast<uint32_t>(directory);
  directoryRecords_ = static_cast<uint32_t>(room < tableCount() ? room : tableCount());
}

// Record index lies inside the image exactly when index < directoryRecords_
// (directory + (index + 1) * kDescriptorSize <= size).
[[gnu::always_inline]] inline const uint8_t* Store::descriptorAt(uint32_t index) const {
  if (index >= directoryRecords_) return nullptr;
  return base_ + directory_ + uint64_t(index) * image::kDescriptorSize;
}

[[gnu::always_inline]] inline const uint8_t* Store::descriptor(VXStoreTableID table) const {
  if (table & 3) return nullptr;
  return descriptorAt((table >> 2) - 1);  // table 0 gives an index past every table
}

inline const uint8_t* Store::descriptor(VXStoreTableID table, uint32_t kind) const {
  const uint8_t* d = descriptor(table);
  return d && ld32(d + image::dKind) == kind ? d : nullptr;
}

[[gnu::always_inline]] inline const uint8_t* Store::unitIn(const uint8_t* d, VXStoreUnitID unit, uint32_t* length) const {
  using namespace image;
  // Identifiers below the first live one wrap to a huge rel, which no slot
  // block in a 32-bit image can reach.
  uint32_t first = ld32(d + dFirstIndex), rel = (unit >> 2) - first;
  if ((unit & 3) || rel >= ld32(d + dNextIndex) - first || rel >= ld32(d + dSlotsCapacity)) return nullptr;
  // atNear's comparisons on offsets, forming one pointer at the end: a
  // 32-bit offset plus a count of small records, and a 32-bit offset plus a
  // 32-bit length, cannot wrap.
  const uint64_t slot = uint64_t(ld32(d + dSlots)) + uint64_t(rel) * kSlotSize;
  if (slot + kSlotSize > size_) return nullptr;
  uint32_t offset = ld32(base_ + slot), len = ld32(base_ + slot + 4);
  if (!offset || uint64_t(offset) + len > size_) return nullptr;
  if (length) *length = len;
  return base_ + offset;
}

[[gnu::always_inline]] inline const uint8_t* Store::unit(VXStoreTableID table, VXStoreUnitID unit, uint32_t* length) const {
  const uint8_t* d = descriptor(table);
  if (!d) return nullptr;
  if (ld32(d + image::dKind) == image::kTableCatalog) {
    // The catalog's units are the tables' directory records.
    const uint8_t* record = descriptor(unit);
    if (record && length) *length = image::kDescriptorSize;
    return record;
  }
  return unitIn(d, unit, length);
}

// Checks what opening an image checks: the header, and the table directory
// and the bounds of what each table record names. Status 0 or the refusal.
OSStatus checkHeaderAndDirectory(const uint8_t* base, uint32_t size);

// The store behind a handle, or null (a checked cast).
inline Store* storeFrom(VXStoreRef ref) { return const_cast<Store*>(kr::as<Store>(ref)); }

// For the C entry points with a status out-parameter: f(store, &status) when
// the handle is a store (otherwise `none` and kVXStoreErrParam), the status
// reported when asked for.
template <class R, class F>
R withStatus(VXStoreRef ref, OSStatus* outStatus, R none, F f) {
  OSStatus status = kVXStoreErrParam;
  R result = none;
  if (Store* s = storeFrom(ref)) result = f(*s, &status);
  if (outStatus) *outStatus = status;
  return result;
}

// Linear probing over an entry block of the image: capacity (a power of two)
// entries of stride bytes. used(entry) tells a full entry, home(entry) its hash.
template <class Used, class Home>
void removeProbedEntry(uint8_t* entries, uint32_t capacity, uint32_t stride, uint32_t hole, Used used, Home home) {
  uint32_t mask = capacity - 1;
  uint32_t i = hole;
  for (uint32_t j = (i + 1) & mask, n = 1; n < capacity; ++n, j = (j + 1) & mask) {
    uint8_t* e = entries + uint64_t(j) * stride;
    if (!used(e)) break;
    uint32_t k = home(e) & mask;
    bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (!stays) {
      std::memcpy(entries + uint64_t(i) * stride, e, stride);
      i = j;
    }
  }
  std::memset(entries + uint64_t(i) * stride, 0, stride);
}

// Copies the full entries of one probed block into a new empty one.
template <class Used, class Home>
void rehashEntries(const uint8_t* from, uint32_t fromCapacity, uint8_t* to, uint32_t toCapacity, uint32_t stride,
                   Used used, Home home) {
  uint32_t mask = toCapacity - 1;
  for (uint32_t i = 0; i < fromCapacity; ++i) {
    const uint8_t* e = from + uint64_t(i) * stride;
    if (!used(e)) continue;
    uint32_t j = home(e) & mask;
    for (uint32_t n = 0; n < toCapacity && used(to + uint64_t(j) * stride); ++n) j = (j + 1) & mask;
    std::memcpy(to + uint64_t(j) * stride, e, stride);
  }
}

inline bool isPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

inline Store::Probed Store::probed(const uint8_t* fields, uint32_t stride) const {
  uint32_t capacity = ld32(fields + 4);
  if (!isPowerOfTwo(capacity)) return {};
  const uint8_t* entries = at(ld32(fields), uint64_t(capacity) * stride);
  if (!entries || ld32(fields) < image::kHeaderSize) return {};
  return {const_cast<uint8_t*>(entries), capacity};
}

template <class Used, class Home>
uint8_t* Store::addProbedEntry(uint8_t* fields, uint32_t stride, uint32_t hash, uint32_t tag, Used used, Home home) {
  Probed p = probed(fields, stride);
  uint32_t count = p.entries ? ld32(fields + 8) : 0;
  if (!p.entries || uint64_t(count + 1) * 10 > uint64_t(p.capacity) * 7) {
    uint64_t grown = p.capacity < 16 ? 16 : uint64_t(p.capacity) * 2;
    if (grown * stride > image::kMaxImageSize) return nullptr;
    uint32_t fresh = allocBlock(static_cast<uint32_t>(grown * stride), tag, 0);
    if (!fresh) return nullptr;
    if (p.entries) {
      rehashEntries(p.entries, p.capacity, base_ + fresh, static_cast<uint32_t>(grown), stride, used, home);
      freeBlock(ld32(fields));
    }
    st32(fields, fresh);
    st32(fields + 4, static_cast<uint32_t>(grown));
    p = {base_ + fresh, static_cast<uint32_t>(grown)};
  }
  uint32_t mask = p.capacity - 1, i = hash & mask;
  for (uint32_t n = 0; n < p.capacity && used(p.entries + uint64_t(i) * stride); ++n) i = (i + 1) & mask;
  st32(fields + 8, count + 1);
  return p.entries + uint64_t(i) * stride;
}

template <class Used, class Home>
void Store::removeProbed(uint8_t* fields, uint32_t stride, uint32_t slot, Used used, Home home) {
  Probed p = probed(fields, stride);
  if (!p.entries || slot >= p.capacity) return;
  removeProbedEntry(p.entries, p.capacity, stride, slot, used, home);
  uint32_t count = ld32(fields + 8);
  st32(fields + 8, count ? count - 1 : 0);
}

}  // namespace vx
