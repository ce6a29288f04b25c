/*
 * Checks the parsing of Linux process records, first on text and bytes built here and then on the
 * records of the test process itself. The parsers take a record's contents and give an empty
 * optional for anything not exactly in form, so that no caller gets a guessed value. The readers
 * take a process ID, with 0 for the calling process, and fetch the record themselves.
 */
#include "System/ProcFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sys::proc;

namespace {

// Builds a stat record with the start time as its 22nd field: the ID and the name are the first
// two, and nineteen more come before it.
std::string statWithName(const std::string& name, const std::string& start = "123456789") {
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " + start +
         " 9000000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcFiles, StartTimeSurvivesHostileCommandNames) {
  // A process names itself: the name may hold spaces, parentheses and numbers.
  const char* names[] = {"sleep", "a b", ") 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 (", "((", "))", ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parseStatStartTime(statWithName(name)), 123456789u);
  }
  EXPECT_EQ(parseStatStartTime(statWithName("x", "18446744073709551615")), UINT64_MAX);
}

TEST(ProcFiles, MalformedStatRecordsGiveNothing) {
  // With the double space, splitting at single spaces would make the 0 before the 7 the 22nd
  // field. That is a believable number, so the record must be refused rather than read one field
  // off.
  const std::string cases[] = {
      "",
      "4242 sleep S 1",                                  // no parentheses
      "4242 (sleep) S 1 4242",                           // cut short
      statWithName("x", "12a"),                          // not a number
      statWithName("x", "18446744073709551616"),         // overflow
      statWithName("x", "-5"),                           // signed
      "4242 (x)  S 1 4242 4242 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 7 9",  // double space shifts fields
      "4242 (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 ",     // empty start time
  };
  for (const auto& stat : cases) EXPECT_FALSE(parseStatStartTime(stat)) << stat;
}

TEST(ProcFiles, CredentialsFromStatusLines) {
  // The first line holds a backslash and the letter n, not a line break, so the Uid text with the
  // sevens is part of the name. Only a key at the start of a line counts.
  std::string status =
      "Name:\tfake\\nUid:\t7\t7\t7\t7\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1001\t1002\t1003\n"
      "Gid:\t2000\t2001\t2002\t2003\nGroups:\t27 100\n";
  auto creds = parseStatusCredentials(status);
  ASSERT_TRUE(creds);
  // Of the four numbers on each line the first is the real ID and the second the effective one.
  EXPECT_EQ(creds->realUID, 1000u);
  EXPECT_EQ(creds->effectiveUID, 1001u);
  EXPECT_EQ(creds->realGID, 2000u);
  EXPECT_EQ(creds->effectiveGID, 2001u);

  const std::string bad[] = {
      "Uid:\t1\t1\t1\t1\n",                            // no Gid line
      "Uid:\t1\nGid:\t1\t1\t1\t1\n",                   // one field only
      "Uid: 1 1 1 1\nGid:\t1\t1\t1\t1\n",              // spaces instead of tabs
      "Uid:\t1\t-1\t1\t1\nGid:\t1\t1\t1\t1\n",          // signed
      "Uid:\t1\t99999999999\t1\t1\nGid:\t1\t1\t1\t1\n",  // overflow
      "XUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n",          // key not at a line start
  };
  for (const auto& s : bad) EXPECT_FALSE(parseStatusCredentials(s)) << s;
}

TEST(ProcFiles, Unsigned32) {
  // Accepted are decimal digits or hexadecimal ones after 0x or 0X, with at most one line break at
  // the end. 4294967296 and 0x100000000 are both one more than 32 bits can hold.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"0", 0u},           {"42\n", 42u},          {"4294967295", 4294967295u}, {"0x10", 16u},
      {"0XfF", 255u},      {"0xffffffff", UINT32_MAX},
      {"4294967296", std::nullopt}, {"0x100000000", std::nullopt}, {"", std::nullopt},
      {"\n", std::nullopt},    {"-1", std::nullopt},       {"+1", std::nullopt},        {" 1", std::nullopt},
      {"1 ", std::nullopt},    {"1\n\n", std::nullopt},    {"0x", std::nullopt},        {"12a", std::nullopt},
      {"0x1g", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(parseUnsigned32(text), expected) << '"' << text << '"';
}

// An auxiliary vector of words of type W: pairs of type and value.
template <class W>
std::vector<uint8_t> auxv(std::initializer_list<std::pair<W, W>> entries) {
  // The words are copied as they lie in memory, so the vector has the byte order of the machine
  // running the test.
  std::vector<uint8_t> bytes;
  for (auto [type, value] : entries)
    for (W word : {type, value})
      bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&word), reinterpret_cast<uint8_t*>(&word) + sizeof word);
  return bytes;
}

