// The session a request of quaybelld works on, as its dispatcher decides it
// for a peer whose identity the test sets (the daemon takes it from the
// kernel): in the instance other users reach, a non-root peer's session is
// the kernel's; in a user's own instance the numbers its messages name count,
// up to a bound of sessions per user.
#include <gtest/gtest.h>

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "QBSDaemon.h"

#include <cstdint>
#include <string>

namespace {

// The state and the instance's kind as a test leaves them.
struct FreshDaemon {
  explicit FreshDaemon(bool servesOtherUsers) {
    qbsd::State::shared().resetForTesting();
    qbsd::setServesOtherUsers(servesOtherUsers);
  }
  ~FreshDaemon() {
    qbsd::State::shared().resetForTesting();
    qbsd::setServesOtherUsers(false);
  }
};

// The peer's request for the front application of `session`: 0 when it was
// served, else its error.
int64_t askFront(qbsd::Peer& peer, int64_t session) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(message, "command", 300);
  dwq_dictionary_set_int64(message, "session", session);
  dwq_object_t reply = dwq_dictionary_create(nullptr, nullptr, 0);
  (void)qbsd::dispatchMessage(peer, message, reply);
  const int64_t answer = dwq_dictionary_get_bool(reply, "success") ? 0 : dwq_dictionary_get_int64(reply, "error");
  dwq_release(reply);
  dwq_release(message);
  return answer;
}

qbsd::Peer peerOf(uid_t uid, QBSessionID kernelSession, QBSessionID greeted) {
  qbsd::Peer peer;
  peer.pid = 4242;
  peer.uid = uid;
  peer.gid = uid;
  peer.kernelSession = kernelSession;
  peer.greetedSession = greeted;
  return peer;
}

uid_t ownerOf(QBSessionID id) {
  const qbsd::Session* session = qbsd::State::shared().findSession(id);
  return session ? session->owner : uid_t(-1);
}

TEST(QuaybelldSessions, TheKernelsSessionInTheInstanceOtherUsersReach) {
  FreshDaemon daemon(true);
  qbsd::Peer user = peerOf(65534, 9, 77);  // it greeted with a number of its choice
  qbsd::Peer root = peerOf(0, 9, 5);
  const struct {
    const char* what;
    qbsd::Peer* peer;
    int64_t session;
    int64_t answer;
    QBSessionID servedIn;  // 0: none
  } cases[] = {
      {"its own number", &user, 9, 0, 9},
      {"-1 is its own, not the greeted one", &user, -1, 0, 9},
      {"-2 is its own", &user, -2, 0, 9},
      {"the number it greeted with", &user, 77, qbsd::kNotPermitted, 0},
      {"another number", &user, 10, qbsd::kNotPermitted, 0},
      {"root names any", &root, 10, 0, 10},
      {"root's -1 is the one it greeted with", &root, -1, 0, 5},
      {"another user's number that root made", &user, 10, qbsd::kNotPermitted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(askFront(*c.peer, c.session), c.answer);
    if (c.servedIn) {
      EXPECT_EQ(ownerOf(c.servedIn), c.servedIn == 9 ? user.uid : root.uid);
    }
  }
  EXPECT_EQ(qbsd::State::shared().findSession(77), nullptr) << "a refused number makes no session";
}

TEST(QuaybelldSessions, AUsersOwnInstanceTakesTheNumbersItNamesUpToABound) {
  FreshDaemon daemon(false);
  qbsd::Peer user = peerOf(65534, 9, 77);
  EXPECT_EQ(askFront(user, -1), 0);
  EXPECT_NE(qbsd::State::shared().findSession(77), nullptr) << "-1 is the session it greeted with";
  size_t served = 1;
  for (int64_t number = 700000; number < 700000 + 40; ++number) {
    const int64_t answer = askFront(user, number);
    if (answer == 0) {
      ++served;
    } else {
      EXPECT_EQ(answer, qbsd::kNotPermitted);
    }
  }
  EXPECT_EQ(served, qbsd::State::kMaxSessionsPerUser);
  EXPECT_EQ(askFront(user, 700000), 0) << "the sessions it has still serve it";
  qbsd::Peer root = peerOf(0, 9, 5);
  for (int64_t number = 800000; number < 800000 + 40; ++number) EXPECT_EQ(askFront(root, number), 0) << number;
}

}  // namespace
