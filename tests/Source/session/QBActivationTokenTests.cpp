// Activation tokens over the real quaybelld: reading, donating, checking for
// a target and invalidating, with application processes as targets and
// issuers.
//
// Role "token-app" (also used by the cross-user tests):
//   checkin                  checks in as a foreground application: "checked in" or "check-in failed"
//   token                    "token <id> <session> <pid> <asn>" of its current token, or "no token"
//   valid <token> <pid>      "status <code>" of checking the token for the target pid
//   donate <token>           "status <code>" of donating it
//   invalidate <id>          "status <code>" of invalidating it
// where <token> is the four numbers "token" printed.
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBFrontApplication.h"
#include "SessionProcesses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

using sessiontest::SessionWorld;

namespace tokentest {

// The identifier doubles as a presence mark: a default Fields is all zeros, and the tests take a
// zero identifier to mean that no token was read.
struct Fields {
  int64_t identifier = 0, session = 0, pid = 0, asn = 0;
};

// A missing key and a value that is not a number both give 0, so callers cannot tell either from a
// stored zero. The entry is borrowed from the dictionary and is not released here.
inline int64_t numberOf(KRDictionaryRef dictionary, const char* key) {
  kr::Ref<KRStringRef> name = kr::makeString(key);
  int64_t value = 0;
  KRTypeRef entry = KRDictionaryGetValue(dictionary, name.get());
  // The static_cast below checks nothing itself, so the type is compared first.
  if (entry && KRGetTypeID(entry) == KRNumberGetTypeID())
    KRNumberGetValue(static_cast<KRNumberRef>(entry), kKRNumberSInt64Type, &value);
  return value;
}

// These four keys must stay the same as those in tokenOf, or a token would lose numbers when it is
// read and built again.
inline Fields fieldsOf(KRDictionaryRef token) {
  return {numberOf(token, "tokenIdentifier"), numberOf(token, "session"), numberOf(token, "pid"), numberOf(token, "asn")};
}

// Builds a token from plain numbers, which lets a test change one field and present a token the
// daemon never gave out.
inline kr::Ref<KRDictionaryRef> tokenOf(const Fields& fields) {
  KRMutableDictionaryRef token =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  const std::pair<const char*, int64_t> entries[] = {
      {"tokenIdentifier", fields.identifier}, {"session", fields.session}, {"pid", fields.pid}, {"asn", fields.asn}};
  // KRNumberCreate reads through the address of value, so the entries are int64_t to match the
  // 64-bit number type named in the call.
  for (const auto& [key, value] : entries) {
    kr::Ref<KRStringRef> name = kr::makeString(key);
    kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
    KRDictionarySetValue(token, name.get(), number.get());
  }
  // The reference from the create call passes to the returned Ref, so nothing is released here.
  return kr::adopt(static_cast<KRDictionaryRef>(token));
}

// The order identifier, session, pid, asn is also the order in which parse and readFields read;
// change all three together.
inline std::string textOf(const Fields& f) {
  return std::to_string(f.identifier) + " " + std::to_string(f.session) + " " + std::to_string(f.pid) + " " +
         std::to_string(f.asn);
}

// "token 7 1 300 5" gives identifier 7, session 1, pid 300 and asn 5. A line without the "token "
// prefix, such as "no token", is read as empty text and leaves all four at zero.
inline Fields parse(const std::string& line) {
  Fields f;
  std::istringstream in(line.rfind("token ", 0) == 0 ? line.substr(6) : std::string());
  in >> f.identifier >> f.session >> f.pid >> f.asn;
  return f;
}

}  // namespace tokentest

