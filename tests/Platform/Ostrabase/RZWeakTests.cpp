#include "OstrabaseTestSupport.h"

#include <atomic>
#include <thread>

using namespace oztest;

namespace {

std::atomic<int> gAlive{0};

class Tracked final : public RZObject {
  RZ_DECLARE_CLASS(Tracked);
  static Ref<Tracked> make() { return Ref<Tracked>::adopt(new Tracked); }
  ~Tracked() override { --gAlive; }

 private:
  Tracked() { ++gAlive; }
};

}  // namespace

RZ_REGISTER_CLASS_NAMED(Tracked, RZObject, "OZTracked");

TEST(RZWeak, LoadsWhileAliveAndNullAfterwards) {
  RZWeak<const Tracked> weak;
  RZWeak<const Tracked> copy;
  {
    Ref<Tracked> obj = Tracked::make();
    weak = RZWeak<const Tracked>(obj.get());
    copy = weak;
    Ref<const Tracked> loaded = weak.load();
    EXPECT_EQ(loaded.get(), obj.get());
    EXPECT_EQ(obj->retainCount(), 2) << "a weak reference holds no strong one; the load does";
  }
  EXPECT_EQ(gAlive.load(), 0);
  EXPECT_FALSE(weak.load());
  EXPECT_FALSE(copy.load());
  EXPECT_FALSE(weak.isEmpty());
  weak.reset();
  EXPECT_TRUE(weak.isEmpty());
  EXPECT_FALSE(RZWeak<const Tracked>().load());
  EXPECT_FALSE(RZWeak<const Tracked>(nullptr).load());
}

TEST(RZWeak, WeakReferenceOutlivesAndIsCleared) {
  // The weak reference's record outlives the object and is freed with the
  // last RZWeak; a loaded strong reference keeps the object alive.
  auto* weak = new RZWeak<const Tracked>;
  Ref<const Tracked> kept;
  {
    Ref<Tracked> obj = Tracked::make();
    *weak = RZWeak<const Tracked>(obj.get());
    kept = weak->load();
  }
  EXPECT_EQ(gAlive.load(), 1);
  EXPECT_TRUE(weak->load());
  kept.reset();
  EXPECT_EQ(gAlive.load(), 0);
  EXPECT_FALSE(weak->load());
  delete weak;
}

// Loads race with the last release on other threads: every load gives either
// the live object or null, and every object is destroyed exactly once.
TEST(RZWeak, LoadsRacingTheLastReleaseAreSafe) {
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    Ref<Tracked> obj = Tracked::make();
    const Tracked* raw = obj.get();
    RZWeak<const Tracked> weak(raw);
    std::atomic<bool> go{false};
    auto loader = [&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 20; ++i)
        if (Ref<const Tracked> s = weak.load()) {
          EXPECT_EQ(s.get(), raw);
        }
    };
    std::thread a(loader), b(loader);
    go = true;
    obj.reset();
    a.join();
    b.join();
    EXPECT_FALSE(weak.load());
  }
  EXPECT_EQ(gAlive.load(), 0);
}
