// A notify folder that is removed or replaced while processes use it: every
// process follows the folder at the path, so processes started before and
// after still hear each other, and a post that reaches nobody says so.
#include "Notify/Notify.h"

#include "NotifyHelper.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using notifytest::Helper;
using notifytest::parse;
using notifytest::scratchFolder;

namespace fs = std::filesystem;

const std::string kFailed = std::to_string(NOTIFY_STATUS_FAILED);

std::string token(Helper& helper, const std::string& command) {
  auto answer = parse(helper.request(command));
  EXPECT_EQ(answer.status, NOTIFY_STATUS_OK) << command;
  return std::to_string(answer.value);
}

struct Removal {
  const char* what;
  std::function<void(const std::string& folder)> apply;
  bool stateCarried;  // whether the names' files are made again with their states
};

const Removal kRemovals[] = {
    {"removed", [](const std::string& f) { fs::remove_all(f); }, true},
    {"renamed away", [](const std::string& f) { fs::rename(f, f + ".old"); }, true},
    {"replaced by an empty folder",
     [](const std::string& f) {
       fs::rename(f, f + ".old");
       mkdir(f.c_str(), 0700);
     },
     true},
    {"emptied", [](const std::string& f) { for (const auto& e : fs::directory_iterator(f)) fs::remove(e.path()); },
     false},
    {"the name's file removed", [](const std::string& f) { fs::remove(f + "/com.orvane.Quaybell.database"); }, false},
};

// Waits for the deliveries still on their way to the token, and drops them.
void drain(Helper& helper, int token) {
  while (helper.waitForDelivery(token, std::chrono::milliseconds(150))) {
  }
}

// A process that was there before the removal (`early`) and one started
// after it (`late`) hear each other, whichever of them notices first.
TEST(NotifyFolderRemoval, ProcessesBeforeAndAfterStillHearEachOther) {
  for (const Removal& removal : kRemovals) {
    SCOPED_TRACE(removal.what);
    const std::string folder = scratchFolder() + "/notify";
    Helper early({"QB_NOTIFY_DIR=" + folder});
    const std::string check = token(early, "check-register com.orvane.Quaybell.database");
    const int dispatch = std::stoi(token(early, "dispatch-register com.orvane.Quaybell.database"));
    const std::string state = token(early, "check-register com.orvane.Quaybell.state");
    ASSERT_EQ(early.request("set " + state + " 7"), "0");

    // The process that was there notices at its post.
    removal.apply(folder);
    EXPECT_EQ(early.request("post com.orvane.Quaybell.database"), "0");
    EXPECT_TRUE(early.waitForDelivery(dispatch));
    EXPECT_EQ(early.request("check " + check), "0 1");
    drain(early, dispatch);
    {
      Helper late({"QB_NOTIFY_DIR=" + folder});
      const int lateDispatch = std::stoi(token(late, "dispatch-register com.orvane.Quaybell.database"));
      if (removal.stateCarried) {
        const std::string lateState = token(late, "check-register com.orvane.Quaybell.state");
        EXPECT_EQ(late.request("get " + lateState), "0 7") << "the state lives on in the new folder";
      }
      EXPECT_EQ(early.request("post com.orvane.Quaybell.database"), "0");
      EXPECT_TRUE(late.waitForDelivery(lateDispatch)) << "early to late";
      drain(early, dispatch);
      EXPECT_EQ(early.request("check " + check), "0 1");
      EXPECT_EQ(late.request("post com.orvane.Quaybell.database"), "0");
      EXPECT_TRUE(early.waitForDelivery(dispatch)) << "late to early";
      EXPECT_EQ(early.request("check " + check), "0 1");
    }

    // The process that was there notices through its watcher, without a
    // post of its own: the new process makes the folder again.
    fs::remove_all(folder + ".old");
    removal.apply(folder);
    Helper late({"QB_NOTIFY_DIR=" + folder});
    const int lateDispatch = std::stoi(token(late, "dispatch-register com.orvane.Quaybell.database"));
    if (removal.stateCarried) {
      EXPECT_TRUE(early.waitForDelivery(dispatch)) << "following the folder is told as a change";
      EXPECT_TRUE(qbtest::waitUntil([&] { return early.request("check " + check) == "0 1"; }));
      drain(early, dispatch);
      EXPECT_EQ(early.request("check " + check), "0 0") << "one change, then quiet";
      EXPECT_EQ(early.request("get " + state), "0 7");
    }
    EXPECT_EQ(late.request("post com.orvane.Quaybell.database"), "0");
    EXPECT_TRUE(early.waitForDelivery(dispatch)) << "late to early";
    EXPECT_TRUE(qbtest::waitUntil([&] { return early.request("check " + check) == "0 1"; }));
    EXPECT_EQ(early.request("post com.orvane.Quaybell.database"), "0");
    EXPECT_TRUE(late.waitForDelivery(lateDispatch)) << "early to late";
    fs::remove_all(folder + ".old");
  }
}

