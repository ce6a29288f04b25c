// quaybelld's refusals: each is logged as every service's refusal, naming
// the command, the peer's process ID and effective user and the reason, and
// answered with "success" false and its error. The activation-token commands
// with a token that is missing, unknown or edited, the unknown command and
// a session of another user.
#include <gtest/gtest.h>

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Log/Sink.h"
#include "QBSDaemon.h"
#include "Support/LogCapture.h"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

struct FreshDaemon {
  FreshDaemon() { qbsd::State::shared().resetForTesting(); }
  ~FreshDaemon() { qbsd::State::shared().resetForTesting(); }
};

// The peer is this process (its start time is what a token records).
qbsd::Peer thisProcess() {
  qbsd::Peer peer;
  peer.pid = ::getpid();
  peer.uid = ::geteuid();
  peer.gid = ::getegid();
  peer.greetedSession = 41;
  return peer;
}

struct Answer {
  bool success = false;
  int64_t error = 0;
  dwq_object_t token = nullptr;  // the reply's "token", retained
};

// Sends `command` with what `fill` sets on the message.
Answer ask(qbsd::Peer& peer, int64_t command, const std::function<void(dwq_object_t)>& fill = {}) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(message, "command", command);
  if (fill) fill(message);
  dwq_object_t reply = dwq_dictionary_create(nullptr, nullptr, 0);
  (void)qbsd::dispatchMessage(peer, message, reply);
  Answer answer{dwq_dictionary_get_bool(reply, "success"), dwq_dictionary_get_int64(reply, "error"), nullptr};
  if (dwq_object_t token = dwq_dictionary_get_value(reply, "token")) answer.token = dwq_retain(token);
  dwq_release(reply);
  dwq_release(message);
  return answer;
}

// A copy of `token` with `key` set to `value`.
dwq_object_t edited(dwq_object_t token, const char* key, int64_t value) {
  dwq_object_t copy = dwq_copy(token);
  dwq_dictionary_set_int64(copy, key, value);
  return copy;
}

void setToken(dwq_object_t message, dwq_object_t token) { dwq_dictionary_set_value(message, "token", token); }

TEST(QuaybelldRefusals, AreLoggedWithThePeerAndAnsweredWithTheirError) {
  FreshDaemon daemon;
  qbsd::Peer peer = thisProcess();
  const Answer read = ask(peer, 1000);
  ASSERT_TRUE(read.success) << read.error;
  ASSERT_NE(read.token, nullptr);
  dwq_object_t unknown = edited(read.token, "tokenIdentifier", 0x7ffffff0);
  dwq_object_t otherIssuer = edited(read.token, "pid", ::getpid() + 1);
  dwq_object_t notADictionary = dwq_string_create("token");

  const struct {
    const char* what;
    int64_t command;
    std::function<void(dwq_object_t)> fill;
    const char* reason;
    int64_t error;
  } rows[] = {
      {"a donation without a token", 1010, {}, "it carries no token dictionary", qbsd::kBadArgument},
      {"a token that is no dictionary", 1010, [&](dwq_object_t m) { setToken(m, notADictionary); },
       "it carries no token dictionary", qbsd::kBadArgument},
      {"an identifier the daemon never handed out", 1010, [&](dwq_object_t m) { setToken(m, unknown); },
       "no live token of its user has that identifier", qbsd::kBadArgument},
      {"a token edited to name another issuer", 1010, [&](dwq_object_t m) { setToken(m, otherIssuer); },
       "the token is not the one the daemon handed out", qbsd::kBadArgument},
      {"a validity question without a target", 1020, [&](dwq_object_t m) { setToken(m, read.token); },
       "it names no target process", qbsd::kBadArgument},
      {"an invalidation without an identifier", 1030, {}, "it names no token identifier", qbsd::kBadArgument},
      {"an invalidation of an unknown identifier", 1030,
       [](dwq_object_t m) { dwq_dictionary_set_uint64(m, "tokenIdentifier", 0x7ffffff0); },
       "no live token of its user has that identifier", qbsd::kBadArgument},
      {"a command nobody serves", 987654, {}, "there is no such command", qbsd::kNotCarriedOut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Log::CaptureSink sink;
    const Answer answer = ask(peer, row.command, row.fill);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, row.error);
    const std::string line = "quaybelld refused command " + std::to_string(row.command) + " from pid " +
                             std::to_string(::getpid()) + " (euid " + std::to_string(::geteuid()) +
                             "): " + row.reason;
    EXPECT_TRUE(qbtest::logged(sink, line)) << line;
  }

  // The token itself still serves its issuer: what was refused changed nothing.
  Log::CaptureSink sink;
  const Answer donated = ask(peer, 1010, [&](dwq_object_t m) { setToken(m, read.token); });
  EXPECT_TRUE(donated.success) << donated.error;
  EXPECT_FALSE(qbtest::logged(sink, "quaybelld refused"));

  dwq_release(notADictionary);
  dwq_release(otherIssuer);
  dwq_release(unknown);
  dwq_release(read.token);
}

// A session of another user is refused with the line and -54, whichever
// command asks for it.
TEST(QuaybelldRefusals, ASessionOfAnotherUser) {
  FreshDaemon daemon;
  qbsd::Peer owner = thisProcess();
  owner.uid = 65533;
  qbsd::Peer other = thisProcess();
  other.uid = 65534;
  ASSERT_TRUE(ask(owner, 300, [](dwq_object_t m) { dwq_dictionary_set_int64(m, "session", 41); }).success);
  for (const int64_t command : {int64_t(300), int64_t(1000)}) {
    SCOPED_TRACE(command);
    Log::CaptureSink sink;
    const Answer answer = ask(other, command, [](dwq_object_t m) { dwq_dictionary_set_int64(m, "session", 41); });
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, qbsd::kNotPermitted);
    const std::string line = "quaybelld refused command " + std::to_string(command) + " from pid " +
                             std::to_string(::getpid()) + " (euid 65534): the session is another user's";
    EXPECT_TRUE(qbtest::logged(sink, line)) << line;
  }
}

}  // namespace
