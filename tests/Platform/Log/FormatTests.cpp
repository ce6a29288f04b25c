/*
 * Checks how a printf-like format and a list of typed arguments become log text. Most cases are
 * table rows that pass through run, with private data hidden, shown or both, and are compared with
 * the exact text expected. An argument carries its own kind, so the formatter can compare it with
 * the conversion and print the specifier as written when they do not fit. The remaining tests
 * cover the limit on padding, long results and the kind chosen for each C++ type.
 */
#include "Log/Format.h"

#include "Kelvane/KRString.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// The array decays to a pointer when it becomes an argument, so its length is lost. The format
// must state it, as %.16P does.
const unsigned char kUUIDA[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const unsigned char kUUIDB[16] = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0x10};

// One row of a table. The arguments hold pointers to literals and static data, which stay valid
// while the row is formatted.
struct Case {
  const char* format;
  std::vector<Log::Arg> args;
  const char* redacted;  // private data hidden (the default)
  const char* shown;     // private data shown; null when the same as redacted
};

std::string run(const Case& c, bool showPrivate) {
  return Log::formatArgs(c.format, c.args.data(), c.args.size(), showPrivate);
}

// The system's own format strings, with the texts they must produce.
TEST(LogFormat, SystemFormatStrings) {
  // Without an annotation, strings and objects are hidden and numbers are shown: "%s-%03llu" gives
  // "<private>-007". An annotation overrides this either way, so a number marked private is hidden
  // and a string marked public is shown. A null string or object prints "(null)" even where a
  // value would be hidden. In "%.*s" the 5 is taken as the precision, giving "hello" when shown,
  // while the hidden form ignores it and prints the whole "<private>".
  const Case cases[] = {
      {"%{public}s starting with schema version %llu for effective user %llu", {"qbd", 7ull, 501ull},
       "qbd starting with schema version 7 for effective user 501", nullptr},
      {"Error registering path %{private}s: %i", {"/Applications/Hello.app", -10811},
       "Error registering path <private>: -10811", "Error registering path /Applications/Hello.app: -10811"},
      {"BindingEvaluator::CreateWithURL(%{private}@) isFileURL=%{BOOL}d", {KRSTR("file:///tmp/a.txt"), 1},
       "BindingEvaluator::CreateWithURL(<private>) isFileURL=YES",
       "BindingEvaluator::CreateWithURL(file:///tmp/a.txt) isFileURL=YES"},
      {"minCheck=%{bool}d/maxCheck=%{bool}d/conditional=%{bool}d", {true, false, 0},
       "minCheck=true/maxCheck=false/conditional=false", nullptr},
      {"Failed to save QB preferences (secure? %{BOOL}i) to %@: %@", {0, KRSTR("/u/prefs.plist"), nullptr},
       "Failed to save QB preferences (secure? NO) to <private>: (null)",
       "Failed to save QB preferences (secure? NO) to /u/prefs.plist: (null)"},
      {"rename() failed: %{kestovar.errno}d", {2}, "rename() failed: [2: No such file or directory]", nullptr},
      {"Persistent identifiers %p and %p have different databases (%{uuid_t}.16P vs. %{uuid_t}.16P)",
       {reinterpret_cast<const void*>(0x7f00a0), nullptr, kUUIDA, kUUIDB},
       "Persistent identifiers 0x7f00a0 and 0x0 have different databases "
       "(00112233-4455-6677-8899-AABBCCDDEEFF vs. DEADBEEF-0000-0001-0002-000000000010)",
       nullptr},
      {"Process %{public}d will send an 'optc' Orvane Event (%08x/%08x).", {501, 0x61657674u, 0x3fu},
       "Process 501 will send an 'optc' Orvane Event (61657674/0000003f).", nullptr},
      {"reloading all YBR policies for %{private}zu identifiers", {size_t{3}},
       "reloading all YBR policies for <private> identifiers", "reloading all YBR policies for 3 identifiers"},
      {"SESSIONLAUNCHER: Registering with quaybelld, uid=%{public}d attemptsRemaining=%{public}ld delay=%{public}g",
       {501, 3L, 0.25}, "SESSIONLAUNCHER: Registering with quaybelld, uid=501 attemptsRemaining=3 delay=0.25",
       nullptr},
      {"Waiting for Quaybell seeding, UID %d, max wait %.4f sec", {501, 60.0},
       "Waiting for Quaybell seeding, UID 501, max wait 60.0000 sec", nullptr},
      {"%.*s", {5, "hello world"}, "<private>", "hello"},
      {"Could not create appex record for plugin unit %{public}llx! Error: %{public}@",
       {0xabc123ull, KRSTR("no bundle")}, "Could not create appex record for plugin unit abc123! Error: no bundle",
       nullptr},
      {"REGISTRATION: Successfully registered %{sensitive}@ using the boot cache", {KRSTR("/A.app")},
       "REGISTRATION: Successfully registered <private> using the boot cache",
       "REGISTRATION: Successfully registered /A.app using the boot cache"},
      {"%s-%03llu-v2.vxstore", {"com.orvane.Quaybell", 7ull}, "<private>-007-v2.vxstore",
       "com.orvane.Quaybell-007-v2.vxstore"},
      {"<QBSliceInfo@%p: t=%#x s=%#x>", {reinterpret_cast<const void*>(0x10), 0x1000007, 3},
       "<QBSliceInfo@0x10: t=0x1000007 s=0x3>", nullptr},
      {"<FSNode %p> { isDir = %c, path = '%s' }", {reinterpret_cast<const void*>(0x20), 'Y', "/tmp"},
       "<FSNode 0x20> { isDir = Y, path = '<private>' }", "<FSNode 0x20> { isDir = Y, path = '/tmp' }"},
      {"Ignoring call to %{public}s because the database was pushed by another process.", {nullptr},
       "Ignoring call to (null) because the database was pushed by another process.", nullptr},
      {"100%% done, %{public}s", {"ok"}, "100% done, ok", nullptr},
  };
  for (const Case& c : cases) {
    // The format is added to the failure message because all rows fail at the same place in the
    // code.
    EXPECT_EQ(run(c, false), c.redacted) << c.format;
    EXPECT_EQ(run(c, true), c.shown ? c.shown : c.redacted) << c.format;
  }
}

