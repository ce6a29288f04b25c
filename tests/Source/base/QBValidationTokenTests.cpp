// Validation tokens: made and checked in the daemon, carried by clients,
// refused when forged, altered, incomplete or made by an earlier daemon.
#include "base/QBValidationToken.h"

#include "base/QBValidationTokenProcess.h"
#include "ValueTestSupport.h"

#include "Log/Sink.h"
#include "Ostrabase/Ostrabase.h"
#include "Security/YJHmac.h"

#include <gtest/gtest.h>

#include <optional>

using namespace basetest;
using Quaybell::setValidationTokenProcess;

namespace {

// The process the tokens run in: the daemon (with a secret that a "restart"
// replaces) or a client.
struct TestProcess {
  static inline bool server = false;
  static inline bool internal = false;
  static inline kr::Ref<KRDataRef> secret;

  static void become(bool isServer) {
    server = isServer;
    if (!secret) restartDaemon();
    setValidationTokenProcess({[] { return server; }, [] { return internal; }, [] { return secret.get(); }});
  }
  static void restartDaemon() {
    static uint8_t generation = 0;
    ++generation;
    std::string bytes(32, static_cast<char>(generation));
    secret = makeData(bytes);
  }
};

class ValidationToken : public testing::Test {
 protected:
  void SetUp() override {
    TestProcess::internal = false;
    TestProcess::become(true);
  }
  void TearDown() override {
    TestProcess::internal = false;
    setValidationTokenProcess({nullptr, nullptr, nullptr});
  }
};

// An archive that claims to hold a token, with whatever values a forger
// chooses (a missing value is left out).
class ForgedToken final : public RZObject {
  RZ_DECLARE_CLASS(ForgedToken);
  Value payload, nonce, hmac;
  const RZClass* as = _QBValidationToken::staticClass();
  const RZClass* classForCoder() const noexcept override { return as; }
  void encodeWithCoder(RZCoder& coder) const override {
    if (payload) coder.encodeObject(static_cast<const kr::Object*>(payload.get()), KRSTR("payload"));
    if (nonce) coder.encodeObject(static_cast<const kr::Object*>(nonce.get()), KRSTR("nonce"));
    if (hmac) coder.encodeObject(static_cast<const kr::Object*>(hmac.get()), KRSTR("HMAC"));
  }
};

kr::Ref<KRDataRef> archive(const kr::Object* root) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(root, true, &error);
  EXPECT_TRUE(data) << (error ? kr::utf8(rz::description(error.get()).get()) : "");
  return data;
}

kr::Ref<KRDataRef> forge(Value payload, Value nonce, Value hmac) {
  auto f = kr::Ref<ForgedToken>::adopt(new ForgedToken);
  f->payload = payload;
  f->nonce = nonce;
  f->hmac = hmac;
  return archive(f.get());
}

struct Decoded {
  kr::Ref<const _QBValidationToken> token;
  kr::Ref<const RZError> error;
};

Decoded decode(KRDataRef data) {
  Decoded d;
  kr::Ref<const kr::Object> obj =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBValidationToken::staticClass(), data, &d.error);
  d.token = kr::Ref<const _QBValidationToken>(rz::cast<_QBValidationToken>(obj.get()));
  return d;
}

int32_t lineOf(const RZError* error) {
  int32_t line = 0;
  KRNumberGetValue(reinterpret_cast<KRNumberRef>(error->userInfoValue(KRSTR("_QBLine"))), kKRNumberSInt32Type, &line);
  return line;
}

std::string changedByte(KRDataRef d, size_t at) {
  std::string s = bytesOf(d);
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST_F(ValidationToken, CorrectForItsPayloadOnly) {
  kr::Ref<KRDataRef> payload = makeData("com.orvane.TextEdit");
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(payload);
  ASSERT_TRUE(token);
  EXPECT_EQ(KRDataGetLength(token->nonce()), 32);
  EXPECT_EQ(KRDataGetLength(token->HMAC()), 64);
  EXPECT_TRUE(KREqual(token->payload(), payload.get()));

  EXPECT_TRUE(token->isCorrectForPayload(payload));
  EXPECT_FALSE(token->isCorrectForPayload(makeData(changedByte(payload, 3))));
  EXPECT_FALSE(token->isCorrectForPayload(makeData("com.orvane.TextEdi")));
  EXPECT_FALSE(token->isCorrectForPayload(nullptr));
}

TEST_F(ValidationToken, KeepsAnImmutableCopyOfAMutablePayload) {
  kr::Ref<KRMutableDataRef> payload = kr::adopt(KRDataCreateMutable(nullptr, 0));
  KRDataAppendBytes(payload, reinterpret_cast<const uint8_t*>("abc"), 3);
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(payload);
  KRDataAppendBytes(payload, reinterpret_cast<const uint8_t*>("def"), 3);
  EXPECT_EQ(bytesOf(token->payload()), "abc");
  EXPECT_TRUE(token->isCorrectForPayload(makeData("abc")));
}

TEST_F(ValidationToken, TwoTokensForOnePayloadDifferAndBothAreCorrect) {
  kr::Ref<KRDataRef> payload = makeData("same");
  kr::Ref<const _QBValidationToken> a = _QBValidationToken::initWithPayload(payload);
  kr::Ref<const _QBValidationToken> b = _QBValidationToken::initWithPayload(payload);
  EXPECT_FALSE(KREqual(a->nonce(), b->nonce()));
  EXPECT_FALSE(KREqual(a->HMAC(), b->HMAC()));
  EXPECT_TRUE(a->isCorrectForPayload(payload));
  EXPECT_TRUE(b->isCorrectForPayload(payload));
}

TEST_F(ValidationToken, TheHMACIsHMACSHA512OfPayloadAndNonce) {
  // Recomputed independently: the secret as key, payload then nonce as the message.
  TestProcess::secret = makeData("Jefe");
  kr::Ref<KRDataRef> payload = makeData("what do");
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(payload);
  ASSERT_TRUE(token);
  const std::string message = bytesOf(payload) + bytesOf(token->nonce());
  const sec::SHA512Digest expected = sec::hmacSha512(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("Jefe"), 4),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  EXPECT_EQ(bytesOf(token->HMAC()), std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
  TestProcess::restartDaemon();
}

TEST_F(ValidationToken, TheDaemonRefusesForgedAndAlteredTokens) {
  kr::Ref<KRDataRef> payload = makeData("com.orvane.Mail.compose");
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(payload);
  kr::Ref<const _QBValidationToken> other = _QBValidationToken::initWithPayload(payload);
  ASSERT_TRUE(token && other);
  const std::string p = bytesOf(token->payload()), n = bytesOf(token->nonce()), h = bytesOf(token->HMAC());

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
    EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(d.error->userInfoValue(KRSTR("_QBFunction")))),
              "-[_QBValidationToken initWithCoder:]");
    EXPECT_EQ(lineOf(d.error.get()), c.line);
  }
}

