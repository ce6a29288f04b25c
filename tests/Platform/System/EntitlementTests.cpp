/*
 * Checks which entitlements and signing status a running process is given, based on the signature
 * of its executable. The fixture signs copies of sleep with a trusted key, an untrusted key or
 * none. Each test starts such a copy as a child, takes its audit token and asks through a task
 * object, and in one test also through a code object. The signature counts only while the process
 * lives and its path still names the file it runs.
 */
#include "System/WyrTask.h"

#include "Platform/Security/SigningTestSupport.h"
#include "SystemTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using signtest::TestTrustStore;
using systest::tokenOnceRunning;

// Null stands for two cases: no task could be made for the token, or the task has no such
// entitlement.
kr::Ref<KRTypeRef> entitlement(const audit_token_t& token, const char* name) {
  auto task = kr::adopt(WyrTaskCreateWithAuditToken(nullptr, token));
  if (!task) return nullptr;
  return kr::adopt(WyrTaskCopyValueForEntitlement(task, kr::makeString(name).get(), nullptr));
}

// Makes a new task on each call, so the status is not one remembered from an earlier question.
uint32_t statusOf(const audit_token_t& token) {
  auto task = kr::adopt(WyrTaskCreateWithAuditToken(nullptr, token));
  return WyrTaskGetCodeSignStatus(task);
}

// Adds the entitlements and a bundle maker to the trust store, whose folder and keys it uses.
struct Fixture : TestTrustStore {
  kr::Ref<KRDictionaryRef> ents = signtest::entitlements({{"com.example.feature", kKRBooleanTrue}});
  // A bundle whose executable is a copy of sleep, signed as asked.
  fs::path bundle(const std::string& name, const std::optional<std::string>& key, uint32_t flags = 0) {
    fs::path b = signtest::makeBundle(dir.path(), name, "com.example." + name, "/bin/sleep");
    // Without a key the signature is ad hoc, and neither a team nor the entitlements are passed to
    // it.
    bool adhoc = !key;
    EXPECT_EQ(signtest::sign(b, key, adhoc ? "" : "ABCDE12345", adhoc ? nullptr : ents.get(), flags), 0);
    return signtest::bundleExecutable(b);
  }
};

TEST(Entitlements, ChildGetsTheEntitlementsOfItsSignedExecutable) {
  Fixture f;
  fs::path exe = f.bundle("Signed", f.trusted.privateKeyPEM);
  systest::Child child(exe, {"sleep", "30"});
  audit_token_t token = tokenOnceRunning(child, exe);
  EXPECT_TRUE(KREqual(entitlement(token, "com.example.feature").get(), kKRBooleanTrue));
  EXPECT_FALSE(entitlement(token, "com.example.absent"));
  EXPECT_EQ(statusOf(token), kWyrCodeStatusValid);

  // The same facts through the code object of the running process.
  auto audit = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&token), sizeof token));
  // The helper serves here merely to build a dictionary; these are lookup attributes, not
  // entitlements.
  auto attributes = signtest::entitlements({{"audit", audit.get()}, {"dynamic-code", kKRBooleanTrue}});
  WyrCodeRef code = nullptr;
  ASSERT_EQ(WyrCodeCopyGuestWithAttributes(nullptr, attributes, 0, &code), 0);
  EXPECT_EQ(WyrCodeCheckValidity(code, 0, nullptr), 0);
  KRDictionaryRef info = nullptr;
  ASSERT_EQ(WyrCodeCopySigningInformation(code, 0x42, &info), 0);
  // The value is borrowed from info, so it is compared before info is released.
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(info, kWyrCodeInfoTeamIdentifier), KRSTR("ABCDE12345")));
  KRRelease(info);
  KRRelease(code);
  // The same bytes under another key are refused with an error rather than ignored.
  auto bad = signtest::entitlements({{"pid", audit.get()}});
  EXPECT_EQ(WyrCodeCopyGuestWithAttributes(nullptr, bad, 0, &code), errWyrCSUnsupportedGuestAttributes);
}

// Code that is not trusted earns no entitlement, however it runs.
TEST(Entitlements, UntrustedCodeGetsNone) {
  Fixture f;
  struct Case {
    const char* name;
    fs::path exe;
    uint32_t status;
  };
  fs::path unsigned_ = signtest::makeBundle(f.dir.path(), "Plain", "com.example.plain", "/bin/sleep");
  // Ad hoc code is valid and still gets no entitlement, so validity alone doesn't earn one. A
  // signature by an untrusted key reports 0, just like no signature at all.
  const Case cases[] = {
      {"ad hoc", f.bundle("Adhoc", std::nullopt), kWyrCodeStatusValid | kWyrCodeStatusAdhoc},
      {"untrusted key", f.bundle("Stranger", f.untrusted.privateKeyPEM), 0},
      {"unsigned", signtest::bundleExecutable(unsigned_), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systest::Child child(c.exe, {"sleep", "30"});
    audit_token_t token = tokenOnceRunning(child, c.exe);
    EXPECT_FALSE(entitlement(token, "com.example.feature"));
    EXPECT_EQ(statusOf(token), c.status);
  }
  // An all-zero token names no process: the task call answers with null, the code call with an
  // error.
  EXPECT_FALSE(WyrTaskCreateWithAuditToken(nullptr, audit_token_t{}));
  WyrCodeRef code = nullptr;
  audit_token_t zero{};
  EXPECT_EQ(WyrCodeCreateWithAuditToken(&zero, 0, &code), errWyrCSNoSuchCode);
}

TEST(Entitlements, GoneOrReplacedExecutablesGetNone) {
  Fixture f;
  fs::path exe = f.bundle("Mover", f.trusted.privateKeyPEM);
  {
    systest::Child child(exe, {"sleep", "30"});
    audit_token_t token = tokenOnceRunning(child, exe);
    // Asserted before the swap, so that the refusal below can only come from the replaced file.
    ASSERT_TRUE(entitlement(token, "com.example.feature"));
    // Another file at the path: the running one is no longer named by it, so
    // the signature found there says nothing about it.
    fs::copy_file("/bin/sleep", exe.string() + ".new");
    // The rename swaps the name and leaves the running file untouched. Writing over it in place
    // would fail on Linux while it is being executed.
    fs::rename(exe.string() + ".new", exe);
    EXPECT_FALSE(entitlement(token, "com.example.feature"));
    ASSERT_TRUE(child.killAndAwaitExit());
    EXPECT_FALSE(WyrTaskCreateWithAuditToken(nullptr, token));
  }
}

TEST(Entitlements, LoneExecutablesAndPlatformBinaries) {
  Fixture f;
  fs::path tool = f.dir.path() / "tool";
  fs::copy_file("/bin/sleep", tool);
  // The file is signed directly, with no bundle around it. The flag given here adds the platform
  // bit to the status below, and the entitlement is granted as for a bundle.
  ASSERT_EQ(signtest::sign(tool, f.trusted.privateKeyPEM, "ABCDE12345", f.ents, kWyrCodeSignaturePlatformBinary), 0);
  systest::Child child(tool, {"tool", "30"});
  audit_token_t token = tokenOnceRunning(child, tool);
  EXPECT_TRUE(KREqual(entitlement(token, "com.example.feature").get(), kKRBooleanTrue));
  EXPECT_EQ(statusOf(token), kWyrCodeStatusValid | kWyrCodeStatusPlatformBinary);
}

}  // namespace
