// Validation tokens: made and checked in the daemon, carried by clients,
// refused when forged, altered, incomplete or made by an earlier daemon.
#include "base/QBValidationToken.h"

#include "BaseTestSupport.h"
#include "ValueTestSupport.h"

#include "Quaybell/base/QBDefaults.h"

#include "Log/Sink.h"
#include "Ostrabase/Ostrabase.h"
#include "Security/YJHmac.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

// POSIX leaves this for the program to declare. runInNewProcess copies it so that the child keeps
// the parent's environment.
extern char** environ;

using namespace basetest;

namespace {

_QBDefaults* defaults() { return _QBDefaults::sharedInstance(); }

// Each test runs in the daemon unless it says otherwise.
class ValidationToken : public testing::Test {
 protected:
  void SetUp() override {
    // The flag is shared by the whole process, so its earlier value is kept for TearDown.
    wasServer_ = defaults()->isServer();
    defaults()->setServer(true);
  }
  // This also runs after a failed ASSERT, so a test that switched to client mode and stopped early
  // does not affect the next one.
  void TearDown() override { defaults()->setServer(wasServer_); }

 private:
  bool wasServer_ = false;
};

// Runs one (disabled) test of this program in a new process, which is a new
// daemon with a secret of its own, with extra environment; true when it ran
// and passed. The child confirms that it ran by writing QB_TEST_CHILD_MARKER.
bool runInNewProcess(const std::string& test, std::vector<std::string> environment) {
  qbtest::TemporaryFolder folder;
  const std::string marker = folder / "ran";
  // Added entries are placed ahead of the inherited ones, so a lookup that takes the first match
  // finds the new value when a name occurs twice.
  environment.push_back("QB_TEST_CHILD_MARKER=" + marker);
  std::vector<std::string> envStrings(environment);
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  // Pointers are collected only once envStrings is complete. Adding a string later could move the
  // others and leave these pointers dangling. The list must end in null.
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Resolves to the running test program, so the child is the same build.
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  // The child tests carry the DISABLED_ prefix to keep them out of ordinary runs, so the filter
  // alone would not start them.
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), alsoDisabled.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number and not -1, so anything other than 0 is a failure.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // Exit status 0 is not enough: a filter that matches no test, for instance after a rename, also
  // ends with 0. The marker file shows that the test body reached its end.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(marker);
}

// Call this last in a child test, because a failed ASSERT then returns before the marker is
// written. In a process without the variable it does nothing.
void confirmChildRan() {
  if (const char* marker = std::getenv("QB_TEST_CHILD_MARKER")) std::ofstream(marker) << "ran";
}

// An archive that claims to hold a token, with whatever values a forger
// chooses (a missing value is left out).
class ForgedToken final : public RZObject {
  RZ_DECLARE_CLASS(ForgedToken);
  // A null value means that its key is left out of the archive altogether, which is not the same
  // as empty data.
  Value payload, nonce, hmac;
  // The class the archive will claim to hold.
  const RZClass* as = _QBValidationToken::staticClass();
  // The archiver records this class in place of ForgedToken, so the decoder builds a
  // _QBValidationToken from values that no real token produced.
  const RZClass* classForCoder() const noexcept override { return as; }
  void encodeWithCoder(RZCoder& coder) const override {
    // The keys must be spelled as the real token's decoder expects them, or a forgery would be
    // refused as incomplete instead of being checked.
    if (payload) coder.encodeObject(static_cast<const kr::Object*>(payload.get()), KRSTR("payload"));
    if (nonce) coder.encodeObject(static_cast<const kr::Object*>(nonce.get()), KRSTR("nonce"));
    if (hmac) coder.encodeObject(static_cast<const kr::Object*>(hmac.get()), KRSTR("HMAC"));
  }
};

// Uses EXPECT because ASSERT can only be used in functions that return void. On failure the reason
// is printed and the result is null.
kr::Ref<KRDataRef> archive(const kr::Object* root) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(root, true, &error);
  EXPECT_TRUE(data) << (error ? kr::utf8(rz::description(error.get()).get()) : "");
  return data;
}

