// Named pasteboards shared by one user's processes (see KRPasteboard.h).
//
// The file, all numbers little-endian:
//   "QBPB", version u32 (1), generation u64, item count u32;
//   per item: identity u64, flavor count u32;
//   per flavor: flags u8, type length u16, type bytes, data length u32, data.
// Nothing may follow the last flavor.
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRFileNameEncoding.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KROwnedFolder.h"
#include "Kelvane/KRPasteboard.h"
#include "Kelvane/KRPlaces.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kr {

namespace {

// Encodes pasteboard contents into the bytes of a file and back, and lets one user's processes
// share them by name. A write turns the name into a file name, opens the user's folder, locks
// .lock there, reads the old file for its generation and replaces it with the new items under the
// next generation. A read goes through the same folder but takes no lock, so it relies on files
// being replaced whole. Failures of the shared calls come back as errno values, and a failed parse
// or read leaves the output empty.
constexpr char kMagic[4] = {'Q', 'B', 'P', 'B'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 4 + 4 + 8 + 4;
// An item without flavors still takes these 12 bytes, which makes this the divisor that bounds a
// claimed item count.
constexpr size_t kItemHeaderSize = 8 + 4;
// The least room a flavor takes is 8 bytes. Dividing the bytes left by it bounds a claimed flavor
// count: 80 bytes left cannot hold more than 10 flavors.
constexpr size_t kFlavorMinSize = 1 + 2 + 1 + 4;  // a type has at least one byte

// Shifts out the low byte first, so the result does not depend on the machine's byte order:
// put<uint32_t>(out, 1) appends 01 00 00 00.
template <typename T>
void put(std::string& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
}

// Reads what is left, each read checked against the end.
struct Cursor {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  // Holds only while at is not past the end, since the unsigned subtraction would wrap.
  size_t left() const { return bytes.size() - at; }
  // When too few bytes are left, neither value nor the position changes.
  template <typename T>
  bool take(T& value) {
    if (left() < sizeof(T)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
    at += sizeof(T);
    value = static_cast<T>(v);
    return true;
  }
  // Does not check n: the caller compares it with left() first, because a subspan past the end is
  // undefined. The result is a view into the input, not a copy.
  std::span<const uint8_t> takeBytes(size_t n) {
    std::span<const uint8_t> piece = bytes.subspan(at, n);
    at += n;
    return piece;
  }
};

bool fail(PasteboardContents& out, std::string* message, const char* what) {
  out = PasteboardContents{};
  if (message) *message = what;
  return false;
}

// Used by both the encoder and the parser, so a type that one writes is accepted by the other. The
// limit counts bytes, not characters.
bool validType(std::string_view type) {
  return !type.empty() && type.size() <= kPasteboardTypeMax && type.find('\0') == std::string_view::npos;
}

// The user's pasteboard folder, made when missing.
FileDescriptor openPasteboardFolder() {
  std::optional<std::string> path = places::privateRuntimeFolder(::geteuid(), "pasteboards");
  if (!path) {
    // An empty optional carries no errno, but callers report errno for a failed descriptor, so one
    // is set here.
    errno = ENOENT;
    return FileDescriptor();
  }
  return openPrivateFolder(*path, true);
}

// Reads the file of that name in the folder; ENOENT when there is none.
int readAt(int folder, const std::string& fileName, PasteboardContents& out, std::string* message) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting if the
  // name belongs to a FIFO.
  FileDescriptor file(::openat(folder, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    int e = errno;
    out = PasteboardContents{};
    if (message) *message = e == ELOOP ? "the pasteboard file is a link" : std::strerror(e);
    return e;
  }
  std::vector<uint8_t> bytes;
  struct stat status {};
  // A file that is too large gives EBADMSG, like one that does not parse; the message tells the
  // two apart.
  if (int e = readDescriptorBounded(file.get(), kPasteboardFileMax, bytes, &status)) {
    out = PasteboardContents{};
    if (message) *message = e == EFBIG ? "the pasteboard file is too large" : std::strerror(e);
    return e == EFBIG ? EBADMSG : e;
  }
  if (status.st_uid != ::geteuid()) {
    out = PasteboardContents{};
    if (message) *message = "the pasteboard file belongs to another user";
    return EPERM;
  }
  return parsePasteboardFile(bytes, out, message) ? 0 : EBADMSG;
}

}  // namespace

std::optional<std::string> encodePasteboardFile(const PasteboardContents& contents) {
  std::string out;
  out.append(kMagic, sizeof kMagic);
  put<uint32_t>(out, kVersion);
  put<uint64_t>(out, contents.generation);
  // A larger count would be cut to 32 bits by the cast and no longer match the items that follow.
  if (contents.items.size() > UINT32_MAX) return std::nullopt;
  put<uint32_t>(out, static_cast<uint32_t>(contents.items.size()));
  for (const PasteboardItem& item : contents.items) {
    put<uint64_t>(out, item.identity);
    if (item.flavors.size() > UINT32_MAX) return std::nullopt;
    put<uint32_t>(out, static_cast<uint32_t>(item.flavors.size()));
    for (const PasteboardFlavor& flavor : item.flavors) {
      if (!validType(flavor.type) || flavor.data.size() > kPasteboardFileMax) return std::nullopt;
      put<uint8_t>(out, flavor.flags);
      put<uint16_t>(out, static_cast<uint16_t>(flavor.type.size()));
      out += flavor.type;
      put<uint32_t>(out, static_cast<uint32_t>(flavor.data.size()));
      out.append(reinterpret_cast<const char*>(flavor.data.data()), flavor.data.size());
      // Checked after each flavor, so that building stops soon after the limit is passed.
      if (out.size() > kPasteboardFileMax) return std::nullopt;
    }
  }
  return out;
}

bool parsePasteboardFile(std::span<const uint8_t> bytes, PasteboardContents& out, std::string* message) {
  out = PasteboardContents{};
  if (bytes.size() > kPasteboardFileMax) return fail(out, message, "the pasteboard file is too large");
  Cursor in{bytes};
  // The size test comes first: memcmp needs four bytes, and the three header reads below ignore
  // their results because 20 bytes are known to be there.
  if (in.left() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return fail(out, message, "the pasteboard file has no pasteboard header");
  in.at = sizeof kMagic;
  uint32_t version = 0, itemCount = 0;
  uint64_t generation = 0;
  in.take(version);
  in.take(generation);
  in.take(itemCount);
  if (version != kVersion) return fail(out, message, "the pasteboard file has an unknown version");
  // Counts are checked against the bytes left before anything is reserved.
  if (itemCount > in.left() / kItemHeaderSize) return fail(out, message, "the pasteboard file's item count is too large");
  // Filled apart from out and moved there after the last check, so the caller gets all of the
  // contents or none.
  PasteboardContents read;
  read.generation = generation;
  read.items.resize(itemCount);
  for (PasteboardItem& item : read.items) {
    uint32_t flavorCount = 0;
    if (!in.take(item.identity) || !in.take(flavorCount))
      return fail(out, message, "the pasteboard file ends inside an item");
    if (flavorCount > in.left() / kFlavorMinSize)
      return fail(out, message, "the pasteboard file's flavor count is too large");
    item.flavors.resize(flavorCount);
    for (PasteboardFlavor& flavor : item.flavors) {
      uint16_t typeLength = 0;
      uint32_t dataLength = 0;
      if (!in.take(flavor.flags) || !in.take(typeLength) || in.left() < typeLength)
        return fail(out, message, "the pasteboard file ends inside a flavor");
      std::span<const uint8_t> type = in.takeBytes(typeLength);
      flavor.type.assign(type.begin(), type.end());
      // Also refuses a type length of zero, which the length checks let through.
      if (!validType(flavor.type)) return fail(out, message, "the pasteboard file holds a bad flavor type");
      if (!in.take(dataLength) || in.left() < dataLength)
        return fail(out, message, "the pasteboard file ends inside a flavor's data");
      std::span<const uint8_t> data = in.takeBytes(dataLength);
      flavor.data.assign(data.begin(), data.end());
    }
  }
  if (in.left() != 0) return fail(out, message, "the pasteboard file has bytes after its last item");
  out = std::move(read);
  return true;
}

int writeSharedPasteboard(std::string_view name, const std::vector<PasteboardItem>& items, uint64_t* generation) {
  std::optional<std::string> fileName = encodedFileName(name, kPasteboardNameMax);
  if (!fileName) return EINVAL;
  FileDescriptor folder = openPasteboardFolder();
  if (folder.get() < 0) return errno;
  // The lock is a file of its own because a write replaces the pasteboard file, and a lock on the
  // old file would not hold off a process that opens the new one. One lock serves all names in the
  // folder.
  FileDescriptor lock(::openat(folder.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return errno;
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return errno;
  // A damaged or foreign file is replaced; its generation is lost with it.
  PasteboardContents next;
  // Read under the lock, so two writers cannot both find generation 7 and both write 8. With no
  // file yet, the first write gets generation 1.
  if (readAt(folder.get(), *fileName, next, nullptr) != 0) next.generation = 0;
  next.generation += 1;
  next.items = items;
  std::optional<std::string> bytes = encodePasteboardFile(next);
  if (!bytes) {
    // The encoder gives no reason for refusing, so the types are checked again to tell a bad type
    // from contents that are too big.
    for (const PasteboardItem& item : items)
      for (const PasteboardFlavor& flavor : item.flavors)
        if (!validType(flavor.type)) return EINVAL;
    return EFBIG;
  }
  const std::string_view pieces[] = {*bytes};
  if (int e = writeFileAtomicallyAt(folder.get(), *fileName, pieces, 0600, false, Durability::none)) return e;
  if (generation) *generation = next.generation;
  return 0;  // the lock goes with its descriptor
}

int readSharedPasteboard(std::string_view name, PasteboardContents& out, std::string* message) {
  out = PasteboardContents{};
  std::optional<std::string> fileName = encodedFileName(name, kPasteboardNameMax);
  if (!fileName) {
    if (message) *message = "the pasteboard name is refused";
    return EINVAL;
  }
  FileDescriptor folder = openPasteboardFolder();
  if (folder.get() < 0) {
    int e = errno;
    if (message) *message = "the pasteboard folder cannot be used";
    return e;
  }
  int e = readAt(folder.get(), *fileName, out, message);
  // A missing file counts as an empty pasteboard, not as an error. readAt has already put an error
  // text in the message, so it is cleared.
  if (e == ENOENT) {
    if (message) message->clear();
    return 0;
  }
  return e;
}

}  // namespace kr
