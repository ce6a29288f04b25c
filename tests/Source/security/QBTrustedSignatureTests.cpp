// Trusted signatures over signed bundles in a temporary tree: the string's
// form and digest, the hash order, the kinds of code refused, the signature
// kept for a bundle and computed again when its executable changes, the
// database's rows, dates and trim with an injected clock, a corrupt file, and
// the daemon's known-trusted answers and trust requests.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRBase64.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/security/QBTrustedSignature.h"
#include "Security/YJHmac.h"
#include "System/AuditToken.h"
#include "Source/security/SecurityTestSupport.h"
#include "Support/RunSelf.h"
#include "Source/database/DaemonProcessSupport.h"
#include "filesystem/FSNode.h"
#include "security/QBTrustedSignatureRequests.h"

namespace fs = std::filesystem;
using namespace sectest;
using Quaybell::security::setTrustedSignatureClock;
using Quaybell::security::trustedSignatureHashLess;

namespace {

constexpr double kGranularity = 2592000;

kr::Ref<KRURLRef> fileURL(const fs::path& path, bool directory = true) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, str(path.string()).get(), kKRURLPOSIXPathStyle, directory));
}

kr::Ref<KRDataRef> bytes(std::initializer_list<uint8_t> b) {
  std::vector<uint8_t> v(b);
  return kr::adopt(KRDataCreate(nullptr, v.data(), KRIndex(v.size())));
}

int64_t statusOf(const kr::Ref<const RZError>& error) { return error ? error->code() : 0; }

class TrustedSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Quaybell::security::clearTrustedSignatureCache();
    setTrustedSignatureClock(nullptr);
    // The user daemons of the tests below read the bundles as another user.
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(root_.tree().root(), open);
    fs::permissions(store_.dir.path(), open);
  }
  void TearDown() override { setTrustedSignatureClock(nullptr); }

  // A bundle under the tree's "Users" folder (no trusted location), signed by
  // the trusted key, ad hoc, or not at all.
  enum class Signing { trusted, adhoc, none };
  fs::path bundle(const std::string& name, Signing signing = Signing::trusted, const fs::path& folder = {}) {
    fs::path where = folder.empty() ? fs::path(root_.tree().root()) / "Users" / "Shared" : folder;
    fs::create_directories(where);
    fs::path b = signtest::makeBundle(where, name, "com.example." + name, "/bin/sleep");
    if (signing == Signing::trusted) {
      EXPECT_EQ(signtest::sign(b, store_.trusted.privateKeyPEM), 0);
    } else if (signing == Signing::adhoc) {
      EXPECT_EQ(signtest::sign(b, std::nullopt), 0);
    }
    return b;
  }

  std::optional<_QBTrustedSignature> signatureOf(const fs::path& b, kr::Ref<const RZError>* error = nullptr,
                                                 KRDataRef secret = nullptr) {
    kr::Ref<const RZError> ignored;
    return _QBTrustedSignature::initWithBundleURL(fileURL(b).get(), secret, error ? error : &ignored);
  }

  std::unique_ptr<_QBTrustedSignatureDatabase> database(const std::string& name = "trusted.db") {
    kr::Ref<const RZError> error;
    auto db = _QBTrustedSignatureDatabase::initWithPath(root_.tree().root() + "/" + name, &error);
    EXPECT_TRUE(db) << statusOf(error);
    return db;
  }

  SecurityRoot root_;
  signtest::TestTrustStore store_;
};