TEST(ProcFiles, SecureExecutionFromTheAuxiliaryVector) {
  using W = unsigned long;
  // A program header takes 56 bytes in a 64-bit ELF file and 32 in a 32-bit one, so the AT_PHENT
  // entry shows whether the vector has this program's word size.
  constexpr W kNull = 0, kPhent = 4, kPagesz = 6, kSecure = 23, kPhdr = sizeof(W) == 8 ? 56 : 32;
  struct Case {
    const char* name;
    std::vector<uint8_t> vector;
    std::optional<bool> secure;
  };
  // An answer needs the closing null entry, a fitting AT_PHENT and exactly one AT_SECURE of 0 or
  // 1, while the order of the entries is free. Everything else gives no answer, which is not the
  // same as false.
  const Case cases[] = {
      {"ordinary", auxv<W>({{kPhent, kPhdr}, {kPagesz, 4096}, {kSecure, 0}, {kNull, 0}}), false},
      {"secure", auxv<W>({{kPagesz, 4096}, {kSecure, 1}, {kPhent, kPhdr}, {kNull, 0}}), true},
      {"cut before its end", auxv<W>({{kPhent, kPhdr}, {kSecure, 1}}), std::nullopt},
      {"no AT_SECURE", auxv<W>({{kPhent, kPhdr}, {kNull, 0}}), std::nullopt},
      {"AT_SECURE neither 0 nor 1", auxv<W>({{kPhent, kPhdr}, {kSecure, 2}, {kNull, 0}}), std::nullopt},
      {"AT_SECURE twice", auxv<W>({{kPhent, kPhdr}, {kSecure, 0}, {kSecure, 1}, {kNull, 0}}), std::nullopt},
      {"no AT_PHENT", auxv<W>({{kSecure, 1}, {kNull, 0}}), std::nullopt},
      {"another word size's program headers", auxv<W>({{kPhent, kPhdr == 56 ? 32 : 56}, {kSecure, 1}, {kNull, 0}}),
       std::nullopt},
      // The vector of a program with half-size words, read as this size's:
      // an ordinary one must not read as secure.
      {"half-size words", auxv<uint32_t>({{4, 32}, {23, 0}, {24, 0x7ffd1234}, {6, 4096}, {0, 0}}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAuxvSecureExecution(c.vector), c.secure) << c.name;
}

TEST(ProcFiles, ReadersOfTheCallingProcess) {
  auto creds = readCredentials(0);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->effectiveUID, geteuid());
  EXPECT_EQ(creds->realGID, getgid());
  EXPECT_TRUE(readStartTime(0));
  EXPECT_EQ(readStartTime(getpid()), readStartTime(0));
  EXPECT_FALSE(readStartTime(-1));
  // An ID that no process can have gives nothing, just like a negative one.
  EXPECT_FALSE(readStartTime(0x3FFFFFFF));  // above any pid_max
  // An empty optional is not equal to false, so this also requires that the record was read and
  // understood.
  EXPECT_EQ(readSecureExecution(0), false);  // the test program is started as itself
  // The record is longer than four bytes, and the reader must fail with EOVERFLOW instead of
  // returning a part of it that could pass for the whole.
  char tiny[4];
  errno = 0;
  EXPECT_EQ(readRecord("/proc/self/stat", tiny), -1);
  EXPECT_EQ(errno, EOVERFLOW);
}

}  // namespace
