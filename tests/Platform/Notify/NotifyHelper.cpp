/*
 * Lets tests exercise Notify from several processes, by running both ends of a small line
 * protocol. A process started with QB_NOTIFY_TEST_HELPER set enters the command loop before main
 * and leaves when its input ends; the tests drive it through a Helper, which writes one command
 * per line and reads one answer line back. Deliveries are printed from the queue's callbacks on
 * the same output as the answers, so the Helper sets event lines aside by their first word until a
 * wait or a count asks for them. The test process also makes one root folder for the whole run,
 * under which the scratch folders lie.
 */
#include "NotifyHelper.h"

#include "Support/SpawnSelf.h"
#include "Support/WaitUntil.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Notify/Notify.h"
#include "Notify/NotifyPayload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "Support/ScratchFolder.h"

namespace notifytest {

namespace {

// ---- The helper process ----------------------------------------------------

std::mutex gOutput;  // one line at a time on standard output

// Called from the command loop and from queue callbacks, so the lock is held until the whole line
// is out, even when write takes it in pieces. It writes to the descriptor directly: text in a
// stdio buffer would be lost at the _exit that ends serve.
void say(const std::string& text) {
  std::lock_guard guard(gOutput);
  std::string line = text + "\n";
  for (size_t at = 0; at < line.size();) {
    ssize_t n = write(STDOUT_FILENO, line.data() + at, line.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string withToken(uint32_t status, int token) { return std::to_string(status) + " " + std::to_string(token); }

// The process's open descriptors and memory mappings, counted from /proc.
// Descriptors are counted a few times and the fewest taken, so that one the
// watcher thread holds for a moment does not count.
int openDescriptors() {
  int fewest = -1;
  for (int sample = 0; sample < 10; ++sample) {
    if (sample) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // spaced samples, not a wait
    std::error_code error;
    int count = 0;
    // The iterator's own descriptor is open during the count and is counted too. The numbers are
    // therefore for comparing with each other, not exact totals.
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
      ++count;
    // Opening the folder needs a free descriptor, so a process at its limit answers -1 here.
    if (error) return -1;
    fewest = fewest < 0 ? count : std::min(fewest, count);
  }
  return fewest;
}
int mappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

// Registers <prefix>0 … <prefix><count - 1>, a check token and a dispatch
// token in turn; answers the index of the first that failed, or -1.
long registerNames(const std::string& prefix, long count, const dispatch::Queue& queue, bool keep,
                   std::vector<int>& held) {
  for (long i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    int token = -1;
    const uint32_t status = i % 2 ? notify_register_dispatch(name.c_str(), &token, queue, [](int) {})
                                  : notify_register_check(name.c_str(), &token);
    // Tokens registered before the failure stay in `held`, so a later "release" still cancels
    // them.
    if (status != NOTIFY_STATUS_OK) return i;
    // Without `keep`, each token is cancelled before the next name is registered, so the loop has
    // at most one of its own alive at a time.
    if (keep) held.push_back(token);
    else if (notify_cancel(token) != NOTIFY_STATUS_OK) return i;
  }
  return -1;
}

// {"n": n}, and "blob" with `size` bytes when size is not negative.
kr::Ref<KRDictionaryRef> payloadOf(long long n, long long size) {
  kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &n));
  KRDictionarySetValue(info, KRSTR("n"), number);
  // Zero still adds a blob, an empty one; only a negative size leaves the key out.
  if (size >= 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size), 0x5a);
    kr::Ref<KRDataRef> blob = kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
    KRDictionarySetValue(info, KRSTR("blob"), blob);
  }
  return kr::Ref<KRDictionaryRef>(info.get());
}

// Observer 4 getting {"n": 7} from sender 123 gives "received 4 7 123". The third word is "-" when
// there is no dictionary or no readable number under "n".
std::string describeReceived(int observer, const notify_payload_t& payload) {
  std::string n = "-";
  if (payload.userInfo) {
    auto number = static_cast<KRNumberRef>(KRDictionaryGetValue(payload.userInfo, KRSTR("n")));
    long long value = 0;
    if (number && KRNumberGetValue(number, kKRNumberSInt64Type, &value)) n = std::to_string(value);
  }
  return "received " + std::to_string(observer) + " " + n + " " + std::to_string(payload.sender);
}

// Each command must print exactly one answer line, an unknown one included, because the test's
// side takes the first line that is not an event as the answer.
void serve() {
  dispatch::Queue queue = dispatch::Queue::serial("notify.test.helper");
  std::vector<int> held;
  char* raw = nullptr;
  size_t capacity = 0;
  while (getline(&raw, &capacity, stdin) > 0) {
    std::istringstream in(raw);
    std::string command, name, other;
    in >> command;
    int token = -1;
    if (command == "setuid") {
      uid_t uid = 0;
      in >> uid;
      // The order matters: once the user ID is given up, the process may no longer change its
      // groups.
      bool ok = setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
      say(ok ? "ok" : "error");
    } else if (command == "post") {
      in >> name;
      say(std::to_string(notify_post(name.c_str())));
    } else if (command == "check-register") {
      in >> name;
      uint32_t status = notify_register_check(name.c_str(), &token);
      say(withToken(status, token));
    } else if (command == "dispatch-register") {
      in >> name;
      // The callback runs on the queue while this loop goes on, so a "delivered" line can come out
      // between a later command and its answer.
      uint32_t status = notify_register_dispatch(name.c_str(), &token, queue,
                                                 [](int t) { say("delivered " + std::to_string(t)); });
      say(withToken(status, token));
    } else if (command == "echo") {
      in >> name >> other;
      // `other` is captured by copy, as the strings of this loop pass are gone when the callback
      // runs. The callback prints nothing; its only trace is the post to the second name.
      uint32_t status =
          notify_register_dispatch(name.c_str(), &token, queue, [other](int) { (void)notify_post(other.c_str()); });
      say(withToken(status, token));
    } else if (command == "check") {
      in >> token;
      int changed = -1;
      uint32_t status = notify_check(token, &changed);
      say(withToken(status, changed));
    } else if (command == "set") {
      unsigned long long value = 0;
      in >> token >> value;
      say(std::to_string(notify_set_state(token, value)));
    } else if (command == "get") {
      in >> token;
      uint64_t value = 0;
      uint32_t status = notify_get_state(token, &value);
      say(std::to_string(status) + " " + std::to_string(value));
    } else if (command == "cancel") {
      in >> token;
      say(std::to_string(notify_cancel(token)));
    } else if (command == "limit-fds") {
      rlim_t wanted = 0;
      in >> wanted;
      rlimit limit{};
      bool ok = getrlimit(RLIMIT_NOFILE, &limit) == 0;
      // Only the soft limit changes. The hard limit is passed back as read, and a wanted value
      // above it makes setrlimit fail.
      limit.rlim_cur = wanted;
      ok = ok && setrlimit(RLIMIT_NOFILE, &limit) == 0;
      say(ok ? "ok" : "error");
    } else if (command == "churn" || command == "hold") {
      long count = 0;
      in >> name >> count;
      // Counted before any name is registered, so that "churn" can answer before and after side by
      // side: "-1 9 9 40 40" means no failure, 9 descriptors and 40 mappings both times.
      const int fds = openDescriptors(), maps = mappings();
      const long failed = registerNames(name, count, queue, command == "hold", held);
      if (command == "hold") say(std::to_string(failed) + " " + std::to_string(openDescriptors()));
      else
        say(std::to_string(failed) + " " + std::to_string(fds) + " " + std::to_string(openDescriptors()) + " " +
            std::to_string(maps) + " " + std::to_string(mappings()));
    } else if (command == "release") {
      uint32_t status = NOTIFY_STATUS_OK;
      // Goes on after a failed cancel so that every held token is tried; the answer carries the
      // largest status met.
      for (int t : held) status = std::max(status, notify_cancel(t));
      held.clear();
      say(std::to_string(status) + " " + std::to_string(openDescriptors()) + " " + std::to_string(mappings()));
    } else if (command == "post-payload") {
      // When the command names no size, the failed read leaves -1 in place and the payload has no
      // blob.
      long long n = 0, size = -1;
      in >> name >> n >> size;
      say(std::to_string(notify_post_payload(name.c_str(), payloadOf(n, size))));
    } else if (command == "post-payloads") {
      long long from = 0, count = 0;
      in >> name >> from >> count;
      uint32_t first = NOTIFY_STATUS_OK;
      // Posts `from` up to `from + count - 1` in order, so 5 and 3 post 5, 6 and 7; the first
      // failure ends the run and is the answer.
      for (long long n = from; n < from + count && first == NOTIFY_STATUS_OK; ++n)
        first = notify_post_payload(name.c_str(), payloadOf(n, -1));
      say(std::to_string(first));
    } else if (command == "post-bare") {
      in >> name;
      say(std::to_string(notify_post_payload(name.c_str(), nullptr)));
    } else if (command == "observe") {
      in >> name;
      // The callback prints its own observer's number, which is known only once the registration
      // has written it. The shared integer gives both one place for it and lives as long as the
      // callback does.
      auto id = std::make_shared<int>(-1);
      uint32_t status = notify_add_payload_observer(
          name.c_str(), queue, [id](const notify_payload_t& payload) { say(describeReceived(*id, payload)); }, id.get());
      say(withToken(status, *id));
    } else if (command == "unobserve") {
      in >> token;
      say(std::to_string(notify_remove_payload_observer(token)));
    } else if (command == "secure") {
      say(getauxval(AT_SECURE) ? "1" : "0");
    } else {
      say("unknown");
    }
  }
  _exit(0);
}

// Runs before main, so a helper never gets as far as running the tests: serve does not return. Any
// value of the variable is enough, even an empty one.
__attribute__((constructor)) void helperMain() {
  if (std::getenv("QB_NOTIFY_TEST_HELPER")) serve();
}

// ---- The test's side ---------------------------------------------------------

std::string gRoot;

// The folder is made once per process and removed when the process ends, so
// that repeated runs of the tests keep the folder that Notify has opened.
struct RootRemover {
  // Declared after gRoot and so destroyed before it, which means the string is still alive here.
  ~RootRemover() {
    std::error_code ignored;
    if (!gRoot.empty()) std::filesystem::remove_all(gRoot, ignored);
  }
} gRootRemover;

class NotifyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!gRoot.empty()) return;
    std::string pathText = qbtest::scratchPattern("qb-notify-test-XXXXXX");
    char* path = pathText.data();
    // mkdtemp fills in the pattern in place, so the path is copied to gRoot only afterwards.
    ASSERT_NE(mkdtemp(path), nullptr);
    gRoot = path;
    chmod(path, 0711);  // helpers that switch user reach their folders through it
    setenv("QB_NOTIFY_DIR", ownFolder().c_str(), 1);
    unsetenv("QB_NOTIFY_SYSTEM_DIR");
  }
};
// Registered during static initialisation, ahead of main; GoogleTest owns the object from then on.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new NotifyEnvironment);

}  // namespace