TEST_F(TrustedSignatureTest, StringIsVersionKindAndKeyedDigestOfTheSortedHashes) {
  fs::path b = bundle("Viewer");
  kr::Ref<const RZError> error;
  std::optional<_QBTrustedSignature> signature = signatureOf(b, &error);
  ASSERT_TRUE(signature) << statusOf(error);
  const std::string& s = signature->stringRepresentation();
  ASSERT_EQ(s.size(), 48u);
  EXPECT_EQ(s.substr(0, 4), "0;h;");
  EXPECT_EQ(s.back(), '=');

  // The digest is the HMAC of this machine's architecture's hashes (the
  // others are absent) under the per-user secret.
  std::vector<uint8_t> input;
  for (const char* arch : {"i386", "x86_64", "arm64"}) {
    kr::Ref<KRArrayRef> hashes = _QBTrustedSignature::cdHashesForURL(fileURL(b).get(), arch, &error);
    ASSERT_TRUE(hashes) << arch << " " << statusOf(error);
    for (KRIndex i = 0; i < KRArrayGetCount(hashes.get()); ++i) {
      KRDataRef d = static_cast<KRDataRef>(KRArrayGetValueAtIndex(hashes.get(), i));
      input.insert(input.end(), KRDataGetBytePtr(d), KRDataGetBytePtr(d) + KRDataGetLength(d));
    }
  }
  ASSERT_EQ(input.size(), 32u) << "one SHA-256 code-directory hash of the one architecture";
  kr::Ref<KRDataRef> secret = _QBTrustedSignature::secret();
  ASSERT_EQ(KRDataGetLength(secret.get()), 32);
  sec::SHA256Digest mac = sec::hmacSha256(
      std::span<const uint8_t>(KRDataGetBytePtr(secret.get()), size_t(KRDataGetLength(secret.get()))), input);
  EXPECT_EQ(s.substr(4), kr::base64Encode(mac));

  // Another key gives another digest of the same code; the per-user secret
  // is kept in the keychain and read back the same.
  kr::Ref<KRDataRef> other = bytes({1, 2, 3, 4});
  std::optional<_QBTrustedSignature> keyed = signatureOf(b, nullptr, other.get());
  ASSERT_TRUE(keyed);
  EXPECT_NE(keyed->stringRepresentation(), s);
}

TEST_F(TrustedSignatureTest, PlainDigestsOnlyOnInternalBuilds) {
  // This build is no internal one: disableHMAC leaves signatures keyed.
  ASSERT_FALSE(__QBDefaultsGetSharedInstance()->isOrvaneInternal());
  _QBTrustedSignature::disableHMAC();
  EXPECT_EQ(_QBTrustedSignatureUseHMAC, 0);
  std::optional<_QBTrustedSignature> signature = signatureOf(bundle("Plain"));
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->stringRepresentation()[2], 'h');
}

TEST_F(TrustedSignatureTest, HashOrderIsLengthThenBytes) {
  struct Case {
    std::initializer_list<uint8_t> a, b;
    bool less;
  } cases[] = {
      {{0x01, 0x02}, {0x01, 0x03}, true},
      {{0x01, 0x03}, {0x01, 0x02}, false},
      {{0xff}, {0x00, 0x00}, true},         // shorter first whatever its bytes
      {{0x00, 0x00}, {0xff}, false},
      {{0x80}, {0x7f}, false},              // unsigned bytes
      {{0x7f}, {0x80}, true},
      {{0x05, 0x05}, {0x05, 0x05}, false},  // equal: neither first
  };
  for (const Case& c : cases) {
    kr::Ref<KRDataRef> a = bytes(c.a), b = bytes(c.b);
    EXPECT_EQ(trustedSignatureHashLess(a.get(), b.get()), c.less);
  }
}

TEST_F(TrustedSignatureTest, CodeThatEarnsNoSignature) {
  struct Case {
    const char* name;
    Signing signing;
    int64_t status;
  } cases[] = {
      {"AdHoc", Signing::adhoc, -67062},
      {"Unsigned", Signing::none, -67062},
  };
  for (const Case& c : cases) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(signatureOf(bundle(c.name, c.signing), &error)) << c.name;
    EXPECT_EQ(statusOf(error), c.status) << c.name;
  }
  // Missing code is the platform's status, not a signature of nothing.
  kr::Ref<const RZError> error;
  EXPECT_FALSE(signatureOf(fs::path(root_.tree().root()) / "Nothing.app", &error));
  EXPECT_NE(statusOf(error), 0);
}

