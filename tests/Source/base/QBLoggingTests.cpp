#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Dispatch/Semaphore.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/CrashReport.h"
#include "Log/Sink.h"
#include "Support/WaitUntil.h"
#include "base/QBLogging.h"

namespace {

using kr::Ref;

class QBLogging : public ::testing::Test {
 protected:
  void SetUp() override { Log::setPrivateDataShown(true); }
  void TearDown() override {
    Log::setPrivateDataShown(false);
    Quaybell::defaultCrashMessageSlot().clearNow();
  }
};

TEST_F(QBLogging, GettersNameTheirCategories) {
  const struct {
    const Log::Handle* handle;
    const char* category;
  } cases[] = {
      {_QBDefaultLog(), "default"},
      {_QBAppCheckInLog(), "appcheckin"},
      {_QBExtensionsLog(), "extensions"},
      {_QBInstallLog(), "appinstallation"},
      {_QBProgressLog(), "progress"},
      {_QBDisseminationLog(), "dissemination"},
      {_QBDataSeparationLog(), "datasep"},
      {_QBDatabaseGetLog(), "db"},
      {_QBOpenLog(), "open"},
      {_QBRecordLog(), "record"},
      {_QBEnumeratorLog(), "enumeration"},
      {_QBRegistrationLog(), "registration"},
      {_QBTemplateAppLog(), "templateapp"},
      {_QBBindingLog(), "binding"},
      {_QBVXUILog(), "vxui"},
      {_QBErrorLog(), "error"},
      {Quaybell::rqeLog(), "rqe"},
      {Quaybell::notificationsLog(), "notifications"},
      {Quaybell::qbRQELog(0), "rqe"},
      {Quaybell::qbRQELog(1), "verbose"},
      {Quaybell::qbRQELog(7), "rqe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_STREQ(c.handle->subsystem(), "com.orvane.quaybell");
    EXPECT_STREQ(c.handle->category(), c.category);
  }
  EXPECT_EQ(_QBDefaultLog(), _QBDefaultLog());
}

TEST_F(QBLogging, SeverityChoosesTheLogType) {
  const struct {
    int32_t severity;
    Log::Level level;
  } cases[] = {
      {0, Log::Level::Fault},   {1, Log::Level::Fault},   {2, Log::Level::Fault},    {3, Log::Level::Error},
      {4, Log::Level::Default}, {5, Log::Level::Default}, {6, Log::Level::Info},     {7, Log::Level::Debug},
      {8, Log::Level::Default}, {9, Log::Level::Default}, {-1, Log::Level::Default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    Log::CaptureSink sink;
    _QBLog(c.severity, "message %d", c.severity);
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "rqe");
    EXPECT_EQ(entries[0].level, c.level);
    EXPECT_EQ(entries[0].text, "message " + std::to_string(c.severity));
  }
}

TEST_F(QBLogging, LogTextIsPrivateCutAndNeverEmpty) {
  Log::CaptureSink sink;
  _QBLog(3, "%s", "");
  EXPECT_TRUE(sink.entries().empty());

  const std::string big(10000, 'x');
  _QBLog(3, "%s", big.c_str());
  ASSERT_EQ(sink.texts().size(), 1u);
  EXPECT_EQ(sink.texts()[0].size(), 8191u);
  EXPECT_EQ(sink.texts()[0].find_first_not_of('x'), std::string::npos);

  sink.clear();
  Log::setPrivateDataShown(false);
  _QBLog(3, "secret %d", 1);
  ASSERT_EQ(sink.texts().size(), 1u);
  EXPECT_EQ(sink.texts()[0], "<private>");
}

TEST_F(QBLogging, LogOfADisabledTypeFormatsNothing) {
  Log::CaptureSink sink(Log::Level::Error);
  _QBLog(7, "%s", "debug text");
  _QBLog(6, "%s", "info text");
  EXPECT_TRUE(sink.entries().empty());
}

TEST_F(QBLogging, CrashMessageKeepsTheLatestCopy) {
  _QBSetCrashMessage(nullptr);
  EXPECT_EQ(Log::crashReportMessage(), nullptr);

  _QBSetCrashMessage(KRSTR("A"));
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "A");
  _QBSetCrashMessage(KRSTR("B"));
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "B");
  EXPECT_STREQ(Quaybell::defaultCrashMessageSlot().current(), "B");
  _QBClearCrashMessage();
  EXPECT_EQ(Log::crashReportMessage(), nullptr);

