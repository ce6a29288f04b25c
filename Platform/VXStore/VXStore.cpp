// Store objects: making, copying, mapping, writing and handing over images.
#include "VXStore/VXStore.h"

#include "Ostrabase/RZClass.h"

#include "Kelvane/KRURL.h"

#include "VXAccessContextObject.h"
#include "VXFile.h"
#include "VXHash.h"
#include "VXStoreObject.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace vx {

using namespace image;

namespace {

constexpr uint32_t kInitialTables = 16;
// Indexed in step with kBuiltinKinds by initEmpty, which fails unless entry i gets the identifier
// tableID(i), so the order here fixes the identifiers.
constexpr const char* kBuiltinNames[kBuiltinTables] = {"VXCatalog", "VXString", "VXArray"};

}  // namespace

const KRTypeID Store::sTypeID = kr::registerBuiltinClass("VXStore");

Store::Store() : Object(staticTypeID()) {}

Store::~Store() {
  if (ipcFd_ >= 0) close(ipcFd_);
}

// The header must already be readable in the region: setSize derives the look-up cache from it
// through base_. So base_ is set first, and callers bring at least kHeaderSize bytes.
void Store::adopt(Region&& region, uint32_t size) {
  region_ = std::move(region);
  base_ = region_.data();
  setSize(size);
}

// Builds the image in dependency order: the header, then the directory block, then the built-in
// tables that take records in that directory. False at any step means the half-built store must be
// dropped, as createEmpty does.
bool Store::initEmpty() {
  Region region;
  if (!region.reserve() || !region.ensure(kHeaderSize)) return false;
  adopt(std::move(region), kHeaderSize);
  std::memcpy(base_ + hMagic, kMagic, sizeof kMagic);
  setHdr(hVersion, kFormatVersion);
  setHdr(hHeaderSize, kHeaderSize);
  setHdr(hImageSize, size_);
  uint32_t dir = allocBlock(kInitialTables * kDescriptorSize, blockTag(kBlockDirectory, 0), 0);
  if (!dir) return false;
  setHdr(hDirectory, dir);
  setHdr(hDirectoryCapacity, kInitialTables);
  mutable_ = true;
  for (uint32_t i = 0; i < kBuiltinTables; ++i) {
    OSStatus st;
    if (addTable(kBuiltinNames[i], kBuiltinKinds[i], 0, &st) != tableID(i)) return false;
  }
  // Building the tables is not a change a client should see, so a new store starts at generation 0
  // with no changes counted.
  setHdr(hGeneration, 0);
  changes_ = 0;
  return true;
}

Store* Store::createEmpty(OSStatus* status) {
  // The Ref destroys the store on the failure path; leak() hands its one reference to the caller
  // on success.
  kr::Ref<Store> store = kr::Ref<Store>::adopt(new Store());
  if (!store->initEmpty()) {
    *status = kVXStoreErrCannotAllocate;
    return nullptr;
  }
  *status = kVXStoreNoErr;
  return store.leak();
}

Store* Store::openDescriptor(int fd, size_t size, OSStatus* status) {
  if (size < kHeaderSize) {
    *status = kVXStoreErrBadFormat;
    return nullptr;
  }
  // The size is narrowed to 32 bits below, so both bounds are tested on the full size_t first.
  if (size > kMaxImageSize) {
    *status = kVXStoreErrCannotAllocate;
    return nullptr;
  }
  Region region;
  if (!region.mapReadOnly(fd, size)) {
    *status = kVXStoreErrCannotAllocate;
    return nullptr;
  }
  // Only the header and directory are checked here, and a refusal leaves its reason in *status.
  // The contents wait for validate(), which beginChange runs before the first change.
  if ((*status = checkHeaderAndDirectory(region.data(), static_cast<uint32_t>(size)))) return nullptr;
  kr::Ref<Store> store = kr::Ref<Store>::adopt(new Store());
  store->adopt(std::move(region), static_cast<uint32_t>(size));
  store->pristine_ = true;
  return store.leak();
}

