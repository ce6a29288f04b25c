/*
 * Counts live capture objects to check that a Block runs whatever callable it was built from and
 * destroys its captures, first when moved by hand and then when run by a serial queue.
 */
#include "DispatchTesting.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

using namespace dispatch;

namespace {

struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  Counted(Counted&&) noexcept { ++alive; }
  ~Counted() { --alive; }
};

// Callables of every kind: small and large, copyable and move-only, with and
// without destructors; a Block runs each and destroys its captures exactly
// once, also after being moved.
TEST(Block, HoldsEveryKindOfCallable) {
  int calls = 0;
  {
    Counted c;
    std::array<char, 200> big{};
    auto unique = std::make_unique<int>(5);
    std::function<void()> fn = [&calls] { ++calls; };
    Block blocks[] = {
        Block([&calls] { ++calls; }),
        Block([&calls, c] { ++calls; }),
        Block([&calls, big] { calls += 1 + big[0]; }),
        Block([&calls, u = std::move(unique)] { calls += *u - 4; }),
        Block(fn),
        Block(+[] {}),
    };
    // One is c itself, the other the copy held by the second block; temporaries made on the way
    // must be gone by now.
    EXPECT_EQ(Counted::alive, 2);
    for (Block& b : blocks) {
      Block moved = std::move(b);
      EXPECT_FALSE(b);
      ASSERT_TRUE(moved);
      moved();
    }
    EXPECT_EQ(Counted::alive, 1) << "the moved-to block destroyed its copy";
  }
  // Five blocks add one each (*u - 4 is 5 - 4 = 1); the last adds nothing.
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_FALSE(Block(nullptr));
  void (*nothing)() = nullptr;
  EXPECT_FALSE(Block(nothing));
}

TEST(Block, CapturesGoAfterTheBlockRan) {
  Counted::alive = 0;
  Queue q = Queue::serial("dq.block.captures");
  Semaphore ran = Semaphore::create(0);
  q.async([c = Counted(), &ran] { ran.signal(); });
  ASSERT_EQ(ran.wait(dqtest::deadline()), 0);
  // ran is signalled before the block's capture c is destroyed; on a serial queue this sync
  // returns only after that block has ended.
  q.sync([] {});
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
