/*
 * Builds resource forks in memory, maps them through the RM calls and checks what can be looked up
 * and which damage is refused. The forks come from forktest::build, fed with literal lists or a
 * fixture script. Mapped keeps the bytes alive for as long as the reference into them is in use,
 * and every lookup goes through its ref after its status was found to be 0.
 */
#include "System/ResourceManager.h"

#include "ResourceForkBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Packs the characters with the first in the highest byte, so "tsly" becomes 0x74736C79. The casts
// to uint8_t keep a character above 0x7F from being sign-extended over the others.
uint32_t code(const char* four) {
  return uint32_t(uint8_t(four[0])) << 24 | uint32_t(uint8_t(four[1])) << 16 | uint32_t(uint8_t(four[2])) << 8 |
         uint8_t(four[3]);
}

struct Mapped {
  explicit Mapped(std::string bytes) : bytes(std::move(bytes)) {
    // The parameter of the same name has been moved from, so this-> is needed to reach the member.
    // Answers point into that member, so a Mapped must not be copied or its bytes changed while
    // ref is in use.
    status = RMNewMappedRefFromMappedFork(this->bytes.data(), this->bytes.size(), &ref);
  }
  ~Mapped() {
    if (status == 0) RMDisposeMappedFileRef(ref);
  }
  std::string bytes;
  RMMappedFileRef ref = nullptr;
  OSStatus status = 0;
};

TEST(ResourceFork, AnswersCountsAndBytesOfEveryResource) {
  Mapped fork(forktest::build({{"tsly", 0, "\x01", ""},
                               {"plst", 0, "<dict/>", ""},
                               {"plst", 1, "<array/>", "named"},
                               {"CODE", -3, std::string("\0\x4e\x75", 3), ""}}));
  ASSERT_EQ(fork.status, 0);
  EXPECT_EQ(RMGetResourceCount(fork.ref, code("tsly")), 1);
  EXPECT_EQ(RMGetResourceCount(fork.ref, code("plst")), 2);
  EXPECT_EQ(RMGetResourceCount(fork.ref, code("cfrg")), 0);
  struct Case {
    const char* type;
    int16_t id;
    std::string bytes;
  } cases[] = {{"tsly", 0, "\x01"}, {"plst", 1, "<array/>"}, {"CODE", -3, std::string("\0\x4e\x75", 3)}};
  for (const Case& c : cases) {
    const void* bytes = nullptr;
    size_t length = 0;
    ASSERT_EQ(RMGetResource(fork.ref, code(c.type), c.id, &bytes, &length), 0) << c.type;
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), length), c.bytes) << c.type;
    // Answers point into the fork's own bytes.
    EXPECT_GE(static_cast<const char*>(bytes), fork.bytes.data());
    EXPECT_LE(static_cast<const char*>(bytes) + length, fork.bytes.data() + fork.bytes.size());
  }
  // The type exists but has no ID 7. The null result pointers do not turn this into a parameter
  // error.
  EXPECT_EQ(RMGetResource(fork.ref, code("plst"), 7, nullptr, nullptr), kRMResourceNotFoundErr);
}

TEST(ResourceFork, AForkWithoutTypesHasNoResources) {
  // The type list stores its count less one, so an empty list holds 0xFFFF, which has to wrap
  // round to 0 and not be read as 65536 types.
  Mapped fork(forktest::build({}));
  ASSERT_EQ(fork.status, 0);
  EXPECT_EQ(RMGetResourceCount(fork.ref, code("tsly")), 0);
}

TEST(ResourceFork, ReadsTheForksOfTheFixtureScripts) {
  // A script that cannot be opened yields no resources but still a valid fork, so it would show up
  // in the counts below and not in the status.
  Mapped fork(forktest::build(forktest::readScript(forktest::script("legacy-application"))));
  ASSERT_EQ(fork.status, 0);
  EXPECT_EQ(RMGetResourceCount(fork.ref, code("tsly")), 1);
  EXPECT_EQ(RMGetResourceCount(fork.ref, code("ovte")), 1);
  const void* bytes = nullptr;
  size_t length = 0;
  ASSERT_EQ(RMGetResource(fork.ref, code("plst"), 0, &bytes, &length), 0);
  EXPECT_NE(std::string(static_cast<const char*>(bytes), length).find("QBPrefersClassic"), std::string::npos);
}