Store* Store::createMutableCopy(OSStatus* status) const {
  kr::Ref<Store> copy = kr::Ref<Store>::adopt(new Store());
  Region region;
  // Once changed, a copy-on-write store no longer matches its descriptor, so only a pristine image
  // can be shared this way; any other is copied byte for byte from memory.
  if (pristine_ && region_.fd() >= 0) {
    // Share the mapped pages until they are written.
    if (!region.mapCopyOnWrite(region_.fd(), size_)) {
      *status = kVXStoreErrCannotAllocate;
      return nullptr;
    }
  } else if (!region.reserve() || !region.ensure(size_)) {
    *status = kVXStoreErrCannotAllocate;
    return nullptr;
  } else {
    std::memcpy(region.data(), base_, size_);
  }
  copy->adopt(std::move(region), size_);
  copy->mutable_ = true;
  // The copy has the same bytes, so what is known about them carries over: a damaged image stays
  // refused, and a checksum or validation already done is not repeated. The expected context and
  // the exhaustion handler are not carried over.
  copy->pristine_ = pristine_;
  copy->damaged_ = damaged_;
  copy->checksumVerdict_.store(checksumVerdict_.load());
  copy->validatedLevel_.store(validatedLevel_.load());
  *status = kVXStoreNoErr;
  return copy.leak();
}

void Store::setExpectedContext(VXStoreAccessContextRef context) {
  expected_ = kr::Ref<VXStoreAccessContextRef>(context);
}

// Refusals come before the counters move, so a refused change leaves the image and the generation
// as they were.
OSStatus Store::beginChange() {
  if (!mutable_) return kVXStoreErrReadOnly;
  if (expected_) contextFrom(expected_)->assertWriting();
  if (pristine_) {
    // An image from outside is checked whole before anything is changed in
    // it: the changes then rest on a sound structure, and a damaged image is
    // never written through.
    if (damaged_ || !validate(kVXStoreValidateContents)) {
      // Remembered so that later attempts are refused at once without walking the image again.
      // pristine_ stays set, so the image still goes out with its own checksum.
      damaged_ = true;
      return kVXStoreErrValidation;
    }
    pristine_ = false;
  }
  // The two counters serve different readers: changes_ tells createIPCDescriptor whether its
  // cached descriptor is current, while the generation lives in the image and wraps from
  // 4294967295 to 0.
  ++changes_;
  setHdr(hGeneration, hdr(hGeneration) + 1);
  return kVXStoreNoErr;
}

// Takes the header apart from the image so that callers can pass a copy with the checksum field
// zeroed and leave the image untouched. The size is never below kHeaderSize, so the subtraction
// cannot wrap.
uint64_t Store::checksum(const uint8_t* header) const {
  Checksum sum;
  sum.update(header, kHeaderSize);
  sum.update(base_ + kHeaderSize, size_ - kHeaderSize);
  return sum.finish();
}

void Store::outgoingHeader(uint8_t* header) const {
  std::memcpy(header, base_, kHeaderSize);
  if (pristine_) return;  // as it came, with its own checksum: damage stays visible
  st32(header + hImageSize, size_);
  // The field must be zero while the sum is taken, since checksumMatches zeroes it too before
  // comparing.
  st64(header + hChecksum, 0);
  st64(header + hChecksum, checksum(header));
}

bool Store::writeOutgoingImage(int fd) const {
  uint8_t header[kHeaderSize];
  std::memcpy(header, base_, kHeaderSize);
  if (pristine_)  // as it came, with its own checksum
    return writeAll(fd, header, kHeaderSize) && writeAll(fd, base_ + kHeaderSize, size_ - kHeaderSize);
  // One pass over the image instead of two (the sum, then the copy): each
  // piece is summed and then written while it is still in the cache, and the
  // header, which carries the sum of everything, goes in last.
  st32(header + hImageSize, size_);
  st64(header + hChecksum, 0);
  Checksum sum;
  sum.update(header, kHeaderSize);
  constexpr size_t kPiece = size_t(256) << 10;
  // With 600 KiB after the header, the pieces are 256, 256 and 88 KiB. They must be summed in
  // image order, after the header, to give the same result as checksum().
  for (size_t at = kHeaderSize; at < size_; at += kPiece) {
    const size_t length = std::min(kPiece, size_t(size_) - at);
    sum.update(base_ + at, length);
    // Writing at explicit offsets leaves the header's place empty until the last write fills it.
    if (!pwriteAll(fd, base_ + at, length, off_t(at))) return false;
  }
  st64(header + hChecksum, sum.finish());
  return pwriteAll(fd, header, kHeaderSize, 0);
}

// The sum is taken once and its verdict kept. Readers that arrive together may each compute it,
// but they store the same value.
bool Store::checksumMatches() const {
  int verdict = checksumVerdict_.load(std::memory_order_acquire);
  if (!verdict) {
    uint8_t header[kHeaderSize];
    std::memcpy(header, base_, kHeaderSize);
    st64(header + hChecksum, 0);
    verdict = checksum(header) == ld64(base_ + hChecksum) ? 1 : 2;
    checksumVerdict_.store(verdict, std::memory_order_release);
  }
  return verdict == 1;
}

