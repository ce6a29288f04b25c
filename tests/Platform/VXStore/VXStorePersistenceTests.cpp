// Saving, mapping, copying, handing over and collecting store images, and
// the checks that refuse damaged ones.
#include "VXStoreTestSupport.h"

#include "../../../Platform/VXStore/VXImage.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Support/WaitUntil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace vxtest;

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A store holding one of everything, and what it should read back as.
struct Sample {
  StoreRef store;
  VXStoreTableID bundles, header;
  std::vector<VXStoreUnitID> units;
  VXStringID name;
  VXArrayID list;
  VXMap keys;
  VXStringBindingStore bindings;

  explicit Sample(int variant = 0) : store(makeStore()) {
    header = _VXStoreAddTable(store, "DB Header", 192, nullptr);
    bundles = _VXStoreAddTable(store, "Bundle", 0, nullptr);
    uint8_t bytes[192] = {};
    bytes[0] = static_cast<uint8_t>(variant);
    EXPECT_EQ(_VXStoreWriteToHeader(store, header, 0, 192, bytes), 0);
    for (int i = 0; i < 50 + variant; ++i) {
      uint8_t record[560];
      std::memset(record, i + variant, sizeof record);
      units.push_back(VXStoreAllocUnitWithData(store, bundles, sizeof record, record));
    }
    name = intern(store, "com.example.Sample" + std::to_string(variant));
    uint32_t v[] = {units[0], units[1] | 2};
    list = _VXArrayCreate(store, v, 2, nullptr);
    EXPECT_EQ(VXBindableKeyMapAddTable(store, "BindableKeyMap"), 0);
    EXPECT_EQ(VXBindableKeyMapInit(store, "BindableKeyMap", &keys), 0);
    uint32_t bindable = units[2] | 2;
    EXPECT_EQ(VXMapSetValue(store, &keys, VXBindableKeyMapNextKey(store, &keys), &bindable), 0);
    EXPECT_EQ(VXStringBindingStoreAddTable(store, "BundleIDBinding"), 0);
    EXPECT_EQ(VXStringBindingStoreInit(store, "BundleIDBinding", 0, TRUE, &bindings), 0);
    EXPECT_EQ(VXStringBindingSetBindings(store, &bindings, name, list), 0);
  }

  // Everything above, read from another store.
  void expectIn(VXStoreRef other, int variant = 0) const {
    EXPECT_EQ(_VXStoreGetTableWithName(other, "Bundle", nullptr), bundles);
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(unitBytes(other, bundles, units[i]), unitBytes(store, bundles, units[i]));
    uint32_t length = 0;
    const auto* h = static_cast<const uint8_t*>(VXStoreGetHeader(other, header, &length));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(length, 192u);
    EXPECT_EQ(h[0], variant);
    EXPECT_EQ(find(other, "com.example.Sample" + std::to_string(variant)), name);
    EXPECT_EQ(values(other, list), values(store, list));
    const void* v = VXMapGetValue(other, &keys, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::memcmp(v, VXMapGetValue(store, &keys, 0), 4), 0);
    std::string upper = "COM.EXAMPLE.SAMPLE" + std::to_string(variant);
    VXArrayID bound = 0;
    EXPECT_TRUE(VXStringBindingFindStringAndBindings(other, &bindings, upper.data(), uint32_t(upper.size()), nullptr,
                                                     &bound));
    EXPECT_EQ(bound, list);
  }
};

// A temporary folder, a sample store and the path it is saved to.
class VXStorePersistence : public ::testing::Test {
 protected:
  // Saves the sample and gives the file's bytes.
  std::vector<uint8_t> save() {
    EXPECT_EQ(_VXStoreWriteToPath(sample.store, path.c_str(), 0600, 0), 0);
    return readFile(path);
  }

  TempFolder dir;
  Sample sample;
  std::string path = dir.file("store.db");
};