TEST_F(ValidationToken, AValueOfTheWrongClassIsCorruptData) {
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(makeData("x"));
  Decoded d = decode(forge(makeData("x"), str("not data"), Value(token->HMAC())));
  EXPECT_FALSE(d.token);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->code(), 4864);  // the coder's own refusal comes first and stays
}

TEST_F(ValidationToken, ClientsCarryTokensTheDaemonStillRecognises) {
  kr::Ref<KRDataRef> payload = makeData("com.orvane.Preview");
  kr::Ref<KRDataRef> fromDaemon = archive(_QBValidationToken::initWithPayload(payload).get());

  TestProcess::become(false);
  Decoded inClient = decode(fromDaemon);
  ASSERT_TRUE(inClient.token) << (inClient.error ? kr::utf8(rz::description(inClient.error.get()).get()) : "");
  kr::Ref<KRDataRef> fromClient = archive(inClient.token.get());
  // A client cannot tell a forgery: it takes what it is given.
  std::string h = bytesOf(inClient.token->HMAC());
  h[0] = static_cast<char>(h[0] ^ 0xFF);
  EXPECT_TRUE(decode(forge(Value(inClient.token->payload()), Value(inClient.token->nonce()), makeData(h))).token);
  // But every process refuses an incomplete token.
  Decoded incomplete = decode(forge(makeData("x"), nullptr, makeData(h)));
  ASSERT_TRUE(incomplete.error);
  EXPECT_EQ(incomplete.error->code(), 4865);

  TestProcess::become(true);
  Decoded back = decode(fromClient);
  ASSERT_TRUE(back.token);
  EXPECT_TRUE(KREqual(back.token->payload(), payload.get()));

  TestProcess::restartDaemon();
  Decoded afterRestart = decode(fromClient);
  EXPECT_FALSE(afterRestart.token);
  ASSERT_TRUE(afterRestart.error);
  EXPECT_EQ(afterRestart.error->code(), 4864);
}

TEST_F(ValidationToken, BundleIdentifierTokensKeepTheirClass) {
  EXPECT_TRUE(_QBValidationToken::staticClass()->supportsSecureCoding());
  EXPECT_TRUE(_QBBundleIDValidationToken::staticClass()->supportsSecureCoding());
  kr::Ref<const _QBBundleIDValidationToken> token =
      _QBBundleIDValidationToken::initWithPayload(makeData("com.orvane.Safari"));
  ASSERT_TRUE(token);
  Decoded d = decode(archive(token.get()));
  ASSERT_TRUE(d.token);
  EXPECT_EQ(d.token->rzClass(), _QBBundleIDValidationToken::staticClass());
  EXPECT_TRUE(d.token->isCorrectForPayload(token->payload()));
}

TEST_F(ValidationToken, FailuresAreLoggedWithoutTheTokensBytes) {
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(makeData("secret-ish payload"));
  const std::string failure = "Failed HMAC validation; qbd may have crashed. Please file a bug report against Quaybell.";
  {
    Log::CaptureSink capture;
    EXPECT_FALSE(token->isCorrectForPayload(makeData("other")));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{failure});
    EXPECT_EQ(capture.entries()[0].level, Log::Level::Error);
  }
  TestProcess::internal = true;
  {
    Log::CaptureSink capture;
    EXPECT_FALSE(token->isCorrectForPayload(makeData("other")));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Token validation failed against unknown object.", failure}));
  }
  Log::CaptureSink capture;
  EXPECT_TRUE(token->isCorrectForPayload(makeData("secret-ish payload")));
  EXPECT_TRUE(capture.texts().empty());
}

using ValidationTokenDeathTest = ValidationToken;

TEST_F(ValidationTokenDeathTest, MakingOrCheckingOutsideTheDaemonIsAProgrammingError) {
  kr::Ref<const _QBValidationToken> token = _QBValidationToken::initWithPayload(makeData("p"));
  TestProcess::become(false);
  EXPECT_DEATH(_QBValidationToken::initWithPayload(makeData("p")),
               "void _QBAssertRunningInServer\\(const char \\*\\), QBUtils: Must call "
               "-\\[_QBValidationToken initWithPayload:\\] from within the Quaybell daemon\\.");
  EXPECT_DEATH(token->isCorrectForPayload(makeData("p")),
               "Must call -\\[_QBValidationToken isCorrectForPayload:\\] from within the Quaybell daemon\\.");
}

}  // namespace

RZ_REGISTER_CLASS(ForgedToken, RZObject);