OSStatus Store::writeToPath(const char* path, uint32_t mode) const {
  uint8_t header[kHeaderSize];
  // The fresh header is built on the stack and the rest is taken straight from the image, so
  // writing out does not alter the store.
  outgoingHeader(header);
  return replaceFile(path, mode, {{header, kHeaderSize}, {base_ + kHeaderSize, size_ - kHeaderSize}});
}

static bool isSealedForReading(int fd) {
  int seals = fcntl(fd, F_GET_SEALS);
  // The sign test matters: fcntl returns -1 for a descriptor without seal support, and -1 has all
  // bits set, so it would pass the mask. Both seals are required; shrink alone is not enough.
  // Growth is harmless to an existing mapping.
  return seals >= 0 && (seals & (F_SEAL_WRITE | F_SEAL_SHRINK)) == (F_SEAL_WRITE | F_SEAL_SHRINK);
}

// Picks the cheapest source: the sealed descriptor the image came from, then the one made earlier
// if nothing has changed since, and only then a new sealed copy. The caller gets a duplicate and
// must close it; the store keeps its own.
int Store::createIPCDescriptor(OSStatus* status) {
  std::lock_guard<std::mutex> guard(ipcLock_);
  int source = -1;
  if (pristine_ && region_.fd() >= 0 && isSealedForReading(region_.fd())) {
    source = region_.fd();
  } else if (ipcFd_ >= 0 && ipcChanges_ == changes_) {
    source = ipcFd_;
  } else {
    Descriptor memfd(memfd_create("VXStore", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memfd.get() < 0) {
      *status = kVXStoreErrCannotAllocate;
      return -1;
    }
    // Seals go on after the writing, because a write seal would refuse it. On failure errno is
    // read before the Descriptor goes out of scope, as closing could overwrite it.
    if (!writeOutgoingImage(memfd.get()) || fcntl(memfd.get(), F_ADD_SEALS, kReadOnlySeals) != 0) {
      *status = statusFromErrno(errno);
      return -1;
    }
    // The old descriptor goes only once its replacement is complete. Duplicates handed out earlier
    // stay valid and keep showing the older image.
    if (ipcFd_ >= 0) close(ipcFd_);
    ipcFd_ = memfd.release();
    ipcChanges_ = changes_;
    source = ipcFd_;
  }
  int fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
  *status = fd >= 0 ? kVXStoreNoErr : statusFromErrno(errno);
  return fd;
}

}  // namespace vx

using namespace vx;

static VXStoreRef finish(Store* store, OSStatus status, OSStatus* outStatus) {
  if (outStatus) *outStatus = status;
  return store;
}

KRTypeID VXStoreGetTypeID(void) { return Store::staticTypeID(); }

VXStoreRef VXStoreCreateMutable(OSStatus* outStatus) {
  // The Store functions write their status unconditionally, so they get a local one; finish copies
  // it out only when the caller asked.
  OSStatus st;
  Store* s = Store::createEmpty(&st);
  return finish(s, st, outStatus);
}

VXStoreRef VXStoreCreateMutableCopy(VXStoreRef store, OSStatus* outStatus) {
  return withStatus(store, outStatus, VXStoreRef(nullptr),
                    [](Store& s, OSStatus* st) -> VXStoreRef { return s.createMutableCopy(st); });
}

VXStoreRef _VXStoreCreateWithPath(const char* path, OSStatus* outStatus) {
  if (!path || !*path) return finish(nullptr, kVXStoreErrParam, outStatus);
  OSStatus st;
  size_t size = 0;
  Descriptor file = openRegularFile(path, &size, &st);
  if (file.get() < 0) return finish(nullptr, st, outStatus);
  // Checked before anything is copied; the copy is checked again.
  if (size < kHeaderSize) return finish(nullptr, kVXStoreErrBadFormat, outStatus);
  if (size > kMaxImageSize) return finish(nullptr, kVXStoreErrCannotAllocate, outStatus);
  // A mapping of the file would fault (SIGBUS) wherever someone else cut
  // the file short, as copying a backup over it does: the store reads the
  // file into sealed memory of its own, which it also hands to clients.
  size_t copied = 0;
  // The file may change length after it was opened, so the count actually copied, not the earlier
  // size, is what openDescriptor maps and checks.
  Descriptor memory = sealedCopy(file.get(), size, &copied, &st);
  if (memory.get() < 0) return finish(nullptr, st, outStatus);
  // The local descriptor may close on return because the region keeps a duplicate of its own.
  Store* s = Store::openDescriptor(memory.get(), copied, &st);
  return finish(s, st, outStatus);
}

