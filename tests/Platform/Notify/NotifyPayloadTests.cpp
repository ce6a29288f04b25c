// Payload posts: user info between processes, the message files' reader, the
// folder's bounds, and the files it ignores.
#include "Notify/NotifyMessage.h"
#include "Notify/NotifyPayload.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "NotifyHelper.h"
#include "Support/OtherUser.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using notifytest::Helper;
using notifytest::ownFolder;
using notifytest::parse;
using notifytest::scratchFolder;

constexpr uid_t kNobody = 65534;

// ---- Values --------------------------------------------------------------------

kr::Ref<KRMutableDictionaryRef> mutableDictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

kr::Ref<KRNumberRef> number(long long value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

long long numberIn(KRDictionaryRef info, const char* key) {
  kr::Ref<KRStringRef> k = kr::adopt(KRStringCreateWithCString(nullptr, key, kKRStringEncodingUTF8));
  auto value = info ? static_cast<KRNumberRef>(KRDictionaryGetValue(info, k.get())) : nullptr;
  long long n = -1;
  if (!value || !KRNumberGetValue(value, kKRNumberSInt64Type, &n)) return -1;
  return n;
}

// The payload of a bundle's removal: its identifiers, its name, whether it is
// a placeholder, and a number that tells posts apart.
kr::Ref<KRDictionaryRef> removalPayload(long long n) {
  kr::Ref<KRMutableDictionaryRef> info = mutableDictionary();
  const void* ids[] = {KRSTR("com.example.Viewer")};
  kr::Ref<KRArrayRef> bundleIDs = kr::adopt(KRArrayCreate(nullptr, ids, 1, &kKRTypeArrayCallBacks));
  KRDictionarySetValue(info, KRSTR("bundleIDs"), bundleIDs);
  KRDictionarySetValue(info, KRSTR("KRBundleDisplayName"), KRSTR("Viewer"));
  KRDictionarySetValue(info, KRSTR("isPlaceholder"), kKRBooleanFalse);
  KRDictionarySetValue(info, KRSTR("n"), number(n));
  return kr::Ref<KRDictionaryRef>(info.get());
}

// {"blob": <size> bytes}.
kr::Ref<KRDictionaryRef> blobPayload(size_t size) {
  kr::Ref<KRMutableDictionaryRef> info = mutableDictionary();
  std::vector<uint8_t> bytes(size, 0xa5);
  kr::Ref<KRDataRef> blob = kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(size)));
  KRDictionarySetValue(info, KRSTR("blob"), blob);
  return kr::Ref<KRDictionaryRef>(info.get());
}

std::string plistText(KRTypeRef list, KRPropertyListFormat format) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(list), format, 0, nullptr));
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), static_cast<size_t>(KRDataGetLength(data)));
}

std::string binaryPlist(KRTypeRef list) { return plistText(list, kKRPropertyListBinaryFormat_v1_0); }

std::string messageBytes(uint64_t sequence, std::string_view name, std::string_view payload) {
  return notify::messageHeader(sequence, name, payload.size()) + std::string(name) + std::string(payload);
}

// ---- Observers in this process ---------------------------------------------------

struct Delivery {
  std::string name;
  kr::Ref<KRDictionaryRef> userInfo;
  uid_t sender;
};

// Records deliveries and lets the test wait for them. Removes its observers
// and waits for their queue before it goes away.
class Observer {
 public:
  explicit Observer(const char* name) {
    EXPECT_EQ(notify_add_payload_observer(name, queue_, handler(), &id_), NOTIFY_STATUS_OK) << name;
  }
  ~Observer() {
    if (id_ >= 0) {
      EXPECT_EQ(notify_remove_payload_observer(id_), NOTIFY_STATUS_OK);
    }
    queue_.sync([] {});
  }
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return seen_.size() >= count; });
  }
  std::vector<Delivery> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  // The "n" of every delivery so far.
  std::vector<long long> numbers() {
    std::vector<long long> ns;
    for (const Delivery& d : seen()) ns.push_back(numberIn(d.userInfo, "n"));
    return ns;
  }
  const dispatch::Queue& queue() const { return queue_; }

 private:
  notify_payload_handler_t handler() {
    return [this](const notify_payload_t& p) {
      std::lock_guard guard(lock_);
      seen_.push_back({p.name, kr::Ref<KRDictionaryRef>(p.userInfo), p.sender});
      changed_.notify_all();
    };
  }

  dispatch::Queue queue_ = dispatch::Queue::serial("notify.test.payloads");
  int id_ = -1;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Delivery> seen_;
};

