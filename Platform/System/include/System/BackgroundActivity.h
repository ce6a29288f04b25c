// BackgroundActivity.h — the platform's scheduler of repeating background
// work, which this platform does not have: an activity is a repeating timer
// on a serial queue of its own, whose handler moves it through the states
// run, continue and done.
//
// - registerActivity() starts the timer: every `interval` seconds, when the
//   activity is not already running (its state is not continue), its state
//   becomes run and the handler is called on the activity's queue with it.
// - setState(Continue) is accepted only from run (the handler takes the work
//   on); setState(Done) ends a run from run or continue.
// - A second registration under the same name replaces the first (its timer
//   is cancelled).
// - Tests read what was registered (interval, priority) and run an activity
//   at once with runNow().
// Every function is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kelvane/KRBase.h"

namespace sys::activity {

enum class State : int64_t { Wait = 1, Run = 2, Continue = 4, Done = 5 };
enum class Priority : uint8_t { Maintenance = 0, Utility = 1 };

class Activity {
 public:
  virtual ~Activity() = default;
  virtual State state() const = 0;
  // Whether the move was accepted.
  virtual bool setState(State state) = 0;
};

using Handler = std::function<void(const std::shared_ptr<Activity>& activity)>;

KR_EXPORT void registerActivity(const std::string& name, double intervalSeconds, Priority priority, Handler handler);

struct Registration {
  double intervalSeconds;
  Priority priority;
};
// What is registered under the name, or none.
KR_EXPORT std::optional<Registration> registration(const std::string& name);
// Runs the activity now as its timer would; false when none is registered
// or it is still running.
KR_EXPORT bool runNow(const std::string& name);
// Cancels every activity (tests).
KR_EXPORT void unregisterAll();

}  // namespace sys::activity