TEST_F(TrustedSignatureTest, KeptSignatureIsComputedAgainWhenTheExecutableChanges) {
  fs::path b = bundle("Editor");
  std::optional<_QBTrustedSignature> first = signatureOf(b);
  ASSERT_TRUE(first);
  EXPECT_EQ(signatureOf(b), first) << "the same executable answers from what was kept";

  // A new executable, signed anew: the kept signature must not answer.
  fs::path exe = signtest::bundleExecutable(b);
  fs::remove(exe);
  fs::copy_file("/bin/true", exe);
  ASSERT_EQ(signtest::sign(b, store_.trusted.privateKeyPEM), 0);
  std::optional<_QBTrustedSignature> second = signatureOf(b);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // Rewritten in place (same inode) with other bytes and not signed again:
  // the code no longer verifies, so no signature at all.
  { std::ofstream(exe, std::ios::binary | std::ios::app) << "tail"; }
  kr::Ref<const RZError> error;
  EXPECT_FALSE(signatureOf(b, &error));
  EXPECT_NE(statusOf(error), 0);
}

TEST_F(TrustedSignatureTest, DatabaseAddKnownRemoveAndDates) {
  auto db = database();
  ASSERT_TRUE(db);
  const _QBTrustedSignature a = _QBTrustedSignature::withString("0;h;AAAA");
  const _QBTrustedSignature b = _QBTrustedSignature::withString("0;p;AAAA");  // another kind: another row
  double clock = 800000000.5;
  setTrustedSignatureClock([&] { return clock; });
  kr::Ref<const RZError> error;
  ASSERT_TRUE(db->addTrustedSignature(a, fileURL("/Users/x/A.app").get(), &error));
  EXPECT_EQ(db->isTrustedSignatureKnown(a, &error), std::optional<bool>(true));
  EXPECT_EQ(db->isTrustedSignatureKnown(b, &error), std::optional<bool>(false));

  const double stored = *db->dateAddedForTrustedSignature(a);
  EXPECT_EQ(std::fmod(stored, kGranularity), 0.0);
  EXPECT_LE(stored, clock);
  EXPECT_GT(stored, clock - kGranularity);

  // Adding again replaces the row and moves its date; so does a refresh.
  clock += 2 * kGranularity;
  ASSERT_TRUE(db->addTrustedSignature(a, nullptr, &error));
  EXPECT_EQ(*db->dateAddedForTrustedSignature(a), stored + 2 * kGranularity);
  clock += 3 * kGranularity;
  db->updateTimestampForTrustedSignature(a);
  EXPECT_EQ(*db->dateAddedForTrustedSignature(a), stored + 5 * kGranularity);
  db->updateTimestampForTrustedSignature(b);  // no row: nothing happens
  EXPECT_FALSE(db->dateAddedForTrustedSignature(b));

  ASSERT_TRUE(db->removeTrustedSignature(a, nullptr, &error));
  EXPECT_EQ(db->isTrustedSignatureKnown(a, &error), std::optional<bool>(false));
  EXPECT_TRUE(db->removeTrustedSignature(a, nullptr, &error)) << "removing what is gone is no failure";

  // Off internal builds no name is stored.
  ASSERT_TRUE(db->addTrustedSignature(b, fileURL("/Users/x/B.app").get(), &error));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((root_.tree().root() + "/trusted.db").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT name, reserved FROM trustedSignatures", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(s, 0), SQLITE_NULL);
  EXPECT_EQ(sqlite3_column_type(s, 1), SQLITE_NULL);
  sqlite3_finalize(s);
  sqlite3_close(raw);
}

TEST_F(TrustedSignatureTest, SignatureTextReachesSqlOnlyAsAValue) {
  auto db = database();
  ASSERT_TRUE(db);
  kr::Ref<const RZError> error;
  const _QBTrustedSignature stored = _QBTrustedSignature::withString("0;h;KEEP");
  ASSERT_TRUE(db->addTrustedSignature(stored, nullptr, &error));
  const _QBTrustedSignature hostile = _QBTrustedSignature::withString("x' OR '1'='1");
  EXPECT_EQ(db->isTrustedSignatureKnown(hostile, &error), std::optional<bool>(false));
  ASSERT_TRUE(db->removeTrustedSignature(hostile, nullptr, &error));
  EXPECT_EQ(db->isTrustedSignatureKnown(stored, &error), std::optional<bool>(true));
}

TEST_F(TrustedSignatureTest, TrimRemovesRowsOlderThanTheMaximumAge) {
  auto db = database();
  ASSERT_TRUE(db);
  const double maxAge = _QBTrustedSignatureGetTrimTiming().maxAge;
  ASSERT_EQ(maxAge, 15552000);
  double clock = 900000000;
  setTrustedSignatureClock([&] { return clock; });
  kr::Ref<const RZError> error;
  const _QBTrustedSignature old = _QBTrustedSignature::withString("0;h;OLD");
  const _QBTrustedSignature refreshed = _QBTrustedSignature::withString("0;h;REFRESHED");
  const _QBTrustedSignature fresh = _QBTrustedSignature::withString("0;h;FRESH");
  ASSERT_TRUE(db->addTrustedSignature(old, nullptr, &error));
  ASSERT_TRUE(db->addTrustedSignature(refreshed, nullptr, &error));
  clock += maxAge - kGranularity;
  ASSERT_TRUE(db->addTrustedSignature(fresh, nullptr, &error));
  db->updateTimestampForTrustedSignature(refreshed);
  db->trim();
  for (const auto* s : {&old, &refreshed, &fresh}) EXPECT_EQ(db->isTrustedSignatureKnown(*s, &error), true);
  clock += 2 * kGranularity;  // the first rows' stored date is now beyond the maximum age
  db->trim();
  EXPECT_EQ(db->isTrustedSignatureKnown(old, &error), false);
  EXPECT_EQ(db->isTrustedSignatureKnown(refreshed, &error), true);
  EXPECT_EQ(db->isTrustedSignatureKnown(fresh, &error), true);
}

TEST_F(TrustedSignatureTest, CorruptFileIsReplacedByAnEmptyTable) {
  const std::string path = root_.tree().root() + "/corrupt.db";
  { std::ofstream(path, std::ios::binary) << std::string(4096, 'x'); }
  kr::Ref<const RZError> error;
  auto db = _QBTrustedSignatureDatabase::initWithPath(path, &error);
  ASSERT_TRUE(db) << statusOf(error);
  const _QBTrustedSignature s = _QBTrustedSignature::withString("0;h;NEW");
  EXPECT_EQ(db->isTrustedSignatureKnown(s, &error), false);
  EXPECT_TRUE(db->addTrustedSignature(s, nullptr, &error));
  EXPECT_EQ(db->isTrustedSignatureKnown(s, &error), true);

  // A file that cannot be opened at all is an SQLite error, not a database.
  kr::Ref<const RZError> failure;
  EXPECT_FALSE(_QBTrustedSignatureDatabase::initWithPath(root_.tree().root(), &failure));
  ASSERT_TRUE(failure);
  EXPECT_TRUE(KREqual(failure->domain(), KRSTR("SQLite3")));
}

// Runs a role of this program as an ordinary user's daemon (effective user
// 4242) and answers its text; the role's prepare step runs there as root
// first. The role is a new image of this program, never a bare fork: this
// process has threads (dispatch queues), and a forked copy can stay stuck on
// a lock one of them held. It runs once the program's main has started (the
// library's statics are made then). The bundles reach the role in
// QB_TEST_BUNDLES (":" between paths); the tree (QB_ROOT) must be open to
// that user.
std::string asUserDaemon(const char* role, const std::vector<fs::path>& bundles) {
  std::string list;
  for (const fs::path& b : bundles) list += (list.empty() ? "" : ":") + b.string();
  const std::string output =
      qbtest::runSelf({std::string("QBDB_TEST_ROLE=") + role, "QB_TEST_BUNDLES=" + list}).output;
  // The test program's banner comes first.
  const size_t answer = output.rfind("answer=");
  return answer == std::string::npos ? output : output.substr(answer + 7);
}

// The body of a daemon role: the bundles given, prepare as root, then the
// body's answer as that user on standard output.
int daemonRole(const std::function<void(const std::vector<fs::path>&)>& prepare,
               const std::function<std::string(const std::vector<fs::path>&)>& body) {
  std::vector<fs::path> bundles;
  const char* list = std::getenv("QB_TEST_BUNDLES");
  for (std::string_view rest = list ? list : ""; !rest.empty();) {
    const size_t colon = rest.find(':');
    bundles.emplace_back(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  const char* rootVariable = std::getenv("QB_ROOT");
  const std::string root = rootVariable ? rootVariable : "";
  __QBDefaultsGetSharedInstance()->setServer(true);
  prepare(bundles);
  // The daemon's files (its data vault) belong to that user.
  kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->trustedSignatureDatabaseURL();
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  std::error_code ignored;
  for (fs::path p = fs::path(std::string(kr::utf8(path.get()))).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    (void)!::chown(p.c_str(), 4242, 4242);
    if (p.string() == root) break;
  }
  for (auto& entry : fs::recursive_directory_iterator(fs::path(std::string(kr::utf8(path.get()))).parent_path(), ignored))
    (void)!::chown(entry.path().c_str(), 4242, 4242);
  std::fflush(stdout);
  qbtest::say("answer=" + (::seteuid(4242) == 0 ? body(bundles) : std::string("seteuid failed")));
  return 0;
}

std::optional<_QBTrustedSignature> signatureOfBundle(const fs::path& b) {
  kr::Ref<const RZError> ignored;
  return _QBTrustedSignature::initWithBundleURL(fileURL(b).get(), nullptr, &ignored);
}

std::string describe(const kr::Ref<const kr::Object>& answer, const kr::Ref<const RZError>& error) {
  if (!answer) return "nil " + std::to_string(statusOf(error));
  return KRBooleanGetValue(rz::handle<KRBooleanRef>(answer.get())) ? "YES" : "NO";
}

// Answers whether a stored, an unknown, a quarantined and an always-trusted
// bundle are known trusted, and for a web URL and none.
int knownTrustedDaemonRole() {
  return daemonRole(
      [](const std::vector<fs::path>& b) {
        if (b.size() != 4) return;
        kr::Ref<const RZError> error;
        _QBTrustedSignatureDatabase* db = _QBTrustedSignatureDatabase::sharedDatabaseWithError(&error);
        if (!db) return;
        for (const fs::path& bundle : {b[0], b[2]})
          if (auto s = signatureOfBundle(bundle)) (void)db->addTrustedSignature(*s, nullptr, &error);
        kr::Ref<const RZError> e;
        kr::Ref<FSNode> node = FSNode::nodeWithURL(fileURL(b[2]).get(), 0, &e);
        kr::Ref<KRMutableDictionaryRef> p = dictionary();
        setText(p.get(), "QBQuarantineAgentName", "Browser");
        if (node) (void)_QBSetNodeQuarantineProperties(node.get(), true, p.get());
      },
      [](const std::vector<fs::path>& b) {
        std::string out;
        for (const fs::path& bundle : b) {
          kr::Ref<const RZError> error;
          out += describe(_QBServer_IsURLKnownTrusted(fileURL(bundle).get(), &error), error) + ",";
        }
        kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/A.app"), nullptr));
        kr::Ref<const RZError> error;
        out += describe(_QBServer_IsURLKnownTrusted(web.get(), &error), error) + ",";
        out += describe(_QBServer_IsURLKnownTrusted(nullptr, &error), error);
        return out;
      });
}

TEST_F(TrustedSignatureTest, KnownTrustedAnswersOfAUserDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user's daemon";
  fs::path stored = bundle("Stored");
  fs::path unknown = bundle("Unknown");
  fs::path quarantined = bundle("Quarantined");
  fs::path system = bundle("Mail", Signing::trusted, fs::path(root_.tree().root()) / "System" / "Applications");

  const std::string answers = asUserDaemon("knownTrustedDaemon", {stored, unknown, quarantined, system});
  EXPECT_EQ(answers, "YES,NO,NO,YES,nil -50,nil -50");
}

// What a user daemon's trust requests need made as root: the database and
// the secret, and the quarantine records of the bundles given.
void prepareTrustRequests(std::initializer_list<fs::path> quarantined) {
  kr::Ref<const RZError> error;
  (void)_QBTrustedSignatureDatabase::sharedDatabaseWithError(&error);
  (void)_QBTrustedSignature::secret();
  kr::Ref<KRMutableDictionaryRef> p = dictionary();
  setText(p.get(), "QBQuarantineAgentName", "Browser");
  for (const fs::path& bundle : quarantined)
    if (kr::Ref<FSNode> node = FSNode::nodeWithURL(fileURL(bundle).get(), 0, &error))
      (void)_QBSetNodeQuarantineProperties(node.get(), true, p.get());
}

// The trust requests of a daemon for an approved, a quarantined and an
// always-trusted bundle (quarantined too) and a web URL.
int trustRequestsDaemonRole() {
  return daemonRole(
      [](const std::vector<fs::path>& b) {
        if (b.size() == 3) prepareTrustRequests({b[1], b[2]});
      },
      [](const std::vector<fs::path>& b) -> std::string {
        if (b.size() != 3) return "bundles missing";
        const fs::path &app = b[0], &quarantined = b[1], &system = b[2];
        using Quaybell::security::trust;
        const audit_token_t token = sys::auditTokenForSelf().value_or(audit_token_t{});  // this child's
        auto text = [](const Quaybell::security::TrustReply& r) {
          return std::string(r.success ? "YES" : "NO") + " " + std::to_string(statusOf(r.error));
        };
        kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/A.app"), nullptr));
        std::string out;
        out += text(trust(true, fileURL(app).get(), false, token)) + ",";          // unentitled
        out += text(trust(true, fileURL(quarantined).get(), true, token)) + ",";  // quarantined
        out += text(trust(true, fileURL(system).get(), true, token)) + ",";       // always trusted, even quarantined
        out += text(trust(true, web.get(), true, token)) + ",";                   // not a file
        kr::Ref<const RZError> error;
        out += describe(_QBServer_IsURLKnownTrusted(fileURL(app).get(), &error), error) + ",";
        out += text(trust(true, fileURL(app).get(), true, token)) + ",";
        out += describe(_QBServer_IsURLKnownTrusted(fileURL(app).get(), &error), error) + ",";
        Quaybell::security::updateTrustExpirationDate(fileURL(app).get(), token);
        out += text(trust(false, fileURL(app).get(), true, token)) + ",";
        out += describe(_QBServer_IsURLKnownTrusted(fileURL(app).get(), &error), error);
        return out;
      });
}

TEST_F(TrustedSignatureTest, TrustRequestsOfAUserDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user's daemon";
  fs::path app = bundle("Approved");
  fs::path quarantined = bundle("Downloaded");
  fs::path system = bundle("Notes", Signing::trusted, fs::path(root_.tree().root()) / "System" / "Applications");

  const std::string answers = asUserDaemon("trustRequestsDaemon", {app, quarantined, system});
  EXPECT_EQ(answers, "NO -54,NO -10826,YES 0,NO -50,NO,YES 0,YES,YES 0,NO");
}

TEST_F(TrustedSignatureTest, SystemInstanceTrustsNothingAndStoresNothing) {
  if (__QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID() != 0) GTEST_SKIP() << "not a system account";
  __QBDefaultsGetSharedInstance()->setServer(true);
  fs::path app = bundle("SystemOnly");
  kr::Ref<const RZError> error;
  EXPECT_EQ(describe(_QBServer_IsURLKnownTrusted(fileURL(app).get(), &error), error), "NO");
  Quaybell::security::TrustReply reply = Quaybell::security::trust(true, fileURL(app).get(), false, audit_token_t{});
  EXPECT_TRUE(reply.success);
  EXPECT_FALSE(reply.error);
  __QBDefaultsGetSharedInstance()->setServer(false);
}

}  // namespace

// Refreshing a trust keeps it alive: an entitled peer may refresh any
// bundle's, any other peer only its own bundle's, also when it names it
// through a link.
TEST(TrustRefresh, OnlyEntitledPeersOrTheBundleItselfMayRefreshItsTrust) {
  testsupport::TempDir dir;
  const fs::path own = dir.path() / "Own.app", other = dir.path() / "Other.app", link = dir.path() / "Link.app";
  fs::create_directories(own);
  fs::create_directories(other);
  fs::create_directory_symlink(own, link);
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/Own.app"), nullptr));
  const struct {
    const char* what;
    bool entitled;
    kr::Ref<KRURLRef> peerBundle, url;
    bool allowed;
  } cases[] = {
      {"entitled, another bundle", true, fileURL(own), fileURL(other), true},
      {"entitled, without a bundle of its own", true, nullptr, fileURL(other), true},
      {"its own bundle", false, fileURL(own), fileURL(own), true},
      {"its own bundle through a link", false, fileURL(own), fileURL(link), true},
      {"another bundle", false, fileURL(own), fileURL(other), false},
      {"without a bundle of its own", false, nullptr, fileURL(own), false},
      {"a web URL", false, fileURL(own), web, false},
      {"no URL", false, fileURL(own), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quaybell::security::mayRefreshTrust(c.entitled, c.peerBundle.get(), c.url.get()), c.allowed);
  }
}

// A client applies the daemon's rule to itself before it asks: this test
// process holds no entitlement, so it may refresh only its own trust (its
// executable: it lies in no bundle), and would be refused for any other.
TEST(TrustRefresh, AnUnentitledClientAsksOnlyForItsOwnBundle) {
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  if (!self) GTEST_SKIP() << "the kernel gave this process no token";
  if (_QBCheckEntitlementForAuditToken(self, KRSTR("com.orvane.private.quaybell.cansetapplicationstrusted")))
    GTEST_SKIP() << "this process holds the entitlement";
  testsupport::TempDir dir;
  const fs::path other = dir.path() / "Other.app";
  fs::create_directories(other);
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const struct {
    const char* what;
    kr::Ref<KRURLRef> url;
    bool asks;
  } cases[] = {
      {"another application", fileURL(other), false},
      {"its own executable", fileURL(exe, false), true},
      {"the folder of its executable", fileURL(exe.parent_path()), false},
      {"no URL", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quaybell::security::thisProcessMayRefreshTrust(c.url.get()), c.asks);
  }
}

// The follow-up of a registration with the trusted bit: the daemon asks its
// own trusted-signature service, without waiting, to trust the bundle. The
// bundle is known trusted afterwards; a quarantined one is refused and the
// refusal reaches the caller's failure callback with its status.
// The registration follow-up of a daemon for an approved and a quarantined
// bundle, and the known-trusted answers around it.
int registrationFollowUpDaemonRole() {
  return daemonRole(
      [](const std::vector<fs::path>& b) {
        if (b.size() == 2) prepareTrustRequests({b[1]});
      },
      [](const std::vector<fs::path>& b) -> std::string {
        if (b.size() != 2) return "bundles missing";
        const fs::path &app = b[0], &quarantined = b[1];
        static std::atomic<int64_t> failure{1};  // 1: no answer yet
        const auto followUp = &Quaybell::security::trustRegisteredBundleURL;
        const auto failed = [](KRURLRef, const RZError* error) { failure = error ? error->code() : -1; };
        kr::Ref<const RZError> error;
        std::string out = describe(_QBServer_IsURLKnownTrusted(fileURL(app).get(), &error), error) + ",";
        followUp(fileURL(app).get(), failed);
        const bool known = qbtest::waitUntil(
            [&] { return describe(_QBServer_IsURLKnownTrusted(fileURL(app).get(), &error), error) == "YES"; });
        out += std::string(known ? "YES" : "NO") + "," + std::to_string(failure.load()) + ",";
        followUp(fileURL(quarantined).get(), failed);
        qbtest::waitUntil([&] { return failure != 1; });
        out += std::to_string(failure.load()) + ",";
        out += describe(_QBServer_IsURLKnownTrusted(fileURL(quarantined).get(), &error), error);
        return out;
      });
}

const bool gRoles = dbprocess::registerRoles({{"knownTrustedDaemon", &knownTrustedDaemonRole},
                                               {"trustRequestsDaemon", &trustRequestsDaemonRole},
                                               {"registrationFollowUpDaemon", &registrationFollowUpDaemonRole}});

TEST_F(TrustedSignatureTest, RegistrationFollowUpTrustsTheBundleWithoutWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user's daemon";
  fs::path app = bundle("Registered");
  fs::path quarantined = bundle("Fetched");

  const std::string answers = asUserDaemon("registrationFollowUpDaemon", {app, quarantined});
  EXPECT_EQ(answers, "NO,YES,1,-10826,NO");
}