std::vector<uint64_t> messagesIn(const std::string& folder) {
  std::vector<uint64_t> sequences;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (auto sequence = notify::messageSequence(e->d_name)) sequences.push_back(*sequence);
    closedir(d);
  }
  return sequences;
}

// Puts a file into the folder as a poster does: written aside (and given to
// `owner` when asked), renamed in.
void placeMessageFile(const std::string& folder, uint64_t sequence, const std::string& bytes,
                      std::optional<uid_t> owner = std::nullopt) {
  const std::string temporary = folder + "/placing";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  if (owner) {
    ASSERT_EQ(chown(temporary.c_str(), *owner, *owner), 0);
  }
  ASSERT_EQ(rename(temporary.c_str(), (folder + "/" + notify::messageFileName(sequence)).c_str()), 0);
}

// ---- Between processes -------------------------------------------------------

TEST(NotifyPayloadAcrossProcesses, UserInfoReachesTheObserversOfTheName) {
  Observer removed("com.orvane.Quaybell.applicationUnregistered");
  Observer other("com.orvane.Quaybell.applicationRegistered");

  Helper poster;
  EXPECT_EQ(poster.request("post-payload com.orvane.Quaybell.applicationUnregistered 7"), "0");
  ASSERT_TRUE(removed.waitFor(1));
  EXPECT_EQ(removed.seen()[0].name, "com.orvane.Quaybell.applicationUnregistered");
  EXPECT_EQ(numberIn(removed.seen()[0].userInfo, "n"), 7);
  EXPECT_EQ(removed.seen()[0].sender, geteuid());

  // The whole dictionary arrives, and a post without user info arrives
  // without one.
  auto remote = parse(poster.request("observe com.orvane.Quaybell.applicationUnregistered"));
  ASSERT_EQ(remote.status, NOTIFY_STATUS_OK);
  kr::Ref<KRDictionaryRef> payload = removalPayload(8);
  EXPECT_EQ(notify_post_payload("com.orvane.Quaybell.applicationUnregistered", payload), NOTIFY_STATUS_OK);
  EXPECT_EQ(poster.waitForPayload(static_cast<int>(remote.value)), "8 " + std::to_string(geteuid()));
  EXPECT_EQ(poster.request("post-bare com.orvane.Quaybell.applicationUnregistered"), "0");
  EXPECT_EQ(poster.waitForPayload(static_cast<int>(remote.value)), "- " + std::to_string(geteuid()))
      << "its own post reaches the poster's observer too";
  ASSERT_TRUE(removed.waitFor(3));
  EXPECT_TRUE(KREqual(removed.seen()[1].userInfo, payload));
  EXPECT_EQ(removed.seen()[2].userInfo.get(), nullptr);

  // Removed observers hear nothing more; others of the name still do.
  EXPECT_EQ(poster.request("unobserve " + std::to_string(remote.value)), "0");
  EXPECT_EQ(notify_post_payload("com.orvane.Quaybell.applicationUnregistered", removalPayload(9)), NOTIFY_STATUS_OK);
  EXPECT_EQ(poster.request("post-payload com.orvane.Quaybell.applicationUnregistered 10"), "0");
  ASSERT_TRUE(removed.waitFor(5));
  EXPECT_EQ(poster.waitForPayload(static_cast<int>(remote.value), std::chrono::milliseconds(200)), "");
  EXPECT_TRUE(other.seen().empty()) << "another name's observer";
}