// Archives three chosen values as if they were a token. Passing null for one leaves it out.
kr::Ref<KRDataRef> forge(Value payload, Value nonce, Value hmac) {
  auto f = kr::Ref<ForgedToken>::adopt(new ForgedToken);
  f->payload = payload;
  f->nonce = nonce;
  f->hmac = hmac;
  return archive(f.get());
}

// The outcome of one decoding: a token on success, an error on refusal.
struct Decoded {
  kr::Ref<const _QBValidationToken> token;
  kr::Ref<const RZError> error;
};

// Asks for the base token class and so accepts its subclasses too. The token gets its own
// reference, which outlives the local object.
Decoded decode(KRDataRef data) {
  Decoded d;
  kr::Ref<const kr::Object> obj =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBValidationToken::staticClass(), data, &d.error);
  d.token = kr::Ref<const _QBValidationToken>(rz::cast<_QBValidationToken>(obj.get()));
  return d;
}

// Reads the number stored with the error. The tests use it to tell which check refused: 114 for
// values that do not validate, 118 for missing ones.
int32_t lineOf(const RZError* error) {
  int32_t line = 0;
  KRNumberGetValue(reinterpret_cast<KRNumberRef>(error->userInfoValue(KRSTR("_QBLine"))), kKRNumberSInt32Type, &line);
  return line;
}

