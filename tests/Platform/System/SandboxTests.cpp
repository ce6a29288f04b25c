/*
 * Checks the sandbox query and extension calls against live processes: the test signs bundles,
 * starts them as children, takes their audit tokens and asks what each token may do. The sandbox
 * and extension fixtures share a temporary platform root set through QB_ROOT, so containers are
 * looked up beneath it. For extensions the test binary itself is bundled as a sandboxed helper; it
 * gets a token through its environment, consumes it and reports through a file, while the parent
 * then queries the still living process. The last test covers path resolution and containment
 * without any process.
 */
#include "System/Sandbox.h"

#include "Platform/Security/SigningTestSupport.h"
#include "Security/PlatformPaths.h"
#include "SystemTestSupport.h"
#include "System/WyrTask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using signtest::TestTrustStore;
using systest::tokenOnceRunning;

// Answers 0 when the operation is allowed, 1 when it is denied and -1 with errno set when the
// question itself is bad.
int checkPath(const audit_token_t& token, const char* operation, const fs::path& path, int flags = 0) {
  return sandbox_check_by_audit_token(token, operation, SANDBOX_FILTER_PATH | SANDBOX_CHECK_NO_REPORT | flags,
                                      path.c_str());
}

// A platform root and home of the test's own, a trust store, and bundles
// whose executable is given: sandboxed (with the entitlement) or not.
struct SandboxFixture : TestTrustStore {
  // Order matters here: the base class supplies dir, and root must exist as a member before
  // rootEnv takes its C string.
  fs::path root = dir.path() / "root";
  testsupport::ScopedEnv rootEnv{"QB_ROOT", root.c_str()};
  testsupport::ScopedEnv homeEnv{"HOME", "/home/tester"};
  // A sibling of root, so nothing in it can lie inside a container.
  fs::path outside = dir.path() / "outside";

  SandboxFixture() {
    fs::create_directories(root);
    fs::create_directories(outside);
    signtest::writeFile(outside / "doc.txt", "a document\n");
  }
  fs::path container(const std::string& identifier) {
    // The right-hand part has no leading slash because an absolute operand of fs::path's / would
    // replace root.
    return root / "home/tester/Library/Containers" / identifier / "Data";
  }
  fs::path bundle(const std::string& name, bool sandboxed, const fs::path& executable = "/bin/sleep") {
    fs::path b = signtest::makeBundle(dir.path(), name, "com.example." + name, executable);
    // Both kinds of bundle are signed and carry entitlements, so a different answer comes from the
    // sandbox entitlement and not from a missing signature. The exception name is what the
    // service-lookup checks later expect to be allowed.
    auto ents = sandboxed ? signtest::entitlements({{sys::kAppSandboxEntitlement, kKRBooleanTrue},
                                                    {"com.orvane.security.temporary-exception.mach-lookup.global-name",
                                                     KRSTR("org.example.allowed")}})
                          : signtest::entitlements({{"com.example.other", kKRBooleanTrue}});
    // A fatal ASSERT cannot be used in a function that returns a value, so after a failed signing
    // the path is still returned and the test goes on.
    EXPECT_EQ(signtest::sign(b, trusted.privateKeyPEM, "ABCDE12345", ents), 0);
    return signtest::bundleExecutable(b);
  }
};