// Needs the environment's SetUp to have run, since gRoot is empty before that. The counter never
// goes back, so repeated runs in one process get new folders too.
std::string scratchFolder() {
  static int counter = 0;
  std::string path = gRoot + "/scratch-" + std::to_string(++counter);
  mkdir(path.c_str(), 0711);
  return path;
}
// Makes the home folder and hands it to `user`, which takes root when that is another user. The
// system folder is only named, not made.
UserAndSystemFolders userAndSystemFolders(uid_t user) {
  UserAndSystemFolders folders;
  folders.scratch = scratchFolder();
  folders.home = folders.scratch + "/home";
  folders.system = folders.scratch + "/system";
  EXPECT_EQ(mkdir(folders.home.c_str(), 0700), 0);
  EXPECT_EQ(chown(folders.home.c_str(), user, user), 0);
  return folders;
}

const std::string& testRoot() { return gRoot; }
std::string ownFolder() { return gRoot + "/own"; }

Helper::Helper(const std::vector<std::string>& env, const std::string& program) {
  std::vector<std::string> changes = env;
  changes.emplace_back("QB_NOTIFY_TEST_HELPER=1");
  qbtest::SpawnedSelf child = qbtest::spawnSelf(changes, program);
  pid_ = child.pid;
  in_ = child.input;
  out_ = child.output;
}