// printf's own rules for integers, widths, precisions and length modifiers.
TEST(LogFormat, PrintfConversions) {
  // The length modifier decides how many bits of an integer count. 300 as %hhd keeps 8 bits, 300 -
  // 256 = 44; 70000 as %hu keeps 16, 70000 - 65536 = 4464; 3000000000 as %d wraps to 3000000000 -
  // 4294967296 = -1294967296. An int of -1 is widened with its sign for %lu, so all 64 bits are
  // set, while %u sees only 32. A negative width from an argument means left alignment: -4 and 7
  // give "7" and three spaces.
  const Case cases[] = {
      {"[%5d|%-5d|%05d|%+d|% d]", {42, 42, 42, 42, 42}, "[   42|42   |00042|+42| 42]", nullptr},
      {"%x %X %o %#o", {255, 255, 8, 8}, "ff FF 10 010", nullptr},
      {"%u %x", {-1, -1}, "4294967295 ffffffff", nullptr},  // an int's bits, as C reads them
      {"%lu %llx", {-1, -1}, "18446744073709551615 ffffffffffffffff", nullptr},
      {"%hhd %hu %d", {300, 70000, 3000000000u}, "44 4464 -1294967296", nullptr},
      {"%lld %lli %jd %zd %td", {LLONG_MIN, -1LL, 5L, 6L, 7L}, "-9223372036854775808 -1 5 6 7", nullptr},
      {"%*d|%-*d|%.*d", {4, 7, 3, 7, 3, 7}, "   7|7  |007", nullptr},
      {"%*d", {-4, 7}, "7   ", nullptr},
      {"%.2f %e %g %lf %5.1f", {3.14159, 1000.0, 0.0001, 2.5, 9.96}, "3.14 1.000000e+03 0.0001 2.500000  10.0", nullptr},
      {"%{public}8s|%{public}-8s|%{public}.3s", {"abc", "abc", "abcdef"}, "     abc|abc     |abc", nullptr},
      {"%{public, BOOL}d %{ private , BOOL }d", {5, 0}, "YES <private>", "YES NO"},
      {"%{public}@ %{public}10@", {KRSTR("x"), KRSTR("right")}, "x      right", nullptr},
      {"%{errno}d", {9999}, "[9999: Unknown error 9999]", nullptr},
      {"%{private}d %{private}p %{public}p", {7, reinterpret_cast<const void*>(0xff), nullptr}, "<private> <private> 0x0",
       "7 0xff 0x0"},
      {"%@ %{private}s %{sensitive}@", {nullptr, static_cast<const char*>(nullptr), nullptr}, "(null) (null) (null)",
       nullptr},
  };
  for (const Case& c : cases) {
    // Padding applies to public strings and objects as well: "right" in a width of 10 gets five
    // spaces in front.
    EXPECT_EQ(run(c, false), c.redacted) << c.format;
    EXPECT_EQ(run(c, true), c.shown ? c.shown : c.redacted) << c.format;
  }
}