// Every damage of a valid fork is refused when it is mapped, so that no read
// afterwards goes past the bytes.
TEST(ResourceFork, RefusesDamagedForks) {
  const std::string good = forktest::build({{"tsly", 0, "abcd", "name"}, {"plst", 0, "xy", ""}});
  // This gives 30. The map's fixed fields take 28 bytes, putting the type list at 58; its count
  // and two 8-byte entries put the references at 76.
  const uint32_t mapAt = 16 + 8 + 6;  // header, then two data entries (4 + 4 and 4 + 2 bytes)
  const uint32_t typeList = mapAt + 28;
  const uint32_t references = typeList + 2 + 16;
  struct Case {
    const char* what;
    std::string bytes;
    OSStatus status;
  };
  // Each damage starts from a fresh copy of the good fork and changes one field, so a refusal can
  // be traced to that field.
  auto with32 = [&](uint32_t at, uint32_t value) {
    std::string b = good;
    forktest::set32(b, at, value);
    return b;
  };
  auto with16 = [&](uint32_t at, uint16_t value) {
    std::string b = good;
    b[at] = char(value >> 8);
    b[at + 1] = char(value);
    return b;
  };
  // In "data past the end" the offset 16 plus 0xFFFFFFF0 is 0 in 32 bits, so a bounds check that
  // wraps would accept it. References + 6 is the low half of the 24-bit data offset, and 0x0FFF
  // lies far beyond the 14 data bytes.
  std::vector<Case> cases = {
      {"no bytes", "", kRMEndOfFileErr},
      {"shorter than a header", good.substr(0, 15), kRMEndOfFileErr},
      {"cut inside the map", good.substr(0, good.size() - 3), kRMMapReadErr},
      {"data past the end", with32(8, 0xFFFFFFF0), kRMMapReadErr},
      {"map offset past the end", with32(4, uint32_t(good.size())), kRMMapReadErr},
      {"map too short for its fields", with32(12, 20), kRMMapReadErr},
      {"type list outside the map", with16(mapAt + 24, 0xFFF0), kRMMapReadErr},
      {"more types than the map holds", with16(typeList, 40), kRMMapReadErr},
      {"more references than the map holds", with16(typeList + 2 + 4, 300), kRMMapReadErr},
      {"reference list outside the map", with16(typeList + 2 + 6, 0x7FFF), kRMMapReadErr},
      {"name outside the name list", with16(references + 2, 0x4000), kRMMapReadErr},
      {"data entry outside the data", with16(references + 6, 0x0FFF), kRMMapReadErr},
      {"entry longer than the data", with32(16, 0x100), kRMMapReadErr},
  };
  // The undamaged fork has to map, or the refusals below would prove nothing.
  ASSERT_EQ(Mapped(good).status, 0);
  for (const Case& c : cases) {
    Mapped fork(c.bytes);
    EXPECT_EQ(fork.status, c.status) << c.what;
  }
}

TEST(ResourceFork, NullArgumentsAnswerNothing) {
  EXPECT_EQ(RMNewMappedRefFromMappedFork(nullptr, 4, nullptr), kRMParamErr);
  RMMappedFileRef ref = nullptr;
  // With somewhere to put the reference, null bytes of length 0 count as an empty fork and get the
  // same error as one.
  EXPECT_EQ(RMNewMappedRefFromMappedFork(nullptr, 0, &ref), kRMEndOfFileErr);
  EXPECT_EQ(RMGetResourceCount(nullptr, code("tsly")), 0);
  EXPECT_EQ(RMGetResource(nullptr, code("tsly"), 0, nullptr, nullptr), kRMParamErr);
}

}  // namespace