// Chunks smaller than what the folder keeps, each waited for, so that every
// message is still there when it is read: all arrive, in post order, while
// the folder never holds more than its bound.
TEST(NotifyPayloadAcrossProcesses, ManyPostsArriveInOrderAndTheFolderStaysBounded) {
  const char* name = "com.orvane.Quaybell.pluginsunregistered";
  Observer plugins(name);
  Helper poster;
  constexpr long long kChunk = NOTIFY_MESSAGES_KEPT / 2, kPosts = 10 * kChunk;
  for (long long from = 0; from < kPosts; from += kChunk) {
    ASSERT_EQ(poster.request("post-payloads " + std::string(name) + " " + std::to_string(from) + " " +
                             std::to_string(kChunk)),
              "0");
    ASSERT_TRUE(plugins.waitFor(static_cast<size_t>(from + kChunk))) << "chunk from " << from;
    EXPECT_LE(messagesIn(ownFolder()).size(), static_cast<size_t>(NOTIFY_MESSAGES_KEPT));
  }
  std::vector<long long> expected;
  for (long long n = 0; n < kPosts; ++n) expected.push_back(n);
  EXPECT_EQ(plugins.numbers(), expected);

  // A burst past the bound loses the oldest messages, never the newest, and
  // the folder still keeps no more than its bound.
  ASSERT_EQ(poster.request("post-payloads " + std::string(name) + " 5000 1000"), "0");
  EXPECT_TRUE(qbtest::waitUntil([&] {
    const std::vector<long long> ns = plugins.numbers();
    return !ns.empty() && ns.back() == 5999;
  })) << "the last post of the burst";
  std::vector<long long> ns = plugins.numbers();
  EXPECT_TRUE(std::is_sorted(ns.begin(), ns.end()));
  EXPECT_LE(messagesIn(ownFolder()).size(), static_cast<size_t>(NOTIFY_MESSAGES_KEPT));
}

// ---- In this process -----------------------------------------------------------

TEST(NotifyPayloadInProcess, PostsReachObserversOnceBeforeReturning) {
  const char* name = "com.orvane.Quaybell.DatabaseSeedingStart";
  Helper other;
  // A post made before an observer exists is not the observer's.
  EXPECT_EQ(notify_post_payload(name, removalPayload(1)), NOTIFY_STATUS_OK);
  Observer seeding(name);
  kr::Ref<KRMutableDictionaryRef> payload = mutableDictionary();
  KRDictionarySetValue(payload, KRSTR("n"), number(2));
  EXPECT_EQ(notify_post_payload(name, payload), NOTIFY_STATUS_OK);
  // Submitted before the post returned: a block queued after it runs later.
  std::vector<long long> atOnce;
  seeding.queue().sync([&] {});
  atOnce = seeding.numbers();
  EXPECT_EQ(atOnce, std::vector<long long>{2});
  // The observer has its own copy: changing the posted dictionary later
  // changes nothing it got.
  KRDictionarySetValue(payload, KRSTR("n"), number(99));
  EXPECT_EQ(numberIn(seeding.seen()[0].userInfo, "n"), 2);

  // The watcher does not bring it a second time: another process's post
  // comes after the file of the first was seen.
  EXPECT_EQ(other.request("post-payload " + std::string(name) + " 3"), "0");
  ASSERT_TRUE(seeding.waitFor(2));
  // The watcher reads the posts in order: a later one comes after any second
  // delivery of these.
  EXPECT_EQ(other.request("post-payload " + std::string(name) + " 4"), "0");
  ASSERT_TRUE(seeding.waitFor(3));
  EXPECT_EQ(seeding.numbers(), (std::vector<long long>{2, 3, 4}));
}