Helper::~Helper() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // Without a child there is nothing to reap, and kill with 0 or -1 would signal a whole group of
  // processes.
  if (pid_ <= 0) return;
  // Its input closed, the helper ends by itself.
  if (qbtest::waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) return;
  // A helper that did not end in time is killed, and the blocking wait then reaps it so that no
  // zombie is left.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// The deadline is set once, so output arriving in pieces does not extend it. The buffer is looked
// at before the clock: a line already read is returned even with a timeout of zero, and an
// unfinished one stays for the next call.
bool Helper::readLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0) return false;
    pollfd p = {out_, POLLIN, 0};
    // Clamped at zero because poll takes a negative timeout as no limit.
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[512];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// False means the line is an answer. "delivered 12" is kept as the number 12, read after the 10
// characters of the prefix; a "received" line is kept whole for waitForPayload to match.
bool Helper::keepEvent(const std::string& line) {
  if (line.rfind("delivered ", 0) == 0) delivered_.push_back(std::atoi(line.c_str() + 10));
  else if (line.rfind("received ", 0) == 0) received_.push_back(line);
  else return false;
  return true;
}

std::string Helper::request(const std::string& command) {
  std::string text = command + "\n";
  if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string line;
  // The ten seconds apply to each line, so events that come in before the answer start them anew.
  // An empty result stands for a failed write, a timeout or a helper that has gone.
  while (readLine(line, std::chrono::seconds(10)))
    if (!keepEvent(line)) return line;
  return "";
}

