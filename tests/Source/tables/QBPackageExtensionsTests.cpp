// The package-extension list: computed from a database, its entry block and
// state file, the console-owner rule of the save, the daemon's lock-free
// answer, and the client's question through a read service served in this
// process, with its own computation when the daemon gives no list.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZObject.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/tables/QBPackageExtensions.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "tables/QBPackageExtensions.h"
#include "tables/QBTypeServices.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace pe = Quaybell::PackageExtensions;
using nodeextras::ContextDatabase;
using nodeextras::strings;

std::vector<std::string> sorted(KRArrayRef array) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = array ? KRArrayGetCount(array) : 0; i < n; ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> sorted(KRSetRef set) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  if (set)
    KRSetApplyFunction(set, [](const void* value, void* context) {
      KRArrayAppendValue(static_cast<KRMutableArrayRef>(context), value);
    }, array.get());
  return sorted(array.get());
}

// Installs the hooks for the test and restores the defaults after it.
class PackageExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pe::resetLastHandedOver();
    pe::Hooks hooks;
    hooks.computeList = [this]() -> kr::Ref<KRArrayRef> {
      ++computed;
      return list;
    };
    hooks.handOver = [this](const pe::EntryBlock& block, KRArrayRef extensions) {
      handedOver.push_back(block);
      lastExtensions = sorted(extensions);
    };
    pe::setHooks(hooks);
  }
  void TearDown() override {
    pe::setHooks({});
    pe::resetLastHandedOver();
  }

  kr::Ref<KRArrayRef> list;
  std::atomic<int> computed{0};
  std::vector<pe::EntryBlock> handedOver;
  std::vector<std::string> lastExtensions;
};

TEST(PackageExtensionList, FromTheDatabasesExtensions) {
  ContextDatabase database;
  // No package extension: no list, and "app" and "service" are not added on their own.
  nodeextras::bindClaim(database.db, "txt", 0);
  EXPECT_EQ(_QBCopyPackageExtensions(database.get()), nullptr);
  EXPECT_EQ(_QBCopyPackageExtensions(nullptr), nullptr);

  // A claimed package, and an active type declaring its extension a package.
  Quaybell::TypeServices fakes;
  fakes._JWTypeGetTypePackage = [](_QBDatabase*) -> VXStoreUnitID { return 8; };
  fakes._JWTypeGetActiveIdentifierForTag = [](_QBDatabase*, KRStringRef, KRStringRef tag, VXStoreUnitID conformsTo,
                                              uint32_t) -> VXStoreUnitID {
    return kr::utf8(tag) == "typedpkg" && conformsTo == 8 ? 12 : 0;
  };
  qbtest::ScopedHooks<Quaybell::TypeServices> types(fakes);
  nodeextras::bindClaim(database.db, "pkgc", kQBClaimFlagPackage);
  nodeextras::bindClaim(database.db, "typedpkg", 0);
  kr::Ref<KRSetRef> set = kr::adopt(_QBCopyPackageExtensions(database.get()));
  EXPECT_EQ(sorted(set.get()), (std::vector<std::string>{"app", "pkgc", "service", "typedpkg"}));
}

TEST(PackageExtensionList, EntryBlocks) {
  struct Case {
    const char* what;
    kr::Ref<KRArrayRef> list;
    bool made;
    uint32_t entrySize;
    std::string bytes;
  } cases[] = {
      {"longest plus one", strings({"app", "service", "bundle"}), true, 8,
       std::string("app\0\0\0\0\0service\0bundle\0\0", 24)},
      {"UTF-8 length, not characters", strings({"\xC3\xA9t\xC3\xA9", "a"}), true, 6, std::string("\xC3\xA9t\xC3\xA9\0a\0\0\0\0\0", 12)},
      {"empty list", strings({}), false, 0, ""},
      {"NUL inside an extension", kr::Ref<KRArrayRef>(), false, 0, ""},
  };
  {
    // A string with a NUL inside cannot be written into a slot.
    kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    KRArrayAppendValue(array.get(), kr::makeString(std::string_view("ab\0c", 4)).get());
    cases[3].list = kr::Ref<KRArrayRef>(array.get());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<pe::EntryBlock> block = pe::makeEntryBlock(c.list.get());
    ASSERT_EQ(block.has_value(), c.made);
    if (!block) continue;
    EXPECT_EQ(block->entrySize, c.entrySize);
    EXPECT_EQ(block->count, uint32_t(KRArrayGetCount(c.list.get())));
    EXPECT_EQ(block->bytes, c.bytes);
  }
  // An element that is no string.
  kr::Ref<KRMutableArrayRef> mixed = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  int64_t one = 1;
  KRArrayAppendValue(mixed.get(), kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one)).get());
  EXPECT_FALSE(pe::makeEntryBlock(mixed.get()));
}

TEST_F(PackageExtensionsTest, HandOverKeepsTheLastNonEmptyList) {
  list = strings({"app", "service", "bundle"});
  _QBSetKernelPackageExtensions();
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(handedOver[0].entrySize, 8u);
  EXPECT_EQ(lastExtensions, (std::vector<std::string>{"app", "bundle", "service"}));
  EXPECT_EQ(sorted(pe::lastHandedOver().get()), lastExtensions);

  // An empty or missing list hands nothing over and keeps the last one.
  for (kr::Ref<KRArrayRef> empty : {strings({}), kr::Ref<KRArrayRef>()}) {
    list = empty;
    _QBSetKernelPackageExtensions();
    EXPECT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(sorted(pe::lastHandedOver().get()), lastExtensions);
  }
}