TEST(NotifyPayloadPosts, PayloadsPastTheLimitAndInvalidRequestsAreRefused) {
  const char* name = "com.orvane.Quaybell.pluginsregistered";
  Observer observer(name);
  // The largest blob whose property list fits, and the smallest that does not.
  size_t fits = 0, tooLarge = 0;
  for (size_t size = NOTIFY_PAYLOAD_MAX - 64; size <= NOTIFY_PAYLOAD_MAX && !tooLarge; ++size)
    (binaryPlist(blobPayload(size).get()).size() <= NOTIFY_PAYLOAD_MAX ? fits : tooLarge) = size;
  ASSERT_NE(tooLarge, 0u);
  EXPECT_GE(binaryPlist(blobPayload(fits).get()).size(), static_cast<size_t>(NOTIFY_PAYLOAD_MAX) - 16)
      << "the limit is that of the property list's bytes";
  std::string encoded;
  EXPECT_EQ(notify::encodeMessagePayload(blobPayload(fits), encoded), NOTIFY_STATUS_OK);
  EXPECT_EQ(notify::encodeMessagePayload(blobPayload(tooLarge), encoded), NOTIFY_STATUS_INVALID_PAYLOAD);
  const size_t before = messagesIn(ownFolder()).size();
  EXPECT_EQ(notify_post_payload(name, blobPayload(tooLarge)), NOTIFY_STATUS_INVALID_PAYLOAD);
  EXPECT_EQ(notify_post_payload(name, blobPayload(4 * NOTIFY_PAYLOAD_MAX)), NOTIFY_STATUS_INVALID_PAYLOAD);

  kr::Ref<KRMutableDictionaryRef> notPlist = mutableDictionary();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///tmp/"), nullptr));
  KRDictionarySetValue(notPlist, KRSTR("url"), url);
  EXPECT_EQ(notify_post_payload(name, notPlist), NOTIFY_STATUS_INVALID_PAYLOAD);
  const void* values[] = {KRSTR("a")};
  kr::Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  EXPECT_EQ(notify_post_payload(name, static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(array.get()))),
            NOTIFY_STATUS_INVALID_PAYLOAD)
      << "the user info must be a dictionary";
  EXPECT_EQ(messagesIn(ownFolder()).size(), before) << "refused posts write nothing";

  // The largest payload travels.
  EXPECT_EQ(notify_post_payload(name, blobPayload(fits)), NOTIFY_STATUS_OK);
  ASSERT_TRUE(observer.waitFor(1));
  EXPECT_EQ(observer.seen().size(), 1u);

  dispatch::Queue queue = dispatch::Queue::serial("notify.test.invalid");
  notify_payload_handler_t handler = [](const notify_payload_t&) {};
  int id = 5;
  for (const char* bad : {static_cast<const char*>(nullptr), "", "a/b"}) {
    EXPECT_EQ(notify_post_payload(bad, nullptr), NOTIFY_STATUS_INVALID_NAME);
    EXPECT_EQ(notify_add_payload_observer(bad, queue, handler, &id), NOTIFY_STATUS_INVALID_NAME);
    EXPECT_EQ(id, -1);
  }
  EXPECT_EQ(notify_post_payload(std::string(NOTIFY_NAME_MAX + 1, 'x').c_str(), nullptr), NOTIFY_STATUS_INVALID_NAME);
  EXPECT_EQ(notify_add_payload_observer(name, queue, handler, nullptr), NOTIFY_STATUS_INVALID_REQUEST);
  EXPECT_EQ(notify_add_payload_observer(name, dispatch::Queue(), handler, &id), NOTIFY_STATUS_INVALID_REQUEST);
  EXPECT_EQ(notify_add_payload_observer(name, queue, nullptr, &id), NOTIFY_STATUS_INVALID_REQUEST);
  EXPECT_EQ(notify_remove_payload_observer(-1), NOTIFY_STATUS_INVALID_TOKEN);
  ASSERT_EQ(notify_add_payload_observer(name, queue, handler, &id), NOTIFY_STATUS_OK);
  EXPECT_EQ(notify_remove_payload_observer(id), NOTIFY_STATUS_OK);
  EXPECT_EQ(notify_remove_payload_observer(id), NOTIFY_STATUS_INVALID_TOKEN) << "removed once";
}