std::string Helper::waitForPayload(int observer, std::chrono::milliseconds timeout) {
  // The space at the end keeps observer 1 from matching the lines of observer 12.
  const std::string prefix = "received " + std::to_string(observer) + " ";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      if (it->rfind(prefix, 0) != 0) continue;
      // Copied before the erase, which invalidates the iterator. For "received 4 7 123" the caller
      // gets "7 123".
      std::string rest = it->substr(prefix.size());
      received_.erase(it);
      return rest;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string line;
    if (left.count() <= 0 || !readLine(line, left)) return "";
    (void)keepEvent(line);
  }
}

// Takes one delivery per call, so two deliveries need two calls. Those that arrived during an
// earlier request or wait count as well, and deliveries to other tokens stay kept.
bool Helper::waitForDelivery(int token, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto it = std::find(delivered_.begin(), delivered_.end(), token); it != delivered_.end()) {
      delivered_.erase(it);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string line;
    if (left.count() <= 0 || !readLine(line, left)) return false;
    (void)keepEvent(line);
  }
}

// Reads in what has already arrived without waiting, then counts without removing, so
// waitForDelivery can still take the same deliveries.
int Helper::deliveriesSeen(int token) {
  std::string line;
  while (readLine(line, std::chrono::milliseconds(0))) (void)keepEvent(line);
  return static_cast<int>(std::count(delivered_.begin(), delivered_.end(), token));
}

// "0 7" gives status 0 and value 7. An empty line, as a failed request returns, leaves both fields
// as Answer starts them.
Answer parse(const std::string& line) {
  Answer a;
  std::istringstream in(line);
  in >> a.status >> a.value;
  return a;
}

}  // namespace notifytest
