// WaitUntil.h — a test waits for what it expects to happen, not for a time.
//
//   ASSERT_TRUE(qbtest::waitUntil([&] { return heard.size() == 2; }));
//   ASSERT_TRUE(qbtest::waitUntil([&] { return registered(id); }, 30s));
//
// The predicate is asked at once and then after each short pause (1 ms at
// first, doubling to 20 ms) until it holds or the deadline passes; the answer
// is the predicate's last one, so a condition that comes true at the deadline
// still counts. The deadline is generous on purpose: it bounds a test that
// has failed, and a passing test waits only as long as the event takes, also
// on a loaded machine or under a sanitizer.
//
// To show that something does NOT happen, wait for an event that comes after
// it would have (a reply, a later log line, a round trip through the same
// queue) and then assert; a bare pause proves nothing on a slow machine.
#pragma once

#include <chrono>
#include <thread>

namespace qbtest {

inline constexpr std::chrono::milliseconds kDefaultWait{10'000};

template <class Predicate>
bool waitUntil(Predicate&& predicate, std::chrono::milliseconds deadline = kDefaultWait) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::chrono::microseconds pause{1'000};
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return bool(predicate());
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

}  // namespace qbtest
