// The current event state reaches the session daemon only while a launch is
// in progress, and only for the input events it follows.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Quaybell/base/QBErrors.h"
#include "session/QBCurrentEventState.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Sent {
  std::vector<std::string> messages;  // "datatype/value1/value2", "-" for an absent value
};

std::string field(dwq_object_t message, const char* key) {
  dwq_object_t value = dwq_dictionary_get_value(message, key);
  return value ? std::to_string(dwq_uint64_get_value(value)) : "-";
}

class EventState : public ::testing::Test {
 protected:
  // The seam lambdas capture nothing, so they reach the fixture through these static pointers,
  // which each call points at the running test's members. The flags are copied into flags_ because
  // the parameter is gone by the time the seam reads it.
  void use(std::optional<uint32_t> flags) {
    static std::optional<uint32_t>* current = nullptr;
    static Sent* log = nullptr;
    current = &flags_;
    log = &sent_;
    flags_ = flags;
    Quaybell::Session::setEventStateSeamsForTesting(
        [](QBSessionID) { return *current; },
        [](QBSessionID, dwq_object_t m) {
          EXPECT_EQ(dwq_dictionary_get_int64(m, "command"), 900);
          log->messages.push_back(field(m, "datatype") + "/" + field(m, "value1") + "/" + field(m, "value2"));
        });
  }
  void TearDown() override { Quaybell::Session::setEventStateSeamsForTesting(nullptr, nullptr); }
  std::optional<uint32_t> flags_;
  Sent sent_;
};

TEST_F(EventState, OnlyWhileALaunchIsInProgress) {
  const uint64_t click[] = {1, 1, 0x100};
  // Bit 0x2 marks a launch in progress, and it is looked at before the kind: the unknown kind 7
  // gives 0 under flags 0x1 but kQBParamErr under 0x2. Kinds 2 and 3 send without data, while kind
  // 4 needs it. For click, the second and third numbers become value1 and value2, so 0x100 arrives
  // as "256".
  const struct {
    const char* name;
    std::optional<uint32_t> flags;
    int32_t kind;
    const uint64_t* data;
    OSStatus status;
    std::vector<std::string> sent;
  } cases[] = {
      {"no page", std::nullopt, 4, click, 0, {}},
      {"no launch, unknown kind", 0x1, 7, nullptr, 0, {}},
      {"launch, unknown kind", 0x2, 7, nullptr, kQBParamErr, {}},
      {"entering full screen", 0x3, 2, nullptr, 0, {"2/-/-"}},
      {"exiting full screen", 0x2, 3, nullptr, 0, {"3/-/-"}},
      {"event record", 0x2, 1, click, 0, {}},
      {"mouse down", 0x2, 4, click, 0, {"4/1/256"}},
      {"input without data", 0x2, 4, nullptr, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.flags);
    sent_.messages.clear();
    EXPECT_EQ(_QBPassDownCurrentEventState(-1, c.kind, c.data), c.status);
    EXPECT_EQ(sent_.messages, c.sent);
  }
}

TEST_F(EventState, InputEventsByTypeAndVersion) {
  use(0x2);
  // Only version 1 is followed: type 10 is sent for version 1 and dropped for version 2. A dropped
  // event still returns 0, so the count of messages is what tells the two apart.
  const struct {
    uint64_t version, type;
    bool sent;
  } cases[] = {{1, 1, true},  {1, 2, true},  {1, 4, true},  {1, 5, false}, {1, 10, true}, {1, 11, true},
               {1, 12, true}, {1, 13, false}, {1, 25, true}, {1, 26, true}, {1, 27, false}, {2, 10, false}};
  for (const auto& c : cases) {
    sent_.messages.clear();
    const uint64_t data[] = {c.version, c.type, 7};
    EXPECT_EQ(_QBPassDownCurrentEventState(-1, 4, data), 0);
    EXPECT_EQ(sent_.messages.size(), c.sent ? 1u : 0u) << "version " << c.version << " type " << c.type;
    // EXPECT_EQ does not stop the test, so the emptiness check keeps a missing message from being
    // indexed.
    if (c.sent && !sent_.messages.empty()) {
      EXPECT_EQ(sent_.messages[0], "4/" + std::to_string(c.type) + "/7");
    }
  }
}

}  // namespace