// ---- The message files -------------------------------------------------------

TEST(NotifyPayloadMessages, TheReaderTakesMessagesAndRefusesEverythingElse) {
  kr::Ref<KRDictionaryRef> info = removalPayload(4);
  const std::string plist = binaryPlist(info.get());
  const std::string longName(NOTIFY_NAME_MAX, 'n');
  const std::string fullPayload = binaryPlist(blobPayload(NOTIFY_PAYLOAD_MAX - 64).get());

  // Messages as they are written read back as they were.
  struct Good {
    uint64_t sequence;
    std::string name, payload;
  } goods[] = {{1, "a", ""}, {0xfedcba9876543210ull, "com.orvane.Quaybell.applicationRegistered", plist},
               {2, longName, fullPayload}};
  for (const Good& g : goods) {
    std::string why;
    const std::string bytes = messageBytes(g.sequence, g.name, g.payload);
    std::optional<notify::Message> m =
        notify::readMessage({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &why);
    ASSERT_TRUE(m) << why;
    EXPECT_EQ(m->sequence, g.sequence);
    EXPECT_EQ(m->name, g.name);
    EXPECT_EQ(m->userInfo.get() != nullptr, !g.payload.empty());
  }
  {
    const std::string bytes = messageBytes(3, "x", plist);
    auto m = notify::readMessage({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(m);
    EXPECT_TRUE(KREqual(m->userInfo, info));
  }

  const std::string good = messageBytes(9, "com.orvane.x", plist);
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const void* values[] = {KRSTR("a")};
  kr::Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  const std::string xmlText = plistText(info.get(), kKRPropertyListXMLFormat_v1_0);

  struct Bad {
    const char* what;
    std::string bytes;
    const char* reason;
  } bads[] = {
      {"empty", "", "shorter than the header"},
      {"half a header", good.substr(0, 12), "shorter than the header"},
      {"other magic", patched(0, "QBNX"), "not a message"},
      {"version 2", patched(4, std::string("\x02\x00", 2)), "version 2"},
      {"reserved bytes", patched(12, "\x01"), "reserved bytes are set"},
      {"no name", messageBytes(9, "", plist), "name length out of bounds"},
      {"name too long", messageBytes(9, std::string(NOTIFY_NAME_MAX + 1, 'n'), ""), "name length out of bounds"},
      {"payload length past the limit", patched(8, std::string("\x01\x00\x01\x00", 4)),
       "payload longer than the limit"},
      {"a byte missing", good.substr(0, good.size() - 1), "size does not match the header"},
      {"a byte more", good + "!", "size does not match the header"},
      {"larger than any message", std::string(notify::kMessageMaxSize + 1, 'Q'), "longer than any message"},
      {"name with a slash", messageBytes(9, "a/b", plist), "invalid name"},
      {"name with a NUL", messageBytes(9, std::string("a\0b", 3), plist), "invalid name"},
      {"XML payload", messageBytes(9, "x", xmlText), "payload is not a binary property list"},
      {"payload not a dictionary", messageBytes(9, "x", binaryPlist(array.get())), "payload is not a dictionary"},
      {"damaged payload", messageBytes(9, "x", plist.substr(0, plist.size() - 3) + "zzz"), "payload: "},
      {"short payload", messageBytes(9, "x", "bplist"), "payload is not a binary property list"},
  };
  for (const Bad& b : bads) {
    std::string why;
    EXPECT_FALSE(notify::readMessage({reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size()}, &why))
        << b.what;
    EXPECT_EQ(why.rfind(b.reason, 0), 0u) << b.what << ": " << why;
  }

  // File names: one number, one name.
  EXPECT_EQ(notify::messageFileName(0x1f), ".message-000000000000001f");
  EXPECT_EQ(notify::messageSequence(".message-000000000000001f"), 0x1fu);
  EXPECT_EQ(notify::messageSequence(".message-ffffffffffffffff"), ~0ull);
  for (const char* other : {".message-000000000000001F", ".message-00000000000001f", ".message-0000000000000001f",
                            "message-000000000000001f", "..message-000000000000001f", ".message-00000000000000g1",
                            ".messages", ".posted"})
    EXPECT_FALSE(notify::messageSequence(other)) << other;
}

// Files that are not messages of the folder's user are read, refused and
// ignored; the watcher goes on with the next message. Numbered far above
// anything posted, so that they are new to the observer.
TEST(NotifyPayloadFiles, MalformedFilesAreIgnored) {
  const char* name = "com.orvane.Quaybell.applicationRegistered";
  Observer observer(name);
  const std::string folder = ownFolder();
  const std::string plist = binaryPlist(removalPayload(66).get());
  const uint64_t base = 1ull << 40;
  std::vector<uint64_t> placed;
  auto place = [&](const std::string& bytes, std::optional<uid_t> owner = std::nullopt) {
    const uint64_t sequence = base + placed.size();
    placeMessageFile(folder, sequence, bytes, owner);
    placed.push_back(sequence);
  };
  const std::vector<std::string> contents = {
      "",
      "QBNM",
      messageBytes(base, name, plist).replace(4, 1, "\x07"),
      messageBytes(base + 100, name, plist),  // numbered otherwise than its file
      messageBytes(base + 4, "x/y", plist),
      messageBytes(base + 5, name, plist.substr(0, 20)),
      messageBytes(base + 6, name, plist) + "trailing",
      std::string(notify::kMessageMaxSize + 1, '\0'),
  };
  for (const std::string& bytes : contents) place(bytes);

  // Not regular files, or not a file at all: a link to a good message, a
  // FIFO that would block a careless reader, a folder.
  const std::string elsewhere = scratchFolder() + "/good";
  {
    FILE* f = std::fopen(elsewhere.c_str(), "wb");
    const std::string bytes = messageBytes(base + placed.size(), name, plist);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto placeNode = [&](auto make) {
    const std::string temporary = folder + "/placing";
    ASSERT_EQ(make(temporary), 0);
    const uint64_t sequence = base + placed.size();
    ASSERT_EQ(rename(temporary.c_str(), (folder + "/" + notify::messageFileName(sequence)).c_str()), 0);
    placed.push_back(sequence);
  };
  placeNode([&](const std::string& p) { return symlink(elsewhere.c_str(), p.c_str()); });
  placeNode([&](const std::string& p) { return mkfifo(p.c_str(), 0600); });
  placeNode([&](const std::string& p) { return mkdir(p.c_str(), 0700); });
  // A good message, but another user's file: only the folder's owner posts.
  if (geteuid() == 0) place(messageBytes(base + placed.size(), name, plist), kNobody);

  Helper poster;
  EXPECT_EQ(poster.request("post-payload " + std::string(name) + " 77"), "0");
  ASSERT_TRUE(observer.waitFor(1));
  // The watcher reads the folder in order: a later post comes after anything
  // it took from the placed nodes.
  EXPECT_EQ(poster.request("post-payload " + std::string(name) + " 78"), "0");
  ASSERT_TRUE(observer.waitFor(2));
  EXPECT_EQ(observer.numbers(), (std::vector<long long>{77, 78})) << "only the real messages";

  for (uint64_t sequence : placed) {
    const std::string path = folder + "/" + notify::messageFileName(sequence);
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  }
}

// Each post removes the message that the bound pushes out; a process's first
// post, and every 64th, also removes messages that are too old or that a
// poster that died left behind. A message numbered above the counter but
// new may be another poster's being written: it stays.
TEST(NotifyPayloadFiles, PostersSweepOldAndLeftoverMessages) {
  const std::string folder = scratchFolder() + "/notify";
  const char* name = "com.orvane.Quaybell.sweep";
  {
    Helper first({"QB_NOTIFY_DIR=" + folder});
    ASSERT_EQ(first.request("post-payloads " + std::string(name) + " 0 300"), "0");
  }
  std::vector<uint64_t> kept = messagesIn(folder);
  ASSERT_EQ(kept.size(), static_cast<size_t>(NOTIFY_MESSAGES_KEPT));
  EXPECT_EQ(*std::min_element(kept.begin(), kept.end()), 300u - NOTIFY_MESSAGES_KEPT + 1);

  const std::string plist = binaryPlist(removalPayload(0).get());
  placeMessageFile(folder, 3, messageBytes(3, name, plist));                  // pushed out long ago
  placeMessageFile(folder, 1000000, messageBytes(1000000, name, plist));      // from the future, old
  placeMessageFile(folder, 1000001, messageBytes(1000001, name, plist));      // from the future, new
  placeMessageFile(folder, 299, messageBytes(299, name, plist));              // within the bound, old
  const timespec twoMinutesAgo[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  for (uint64_t sequence : {1000000ull, 299ull})
    ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/" + notify::messageFileName(sequence)).c_str(), twoMinutesAgo, 0), 0);

  Helper second({"QB_NOTIFY_DIR=" + folder});
  EXPECT_EQ(second.request("post-bare " + std::string(name)), "0");
  std::vector<uint64_t> after = messagesIn(folder);
  std::sort(after.begin(), after.end());
  EXPECT_FALSE(std::count(after.begin(), after.end(), 3u));
  EXPECT_FALSE(std::count(after.begin(), after.end(), 1000000u));
  EXPECT_FALSE(std::count(after.begin(), after.end(), 299u));
  EXPECT_TRUE(std::count(after.begin(), after.end(), 1000001u)) << "a new file is left alone";
  EXPECT_TRUE(std::count(after.begin(), after.end(), 301u)) << "the new post";
  EXPECT_FALSE(std::count(after.begin(), after.end(), 301u - NOTIFY_MESSAGES_KEPT)) << "pushed out by it";
  EXPECT_EQ(after.size(), static_cast<size_t>(NOTIFY_MESSAGES_KEPT))
      << "the bound's messages less one pushed out and one too old, the new post and the new leftover";
}

// Root posts into the system folder, which every user watches: a user's
// process gets root's payloads (from root) next to its own user's, and root
// gets none of the user's.
TEST(NotifyPayloadFiles, RootsPostsReachUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post as root and observe as another user";
  const auto [scratch, home, system] = notifytest::userAndSystemFolders(kNobody);
  QB_SKIP_UNLESS_USER_CAN_REACH(kNobody, scratch);
  const char* name = "com.orvane.Quaybell.DatabaseSeedingComplete";
  Helper root({"QB_NOTIFY_DIR=" + system});
  auto rootObserver = parse(root.request("observe " + std::string(name)));
  ASSERT_EQ(rootObserver.status, NOTIFY_STATUS_OK);
  Helper user({"QB_NOTIFY_DIR=" + home + "/notify", "QB_NOTIFY_SYSTEM_DIR=" + system});
  ASSERT_EQ(user.request("setuid " + std::to_string(kNobody)), "ok");
  auto userObserver = parse(user.request("observe " + std::string(name)));
  ASSERT_EQ(userObserver.status, NOTIFY_STATUS_OK);

  EXPECT_EQ(root.request("post-payload " + std::string(name) + " 1"), "0");
  EXPECT_EQ(user.waitForPayload(static_cast<int>(userObserver.value)), "1 0") << "from root";
  EXPECT_EQ(root.waitForPayload(static_cast<int>(rootObserver.value)), "1 0");
  EXPECT_EQ(user.request("post-payload " + std::string(name) + " 2"), "0");
  EXPECT_EQ(user.waitForPayload(static_cast<int>(userObserver.value)), "2 " + std::to_string(kNobody));
  EXPECT_EQ(root.waitForPayload(static_cast<int>(rootObserver.value), std::chrono::milliseconds(200)), "")
      << "root does not see users' posts";
  EXPECT_EQ(messagesIn(system).size(), 1u);
}

}  // namespace