// Holds a helper's watcher thread (named "notify-watcher") in a ptrace stop
// while the rest of the process runs on, as a loaded machine may leave that
// thread unscheduled for a while; the destructor lets it run again. It is
// held only while it waits for events, so that it holds no lock then.
class HeldWatcher {
 public:
  explicit HeldWatcher(pid_t pid) {
    // The thread names itself once it runs, which may be a while after it
    // was started.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    (void)qbtest::waitUntil([&] {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "notify-watcher") tid_ = std::stoi(task.path().filename());
      }
      return tid_ > 0;
    });
    if (tid_ <= 0) return;
    if (ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
      // A machine may not let a process trace even its own child (a
      // container's system-call filter, a tracing policy).
      traceable_ = errno != EPERM && errno != EACCES && errno != ENOSYS;
      tid_ = -1;
      return;
    }
    // Stopped, and let go again, until it is caught inside its wait (or can
    // no longer be stopped).
    (void)qbtest::waitUntil([&] {
      if (stopped_) {
        ptrace(PTRACE_CONT, tid_, nullptr, nullptr);
        stopped_ = false;
      }
      if (!stop()) return true;
      held_ = waitingForEvents();
      return held_;
    });
  }
  // A thread is let go from a stop only; one that stays traced would keep
  // the process from being reaped.
  ~HeldWatcher() {
    if (tid_ > 0 && (stopped_ || stop())) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  HeldWatcher(const HeldWatcher&) = delete;
  HeldWatcher& operator=(const HeldWatcher&) = delete;
  bool held() const { return held_; }
  bool traceable() const { return traceable_; }

 private:
  bool stop() {
    int status = 0;
    stopped_ = ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 && waitpid(tid_, &status, __WALL) == tid_;
    return stopped_;
  }
  // Stopped inside poll: the first field of /proc/<tid>/syscall.
  bool waitingForEvents() const {
    std::ifstream in("/proc/" + std::to_string(tid_) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
  }

  pid_t tid_ = -1;
  bool stopped_ = false;
  bool held_ = false;
  bool traceable_ = true;
};

// A post right after the folder was renamed away or replaced follows the
// folder even when the process's watcher thread has not run since. A process
// that registered at the path in between hears the post.
TEST(NotifyFolderRemoval, APostFollowsAFolderChangeTheWatcherHasNotReadYet) {
  for (const Removal& removal : {kRemovals[1], kRemovals[2]}) {
    SCOPED_TRACE(removal.what);
    const std::string folder = scratchFolder() + "/notify";
    Helper early({"QB_NOTIFY_DIR=" + folder});
    const int dispatch = std::stoi(token(early, "dispatch-register com.orvane.Quaybell.database"));
    HeldWatcher held(early.pid());
    if (!held.traceable()) GTEST_SKIP() << "this machine does not let a process trace its child's threads";
    ASSERT_TRUE(held.held()) << "the watcher thread stopped";

    removal.apply(folder);
    Helper late({"QB_NOTIFY_DIR=" + folder});
    const int lateDispatch = std::stoi(token(late, "dispatch-register com.orvane.Quaybell.database"));
    EXPECT_EQ(early.request("post com.orvane.Quaybell.database"), "0");
    EXPECT_TRUE(late.waitForDelivery(lateDispatch)) << "the post went to the folder at the path";
    EXPECT_TRUE(early.waitForDelivery(dispatch));
    fs::remove_all(folder + ".old");
  }
}

// A user's process watches root's folder too: when that folder is removed
// and root's next process makes it again, the user hears root again. The
// user sees the removal in the folder's parent, or, where it may not read
// the parent, at the folder's path, which it looks at every second.
TEST(NotifyFolderRemoval, UsersFollowTheSystemFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  constexpr uid_t kNobody = 65534;
  for (const mode_t parentMode : {0755, 0711}) {
    SCOPED_TRACE(parentMode == 0755 ? "a parent the user can read" : "a parent the user cannot read");
    const std::string scratch = scratchFolder();
    ASSERT_EQ(chmod(scratch.c_str(), parentMode), 0);
    const std::string system = scratch + "/system";
    const std::string home = scratch + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    {
      Helper root({"QB_NOTIFY_DIR=" + system});
      EXPECT_EQ(root.request("post com.orvane.os-eligibility-domain.change"), "0");
    }
    Helper user({"QB_NOTIFY_DIR=" + home + "/notify", "QB_NOTIFY_SYSTEM_DIR=" + system});
    ASSERT_EQ(user.request("setuid " + std::to_string(kNobody)), "ok");
    const std::string check = token(user, "check-register com.orvane.os-eligibility-domain.change");
    const int dispatch = std::stoi(token(user, "dispatch-register com.orvane.os-eligibility-domain.change"));

    fs::remove_all(system);
    Helper root({"QB_NOTIFY_DIR=" + system});
    EXPECT_EQ(root.request("post com.orvane.os-eligibility-domain.change"), "0");
    EXPECT_TRUE(user.waitForDelivery(dispatch));
    EXPECT_TRUE(qbtest::waitUntil([&] { return user.request("check " + check) == "0 1"; }));
    drain(user, dispatch);
    EXPECT_EQ(root.request("post com.orvane.os-eligibility-domain.change"), "0");
    EXPECT_TRUE(user.waitForDelivery(dispatch)) << "root's posts into the new folder";
    EXPECT_EQ(user.request("check " + check), "0 1");
  }
}

// A post that reaches no folder others can use fails instead of reporting
// success. A removed folder fails the very next post; one that was renamed
// away is seen by the watcher, and fails the posts after that.
TEST(NotifyFolderRemoval, PostsThatReachNobodyFail) {
  const struct {
    const char* what;
    std::function<void(const std::string& parent, const std::string& folder)> apply;
    bool atOnce;
  } cases[] = {
      {"the folder and its parent removed",
       [](const std::string& parent, const std::string&) { fs::remove_all(parent); }, true},
      {"the folder replaced by one that others can write",
       [](const std::string& parent, const std::string& folder) {
         // Made open to others before it takes the folder's place, so that
         // no one can see it at the folder's path while it is still 0700.
         const std::string open = parent + "/open";
         mkdir(open.c_str(), 0700);
         chmod(open.c_str(), 0777);
         fs::remove_all(folder);
         fs::rename(open, folder);
       },
       true},
      {"the folder replaced by a link",
       [](const std::string& parent, const std::string& folder) {
         fs::rename(folder, parent + "/elsewhere");
         fs::create_directory_symlink(parent + "/elsewhere", folder);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = scratchFolder() + "/parent";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    const std::string folder = parent + "/notify";
    Helper helper({"QB_NOTIFY_DIR=" + folder});
    const std::string check = token(helper, "check-register some.name");
    EXPECT_EQ(helper.request("post some.name"), "0");
    c.apply(parent, folder);
    if (c.atOnce) {
      EXPECT_EQ(helper.request("post some.name"), kFailed);
    } else {
      EXPECT_TRUE(qbtest::waitUntil([&] { return helper.request("post some.name") == kFailed; }));
    }
    EXPECT_EQ(helper.request("post some.name"), kFailed);
    EXPECT_EQ(helper.request("post other.name"), kFailed) << "a name new to the process";
    EXPECT_EQ(helper.request("check " + check), "0 1") << "the tokens still answer";
  }
}

}  // namespace