TEST_F(VXStorePersistence, SavedFileOpensReadOnlyWithEverything) {
  ASSERT_EQ(_VXStoreWriteToPath(sample.store, path.c_str(), 0640, kVXStoreWriteOptionAtomic), 0);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  OSStatus st = 1;
  StoreRef opened = openStore(path, &st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(_VXStoreIsMutable(opened));
  _VXStoreSetMutable(opened, TRUE);
  EXPECT_FALSE(_VXStoreIsMutable(opened)) << "a mapped file stays read-only";
  sample.expectIn(opened);
  EXPECT_EQ(VXStoreGetGeneration(opened), VXStoreGetGeneration(sample.store));
  for (int level : {0, 2, 3}) EXPECT_TRUE(_VXStoreValidate(opened, level)) << level;
  EXPECT_EQ(VXStoreAllocUnitWithData(opened, sample.bundles, 4, nullptr), 0u);

  // Failed writes leave what was there, and no temporary file beside it.
  std::filesystem::create_directory(dir.file("folder"));
  struct Case {
    std::string path;
    OSStatus status;
    int cause;  // errno
  } failures[] = {
      {dir.file("absent/store.db"), -43, ENOENT},
      {dir.file("folder"), -36, EISDIR},  // a folder is not replaced
      {dir.path() + "/", -50, EINVAL},
  };
  for (const Case& c : failures) {
    errno = 0;
    EXPECT_EQ(_VXStoreWriteToPath(sample.store, c.path.c_str(), 0600, 0), c.status) << c.path;
    EXPECT_EQ(errno, c.cause) << c.path;
  }
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"store.db", "folder"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder")));
}

TEST_F(VXStorePersistence, FileURLsAndUnitData) {
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), FALSE));
  ASSERT_EQ(_VXStoreWriteToURL(sample.store, url, 0600, kVXStoreWriteOptionAtomic), 0);
  OSStatus st = 1;
  StoreRef opened = StoreRef::adopt(_VXStoreCreateWithURL(url, &st));
  ASSERT_EQ(st, 0);
  sample.expectIn(opened);

  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/store.db"), nullptr));
  EXPECT_EQ(_VXStoreWriteToURL(sample.store, web, 0600, 0), -50);
  EXPECT_EQ(_VXStoreCreateWithURL(web, &st), nullptr);
  EXPECT_EQ(st, -50);
  EXPECT_EQ(_VXStoreCreateWithURL(nullptr, &st), nullptr);

  kr::Ref<KRDataRef> data = kr::adopt(_VXStoreCreateDataWithUnitNoCopy(opened, sample.bundles, sample.units[5]));
  ASSERT_TRUE(data);
  uint32_t length = 0;
  const void* bytes = VXStoreGetUnit(opened, sample.bundles, sample.units[5], &length);
  EXPECT_EQ(KRDataGetBytePtr(data), bytes) << "no copy";
  EXPECT_EQ(KRDataGetLength(data), KRIndex(length));
  EXPECT_EQ(_VXStoreCreateDataWithUnitNoCopy(opened, sample.bundles, 0), nullptr);
}

TEST_F(VXStorePersistence, MutableCopyOfAMappedStoreIsPrivate) {
  std::vector<uint8_t> before = save();
  StoreRef opened = openStore(path);
  StoreRef copy = copyStore(opened);
  ASSERT_TRUE(_VXStoreIsMutable(copy));
  EXPECT_TRUE(_VXStoreValidate(copy, 3)) << "an unchanged copy still carries the file's checksum";

  uint8_t record[560] = {0xEE};
  ASSERT_EQ(_VXStoreWriteToUnit(copy, sample.bundles, sample.units[0], 0, 560, record), 0);
  for (int i = 0; i < 2000; ++i) ASSERT_NE(VXStoreAllocUnitWithData(copy, sample.bundles, 560, record), 0u);
  ASSERT_EQ(_VXStringRelease(copy, sample.name), 0);

  EXPECT_EQ(readFile(path), before) << "the file is untouched";
  sample.expectIn(opened);
  EXPECT_NE(unitBytes(copy, sample.bundles, sample.units[0]), unitBytes(opened, sample.bundles, sample.units[0]));
  EXPECT_TRUE(_VXStoreValidate(copy, 3));

  StoreRef second = copyStore(copy);
  EXPECT_EQ(unitBytes(second, sample.bundles, sample.units[0]), unitBytes(copy, sample.bundles, sample.units[0]));
  ASSERT_EQ(VXStoreFreeUnit(second, sample.bundles, sample.units[0]), 0);
  EXPECT_FALSE(unitBytes(copy, sample.bundles, sample.units[0]).empty()) << "copies of copies are private too";
}

