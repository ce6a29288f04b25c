/*
 * Checks how a NotifyToken owns a registration with the Notify layer: RegisterCheck or
 * RegisterDispatch makes it, a move hands it on, and cancel or the last owner's destruction ends
 * it. A token that holds nothing has the number -1. Posts and state reach tokens through the
 * registered name, which a check token polls with checkValue and a dispatch token answers by
 * running a handler on its queue. The fixture must choose the notification folder before a test
 * registers its first name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "BaseTestSupport.h"
#include "Kelvane/KRString.h"
#include "Notify/Notify.h"
#include "base/NotifyToken.h"

namespace {

using Quaybell::notifyd::NotifyToken;

class NotifyTokens : public ::testing::Test {
 protected:
  void SetUp() override { qbtest::useOwnNotifyFolder(); }
  // A name no other test of this process uses.
  kr::Ref<KRStringRef> uniqueName(const char* what) {
    // The process ID keeps test processes that share a notification folder from receiving each
    // other's posts.
    return kr::makeString(std::string("com.orvane.Quaybell.test.") + what + "." + std::to_string(getpid()));
  }
};

TEST_F(NotifyTokens, AFailedRegistrationHoldsNothing) {
  for (KRStringRef bad : {KRSTR(""), KRSTR("with/slash"), static_cast<KRStringRef>(nullptr)}) {
    NotifyToken token = NotifyToken::RegisterCheck(bad);
    EXPECT_EQ(token.token(), -1);
    EXPECT_FALSE(token.checkValue().has_value());
    EXPECT_FALSE(token.getState().has_value());
    // setState returns a status in which 0 is success, so an empty token must give something else.
    EXPECT_NE(token.setState(1), 0u);
    token.cancel();
    token.cancel();
    EXPECT_EQ(token.token(), -1);
  }
  NotifyToken none;
  EXPECT_FALSE(none.checkValue().has_value());
}

TEST_F(NotifyTokens, ACheckTokenSeesEachPostOnce) {
  auto name = uniqueName("check");
  NotifyToken token = NotifyToken::RegisterCheck(name);
  ASSERT_TRUE(token.isValid());
  // Registering does not count as a post, so a new token starts with false. After a post, the
  // first check returns true and clears it.
  EXPECT_EQ(token.checkValue(), std::optional<bool>(false));
  NotifyToken::Post(name);
  EXPECT_EQ(token.checkValue(), std::optional<bool>(true));
  EXPECT_EQ(token.checkValue(), std::optional<bool>(false));
}

TEST_F(NotifyTokens, StateTravelsWithTheName) {
  auto name = uniqueName("state");
  NotifyToken writer = NotifyToken::RegisterCheck(name);
  NotifyToken reader = NotifyToken::RegisterCheck(name);
  // The state belongs to the name and not to the token, so a second registration of the same name
  // reads what the first one wrote.
  EXPECT_EQ(writer.setState(0x1122334455667788ull), 0u);
  EXPECT_EQ(reader.getState(), std::optional<uint64_t>(0x1122334455667788ull));
}

TEST_F(NotifyTokens, MovesCancelTheReplacedRegistrationAndEmptyTheSource) {
  auto name = uniqueName("move");
  NotifyToken source = NotifyToken::RegisterCheck(name);
  NotifyToken target = NotifyToken::RegisterCheck(name);
  // The numbers are saved before the moves, because afterwards the objects no longer tell which
  // registration they held.
  const int sourceToken = source.token();
  const int replaced = target.token();
  ASSERT_TRUE(notify_is_valid_token(replaced));

  target = std::move(source);
  EXPECT_EQ(source.token(), -1);
  EXPECT_EQ(target.token(), sourceToken);
  EXPECT_FALSE(notify_is_valid_token(replaced));
  EXPECT_TRUE(notify_is_valid_token(sourceToken));

  NotifyToken constructed(std::move(target));
  EXPECT_EQ(target.token(), -1);
  EXPECT_EQ(constructed.token(), sourceToken);
  { NotifyToken last(std::move(constructed)); }
  EXPECT_FALSE(notify_is_valid_token(sourceToken));  // cancelled once, by the last owner
}

TEST_F(NotifyTokens, DispatchHandlersRunOnTheirQueue) {
  auto name = uniqueName("dispatch");
  dispatch::Queue queue = dispatch::Queue::serial("test.notify");
  std::mutex lock;
  std::condition_variable delivered;
  int count = 0;
  std::string label;
  // The handler uses the locals above by reference. The token is declared after them and so
  // destroyed before them.
  NotifyToken token = NotifyToken::RegisterDispatch(name, queue, [&] {
    std::lock_guard guard(lock);
    ++count;
    label = dispatch::currentQueueLabel();
    delivered.notify_all();
  });
  ASSERT_TRUE(token.isValid());
  NotifyToken::Post(name);
  std::unique_lock guard(lock);
  // The handler may have run before this wait begins, so the predicate looks at count and does not
  // depend on catching the wake-up.
  ASSERT_TRUE(delivered.wait_for(guard, std::chrono::seconds(5), [&] { return count >= 1; }));
  EXPECT_EQ(label, "test.notify");
  // The handler takes the same lock, so it is released before the registration is cancelled.
  guard.unlock();

  token.cancel();
  EXPECT_EQ(token.token(), -1);
}

}  // namespace