TEST(Sandbox, SandboxedAndUnsandboxedChildren) {
  SandboxFixture f;
  fs::path boxedExe = f.bundle("Boxed", true), freeExe = f.bundle("Free", false);
  systest::Child boxed(boxedExe, {"sleep", "30"}), free(freeExe, {"sleep", "30"});
  audit_token_t b = tokenOnceRunning(boxed, boxedExe), u = tokenOnceRunning(free, freeExe);

  // With a null operation the call asks whether the process is sandboxed at all.
  EXPECT_EQ(sandbox_check_by_audit_token(b, nullptr, SANDBOX_FILTER_NONE), 1);
  EXPECT_EQ(sandbox_check_by_audit_token(u, nullptr, SANDBOX_FILTER_NONE), 0);
  EXPECT_EQ(sandbox_check(boxed.pid(), nullptr, SANDBOX_FILTER_NONE), 1);
  // Cleared first so that an ESRCH left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(sandbox_check_by_audit_token(audit_token_t{}, nullptr, SANDBOX_FILTER_NONE), -1);
  EXPECT_EQ(errno, ESRCH);

  char path[1024];
  ASSERT_EQ(sandbox_container_path_for_audit_token(b, path, sizeof path), 0);
  EXPECT_EQ(fs::path(path), f.container("com.example.Boxed"));
  // Eight bytes cannot hold the container path, which must give ERANGE and not a truncated answer;
  // a process without a container gives ENOENT instead.
  EXPECT_EQ(sandbox_container_path_for_audit_token(b, path, 8), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(sandbox_container_path_for_audit_token(u, path, sizeof path), -1);
  EXPECT_EQ(errno, ENOENT);

  fs::path data = f.container("com.example.Boxed");
  fs::create_directories(data / "Documents");
  signtest::writeFile(data / "Documents/notes.txt", "notes\n");
  fs::create_symlink(f.outside / "doc.txt", data / "Documents/escape");
  fs::create_symlink(data / "Documents/notes.txt", data / "Documents/alias");
  struct Case {
    const char* name;
    const char* operation;
    fs::path path;
    int flags;
    int boxedAnswer;
  };
  // Two pairs deserve care. "DataExtra/file" begins with the container's path as text but is
  // another folder, so a bare string prefix test would wrongly allow it. The alias link is allowed
  // when followed to its target, yet denied under SANDBOX_CHECK_CANONICAL, because the path asked
  // is itself a link.
  const Case cases[] = {
      {"container read", "file-read-data", data / "Documents/notes.txt", 0, 0},
      {"container write", "file-write-data", data / "Documents/notes.txt", 0, 0},
      {"new file in the container", "file-write-data", data / "Documents/new/deeper.txt", 0, 0},
      {"container metadata", "file-read-metadata", data, 0, 0},
      {"outside read", "file-read-data", f.outside / "doc.txt", 0, 1},
      {"outside write", "file-write-data", f.outside / "doc.txt", 0, 1},
      {"link out of the container", "file-read-data", data / "Documents/escape", 0, 1},
      {"dot-dot out of the container", "file-read-data", data / "../../../../../../outside/doc.txt", 0, 1},
      {"dot-dot past a missing folder", "file-write-data", data / "missing/../../x", 0, 1},
      {"sibling with a common prefix", "file-read-data", fs::path(data.string() + "Extra/file"), 0, 1},
      {"system library read", "file-read-data", "/usr/lib", 0, 0},
      {"system library write", "file-write-data", "/usr/lib/x", 0, 1},
      {"own bundle read", "file-read-data", boxedExe, 0, 0},
      {"own bundle write", "file-write-data", boxedExe, 0, 1},
      {"link inside the container", "file-read-data", data / "Documents/alias", 0, 0},
      {"link inside, canonical asked", "file-read-data", data / "Documents/alias", SANDBOX_CHECK_CANONICAL, 1},
      {"unknown operation", "network-outbound", data, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkPath(b, c.operation, c.path, c.flags), c.boxedAnswer);
    // The unsandboxed child is asked the same question, which shows that a denial above comes from
    // the sandbox and not from the path.
    EXPECT_EQ(checkPath(u, c.operation, c.path, c.flags), 0);
  }
  EXPECT_EQ(sandbox_check_by_audit_token(b, "qbopen", SANDBOX_FILTER_NONE), 0);
  // The first entry spells out std::pair because it fixes the element type for the bare braces
  // after it.
  for (auto [name, answer] : {std::pair{"com.orvane.quaybell.read", 0}, {"org.example.allowed", 0}, {"org.example.other", 1}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sandbox_check_by_audit_token(b, "service-lookup", SANDBOX_FILTER_GLOBAL_NAME | SANDBOX_CHECK_NO_REPORT, name),
              answer);
  }
  // A relative path is an error even for an unsandboxed process, which would otherwise be answered
  // 0.
  EXPECT_EQ(sandbox_check_by_audit_token(u, "file-read-data", SANDBOX_FILTER_PATH, "relative/path"), -1);
  EXPECT_EQ(errno, EINVAL);
}

std::string consumeInChild(const systest::Child&, const fs::path& out) {
  // The file's existence is the whole signal: the child renames a finished report into place, so a
  // partly written one is never read here.
  EXPECT_TRUE(qbtest::waitUntil([&] { return fs::exists(out); })) << out;
  return signtest::readFile(out);
}

// Run by the extension tests as a sandboxed child: consumes the token it is
// given, reports the handle and errno, and waits to be killed.
TEST(SandboxChild, ConsumesAndWaits) {
  const char* token = std::getenv("QB_SANDBOX_CHILD_TOKEN");
  const char* out = std::getenv("QB_SANDBOX_CHILD_OUT");
  if (!token || !out) GTEST_SKIP() << "runs only as the child of the extension tests";
  errno = 0;
  int64_t handle = sandbox_extension_consume(token);
  // A success reads "1 0" for handle 1, a refusal "0 " and the errno. On success errno is left
  // out, since a successful call may still change it.
  std::string report = std::to_string(handle) + " " + std::to_string(handle > 0 ? 0 : errno);
  signtest::writeFile(std::string(out) + ".tmp", report);
  fs::rename(std::string(out) + ".tmp", out);
  // The process must stay alive for the parent to query its token; pause returns after a handled
  // signal, hence the loop.
  for (;;) pause();
}

struct ExtensionFixture : SandboxFixture {
  // Initialized after the SandboxFixture constructor has run, so the folders and doc.txt already
  // exist. The link is read to get the running test binary's real path.
  fs::path helper = bundle("Holder", true, fs::read_symlink("/proc/self/exe"));
  fs::path file = outside / "doc.txt";

  // Starts the sandboxed helper with a token; answers its report.
  std::string startHolder(std::optional<systest::Child>& child, const std::string& token, audit_token_t* holder) {
    // Each start needs a fresh name (report-0, report-1), or the wait would end at once on the
    // previous child's report.
    fs::path out = dir.path() / ("report-" + std::to_string(reports++));
    testsupport::ScopedEnv t("QB_SANDBOX_CHILD_TOKEN", token.c_str()), o("QB_SANDBOX_CHILD_OUT", out.c_str());
    // The caller owns the optional, so the child outlives this call and can be queried afterwards.
    // The filter makes the helper run the consuming test alone.
    child.emplace(helper, std::vector<std::string>{"holder", "--gtest_filter=SandboxChild.ConsumesAndWaits"});
    *holder = tokenOnceRunning(*child, helper);
    return consumeInChild(*child, out);
  }
  int reports = 0;
};

// Copies the token and frees the C string; a refused issue becomes an empty string, which callers
// can test for.
std::string issue(const char* extensionClass, const fs::path& path) {
  char* token = sandbox_extension_issue_file(extensionClass, path.c_str(), SANDBOX_EXTENSION_CANONICAL);
  std::string text = token ? token : "";
  std::free(token);
  return text;
}

TEST(SandboxExtensions, ConsumedReadExtensionOpensOnePathForReading) {
  ExtensionFixture f;
  std::string token = issue(APP_SANDBOX_READ, f.file);
  ASSERT_FALSE(token.empty());
  std::optional<systest::Child> child;
  audit_token_t holder;
  EXPECT_EQ(f.startHolder(child, token, &holder), "1 0");
  EXPECT_EQ(checkPath(holder, "file-read-data", f.file), 0);
  EXPECT_EQ(checkPath(holder, "file-write-data", f.file), 1);
  // The extension covers the one file, not its folder; other.txt need not exist for the question
  // to be asked.
  EXPECT_EQ(checkPath(holder, "file-read-data", f.outside / "other.txt"), 1);
}

TEST(SandboxExtensions, ReadWriteExtensionBoundToItsHolder) {
  ExtensionFixture f;
  std::optional<systest::Child> first, second;
  audit_token_t holder;
  // A token for whatever process starts first cannot be bound in advance, so
  // bind one to this test process: the helper must refuse it.
  auto self = sys::auditTokenForSelf();
  char* mine = sandbox_extension_issue_file_to_process(APP_SANDBOX_READ_WRITE, f.file.c_str(), 0, *self);
  ASSERT_TRUE(mine);
  EXPECT_EQ(f.startHolder(first, mine, &holder), "0 " + std::to_string(EPERM));
  EXPECT_EQ(checkPath(holder, "file-write-data", f.file), 1);
  std::free(mine);
  // This token is not bound to a process, so a second helper can consume it. The first helper's
  // refusal left it without write access to the same file.
  EXPECT_EQ(f.startHolder(second, issue(APP_SANDBOX_READ_WRITE, f.file), &holder), "1 0");
  EXPECT_EQ(checkPath(holder, "file-write-data", f.file), 0);
}

TEST(SandboxExtensions, ForgedAndAlteredTokensAreRefused) {
  ExtensionFixture f;
  std::string good = issue(APP_SANDBOX_READ, f.file);
  ASSERT_FALSE(good.empty());
  // Splits the good token at its semicolons; the part after the last one is added once the loop
  // ends, so field 6, the MAC, is included.
  auto fields = [&] {
    std::vector<std::string> parts;
    size_t start = 0, end;
    while ((end = good.find(';', start)) != std::string::npos) {
      parts.push_back(good.substr(start, end - start));
      start = end + 1;
    }
    parts.push_back(good.substr(start));
    return parts;
  };
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
    return out;
  };
  // Changes one field and keeps the rest, so the old MAC no longer matches the contents.
  auto with = [&](size_t index, const std::string& value) {
    auto parts = fields();
    parts[index] = value;
    return join(parts);
  };
  std::string etcHex;
  for (char c : std::string("/etc")) {
    char h[3];
    // The cast keeps a negative char from being widened to a long run of f digits; "/etc" becomes
    // 2f657463.
    std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(c));
    etcHex += h;
  }
  std::string mac = fields()[6];
  // Swaps the first digit for one sure to differ while keeping length and alphabet, so the token
  // stays well formed and fails on the MAC check.
  mac[0] = mac[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string token;
    int error;
  };
  // Well-formed tokens that do not verify or do not apply give EPERM; those that cannot be parsed
  // give EINVAL.
  const Case cases[] = {
      {"other path", with(5, etcHex), EPERM},
      {"read made read-write", with(1, "rw"), EPERM},
      {"other user", with(2, std::to_string(geteuid() + 1)), EPERM},
      {"bound to another process", with(3, "1"), EPERM},
      {"altered MAC", with(6, mac), EPERM},
      {"short MAC", with(6, fields()[6].substr(2)), EINVAL},
      {"other version", with(0, "QBX2"), EINVAL},
      {"extra field", good + ";00", EINVAL},
      {"not hexadecimal", with(5, "zz"), EINVAL},
      {"empty", "", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(sandbox_extension_consume(c.token.c_str()), 0);
    EXPECT_EQ(errno, c.error);
  }
  // A forged line in a sandboxed holder's record grants nothing either.
  std::optional<systest::Child> child;
  audit_token_t holder;
  EXPECT_EQ(f.startHolder(child, with(6, mac), &holder), "0 " + std::to_string(EPERM));
  fs::path records = fs::path(sec::userLibrary(geteuid())) / "Sandbox/Extensions";
  fs::create_directories(records);
  ::chmod(records.c_str(), 0700);
  // The record is named by the holder's pid and token word 7. Its own consume was refused, so
  // these lines are the one thing that could grant access.
  signtest::writeFile(records / (std::to_string(audit_token_to_pid(holder)) + "-" + std::to_string(holder.val[7])),
                      with(6, mac) + "\n" + with(5, etcHex) + "\n", 0600);
  EXPECT_EQ(checkPath(holder, "file-read-data", f.file), 1);
}