// Flips the lowest bit of one byte, which is sure to change it while the length stays the same.
// The index must lie inside the data.
std::string changedByte(KRDataRef d, size_t at) {
  std::string s = bytesOf(d);
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST_F(ValidationToken, CorrectForItsPayloadOnly) {
  kr::Ref<KRDataRef> payload = makeData("com.orvane.TextEdit");
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(payload);
  ASSERT_TRUE(token);
  // The nonce is 32 bytes, and an HMAC with SHA-512 is 64 bytes.
  EXPECT_EQ(KRDataGetLength(token->nonce()), 32);
  EXPECT_EQ(KRDataGetLength(token->HMAC()), 64);
  EXPECT_TRUE(KREqual(token->payload(), payload.get()));

  EXPECT_TRUE(token->isCorrectForPayload(payload));
  // One altered byte, a payload one character short and a null payload must all be refused, the
  // last without a crash.
  EXPECT_FALSE(token->isCorrectForPayload(makeData(changedByte(payload, 3))));
  EXPECT_FALSE(token->isCorrectForPayload(makeData("com.orvane.TextEdi")));
  EXPECT_FALSE(token->isCorrectForPayload(nullptr));
}

TEST_F(ValidationToken, KeepsAnImmutableCopyOfAMutablePayload) {
  kr::Ref<KRMutableDataRef> payload = kr::adopt(KRDataCreateMutable(nullptr, 0));
  KRDataAppendBytes(payload, reinterpret_cast<const uint8_t*>("abc"), 3);
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(payload);
  // Changes the caller's buffer after the token was made. A token that merely kept a reference
  // would now hold "abcdef" and no longer fit "abc".
  KRDataAppendBytes(payload, reinterpret_cast<const uint8_t*>("def"), 3);
  EXPECT_EQ(bytesOf(token->payload()), "abc");
  EXPECT_TRUE(token->isCorrectForPayload(makeData("abc")));
}

TEST_F(ValidationToken, TwoTokensForOnePayloadDifferAndBothAreCorrect) {
  kr::Ref<KRDataRef> payload = makeData("same");
  kr::Ref<const _QBValidationToken> a = _QBValidationToken::initWithPayload(payload);
  kr::Ref<const _QBValidationToken> b = _QBValidationToken::initWithPayload(payload);
  // A fresh nonce goes into each token, and since the nonce is part of the signed message, the
  // HMACs differ as well.
  EXPECT_FALSE(KREqual(a->nonce(), b->nonce()));
  EXPECT_FALSE(KREqual(a->HMAC(), b->HMAC()));
  EXPECT_TRUE(a->isCorrectForPayload(payload));
  EXPECT_TRUE(b->isCorrectForPayload(payload));
}

TEST_F(ValidationToken, TheHMACIsHMACSHA512OfPayloadAndNonceUnderTheDaemonsKey) {
  kr::Ref<KRDataRef> secret = defaults()->HMACSecret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(KRDataGetLength(secret), 32);
  kr::Ref<KRDataRef> payload = makeData("what do");
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(payload);
  ASSERT_TRUE(token);
  // Recomputed independently: the key, then payload and nonce as one message.
  const std::string key = bytesOf(secret), message = bytesOf(payload) + bytesOf(token->nonce());
  const sec::SHA512Digest expected = sec::hmacSha512(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  EXPECT_EQ(bytesOf(token->HMAC()), std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

TEST_F(ValidationToken, TheDaemonRefusesForgedAndAlteredTokens) {
  kr::Ref<KRDataRef> payload = makeData("com.orvane.Mail.compose");
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(payload);
  // A second genuine token for the same payload supplies a nonce and an HMAC that are valid, but
  // not for the first token.
  kr::Ref<const _QBValidationToken> other = _QBValidationToken::initWithPayload(payload);
  ASSERT_TRUE(token && other);
  const std::string p = bytesOf(token->payload()), n = bytesOf(token->nonce()), h = bytesOf(token->HMAC());

  // Each row forges a token from these values. Present but wrong values must give 4864, missing
  // ones 4865, and an empty payload counts as present. The shortened payload is the subtle row: 16
  // bytes of payload and 39 of nonce join into the same 55-byte message as the genuine 23 and 32,
  // so the HMAC still fits. The HMAC comparison alone would accept it, and the refusal has to come
  // from another check, such as the nonce's length.
  struct Case {
    const char* name;
    Value payload, nonce, hmac;
    int64_t code;  // 0: decodes
    int32_t line;
  } cases[] = {
      {"genuine", makeData(p), makeData(n), makeData(h), 0, 0},
      {"payload changed by one byte", makeData(changedByte(token->payload(), 0)), makeData(n), makeData(h), 4864, 114},
      {"nonce changed", makeData(p), makeData(changedByte(token->nonce(), 31)), makeData(h), 4864, 114},
      {"HMAC changed", makeData(p), makeData(n), makeData(changedByte(token->HMAC(), 63)), 4864, 114},
      {"HMAC of 63 bytes", makeData(p), makeData(n), makeData(h.substr(0, 63)), 4864, 114},
      {"HMAC of 65 bytes", makeData(p), makeData(n), makeData(h + "x"), 4864, 114},
      {"nonce of another token", makeData(p), other->nonce(), makeData(h), 4864, 114},
      {"HMAC of another token", makeData(p), makeData(n), other->HMAC(), 4864, 114},
      // The same bytes run together: the payload's last bytes moved into the nonce.
      {"payload shortened into the nonce", makeData(p.substr(0, p.size() - 7)), makeData(p.substr(p.size() - 7) + n),
       makeData(h), 4864, 114},
      {"made up from nothing", makeData(p), makeData(std::string(32, '\0')), makeData(std::string(64, '\0')), 4864, 114},
      {"empty payload", makeData(""), makeData(n), makeData(h), 4864, 114},
      {"no nonce", makeData(p), nullptr, makeData(h), 4865, 118},
      {"no payload", nullptr, makeData(n), makeData(h), 4865, 118},
      {"no HMAC", makeData(p), makeData(n), nullptr, 4865, 118},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(forge(c.payload, c.nonce, c.hmac));
    // The genuine row takes the same route through forge and decode, which shows that the other
    // rows are refused for their changed values and not for the way they were archived.
    if (c.code == 0) {
      EXPECT_FALSE(d.error);
      ASSERT_TRUE(d.token);
      EXPECT_TRUE(KREqual(d.token->payload(), payload.get()));
      continue;
    }
    EXPECT_FALSE(d.token);
    ASSERT_TRUE(d.error);
    EXPECT_TRUE(d.error->hasDomain(RZMochrelErrorDomain));
    EXPECT_EQ(d.error->code(), c.code);
    // The error names the function that refused, and this text is compared in full.
    EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(d.error->userInfoValue(KRSTR("_QBFunction")))),
              "-[_QBValidationToken initWithCoder:]");
    EXPECT_EQ(lineOf(d.error.get()), c.line);
  }
}

TEST_F(ValidationToken, AValueOfTheWrongClassIsCorruptData) {
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(makeData("x"));
  // The nonce is a string, so the decoder is left without one. If the first error were
  // overwritten, this would be reported as a missing value, 4865.
  Decoded d = decode(forge(makeData("x"), str("not data"), Value(token->HMAC())));
  EXPECT_FALSE(d.token);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->code(), 4864);  // the coder's own refusal comes first and stays
}

TEST_F(ValidationToken, ClientsCarryTokensTheDaemonStillRecognises) {
  kr::Ref<KRDataRef> payload = makeData("com.orvane.Preview");
  kr::Ref<KRDataRef> fromDaemon = archive(_QBValidationToken::initWithPayload(payload).get());

  // The rest of this part acts as a client. It can decode a token and archive it again, but it
  // does not check the HMAC.
  defaults()->setServer(false);
  Decoded inClient = decode(fromDaemon);
  ASSERT_TRUE(inClient.token) << (inClient.error ? kr::utf8(rz::description(inClient.error.get()).get()) : "");
  kr::Ref<KRDataRef> fromClient = archive(inClient.token.get());
  // A client cannot tell a forgery: it takes what it is given.
  std::string h = bytesOf(inClient.token->HMAC());
  // Inverts a whole byte, so this HMAC is certainly wrong.
  h[0] = static_cast<char>(h[0] ^ 0xFF);
  EXPECT_TRUE(decode(forge(Value(inClient.token->payload()), Value(inClient.token->nonce()), makeData(h))).token);
  // But every process refuses an incomplete token.
  Decoded incomplete = decode(forge(makeData("x"), nullptr, makeData(h)));
  ASSERT_TRUE(incomplete.error);
  EXPECT_EQ(incomplete.error->code(), 4865);

  // Back in the daemon that made it, with the same secret, so the token must pass after its trip
  // through the client.
  defaults()->setServer(true);
  Decoded back = decode(fromClient);
  ASSERT_TRUE(back.token);
  EXPECT_TRUE(KREqual(back.token->payload(), payload.get()));

  // A restarted daemon has a new secret: the token no longer decodes there.
  qbtest::TemporaryFolder folder;
  const std::string path = folder / "token";
  // The file is how the token reaches the other process. The temporary stream is closed at the end
  // of this statement, so the bytes are written before the child starts reading.
  std::ofstream(path, std::ios::binary) << bytesOf(fromClient);
  EXPECT_TRUE(runInNewProcess("ValidationTokenInNewDaemon.DISABLED_RefusesTheTokensOfAnEarlierDaemon",
                              {"QB_TEST_TOKEN_ARCHIVE=" + path}));
}

// Run only through runInNewProcess, which supplies the path. It does not use the fixture, so it
// sets the server flag itself.
TEST(ValidationTokenInNewDaemon, DISABLED_RefusesTheTokensOfAnEarlierDaemon) {
  const char* path = std::getenv("QB_TEST_TOKEN_ARCHIVE");
  ASSERT_NE(path, nullptr);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep the compiler from reading this line as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  defaults()->setServer(true);
  Decoded d = decode(makeData(bytes));
  EXPECT_FALSE(d.token);
  ASSERT_TRUE(d.error);
  // The archive is complete, so the refusal must be the HMAC mismatch, 4864 at 114, and not the
  // error for missing values.
  EXPECT_EQ(d.error->code(), 4864);
  EXPECT_EQ(lineOf(d.error.get()), 114);
  defaults()->setServer(false);
  // Decoded as a client, the same archive is still a token.
  EXPECT_TRUE(decode(makeData(bytes)).token);
  confirmChildRan();
}

TEST_F(ValidationToken, BundleIdentifierTokensKeepTheirClass) {
  EXPECT_TRUE(_QBValidationToken::staticClass()->supportsSecureCoding());
  EXPECT_TRUE(_QBBundleIDValidationToken::staticClass()->supportsSecureCoding());
  kr::Ref<const _QBBundleIDValidationToken> token =
      _QBBundleIDValidationToken::initWithPayload(makeData("com.orvane.Safari"));
  ASSERT_TRUE(token);
  // decode asks for the base class, yet the object that comes back must still be of the subclass.
  // That holds only if the archive records the real class and decoding respects it.
  Decoded d = decode(archive(token.get()));
  ASSERT_TRUE(d.token);
  EXPECT_EQ(d.token->rzClass(), _QBBundleIDValidationToken::staticClass());
  EXPECT_TRUE(d.token->isCorrectForPayload(token->payload()));
}

// Two tests compare the log with this text as a whole, so it must match the logged message to the
// letter.
const char kFailureMessage[] =
    "Failed HMAC validation; qbd may have crashed. Please file a bug report against Quaybell.";

TEST_F(ValidationToken, FailuresAreLoggedWithoutTheTokensBytes) {
  // An internal build logs one more message, which would break the exact comparison below.
  ASSERT_FALSE(defaults()->isOrvaneInternal());
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(makeData("secret-ish payload"));
  {
    // The inner scope ends this capture, so the next one starts empty and shows only what the
    // successful check logs, which is nothing.
    Log::CaptureSink capture;
    EXPECT_FALSE(token->isCorrectForPayload(makeData("other")));
    // Comparing the complete list shows that no other entry was logged, and so nothing that holds
    // the payload.
    EXPECT_EQ(capture.texts(), std::vector<std::string>{kFailureMessage});
    EXPECT_EQ(capture.entries()[0].level, Log::Level::Error);
  }
  Log::CaptureSink capture;
  EXPECT_TRUE(token->isCorrectForPayload(makeData("secret-ish payload")));
  EXPECT_TRUE(capture.texts().empty());

  // An internal build says more first.
  EXPECT_TRUE(runInNewProcess("ValidationTokenOnAnInternalBuild.DISABLED_LogsTheUnknownObjectFirst",
                              {"QB_VARIANT_INTERNAL_DIAGNOSTICS=1"}));
}

// The variable that makes the build count as internal has to be in the environment when the
// process starts, so this runs in a child. The ASSERT below stops the test if it had no effect.
TEST(ValidationTokenOnAnInternalBuild, DISABLED_LogsTheUnknownObjectFirst) {
  defaults()->setServer(true);
  ASSERT_TRUE(defaults()->isOrvaneInternal());
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(makeData("p"));
  Log::CaptureSink capture;
  EXPECT_FALSE(token->isCorrectForPayload(makeData("q")));
  // The order is part of the check: the extra message comes before the general one.
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Token validation failed against unknown object.", kFailureMessage}));
  confirmChildRan();
}

using ValidationTokenDeathTest = ValidationToken;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this second name.
TEST_F(ValidationTokenDeathTest, MakingOrCheckingOutsideTheDaemonIsAProgrammingError) {
  // Made while the process still counts as the daemon. Otherwise this line would end the test
  // itself, and the second death check would have no token to use.
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(makeData("p"));
  defaults()->setServer(false);
  EXPECT_DEATH(_QBValidationToken::initWithPayload(makeData("p")),
               "void _QBAssertRunningInServer\\(const char \\*\\), QBUtils: Must call "
               "-\\[_QBValidationToken initWithPayload:\\] from within the Quaybell daemon\\.");
  // Checking needs the daemon just as making does, and the message must name this method and not
  // initWithPayload.
  EXPECT_DEATH(token->isCorrectForPayload(makeData("p")),
               "Must call -\\[_QBValidationToken isCorrectForPayload:\\] from within the Quaybell daemon\\.");
}

}  // namespace

// Completes RZ_DECLARE_CLASS in the class body and names RZObject as the parent. It stands outside
// the unnamed namespace, whose names can still be used here.
RZ_REGISTER_CLASS(ForgedToken, RZObject);