namespace {

using tokentest::Fields;

// Every command except "end" answers with exactly one line, so a test can pair each question with
// its answer.
int runTokenApplication() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    // Takes four numbers off the shared argument stream, so whatever follows them on the line has
    // to be read afterwards.
    auto readFields = [&] {
      Fields f;
      arguments >> f.identifier >> f.session >> f.pid >> f.asn;
      return f;
    };
    if (command == "checkin") {
      KRMutableDictionaryRef info =
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
      // Copied into 64 bits because the number is created from eight bytes at this address, and
      // pid_t may be narrower.
      const int64_t pid = ::getpid();
      kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &pid));
      KRDictionarySetValue(info, KRSTR("pid"), number.get());
      KRDictionarySetValue(info, KRSTR("ApplicationType"), KRSTR("Foreground"));
      kr::Ref<KRDictionaryRef> record = kr::adopt(_QBApplicationCheckIn(-1, info));
      KRRelease(info);
      dbprocess::say(record ? "checked in" : "check-in failed");
    } else if (command == "token") {
      uint32_t identifier = 0;
      kr::Ref<KRDictionaryRef> token = kr::adopt(_QBGetCurrentActivationToken(-1, &identifier));
      // The token is printed only if its own identifier equals the out-parameter; a disagreement
      // between the two also shows up as "no token".
      dbprocess::say(token && tokentest::fieldsOf(token.get()).identifier == identifier
                         ? "token " + tokentest::textOf(tokentest::fieldsOf(token.get()))
                         : "no token");
    } else if (command == "valid") {
      // Read in a statement of its own, since the order in which function arguments are evaluated
      // is not fixed and the target pid comes fifth on the line.
      const Fields f = readFields();
      int32_t target = 0;
      arguments >> target;
      dbprocess::say("status " + std::to_string(_QBIsActivationTokenValidForTarget(-1, tokentest::tokenOf(f).get(), target)));
    } else if (command == "donate") {
      // The temporary Ref lives until the end of the whole expression, so the pointer from get()
      // holds for the length of the call.
      dbprocess::say("status " + std::to_string(_QBDonateActivationToken(-1, tokentest::tokenOf(readFields()).get())));
    } else if (command == "invalidate") {
      uint32_t identifier = 0;
      arguments >> identifier;
      dbprocess::say("status " + std::to_string(_QBInvalidateActivationToken(-1, identifier)));
    } else if (command != "end") {
      dbprocess::say("unknown command " + command);
    }
  });
  return 0;
}

// Initialising this constant registers the role, so the name is known without any test calling for
// it.
const bool gRoles = dbprocess::registerRoles({{"token-app", &runTokenApplication}});

// Asks on behalf of the test process itself. Without a token it returns zeros, and id keeps its
// starting 0 if the call does not write it.
Fields currentToken(uint32_t* identifier = nullptr) {
  uint32_t id = 0;
  kr::Ref<KRDictionaryRef> token = kr::adopt(_QBGetCurrentActivationToken(-1, &id));
  if (identifier) *identifier = id;
  return token ? tokentest::fieldsOf(token.get()) : Fields{};
}

OSStatus validFor(const Fields& token, pid_t pid) {
  return _QBIsActivationTokenValidForTarget(-1, tokentest::tokenOf(token).get(), pid);
}

}  // namespace

// The test process is the issuer here. One table of targets and tokens is checked twice, with the
// donation as the only successful change in between.
TEST(ActivationTokens, ReadDonateCheckAndInvalidateOverTheRealDaemon) {
  SessionWorld world;
  world.startDaemon();
  auto target = world.startApplication("token-app");
  // Only this process checks in. The stranger runs the same program, so the check-in is what sets
  // their results apart after the donation.
  ASSERT_EQ(target->ask("checkin"), "checked in");
  auto stranger = world.startApplication("token-app");  // runs, but is no application of the session

  uint32_t identifier = 0;
  const Fields token = currentToken(&identifier);
  ASSERT_NE(token.identifier, 0);
  EXPECT_EQ(token.identifier, int64_t(identifier)) << "the identifier out-parameter names the token read";
  EXPECT_EQ(token.pid, ::getpid());
  EXPECT_EQ(token.session, std::stoll(sessiontest::kTestSession));
  EXPECT_EQ(currentToken().identifier, token.identifier) << "a process has one current token while it lasts";

  // The forged token keeps a real identifier but names the target as issuer; the unknown one keeps
  // the real issuer but moves the identifier by 1000, say from 5 to 1005.
  Fields forged = token;
  forged.pid = target->pid();
  Fields unknown = token;
  unknown.identifier += 1000;
  struct Case {
    const char* what;
    Fields token;
    pid_t target;
    OSStatus before, after;  // before and after the donation
  } cases[] = {
      {"the issuer itself", token, ::getpid(), 0, 0},
      {"an application of the session", token, target->pid(), -50, 0},
      {"a process that is no application of the session", token, stranger->pid(), -50, -50},
      {"pid 1", token, 1, -50, -50},
      {"a token with another issuer written in", forged, ::getpid(), -50, -50},
      {"an identifier the daemon never gave", unknown, ::getpid(), -50, -50},
  };
  // This pass has to come before any donation, as the donation changes the second row from -50 to
  // 0.
  for (const Case& c : cases) EXPECT_EQ(validFor(c.token, c.target), c.before) << c.what << ", before donating";
  // Tried before the genuine donation, so the refusal cannot be the result of the token having
  // been donated already.
  EXPECT_EQ(_QBDonateActivationToken(-1, tokentest::tokenOf(forged).get()), -50) << "a forged token is not taken";
  EXPECT_EQ(_QBDonateActivationToken(-1, tokentest::tokenOf(token).get()), 0);
  for (const Case& c : cases) EXPECT_EQ(validFor(c.token, c.target), c.after) << c.what << ", after donating";

  EXPECT_EQ(_QBInvalidateActivationToken(-1, identifier), 0);
  EXPECT_EQ(validFor(token, ::getpid()), -50) << "an invalidated token is valid for no one";
  EXPECT_EQ(validFor(token, target->pid()), -50);
  EXPECT_EQ(_QBDonateActivationToken(-1, tokentest::tokenOf(token).get()), -50);
  EXPECT_EQ(_QBInvalidateActivationToken(-1, identifier), -50) << "a second invalidation finds nothing";
  // Two reads gave the same identifier earlier; only after the invalidation does another read have
  // to give a different one.
  const Fields next = currentToken();
  EXPECT_NE(next.identifier, 0);
  EXPECT_NE(next.identifier, token.identifier) << "the next read gives a new token";
}