TEST(SandboxExtensions, ReleaseEndsAnExtension) {
  ExtensionFixture f;
  int64_t handle = sandbox_extension_consume(issue(APP_SANDBOX_READ, f.file).c_str());
  ASSERT_GT(handle, 0);
  auto self = *sys::auditTokenForSelf();
  auto held = sys::extensionsHeldBy(self);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].path, f.file.string());
  EXPECT_FALSE(held[0].readWrite);
  EXPECT_EQ(sandbox_extension_release(handle), 0);
  EXPECT_TRUE(sys::extensionsHeldBy(self).empty());
  // A handle is good for one release; the second fails with EINVAL.
  EXPECT_EQ(sandbox_extension_release(handle), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sandbox_extension_issue_file("com.example.unknown", f.file.c_str(), 0), nullptr);
  EXPECT_EQ(sandbox_extension_issue_file(APP_SANDBOX_READ, (f.outside / "missing").c_str(), 0), nullptr);
  // fs::path keeps the "./", so this names the existing doc.txt in a non-canonical spelling, which
  // the flag refuses.
  EXPECT_EQ(sandbox_extension_issue_file(APP_SANDBOX_READ, (f.outside / "./doc.txt").c_str(), SANDBOX_EXTENSION_CANONICAL),
            nullptr);
}

TEST(SandboxPaths, ResolutionAndContainment) {
  EXPECT_TRUE(sys::pathWithinFolder("/a/b", "/a"));
  EXPECT_TRUE(sys::pathWithinFolder("/a", "/a"));
  // Containment goes by whole path components, and a folder contains itself.
  EXPECT_FALSE(sys::pathWithinFolder("/ab", "/a"));
  EXPECT_TRUE(sys::pathWithinFolder("/anything", "/"));
  EXPECT_EQ(sys::resolveSandboxPath("/usr/../usr/lib"), "/usr/lib");
  // A missing tail is kept as written, but ".." after a missing component is refused, as is a
  // relative path.
  EXPECT_EQ(sys::resolveSandboxPath("/nonexistent-qb/a/b"), "/nonexistent-qb/a/b");
  EXPECT_FALSE(sys::resolveSandboxPath("/nonexistent-qb/../etc"));
  EXPECT_FALSE(sys::resolveSandboxPath("relative"));
}

}  // namespace