TEST_F(VXStorePersistence, IPCRepresentationIsASealedMemfd) {
  OSStatus st = 1;
  int fd = _VXStoreCreateDWQRepresentation(sample.store, &st);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(st, 0);
  int seals = fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
  EXPECT_LT(write(fd, "x", 1), 0) << "nobody can change it";

  StoreRef received = StoreRef::adopt(_VXStoreCreateWithDWQRepresentation(fd, &st));
  ASSERT_EQ(st, 0);
  sample.expectIn(received);
  EXPECT_FALSE(_VXStoreIsMutable(received));
  EXPECT_TRUE(_VXStoreValidate(received, 3));

  // The same state hands out the same memfd; a change makes a new one.
  int again = _VXStoreCreateDWQRepresentation(sample.store, nullptr);
  struct stat a, b;
  fstat(fd, &a);
  fstat(again, &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  close(again);
  ASSERT_NE(VXStoreAllocUnitWithData(sample.store, sample.bundles, 4, nullptr), 0u);
  again = _VXStoreCreateDWQRepresentation(sample.store, nullptr);
  fstat(again, &b);
  EXPECT_NE(a.st_ino, b.st_ino);
  // A received store passes its own descriptor on.
  int forwarded = _VXStoreCreateDWQRepresentation(received, nullptr);
  struct stat c;
  fstat(forwarded, &c);
  EXPECT_EQ(c.st_ino, a.st_ino);
  close(forwarded);
  close(again);
  close(fd);
}

// The image handed to clients is summed and copied in one pass, piece by
// piece; the saved file is written from the whole-image sum. Both must hold
// the same bytes, whatever the size of the image against the pieces.
TEST_F(VXStorePersistence, IPCImageHoldsTheBytesOfTheSavedFile) {
  const auto imageOf = [](VXStoreRef store) {
    int fd = _VXStoreCreateDWQRepresentation(store, nullptr);
    EXPECT_GE(fd, 0);
    struct stat info {};
    fstat(fd, &info);
    std::vector<uint8_t> bytes(size_t(info.st_size));
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    StoreRef received = StoreRef::adopt(_VXStoreCreateWithDWQRepresentation(fd, nullptr));
    EXPECT_TRUE(received && _VXStoreValidate(received, 3)) << "its checksum and structure hold";
    close(fd);
    return bytes;
  };
  const auto savedBytes = [&](VXStoreRef store) {
    EXPECT_EQ(_VXStoreWriteToPath(store, path.c_str(), 0600, 0), 0);
    return readFile(path);
  };
  struct Case {
    const char* what;
    int units;  // 560-byte units added to a changed copy of the mapped sample
  };
  // One piece and less; a little over one; several and a part.
  for (const Case& c : {Case{"small", 0}, Case{"over one piece", 500}, Case{"several pieces", 2500}}) {
    SCOPED_TRACE(c.what);
    save();
    StoreRef copy = copyStore(openStore(path));
    uint8_t record[560] = {0x5A};
    ASSERT_EQ(_VXStoreWriteToUnit(copy, sample.bundles, sample.units[0], 0, sizeof record, record), 0);
    for (int i = 0; i < c.units; ++i) ASSERT_NE(VXStoreAllocUnitWithData(copy, sample.bundles, 560, record), 0u);
    const std::vector<uint8_t> image = imageOf(copy);
    EXPECT_EQ(image, savedBytes(copy));
  }
  // A store as built, never saved, and a mapped one handed on as it came.
  EXPECT_EQ(imageOf(sample.store), savedBytes(sample.store));
  StoreRef opened = openStore(path);
  EXPECT_EQ(imageOf(opened), readFile(path));
}

TEST_F(VXStorePersistence, UnsealedOrForeignDescriptorsAreRefused) {
  std::vector<uint8_t> bytes = save();
  OSStatus st = 0;
  int file = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(_VXStoreCreateWithDWQRepresentation(file, &st), nullptr) << "a file anyone may change under the mapping";
  EXPECT_EQ(st, -9493);
  close(file);
  int memfd = memfd_create("unsealed", MFD_ALLOW_SEALING);
  ASSERT_EQ(write(memfd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(_VXStoreCreateWithDWQRepresentation(memfd, &st), nullptr);
  EXPECT_EQ(st, -9493);
  close(memfd);
  EXPECT_EQ(_VXStoreCreateWithDWQRepresentation(-1, &st), nullptr);
}

TEST_F(VXStorePersistence, OpeningRefusesWhatIsNotAStore) {
  std::vector<uint8_t> bytes = save();

  auto variant = [&](const std::string& name, auto change) {
    std::vector<uint8_t> b = bytes;
    change(b);
    writeFile(dir.file(name), b);
    return dir.file(name);
  };
  struct Case {
    std::string path;
    OSStatus status;
  } cases[] = {
      {dir.file("absent.db"), -43},
      {dir.path(), -9496},
      {variant("empty.db", [](std::vector<uint8_t>& b) { b.clear(); }), -9496},
      {variant("short.db", [](std::vector<uint8_t>& b) { b.resize(1000); }), -9496},
      {variant("magic.db", [](std::vector<uint8_t>& b) { b[0] = 'X'; }), -9496},
      {variant("version.db", [](std::vector<uint8_t>& b) { b[8] = 2; }), -9489},
      {variant("truncated.db", [](std::vector<uint8_t>& b) { b.resize(b.size() - 8); }), -9496},
      {variant("longer.db", [](std::vector<uint8_t>& b) { b.resize(b.size() + 8); }), -9496},
      {variant("directory.db", [](std::vector<uint8_t>& b) { vx::image::st32(&b[vx::image::hTableCount], 2); }),
       -9496},
      // Every table's kind is checked, in every store opened, not only in the first.
      {variant("kind.db",
               [](std::vector<uint8_t>& b) {
                 const uint32_t directory = vx::image::ld32(&b[vx::image::hDirectory]);
                 vx::image::st32(&b[directory + 3 * vx::image::kDescriptorSize + vx::image::dKind], 99);
               }),
       -9496},
  };
  for (const Case& c : cases) {
    OSStatus st = 0;
    StoreRef s = openStore(c.path, &st);
    EXPECT_FALSE(s) << c.path;
    EXPECT_EQ(st, c.status) << c.path;
  }
}

// What is not a regular file is refused before anything is read from it: a
// FIFO without a writer is not waited on, and a link is not followed, even
// to a sound store.
TEST_F(VXStorePersistence, OpeningRefusesEntriesThatAreNoRegularFile) {
  save();
  const std::string fifo = dir.file("fifo"), link = dir.file("link");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  for (const std::string& entry : {fifo, link, dir.path()}) {
    // An open that waits for the FIFO's writer is let go after a while (by
    // opening the writing end), and found out by the time it took.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      if (!qbtest::waitUntil([&] { return done.load(); }, std::chrono::seconds(3)))
        close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    });
    auto start = std::chrono::steady_clock::now();
    OSStatus st = 0;
    StoreRef s = openStore(entry, &st);
    auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    writer.join();
    EXPECT_FALSE(s) << entry;
    EXPECT_EQ(st, -9496) << entry;
    EXPECT_LT(waited, std::chrono::seconds(2)) << entry << ": the open waited";
  }
}

// A store opened from a file lives in memory of its own: the file changed
// in place (truncated and rewritten shorter, as a copy over it does) takes
// nothing from the store, its mutable copy or what it hands to clients. On
// a mapping of the file, reading there would end the process (SIGBUS), so
// the reads run in a child of their own.
TEST_F(VXStorePersistence, AnOpenedStoreOutlivesItsFileChangedInPlace) {
  std::vector<uint8_t> record(4096, 0x42);
  for (int i = 0; i < 256; ++i) VXStoreAllocUnitWithData(sample.store, sample.bundles, 4096, record.data());
  save();
  StoreRef opened = openStore(path);
  ASSERT_TRUE(opened);
  StoreRef copy = copyStore(opened);
  struct stat file {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, "short", 5) != 5) _exit(3);
    close(fd);
    bool sound = _VXStoreValidate(opened, 3) && _VXStoreValidate(copy, 3);
    for (VXStoreUnitID unit : sample.units)
      sound = sound && unitBytes(opened, sample.bundles, unit) == unitBytes(sample.store, sample.bundles, unit);
    uint8_t poke = 7;
    sound = sound && _VXStoreWriteToUnit(copy, sample.bundles, sample.units[0], 0, 1, &poke) == 0;
    int handed = _VXStoreCreateDWQRepresentation(opened, nullptr);
    StoreRef received = StoreRef::adopt(_VXStoreCreateWithDWQRepresentation(handed, nullptr));
    sound = sound && received && _VXStoreValidate(received, 3);
    _exit(sound ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);

  // What the opened store hands to clients is its own sealed memory, the
  // same for every client, never the file.
  int a = _VXStoreCreateDWQRepresentation(opened, nullptr), b = _VXStoreCreateDWQRepresentation(copy, nullptr);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  struct stat sa {}, sb {};
  fstat(a, &sa);
  fstat(b, &sb);
  EXPECT_NE(sa.st_ino, file.st_ino);
  EXPECT_EQ(sa.st_ino, sb.st_ino) << "an unchanged copy hands on the memory it was made from";
  EXPECT_EQ(fcntl(a, F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_SHRINK), F_SEAL_WRITE | F_SEAL_SHRINK);
  close(a);
  close(b);
}