  _QBSetFaultscribeMessage(KRSTR("now"));
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "now");
}

TEST_F(QBLogging, CrashMessageIsLoggedAtDebugLevel) {
  Log::CaptureSink sink;
  _QBSetCrashMessage(KRSTR("Quaybell: registering /A.app"));
  const auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, "default");
  EXPECT_EQ(entries[0].level, Log::Level::Debug);
  EXPECT_EQ(entries[0].text, "Quaybell: registering /A.app");
}

TEST_F(QBLogging, EachSlotWritesTheOneMessageAndClearsOnlyWithItsOwnValue) {
  static Quaybell::CrashMessageSlot first;
  static Quaybell::CrashMessageSlot second;
  first.set(KRSTR("first"));
  second.set(KRSTR("second"));
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "second");
  second.clear();
  EXPECT_EQ(Log::crashReportMessage(), nullptr);
  EXPECT_STREQ(first.current(), "first");  // not withdrawn by the other slot's clear
  first.set(KRSTR("first again"));
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "first again");
  first.clear();
}

TEST_F(QBLogging, ClearAfterDelayReturnsAtOnceAndClearsLater) {
  _QBSetCrashMessage(KRSTR("slow"));
  // The slot's queue stays busy until the message has been checked, so the
  // clear cannot come first however late this thread runs; arming the clear
  // must still return at once.
  const dispatch::Semaphore checked = dispatch::Semaphore::create(0);
  Quaybell::defaultCrashMessageSlot().queue().async([checked] { (void)checked.wait(); });
  _QBClearCrashMessageAfterDelay(0.05);
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "slow");
  checked.signal();
  // The clear comes once its time has passed.
  EXPECT_TRUE(qbtest::waitUntil([] { return !Log::crashReportMessage(); })) << "the message was never cleared";
}

TEST_F(QBLogging, ConcurrentSettersLeaveOneOfTheirMessages) {
  static Quaybell::CrashMessageSlot slot;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      const std::string text = "thread " + std::to_string(t);
      for (int i = 0; i < 500; ++i) slot.setNow(text.c_str());
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(slot.current(), nullptr);
  EXPECT_EQ(std::string(slot.current()).rfind("thread ", 0), 0u);
  EXPECT_EQ(Log::crashReportMessage(), slot.current());
  slot.clearNow();
}

// Writers replace and free messages while readers read them under holds:
// every text a reader sees is whole (the sanitizer builds also see any read
// of a freed string).
TEST_F(QBLogging, ReadersUnderAHoldNeverSeeAFreedMessage) {
  static Quaybell::CrashMessageSlot slot;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (writing.load()) {
        const Log::CrashReportMessageHold hold;
        if (const char* text = hold.message(); text && std::string_view(text) != "writer 0 with a longer text" &&
                                               std::string_view(text) != "writer 1 with a longer text")
          torn.fetch_add(1);
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([w] {
      const std::string text = "writer " + std::to_string(w) + " with a longer text";
      for (int i = 0; i < 2000; ++i) {
        slot.setNow(text.c_str());
        if (i % 3 == 0) slot.clearNow();
      }
    });
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  slot.clearNow();
}

TEST_F(QBLogging, InformationStringBecomesTheMessageUntilWithdrawn) {
  Quaybell::LogStatusSetCrashLogInformationString(3, "no session for %s (%d)", "user", 501);
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "no session for user (501)");
  Quaybell::LogStatusSetCrashLogInformationString(3, "%s", "a longer message than the one before it");
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "a longer message than the one before it");
  Quaybell::LogStatusSetCrashLogInformationString(3, nullptr);
  EXPECT_EQ(Log::crashReportMessage(), nullptr);

  // Withdrawing leaves another writer's message alone.
  Quaybell::LogStatusSetCrashLogInformationString(3, "%s", "mine");
  _QBSetFaultscribeMessage(KRSTR("someone else's"));
  Quaybell::LogStatusSetCrashLogInformationString(3, nullptr);
  EXPECT_STREQ(Log::CrashReportMessageHold().message(), "someone else's");
}

