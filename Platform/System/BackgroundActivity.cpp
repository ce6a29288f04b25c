// Repeating background activities over Dispatch timers.
#include "System/BackgroundActivity.h"

#include <cmath>
#include <map>
#include <mutex>

#include "Dispatch/Queue.h"
#include "Dispatch/Source.h"
#include "Dispatch/Time.h"

namespace sys::activity {

namespace {

// Runs named activities again and again on a timer, each registration with a serial queue of its
// own. registerActivity puts an Entry in the shared registry; its timer, or a block queued by
// runNow, calls fire, which starts the handler only when begin moves the state to Run. The state
// must then leave Run and Continue through setState, since rounds are skipped while either holds.
// The registry and each state have separate mutexes, and handlers run with neither held.
class Scheduled final : public Activity {
 public:
  State state() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
  }
  bool setState(State next) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Continue follows only Run, and Done only Run or Continue. Run itself is refused here because
    // begin alone starts a round; other states are taken from anywhere.
    const bool accepted = next == State::Continue ? state_ == State::Run
                          : next == State::Done   ? state_ == State::Run || state_ == State::Continue
                                                  : next != State::Run;
    if (accepted) state_ = next;
    return accepted;
  }
  // Moves to run unless a run is still going on.
  bool begin() {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Continue || state_ == State::Run) return false;
    state_ = State::Run;
    return true;
  }

 private:
  mutable std::mutex lock_;  // guards state_; nothing nests inside
  State state_ = State::Wait;
};

struct Entry {
  Registration registration;
  Handler handler;
  std::shared_ptr<Scheduled> activity;
  dispatch::Queue queue;
  dispatch::Source timer;
};

struct Registry {
  std::mutex lock;  // guards entries; nothing nests inside (timers are cancelled outside it)
  std::map<std::string, std::shared_ptr<Entry>> entries;
};
// Never destroyed, so a timer or thread still working during exit finds a whole registry.
Registry& registry() {
  static Registry* const shared = new Registry();
  return *shared;
}

// Runs one round on the entry's queue.
void fire(const std::shared_ptr<Entry>& entry) {
  if (!entry->activity->begin()) return;
  entry->handler(entry->activity);
}

}  // namespace

void registerActivity(const std::string& name, double intervalSeconds, Priority priority, Handler handler) {
  auto entry = std::make_shared<Entry>();
  entry->registration = {intervalSeconds, priority};
  entry->handler = std::move(handler);
  entry->activity = std::make_shared<Scheduled>();
  entry->queue = dispatch::Queue::serial(name.c_str(),
                                         priority == Priority::Utility ? dispatch::QoS::Utility : dispatch::QoS::Background);
  entry->timer = dispatch::Source::timer(entry->queue);
  // Zero, negative, infinite and NaN intervals run every second, while registration() still
  // reports the value as given.
  const double seconds = std::isfinite(intervalSeconds) && intervalSeconds > 0 ? intervalSeconds : 1;
  // Converting a double beyond the 64-bit range is undefined, so 1.8e10 seconds and more become
  // the largest value. An interval of 60 gives 60000000000, with a tenth of it as leeway.
  const uint64_t nanoseconds = seconds >= 1.8e10 ? ~0ull : uint64_t(seconds * 1e9);
  // The entry owns the timer, so a strong capture would be a cycle that keeps both alive.
  std::weak_ptr<Entry> weak = entry;
  entry->timer.setEventHandler([weak] {
    if (std::shared_ptr<Entry> live = weak.lock()) fire(live);
  });
  entry->timer.setTimer(dispatch::timeAfterSeconds(seconds), nanoseconds, nanoseconds / 10);
  std::shared_ptr<Entry> replaced;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::shared_ptr<Entry>& slot = r.entries[name];
    replaced = std::move(slot);
    slot = entry;
  }
  if (replaced) replaced->timer.cancel();
  entry->timer.activate();
}

std::optional<Registration> registration(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto found = r.entries.find(name);
  if (found == r.entries.end()) return std::nullopt;
  return found->second->registration;
}

bool runNow(const std::string& name) {
  std::shared_ptr<Entry> entry;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = r.entries.find(name);
    if (found == r.entries.end()) return false;
    entry = found->second;
  }
  // Only an early answer: begin decides again on the queue, so true means queued, not that the
  // handler will run.
  const State state = entry->activity->state();
  if (state == State::Run || state == State::Continue) return false;
  // The block holds the entry, so a queued round can still run after the entry is replaced or
  // unregistered.
  entry->queue.async([entry] { fire(entry); });
  return true;
}

void unregisterAll() {
  std::map<std::string, std::shared_ptr<Entry>> entries;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    entries.swap(r.entries);
  }
  for (auto& [name, entry] : entries) entry->timer.cancel();
}

}  // namespace sys::activity
