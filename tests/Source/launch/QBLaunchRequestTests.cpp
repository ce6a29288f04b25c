// The functions around a launch request: job labels, real paths, type ranks
// and the status of the request's outcome with its one retry.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Support/LogCapture.h"
#include "launch/QBLaunchRequest.h"

namespace {

namespace fs = std::filesystem;

std::string text(KRStringRef s) { return std::string(kr::utf8(s)); }

// The copied label is adopted, so it is released once its text has been taken into the
// std::string.
std::string label(KRStringRef identifier, KRStringRef path, bool unique) {
  return text(kr::adopt(_QBCopyLaunchJobLabel(identifier, path, unique)).get());
}

// Accepts uppercase hex digits only, in groups of 8, 4, 4, 4 and 12.
const std::string kUUID = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

// An identifier takes precedence over the path, and only then does unique matter: false ends the
// label in "-", true in a UUID. Without an identifier a UUID is used even when unique is false.
TEST(LaunchJobLabel, FormsByWhatIsKnown) {
  struct Case {
    const char* name;
    KRStringRef identifier;
    KRStringRef path;
    bool unique;
    std::string pattern;
  };
  // From a path, the last component keeps its letters, digits and dots: "My Tool-2 v1.5!" becomes
  // "MyTool2v1.5". At most 32 characters stay, so 40 letters are cut after the 26 lowercase ones
  // and ABCDEF. If nothing is left, as with "-!-", the label has no name part.
  const Case cases[] = {
      {"identifier, not unique", KRSTR("com.example.App"), KRSTR("/x/y"), false, "application\\.com\\.example\\.App\\.-"},
      {"identifier, unique", KRSTR("com.example.App"), nullptr, true, "application\\.com\\.example\\.App\\." + kUUID},
      {"a phrase of a file name", nullptr, KRSTR("/Apps/My Tool-2 v1.5!"), false, "application\\.MyTool2v1\\.5\\." + kUUID},
      {"40 letters keep 32", nullptr, KRSTR("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"), false,
       "application\\.abcdefghijklmnopqrstuvwxyzABCDEF\\." + kUUID},
      {"punctuation only", nullptr, KRSTR("/bin/-!-"), false, "application\\." + kUUID},
      {"nothing known", nullptr, nullptr, false, "application\\." + kUUID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = label(c.identifier, c.path, c.unique);
    // The pattern must match the whole label, so text before or after it fails too.
    EXPECT_TRUE(std::regex_match(made, std::regex(c.pattern))) << made;
  }
  // The same arguments must give two different labels, so the UUID is made anew for each call.
  EXPECT_NE(label(KRSTR("com.example.App"), nullptr, true), label(KRSTR("com.example.App"), nullptr, true));
}

TEST(LaunchRealPath, ResolvesAnyLengthAndKeepsARealPathAsIs) {
  // The temporary directory may itself be reached through a link. It is resolved first, as the
  // checks below need a base that is already real.
  const fs::path base = fs::canonical(fs::temp_directory_path());
  const kr::Ref<KRStringRef> real = kr::makeString(base.string());
  // Compares the pointers, not the text: a path that is already real comes back as the same string
  // object.
  EXPECT_EQ(realPathString(real.get()).get(), real.get());
  EXPECT_EQ(text(realPathString(kr::makeString(base.string() + "/./").get()).get()), base.string());
  // An empty string, null and a path that does not exist all give an empty result.
  EXPECT_FALSE(realPathString(KRSTR("")));
  EXPECT_FALSE(realPathString(nullptr));
  EXPECT_FALSE(realPathString(KRSTR("/nonexistent/qb/launch")));
  // A path longer than 1024 bytes that resolves to a short one.
  std::string longPath = base.string();
  while (longPath.size() < 3000) longPath += "/.";
  // Each step adds two bytes, so the path ends at 3000 or 3001 bytes, while each "/." leads back
  // to the same directory.
  EXPECT_EQ(text(realPathString(kr::makeString(longPath).get()).get()), base.string());
}

TEST(LaunchApplicationType, KeysAndRanks) {
  QBBundleData data{};
  EXPECT_EQ(text(applicationTypeKeyForBundleData(nullptr)), "Foreground");
  EXPECT_EQ(text(applicationTypeKeyForBundleData(&data)), "Foreground");
  data._bundleFlags = kQBBundleFlagUIElement;
  EXPECT_EQ(text(applicationTypeKeyForBundleData(&data)), "UIElement");
  // With both flags set, background-only takes precedence over UI element.
  data._bundleFlags = kQBBundleFlagUIElement | kQBBundleFlagBackgroundOnly;
  EXPECT_EQ(text(applicationTypeKeyForBundleData(&data)), "BackgroundOnly");
  // A higher rank means a more visible application. Keys are case sensitive: "foreground" is
  // unknown and gets 0, the same as null.
  for (auto [key, rank] : {std::pair{"BackgroundOnly", 1}, {"UIElement", 2}, {"Foreground", 3}, {"foreground", 0}})
    EXPECT_EQ(applicationTypeRank(kr::makeString(key).get()), rank) << key;
  EXPECT_EQ(applicationTypeRank(nullptr), 0);
  // The second argument is the fallback. For the two booleans it is the opposite of the value, so
  // a function that merely returned its fallback would fail.
  EXPECT_TRUE(boolValue(kKRBooleanTrue, false));
  EXPECT_FALSE(boolValue(kKRBooleanFalse, true));
  EXPECT_TRUE(boolValue(KRSTR("YES"), true));
  EXPECT_FALSE(boolValue(nullptr, false));
}

kr::Ref<const RZError> posixError(int64_t code) { return RZError::errorWithDomain(RZPOSIXErrorDomain, code); }

// Makes an error in the request domain. An underlying error goes into a one-entry user info;
// without one the user info stays null.
kr::Ref<const RZError> requestError(int64_t code, const RZError* underlying = nullptr) {
  kr::Ref<KRDictionaryRef> info;
  if (underlying) {
    const void* keys[] = {RZUnderlyingErrorKey};
    const void* values[] = {underlying};
    info = kr::adopt(
        KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  }
  return RZError::errorWithDomain(kQBTaskmereRequestErrorDomain, code, info.get());
}

// The retry needs three things together: request code 5, an underlying POSIX error 4, and a launch
// that used a job label. Each refused line takes one of them away, and the last passes no error at
// all.
TEST(LaunchRequestOutcome, OneRetryOnlyForAnInterruptedJobLabelLaunch) {
  const kr::Ref<const RZError> interrupted = posixError(4);
  EXPECT_TRUE(shouldRetryLaunchWithoutJobLabel(requestError(5, interrupted.get()).get(), true));
  EXPECT_FALSE(shouldRetryLaunchWithoutJobLabel(requestError(5, interrupted.get()).get(), false));
  EXPECT_FALSE(shouldRetryLaunchWithoutJobLabel(requestError(5).get(), true));
  EXPECT_FALSE(shouldRetryLaunchWithoutJobLabel(requestError(4, interrupted.get()).get(), true));
  EXPECT_FALSE(shouldRetryLaunchWithoutJobLabel(posixError(4).get(), true));
  EXPECT_FALSE(shouldRetryLaunchWithoutJobLabel(nullptr, true));
}

TEST(LaunchRequestOutcome, StatusesByErrorWithTheirLogLines) {
  // POSIX 80 under request code 5 turns the general failure into -10671. With 4 underneath, the
  // same code stays at -10810.
  const kr::Ref<const RZError> badExecutable = posixError(80);
  const kr::Ref<const RZError> interrupted = posixError(4);
  const kr::Ref<const RZError> other = RZError::errorWithDomain(KRSTR("com.example.elsewhere"), 9);
  struct Case {
    const char* name;
    kr::Ref<const RZError> error;
    bool hasProcess;
    OSStatus status;
    // Whether the outcome carries an error is separate from discard: a bad executable keeps its
    // error and does not discard the process.
    bool errorKept;
    bool discard;
    const char* logLine;  // null: none of the table's lines
  };
  // Code 2 counts as success while there is a process, but without one it becomes -10810 with no
  // error to hand on. Code 0 is also a success, though an error object carrying it is odd enough
  // to be logged. Codes 3 and 9 stand for those with no meaning of their own and are treated as a
  // failure.
  const Case cases[] = {
      {"no error", nullptr, true, 0, false, false, nullptr},
      {"already running", requestError(2), true, 0, false, false, nullptr},
      {"bad executable", requestError(5, badExecutable.get()), true, -10671, true, false, nullptr},
      {"none, yet an error", requestError(0), true, 0, false, false, "was successful but returned WQFRequestErrorNone"},
      {"invalid parameters", requestError(1), true, -50, true, false, "returned WQFRequestErrorInvalidParameters"},
      {"denied", requestError(4), true, -10826, true, true, "returned WQFRequestErrorDenied"},
      {"failed", requestError(5, interrupted.get()), true, -10810, true, true, "returned WQFRequestErrorFailed"},
      {"launch prevented", requestError(7), true, -10699, true, true, "returned WQFRequestErrorLaunchPrevented"},
      {"code 3", requestError(3), true, -10810, true, true, "returned unexpected value"},
      {"code 9", requestError(9), true, -10810, true, true, "returned unexpected value"},
      {"a POSIX error", posixError(2), true, _QBGetOSStatusFromPOSIXErrorCode(2), true, false,
       "returned unexpected POSIX error"},
      {"another domain", other, true, -10810, true, false, "returned unexpected error"},
      {"already running, but no process", requestError(2), false, -10810, false, false,
       "LAUNCH: Returning kQBUnknownErr/-10810 for 0x1-0x2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log::CaptureSink sink;
    // The final 1 and 2 are the two numbers that appear in the log lines as 0x1-0x2.
    const QBLaunchRequestOutcome out =
        launchOutcomeForRequestError(c.error.get(), c.hasProcess, KRSTR("com.example.App"), KRSTR("/x"), 1, 2);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.discardProcess, c.discard);
    EXPECT_EQ(bool(out.error), c.errorKept);
    if (out.error) {
      // The error handed on always stands for the status.
      EXPECT_EQ(_QBGetOSStatusFromRZError(out.error.get()), c.status);
    }
    if (c.logLine) {
      EXPECT_TRUE(qbtest::logged(sink, c.logLine)) << c.logLine;
    }
    // The summary line is tied to the lack of a usable process, not to the status. Invalid
    // parameters give -50 but do not discard the process, so no such line is expected.
    const bool failedWithoutProcess = !c.hasProcess || c.discard;
    EXPECT_EQ(qbtest::logged(sink, "LAUNCH: request execute thru taskmere of 0x1-0x2"), failedWithoutProcess);
  }
}

}  // namespace