TEST_F(QBLogging, LoggableURLs) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"mailto:someone@example.com", "mailto:..."},
      {"https://user:secret@example.com/path?q=1", "https:..."},
      {"file:///Applications/Some%20App.app/", "/Applications/Some App.app"},
      {"file:///tmp/a.txt", "/tmp/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(c.url), nullptr));
    ASSERT_TRUE(url);
    EXPECT_EQ(kr::utf8(Quaybell::loggableURL(url)), c.expected);
  }
}

TEST_F(QBLogging, BacktraceLinesGiveTheirSymbolPart) {
  const struct {
    const char* line;
    const char* part;
  } cases[] = {
      {"./test_Source_base(main+0x1a) [0x55d0c0a2b1a0]", "main+0x1a"},
      {"/lib/x86_64-linux-gnu/libc.so.6(+0x29d90) [0x7f4e2a829d90]", "+0x29d90"},
      {"/lib/libQuaybell.so(_QBLog+0x44) [0x7f00]", "_QBLog+0x44"},
      {"./prog() [0x401000]", ""},
      {"[0x401000]", ""},
      {"broken(line", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Quaybell::backtraceSymbolPart(c.line), c.part);
  }
}

TEST_F(QBLogging, BacktraceJoinsFramesWithoutAddresses) {
  const std::string trace = Quaybell::backtraceString();
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(trace.find(" / "), std::string::npos);
  EXPECT_EQ(trace.find('['), std::string::npos);
  EXPECT_EQ(kr::utf8(Quaybell::copyBacktraceString()).find('['), std::string_view::npos);
}

std::string hexName(int fd) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%x:", fd);
  return buffer;
}

TEST_F(QBLogging, PortsDescribeTheirRights) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int poller = epoll_create1(0);
  int deadPipe[2];
  ASSERT_EQ(pipe(deadPipe), 0);
  close(deadPipe[0]);
  int closed[2];
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);
  close(closed[1]);

  const struct {
    const char* what;
    int port;
    std::string expected;
  } cases[] = {
      {"null", Quaybell::kPortNull, "(PORT_NULL)"},
      {"send", pipeFds[1], hexName(pipeFds[1]) + "PORT_RIGHT_SEND=1,"},
      {"receive", pipeFds[0], hexName(pipeFds[0]) + "PORT_RIGHT_RECEIVE=1,"},
      {"both", pair[0], hexName(pair[0]) + "PORT_RIGHT_SEND=1,PORT_RIGHT_RECEIVE=1,"},
      {"set", poller, hexName(poller) + "PORT_RIGHT_PORT_SET=1,"},
      {"dead", deadPipe[1], hexName(deadPipe[1]) + "PORT_RIGHT_DEAD_NAME=1,"},
      {"not open", closed[1], hexName(closed[1])},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quaybell::portAsString(c.port), c.expected);
  }
  for (int fd : {pipeFds[0], pipeFds[1], pair[0], pair[1], poller, deadPipe[1]}) close(fd);
}

TEST_F(QBLogging, RegistrationWarningsNameThePath) {
  Log::CaptureSink sink;
  _QBRegistrationWarningPath(KRSTR("/Applications/A.app"), KRSTR("no executable"));
  _QBRegistrationWarningPath(KRSTR("/Applications/B.app"), nullptr);
  const auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "*** Registration warnings for /Applications/A.app:");
  EXPECT_EQ(texts[1], "    no executable");
  EXPECT_EQ(texts[2], "*** Registration warnings for /Applications/B.app:");
}

}  // namespace
