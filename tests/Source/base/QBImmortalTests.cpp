// Objects made on first use and never destroyed, and the hook slots built on
// them.
#include "base/QBHookSlot.h"
#include "base/QBImmortal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using Quaybell::HookSlot;
using Quaybell::Immortal;

// Never torn down at exit, ready before any static constructor runs: a
// destructor or a dynamic initialiser here would fail to compile.
static_assert(std::is_trivially_destructible_v<Immortal<std::vector<std::string>>>);
static_assert(std::is_trivially_destructible_v<HookSlot<std::function<void()>>>);
constinit Immortal<std::vector<std::string>> gNames;
constinit HookSlot<std::function<int()>> gHook;

std::atomic<int> gMade{0};

struct Unmovable {
  explicit Unmovable(int v) : value(v) { ++gMade; }
  Unmovable(const Unmovable&) = delete;
  int value;
};
constinit Immortal<Unmovable> gUnmovable{[] { return Unmovable(42); }};

TEST(Immortal, ThreadsThatAskFirstTogetherShareOneObjectMadeOnce) {
  std::vector<std::thread> threads;
  std::vector<Unmovable*> seen(16);
  std::atomic<bool> go{false};
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = &gUnmovable.get();
    });
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(gMade.load(), 1);
  for (Unmovable* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->value, 42) << "made by its maker";
}

TEST(Immortal, ADefaultConstructedObjectKeepsWhatItWasGiven) {
  gNames->clear();  // what an earlier run of this test gave it
  gNames->push_back("first");
  gNames->push_back("second");
  EXPECT_EQ(*gNames, (std::vector<std::string>{"first", "second"}));
}

TEST(HookSlot, AnswersAnEmptyValueUntilSetThenCopiesOfTheLast) {
  EXPECT_FALSE(gHook.get());
  gHook.set([] { return 1; });
  gHook.set([] { return 2; });
  std::function<int()> hook = gHook.get();
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook(), 2);
  gHook.set({});
  EXPECT_TRUE(hook) << "a copy outlives a later set";
  EXPECT_FALSE(gHook.get());
}

TEST(HookSlot, AHookMayInstallAHookWhileItRuns) {
  HookSlot<std::function<void()>> slot;
  int runs = 0;
  slot.set([&] {
    ++runs;
    slot.set([&] { runs += 10; });
  });
  slot.get()();
  slot.get()();
  EXPECT_EQ(runs, 11);
}

}  // namespace