// The file-system path of a file URL, or false.
static bool pathOfURL(KRURLRef url, char (&path)[PATH_MAX]) {
  // The parameter is a reference to an array, so sizeof gives the full PATH_MAX and not the size
  // of a pointer. An empty path counts as failure.
  return url && KRURLGetFileSystemRepresentation(url, TRUE, reinterpret_cast<uint8_t*>(path), sizeof path) && path[0];
}

VXStoreRef _VXStoreCreateWithURL(KRURLRef url, OSStatus* outStatus) {
  char path[PATH_MAX];
  if (!pathOfURL(url, path)) return finish(nullptr, kVXStoreErrParam, outStatus);
  return _VXStoreCreateWithPath(path, outStatus);
}

OSStatus _VXStoreWriteToURL(VXStoreRef store, KRURLRef url, uint32_t fileMode, uint32_t options) {
  char path[PATH_MAX];
  if (!pathOfURL(url, path)) {
    // Bad arguments set errno as well as the status, here and in _VXStoreWriteToPath.
    errno = EINVAL;
    return kVXStoreErrParam;
  }
  return _VXStoreWriteToPath(store, path, fileMode, options);
}

OSStatus _VXStoreWriteToPath(VXStoreRef store, const char* path, uint32_t fileMode, uint32_t) {
  Store* s = storeFrom(store);
  if (!s || !path) {
    errno = EINVAL;
    return kVXStoreErrParam;
  }
  return s->writeToPath(path, fileMode);
}

int _VXStoreCreateDWQRepresentation(VXStoreRef store, OSStatus* outStatus) {
  return withStatus(store, outStatus, -1, [](Store& s, OSStatus* st) { return s.createIPCDescriptor(st); });
}

const RZClass* _VXStoreGetDWQClass(void) {
  static const RZClass* const cls = RZClass::named("RZDWQFileDescriptor");
  // The static keeps the result of the first look-up, which is null if the class was not there
  // yet. In that case each call looks again, so a class that appears later is still found.
  return cls ? cls : RZClass::named("RZDWQFileDescriptor");
}

VXStoreRef _VXStoreCreateWithDWQRepresentation(int fd, OSStatus* outStatus) {
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return finish(nullptr, kVXStoreErrCannotAllocate, outStatus);
  // Only a descriptor that nobody can write or shrink any more is mapped:
  // its pages cannot change or vanish under the mapping.
  if (!isSealedForReading(fd)) return finish(nullptr, kVXStoreErrCannotAllocate, outStatus);
  OSStatus st;
  // The shrink seal keeps the size from fstat good as a mapping length. The descriptor stays the
  // caller's to close, since the region maps through its own duplicate.
  Store* s = Store::openDescriptor(fd, static_cast<size_t>(info.st_size), &st);
  return finish(s, st, outStatus);
}

Boolean _VXStoreValidate(VXStoreRef store, int level) {
  Store* s = storeFrom(store);
  // A handle that is not a store gives false, the same answer as a failed validation.
  return s && s->validate(level);
}

void _VXStoreSetMutable(VXStoreRef store, Boolean isMutable) {
  // Turning mutability on has no effect for a store over a read-only mapping, so callers should
  // confirm with _VXStoreIsMutable.
  if (Store* s = storeFrom(store)) s->setMutable(isMutable != 0);
}

Boolean _VXStoreIsMutable(VXStoreRef store) {
  Store* s = storeFrom(store);
  return s && s->isMutable();
}

Boolean _VXStoreGarbageCollect(VXStoreRef store, uint32_t flags) {
  Store* s = storeFrom(store);
  return s && s->collect(flags);
}

uint32_t VXStoreGetGeneration(VXStoreRef store) {
  Store* s = storeFrom(store);
  // 0 is also the generation of a newly created store, so it does not by itself mean a bad handle.
  return s ? s->generation() : 0;
}

void _VXStoreSetUnitIdentifierExhaustionHandler(VXStoreRef store, std::function<void(VXStoreTableID)> handler) {
  if (Store* s = storeFrom(store)) s->setExhaustionHandler(std::move(handler));
}