// Issuer and target are both child processes, so the issuer can be killed while the test goes on
// asking the target.
TEST(ActivationTokens, AnIssuersExitEndsItsTokenAndATargetMayCheckADonatedOne) {
  SessionWorld world;
  world.startDaemon();
  auto issuer = world.startApplication("token-app");
  auto target = world.startApplication("token-app");
  ASSERT_EQ(issuer->ask("checkin"), "checked in");
  ASSERT_EQ(target->ask("checkin"), "checked in");
  const std::string line = issuer->ask("token");
  const Fields token = tokentest::parse(line);
  ASSERT_NE(token.identifier, 0) << line;
  EXPECT_EQ(token.pid, issuer->pid());
  EXPECT_NE(token.asn, 0) << "a checked-in issuer's token names its serial number";
  const std::string text = tokentest::textOf(token);
  // The line sent holds the four token numbers and then the target, for example "valid 7 1 300 5
  // 310".
  EXPECT_EQ(target->ask("valid " + text + " " + std::to_string(target->pid())), "status -50");
  EXPECT_EQ(issuer->ask("donate " + text), "status 0");
  EXPECT_EQ(target->ask("valid " + text + " " + std::to_string(target->pid())), "status 0")
      << "the target itself checks the donated token";
  // The issuer dies without sending "invalidate", so the refusal that follows must come from its
  // exit alone.
  issuer->kill();
  EXPECT_EQ(target->ask("valid " + text + " " + std::to_string(target->pid())), "status -50")
      << "the issuer's exit ends its token";
  EXPECT_EQ(target->ask("invalidate " + std::to_string(token.identifier)), "status -50");
}

TEST(ActivationTokens, WithoutADaemonEveryCallAnswersAtOnce) {
  SessionWorld world;  // no quaybelld
  // A starting value other than 0 shows whether the failed call wrote to the out-parameter.
  uint32_t identifier = 77;
  EXPECT_EQ(_QBGetCurrentActivationToken(-1, &identifier), nullptr);
  EXPECT_EQ(identifier, 77u) << "left alone without an answer";
  // No token can be read without a daemon, so one is put together by hand to give the calls a
  // complete argument.
  const kr::Ref<KRDictionaryRef> token = tokentest::tokenOf({1, 424242, ::getpid(), 0});
  EXPECT_EQ(_QBDonateActivationToken(-1, token.get()), -50);
  EXPECT_EQ(_QBIsActivationTokenValidForTarget(-1, token.get(), ::getpid()), -50);
  EXPECT_EQ(_QBInvalidateActivationToken(-1, 1), -50);
  EXPECT_EQ(_QBDonateActivationToken(-1, nullptr), -50);
}