// Every single flipped byte of a saved store is caught: by the check made
// at opening, or by validation (the checksum covers the whole image).
TEST_F(VXStorePersistence, EveryFlippedByteIsReported) {
  std::vector<uint8_t> bytes = save();
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::mt19937 rng(11);
  size_t refusedAtOpen = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t flipped = bytes[i] ^ static_cast<uint8_t>(1u << (rng() % 8));
    ASSERT_EQ(pwrite(fd, &flipped, 1, off_t(i)), 1);
    OSStatus st = 0;
    StoreRef s = openStore(path, &st);
    if (!s) {
      ++refusedAtOpen;
      EXPECT_TRUE(st == -9496 || st == -9489) << i;
    } else {
      ASSERT_FALSE(_VXStoreValidate(s, 0)) << "flip at " << i;
      // The mutable copy of a damaged store is still found out before it
      // is saved again.
      if (i % 16 == 0) {
        StoreRef copy = copyStore(s);
        ASSERT_FALSE(_VXStoreValidate(copy, 0)) << "flip at " << i;
      }
    }
    ASSERT_EQ(pwrite(fd, &bytes[i], 1, off_t(i)), 1);
  }
  close(fd);
  EXPECT_GT(refusedAtOpen, 0u);
  EXPECT_LT(refusedAtOpen, bytes.size() / 2) << "opening checks only the header and directory";
}

