// quaybelld's record of a launched process: which audit token it keeps, and
// which changes of the stopped state let the process run — never another
// process that has the recorded process ID now.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/WaitUntil.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "QBSDLaunchedProcesses.h"
#include "System/AuditToken.h"

namespace {

// A child stopped by itself; the test reaps it.
struct StoppedChild {
  pid_t pid = -1;
  StoppedChild() {
    pid = ::fork();
    if (pid == 0) {
      ::raise(SIGSTOP);
      for (;;) ::pause();
    }
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
  }
  ~StoppedChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Whether the child has been continued. The code under test sends the
  // signal before it returns, and the kernel marks the child continued as
  // the signal is sent: the answer right after the call is final, and the
  // deadline only guards a yes on a loaded machine.
  bool continued(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return qbtest::waitUntil(
        [&] {
          int status = 0;
          return ::waitpid(pid, &status, WCONTINUED | WNOHANG) == pid && WIFCONTINUED(status);
        },
        deadline);
  }
  kr::Ref<KRDataRef> token() const {
    const audit_token_t t = sys::auditTokenForPid(pid).value();
    return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&t), sizeof t));
  }
};

kr::Ref<KRMutableDictionaryRef> dictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

qbsd::Application applicationFor(pid_t pid) {
  qbsd::Application app;
  app.pid = pid;
  app.low = 0x1000;
  app.information = dictionary();
  return app;
}

kr::Ref<KRDictionaryRef> stoppedState(KRTypeRef value) {
  kr::Ref<KRMutableDictionaryRef> change = dictionary();
  if (value) KRDictionarySetValue(change.get(), KRSTR("QBStoppedState"), value);
  KRDictionarySetValue(change.get(), KRSTR("KRBundleIdentifier"), KRSTR("com.example.App"));
  return change;
}

TEST(LaunchedProcesses, AClearedStoppedStateLetsTheRecordedProcessRun) {
  const int one = 1;
  const kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &one));
  struct Case {
    const char* name;
    KRTypeRef stopped;  // null: the change does not name it
    bool continued;
  };
  const Case cases[] = {
      {"cleared", kKRBooleanFalse, true},
      {"set", kKRBooleanTrue, false},
      {"a number is no stopped state", number.get(), true},
      {"not named", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoppedChild child;
    qbsd::Application app = applicationFor(child.pid);
    qbsd::keepLaunchAuditToken(app, child.token().get());
    qbsd::mergeClientInformation(app, stoppedState(c.stopped).get());
    EXPECT_EQ(child.continued(c.continued ? std::chrono::seconds(10) : std::chrono::milliseconds(0)), c.continued);
    EXPECT_TRUE(KREqual(KRDictionaryGetValue(app.information.get(), KRSTR("KRBundleIdentifier")), KRSTR("com.example.App")));
  }
}

TEST(LaunchedProcesses, OnlyTheAnnouncedProcesssOwnTokenIsKeptAndNoClientChangesIt) {
  StoppedChild child, other;
  qbsd::Application app = applicationFor(child.pid);
  const kr::Ref<KRDataRef> own = child.token();
  const kr::Ref<KRDataRef> others = other.token();
  const kr::Ref<KRDataRef> short_ = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("12345"), 5));
  for (KRTypeRef refused : {static_cast<KRTypeRef>(others.get()), static_cast<KRTypeRef>(short_.get()),
                            static_cast<KRTypeRef>(KRSTR("token"))}) {
    qbsd::keepLaunchAuditToken(app, refused);
    EXPECT_FALSE(KRDictionaryGetValue(app.information.get(), KRSTR("QBAuditToken")));
  }
  qbsd::keepLaunchAuditToken(app, own.get());
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(app.information.get(), KRSTR("QBAuditToken")), own.get()));
  // A later announcement without a token, or with another's, keeps it.
  qbsd::keepLaunchAuditToken(app, nullptr);
  qbsd::keepLaunchAuditToken(app, others.get());
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(app.information.get(), KRSTR("QBAuditToken")), own.get()));

  kr::Ref<KRMutableDictionaryRef> change = dictionary();
  for (const char* key : {"QBAuditToken", "QBASN", "pid", "ChangeCount"}) {
    EXPECT_TRUE(qbsd::daemonOwnedKey(kr::makeString(key).get())) << key;
    KRDictionarySetValue(change.get(), kr::makeString(key).get(), others.get());
  }
  qbsd::mergeClientInformation(app, change.get());
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(app.information.get(), KRSTR("QBAuditToken")), own.get()));
  EXPECT_EQ(KRDictionaryGetCount(app.information.get()), 1);
}

// The record's process ID now names another process (the recorded one has
// gone and its ID was given again): the kept token tells them apart.
TEST(LaunchedProcesses, AProcessThatTookTheRecordedIDIsNotContinued) {
  StoppedChild recorded, newcomer;
  qbsd::Application app = applicationFor(recorded.pid);
  qbsd::keepLaunchAuditToken(app, recorded.token().get());
  app.pid = newcomer.pid;
  qbsd::mergeClientInformation(app, stoppedState(kKRBooleanFalse).get());
  EXPECT_FALSE(newcomer.continued(std::chrono::milliseconds(0)));
  EXPECT_FALSE(recorded.continued(std::chrono::milliseconds(0))) << "nor the recorded process, whose ID the record no longer holds";
}

}  // namespace
