/*
 * Checks the reader of load-average text twice: against fixed lines, good and malformed, and
 * against what the running system reports. The first test pins exact results; the second can only
 * demand a count of at least one, since the real figure changes.
 */
#include "Dispatch/MachineLoad.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

TEST(MachineLoad, ReadsTheRunnableThreadsOfTheLoadAverage) {
  const struct {
    const char* text;
    // Empty means the text was refused, which differs from a count of zero: "0/1" gives 0, while
    // "/412" gives no value.
    std::optional<uint32_t> runnable;
  } cases[] = {
      {"0.52 0.58 0.59 3/412 1234\n", 3u},
      {"12.00 11.50 10.25 48/2301 99999", 48u},
      {"0.00 0.00 0.00 0/1 1", 0u},
      {"0.52 0.58 0.59 /412 1234", std::nullopt},          // no count
      {"0.52 0.58 0.59 3 412 1234", std::nullopt},         // no total
      {"0.52 0.58 0.59 3", std::nullopt},                  // cut short
      {"0.52 0.58 3/412", std::nullopt},                   // a field missing
      {"0.52 0.58 0.59 x3/412 1", std::nullopt},           // not a number
      {"0.52 0.58 0.59 99999999999/412 1", std::nullopt},  // past 32 bits
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch::runnableThreadsInLoadAverage(c.text), c.runnable) << c.text;
}

// This system's own file is of that form, and asking does not fail.
TEST(MachineLoad, TheSystemsLoadAverageIsRead) {
  std::ifstream file("/proc/loadavg");
  if (!file) GTEST_SKIP() << "no /proc/loadavg here";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::optional<uint32_t> runnable = dispatch::runnableThreadsInLoadAverage(text);
  ASSERT_TRUE(runnable) << text;
  EXPECT_GE(*runnable, 1u) << "this thread runs";
  (void)dispatch::machineOversubscribed();
  (void)dispatch::machineOversubscribed();
}

}  // namespace