// A unit's slot read from outside is believed only where the bytes it names
// lie inside the image: a forged one reads as missing, in both look-ups,
// while a unit that ends exactly at the image's end still reads.
TEST_F(VXStorePersistence, ForgedUnitSlotsReadAsMissing) {
  using namespace vx::image;
  const std::vector<uint8_t> sound = save();
  const auto size = uint32_t(sound.size());
  const uint32_t dir0 = ld32(&sound[hDirectory]);
  const uint8_t* bundle = &sound[dir0 + ((sample.bundles >> 2) - 1) * kDescriptorSize];
  const uint32_t slot = ld32(bundle + dSlots) + ((sample.units[1] >> 2) - ld32(bundle + dFirstIndex)) * kSlotSize;
  const uint32_t length = ld32(&sound[slot + 4]);
  struct Case {
    const char* what;
    uint32_t offset, length;
    bool reads;
  } cases[] = {
      {"ends at the image's end", size - length, length, true},
      {"runs one byte past the end", size - length + 1, length, false},
      {"starts at the end", size, length, false},
      {"offset and length past 32 bits", 0xFFFFFFF0u, 0x20, false},
      {"no offset", 0, length, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = sound;
    st32(&bytes[slot], c.offset);
    st32(&bytes[slot + 4], c.length);
    writeFile(path, bytes);
    StoreRef opened = openStore(path);
    ASSERT_TRUE(opened) << c.what;
    uint32_t found = 0;
    const void* unit = VXStoreGetUnit(opened, sample.bundles, sample.units[1], &found);
    EXPECT_EQ(unit != nullptr, c.reads) << c.what;
    if (unit) {
      EXPECT_EQ(found, c.length) << c.what;
    }
    EXPECT_EQ(_VXStoreGetUnitWithLength(opened, sample.bundles, sample.units[1], c.length) != nullptr, c.reads)
        << c.what;
    EXPECT_EQ(unitBytes(opened, sample.bundles, sample.units[2]), unitBytes(sample.store, sample.bundles, sample.units[2]))
        << c.what;
  }
}

// A copy of a damaged image refuses to change: nothing is written through a
// reference that validation would not vouch for.
TEST_F(VXStorePersistence, DamagedImageRefusesChanges) {
  std::vector<uint8_t> bytes = save();
  // Point the bundle table's first slot at the directory.
  using namespace vx::image;
  uint32_t dir0 = ld32(&bytes[hDirectory]);
  uint32_t slots = ld32(&bytes[dir0 + ((sample.bundles >> 2) - 1) * kDescriptorSize + dSlots]);
  st32(&bytes[slots], dir0);
  writeFile(path, bytes);
  StoreRef opened = openStore(path);
  ASSERT_TRUE(opened) << "opening checks the header and directory only";
  StoreRef copy = copyStore(opened);
  EXPECT_FALSE(_VXStoreValidate(copy, 0));
  uint8_t poke = 1;
  EXPECT_EQ(_VXStoreWriteToUnit(copy, sample.bundles, sample.units[1], 0, 1, &poke), -9491);
  EXPECT_EQ(VXStoreAllocUnitWithData(copy, sample.bundles, 4, nullptr), 0u);
  EXPECT_EQ(intern(copy, "new"), 0u);
  EXPECT_FALSE(_VXStoreGarbageCollect(copy, kVXStoreCollectNow));
  EXPECT_EQ(unitBytes(copy, sample.bundles, sample.units[1]), unitBytes(sample.store, sample.bundles, sample.units[1]));

  // Written out again, it is the same bytes: the damage is not laundered by a
  // fresh checksum.
  std::string again = dir.file("again.db");
  ASSERT_EQ(_VXStoreWriteToPath(copy, again.c_str(), 0600, 0), 0);
  EXPECT_EQ(readFile(again), bytes);

  // A sound image from outside changes after its check.
  ASSERT_EQ(_VXStoreWriteToPath(sample.store, path.c_str(), 0600, 0), 0);
  StoreRef sound = copyStore(openStore(path));
  EXPECT_EQ(_VXStoreWriteToUnit(sound, sample.bundles, sample.units[1], 0, 1, &poke), 0);
  EXPECT_TRUE(_VXStoreValidate(sound, 3));
}

TEST_F(VXStorePersistence, GarbageCollectionCompactsAndKeepsIdentifiers) {
  std::vector<VXStoreUnitID> extra;
  std::vector<uint8_t> record(4000, 0x5A);
  for (int i = 0; i < 1000; ++i)
    extra.push_back(VXStoreAllocUnitWithData(sample.store, sample.bundles, uint32_t(record.size()), record.data()));
  EXPECT_FALSE(_VXStoreGarbageCollect(sample.store, 0)) << "nothing free yet";
  for (size_t i = 0; i + 1 < extra.size(); ++i) ASSERT_EQ(VXStoreFreeUnit(sample.store, sample.bundles, extra[i]), 0);
  VXStringID gone = intern(sample.store, "soon gone");
  ASSERT_EQ(_VXStringRelease(sample.store, gone), 0);
  std::string before = dir.file("before.db"), after = dir.file("after.db");
  ASSERT_EQ(_VXStoreWriteToPath(sample.store, before.c_str(), 0600, 0), 0);
  uint32_t generation = VXStoreGetGeneration(sample.store);

  EXPECT_TRUE(_VXStoreGarbageCollect(sample.store, 0)) << "most of the image is free";
  EXPECT_NE(VXStoreGetGeneration(sample.store), generation);
  EXPECT_TRUE(_VXStoreValidate(sample.store, 3));
  sample.expectIn(sample.store);
  EXPECT_EQ(unitBytes(sample.store, sample.bundles, extra.back()), record);
  EXPECT_EQ(VXStoreGetUnit(sample.store, sample.bundles, extra[0], nullptr), nullptr);
  ASSERT_EQ(_VXStoreWriteToPath(sample.store, after.c_str(), 0600, 0), 0);
  EXPECT_LT(std::filesystem::file_size(after) * 4, std::filesystem::file_size(before));

  EXPECT_FALSE(_VXStoreGarbageCollect(sample.store, kVXStoreCollectNow)) << "nothing left to collect";
  VXStoreUnitID next = VXStoreAllocUnitWithData(sample.store, sample.bundles, 8, nullptr);
  EXPECT_GT(next, extra.back()) << "identifiers go on from where they were";

  // Identifier slots below the lowest live unit are collected too.
  for (VXStoreUnitID u : sample.units) ASSERT_EQ(VXStoreFreeUnit(sample.store, sample.bundles, u), 0);
  EXPECT_TRUE(_VXStoreGarbageCollect(sample.store, kVXStoreCollectAggressive));
  EXPECT_TRUE(_VXStoreValidate(sample.store, 3));
  EXPECT_EQ(unitBytes(sample.store, sample.bundles, extra.back()), record);
}

// The aggressive collection, asked after every change, copies the image only
// once an eighth of it is free; collecting now takes any free space.
TEST_F(VXStorePersistence, AggressiveCollectionWaitsForAnEighthOfTheImage) {
  std::vector<VXStoreUnitID> extra;
  std::vector<uint8_t> record(1000, 0x5A);
  for (int i = 0; i < 400; ++i)
    extra.push_back(VXStoreAllocUnitWithData(sample.store, sample.bundles, uint32_t(record.size()), record.data()));
  (void)_VXStoreGarbageCollect(sample.store, kVXStoreCollectNow);  // start from a compact image
  // The highest units go first, so no identifier slot below the lowest frees.
  size_t freed = 0;
  const auto freeUnits = [&](size_t count) {
    for (size_t i = 0; i < count; ++i, ++freed)
      ASSERT_EQ(VXStoreFreeUnit(sample.store, sample.bundles, extra[extra.size() - 1 - freed]), 0);
  };
  freeUnits(10);  // about 10 kB of some 400 kB
  EXPECT_FALSE(_VXStoreGarbageCollect(sample.store, kVXStoreCollectAggressive)) << "a fortieth of the image is free";
  freeUnits(90);  // about a quarter
  EXPECT_TRUE(_VXStoreGarbageCollect(sample.store, kVXStoreCollectAggressive));
  EXPECT_TRUE(_VXStoreValidate(sample.store, 3));
  EXPECT_EQ(unitBytes(sample.store, sample.bundles, extra.front()), record);
  freeUnits(1);
  EXPECT_FALSE(_VXStoreGarbageCollect(sample.store, kVXStoreCollectAggressive));
  EXPECT_TRUE(_VXStoreGarbageCollect(sample.store, kVXStoreCollectNow)) << "now takes any free space";
  EXPECT_EQ(unitBytes(sample.store, sample.bundles, extra.front()), record);
}

TEST_F(VXStorePersistence, ExhaustedIdentifiersCallTheHandler) {
  // A table whose identifiers have all been handed out (and freed), as a
  // long-lived store would have it: its counters set in its directory record,
  // which is the table's unit in the catalog.
  StoreRef store = makeStore();
  VXStoreTableID table = _VXStoreAddTable(store, "Claim", 0, nullptr);
  using namespace vx::image;
  auto* record = static_cast<uint8_t*>(
      const_cast<void*>(VXStoreGetUnit(store, _VXStoreGetCatalogTable(store), table, nullptr)));
  ASSERT_NE(record, nullptr);
  st32(record + dFirstIndex, kMaxUnitIndex);
  st32(record + dNextIndex, kMaxUnitIndex);
  ASSERT_TRUE(_VXStoreValidate(store, 3));

  std::vector<VXStoreTableID> exhausted;
  _VXStoreSetUnitIdentifierExhaustionHandler(store, [&](VXStoreTableID t) { exhausted.push_back(t); });
  VXStoreUnitID last = VXStoreAllocUnitWithData(store, table, 4, nullptr);
  EXPECT_EQ(last, 0xFFFFFFFCu) << "the last identifier";
  EXPECT_TRUE(exhausted.empty());
  EXPECT_EQ(VXStoreAllocUnitWithData(store, table, 4, nullptr), 0u);
  EXPECT_EQ(exhausted, std::vector<VXStoreTableID>{table});
  EXPECT_EQ(VXStoreAllocUnitWithData(store, table, 4, nullptr), 0u);
  EXPECT_EQ(exhausted.size(), 2u);
  _VXStoreSetUnitIdentifierExhaustionHandler(store, nullptr);
  EXPECT_EQ(VXStoreAllocUnitWithData(store, table, 4, nullptr), 0u);
  EXPECT_EQ(exhausted.size(), 2u);
  EXPECT_TRUE(_VXStoreValidate(store, 3));
  EXPECT_NE(VXStoreGetUnit(store, table, last, nullptr), nullptr);
}

// A writer killed at any point of a save leaves the old store or the new one,
// whole and valid.
TEST_F(VXStorePersistence, KilledWriterLeavesOldOrNewStore) {
  Sample& a = sample;
  Sample b(1);
  ASSERT_EQ(_VXStoreWriteToPath(a.store, path.c_str(), 0600, 0), 0);
  // Big enough that a save takes a while.
  std::vector<uint8_t> filler(1 << 16, 0x33);
  for (int i = 0; i < 64; ++i) {
    VXStoreAllocUnitWithData(a.store, a.bundles, uint32_t(filler.size()), filler.data());
    VXStoreAllocUnitWithData(b.store, b.bundles, uint32_t(filler.size()), filler.data());
  }
  std::mt19937 rng(5);
  int sawOld = 0, sawNew = 0;
  for (int iteration = 0; iteration < 200; ++iteration) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int k = 0;; ++k)
        if (_VXStoreWriteToPath((k % 2 ? a : b).store, path.c_str(), 0600, 0) != 0) _exit(1);
    }
    usleep(rng() % 20000);  // killed at a random point of its writes: the case under test
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

    OSStatus st = 1;
    StoreRef s = openStore(path, &st);
    ASSERT_EQ(st, 0) << "iteration " << iteration;
    ASSERT_TRUE(_VXStoreValidate(s, 3)) << "iteration " << iteration;
    uint32_t length = 0;
    const auto* h = static_cast<const uint8_t*>(VXStoreGetHeader(s, a.header, &length));
    ASSERT_NE(h, nullptr);
    (h[0] == 0 ? a : b).expectIn(s, h[0]);
    (h[0] == 0 ? sawOld : sawNew)++;
  }
  EXPECT_GT(sawOld + sawNew, 0);
}

}  // namespace