// What the formatter does not understand is printed as written; it never
// reads an argument that is missing or of another type.
TEST(LogFormat, UnknownAndMismatchedSpecifiersPrintVerbatim) {
  // The address of n is passed to %n, and the check after the loop proves that nothing was stored
  // through it.
  int n = 0;
  // The rows show which argument the next conversion gets. In "%*d %d" with "wide", 1 and 2, the
  // string cannot be a width, yet both it and the 1 are used up, so the last %d prints 2. With the
  // single argument 3, the width takes it and no value is left, so both conversions stay as
  // written. A UUID needs both its annotation and the precision 16: leaving out either, or giving
  // 8, prints the specifier and skips that argument.
  const Case cases[] = {
      // Unknown conversions consume nothing: the next conversion gets the argument.
      {"%k then %d", {5}, "%k then 5", nullptr},
      {"%n%d", {&n}, "%n%d", nullptr},  // never writes; a pointer is not an integer for %d
      {"%m %y %d", {1}, "%m %y 1", nullptr},
      {"%ls %lc %hs %Lp", {"a", 1, "b", nullptr}, "%ls %lc %hs %Lp", nullptr},
      // Unknown annotations and mismatched arguments consume their argument.
      {"%{time_t}d %d", {1, 2}, "%{time_t}d 2", nullptr},
      {"%{uuid_t}P %{uuid_t}.8P %.16P %{uuid_t}.16P", {kUUIDA, kUUIDA, kUUIDA, kUUIDA},
       "%{uuid_t}P %{uuid_t}.8P %.16P 00112233-4455-6677-8899-AABBCCDDEEFF", nullptr},
      {"%s %@ %d %f %c %{BOOL}s %p", {1, "str", 2.5, 3, "c", "x", 4}, "%s %@ %d %f %c %{BOOL}s %p", nullptr},
      {"%*d %d", {"wide", 1, 2}, "%*d 2", nullptr},
      // Too few arguments: the rest is printed as written.
      {"%d %d %s", {1}, "1 %d %s", nullptr},
      {"%*d %d", {3}, "%*d %d", nullptr},
      {"%{public}@", {}, "%{public}@", nullptr},
      // Incomplete conversions at the end of the format.
      {"tail %", {1}, "tail %", nullptr},
      {"tail %5l", {1}, "tail %5l", nullptr},
      {"open %{public", {1}, "open %{public", nullptr},
  };
  // These rows run only with private data shown, so "<private>" cannot hide a specifier that was
  // wrongly accepted. The field named redacted holds the one expected text.
  for (const Case& c : cases) EXPECT_EQ(run(c, true), c.redacted) << c.format;
  EXPECT_EQ(n, 0);
}

TEST(LogFormat, WidthsAreCapped) {
  // The first argument is the width for "%*d" and the second the value. Passing args + 1 below
  // leaves the value alone, for the format that spells its width out.
  const Log::Arg args[] = {1000000, 1};
  std::string s = Log::formatArgs("%*d", args, 2, true);
  EXPECT_EQ(s.size(), 4096u);
  // The value still ends the text, so the cap shortens the padding and not the number.
  EXPECT_EQ(s.back(), '1');
  // This width does not fit in 32 bits, so reading its digits must not wrap round to a small or
  // negative number.
  EXPECT_EQ(Log::formatArgs("%999999999999d", args + 1, 1, true).size(), 4096u);
}

TEST(LogFormat, LongResultsAreComplete) {
  // 5000 characters exceed the 4096 that limit a width, which shows that the cap does not cut the
  // text of an argument. The full result has 1 + 5000 + 4 = 5005 characters.
  std::string big(5000, 'q');
  const Log::Arg args[] = {big.c_str(), 2.0};
  EXPECT_EQ(Log::formatArgs("<%{public}s>%.1f", args, 2, false), "<" + big + ">2.0");
}

TEST(LogFormat, ArgumentKinds) {
  using K = Log::Arg::Kind;
  // Both pointers are null, yet their kinds differ, so the kind follows from the static type and
  // not from the value. A const void* counts as an object, while a pointer to a concrete type
  // other than char is a plain pointer.
  const void* untyped = nullptr;
  const int* typed = nullptr;
  kr::Ref<KRStringRef> ref(KRSTR("held"));
  // An enum is taken by its underlying type, here an unsigned one, so A arrives as the unsigned
  // value 3.
  enum class Small : uint8_t { A = 3 };
  EXPECT_EQ(Log::Arg(KRSTR("s")).kind(), K::Object);
  EXPECT_EQ(Log::Arg(untyped).kind(), K::Object);
  EXPECT_EQ(Log::Arg(ref).kind(), K::Object);
  EXPECT_EQ(Log::Arg(typed).kind(), K::Pointer);
  EXPECT_EQ(Log::Arg(kUUIDA).kind(), K::Pointer);
  EXPECT_EQ(Log::Arg("c").kind(), K::CString);
  EXPECT_EQ(Log::Arg(Small::A).kind(), K::Unsigned);
  EXPECT_EQ(Log::Arg(Small::A).asUnsigned(), 3u);
  EXPECT_EQ(Log::Arg(-2).asSigned(), -2);
  // The result does not depend on the privacy setting: the string is marked public and the number
  // is shown by default. It also shows that %d accepts an argument of unsigned kind.
  EXPECT_EQ(Log::format("%{public}@ %d", ref, Small::A), "held 3");
}

}  // namespace