TEST_F(PackageExtensionsTest, TheStateFileHoldsTheBlockAndTheList) {
  testsupport::TempDir runtime;
  testsupport::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  pe::Hooks hooks;
  hooks.computeList = [] { return strings({"app", "service", "bundle"}); };
  pe::setHooks(hooks);  // the default hand-over: the state file
  _QBSetKernelPackageExtensions();
  const std::string path = runtime.path().string() + "/" + pe::kStateFileName;
  ASSERT_EQ(pe::stateFilePath(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size())));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  ASSERT_TRUE(plist && KRGetTypeID(plist.get()) == KRDictionaryGetTypeID());
  KRDictionaryRef state = rz::handle<KRDictionaryRef>(plist.get());
  int64_t count = 0, size = 0;
  KRNumberGetValue(static_cast<KRNumberRef>(KRDictionaryGetValue(state, KRSTR("EntryCount"))), kKRNumberSInt64Type, &count);
  KRNumberGetValue(static_cast<KRNumberRef>(KRDictionaryGetValue(state, KRSTR("EntrySize"))), kKRNumberSInt64Type, &size);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size, 8);
  KRDataRef entries = static_cast<KRDataRef>(KRDictionaryGetValue(state, KRSTR("Entries")));
  ASSERT_TRUE(entries);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(entries)), size_t(KRDataGetLength(entries))),
            std::string("app\0\0\0\0\0service\0bundle\0\0", 24));
  EXPECT_EQ(sorted(static_cast<KRArrayRef>(KRDictionaryGetValue(state, KRSTR("Extensions")))),
            (std::vector<std::string>{"app", "bundle", "service"}));
}

// The save hands the list over only for the console's owner, or for user 0
// when no console owner can be had.
TEST_F(PackageExtensionsTest, TheSaveAsksForTheConsoleOwner) {
  list = strings({"app", "service", "pkgc"});
  testsupport::TempDir root;
  testsupport::ScopedEnv env("QB_ROOT", root.path().c_str());
  const std::string seats = root.path().string() + "/run/systemd/seats";
  struct Case {
    const char* seat;  // null: no seat record
    uint32_t user;
    bool handedOver;
  } cases[] = {
      {"STATE=active\nACTIVE_UID=501\nACTIVE=c2\n", 501, true}, {"ACTIVE_UID=501\n", 502, false},
      {"ACTIVE_UID=501\n", 0, false},   {nullptr, 0, true},   {nullptr, 501, false},
      {"ACTIVE_UID=\n", 0, true},       {"ACTIVE_UID=5x1\n", 501, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seat ? c.seat : "(no seat)") + " user " + std::to_string(c.user));
    std::filesystem::remove_all(seats);
    if (c.seat) {
      std::filesystem::create_directories(seats);
      std::ofstream(seats + "/seat0") << c.seat;
    }
    tablestest::ScratchDatabase db(QBSessionKey{c.user, false});
    handedOver.clear();
    pe::saveDidChangePackageExtensions(db.get());
    EXPECT_EQ(handedOver.size(), c.handedOver ? 1u : 0u);
  }
}

// While a writer holds the lock the daemon computes a fresh list instead of
// waiting; otherwise it answers the last list handed over.
TEST_F(PackageExtensionsTest, TheDaemonsAnswerNeverWaits) {
  list = strings({"app", "service", "kept"});
  _QBSetKernelPackageExtensions();
  list = strings({"app", "service", "fresh"});
  computed = 0;
  kr::Ref<KRArrayRef> answer = kr::adopt(_QBCopyKernelPackageExtensionsAsQBD());
  EXPECT_EQ(sorted(answer.get()), (std::vector<std::string>{"app", "kept", "service"}));
  EXPECT_EQ(computed, 0);

  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread writer([&] {
    pe::whileWriting([&] {
      std::unique_lock<std::mutex> lock(m);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return holding; });
  }
  answer = kr::adopt(_QBCopyKernelPackageExtensionsAsQBD());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  writer.join();
  EXPECT_EQ(sorted(answer.get()), (std::vector<std::string>{"app", "fresh", "service"}));
  EXPECT_EQ(computed, 1);
  // Nothing kept: the last list is still the one handed over.
  EXPECT_EQ(sorted(pe::lastHandedOver().get()), (std::vector<std::string>{"app", "kept", "service"}));
}

// The client asks a read service served in this process over the database
// of a scratch store; the daemon's side answers through the hooks.
class PackageExtensionsServiceTest : public PackageExtensionsTest {
 protected:
  void SetUp() override {
    PackageExtensionsTest::SetUp();
    nodeextras::bindClaim(database.db, "pkgc", kQBClaimFlagPackage);
    served.start(database.db, 0);
  }

  ContextDatabase database;
  nodeextras::ServedDatabase served;
};

TEST_F(PackageExtensionsServiceTest, TheClientTakesTheDaemonsListOrComputesItsOwn) {
  list = strings({"app", "service", "daemonside"});
  _QBSetKernelPackageExtensions();
  kr::Ref<KRArrayRef> answer = kr::adopt(_QBCopyKernelPackageExtensions());
  EXPECT_EQ(sorted(answer.get()), (std::vector<std::string>{"app", "daemonside", "service"}));

  // No list in the daemon (-10817): the client computes the list from its
  // own context over the daemon's store.
  pe::resetLastHandedOver();
  list = nullptr;
  answer = kr::adopt(_QBCopyKernelPackageExtensions());
  EXPECT_EQ(sorted(answer.get()), (std::vector<std::string>{"app", "pkgc", "service"}));
}

}  // namespace
