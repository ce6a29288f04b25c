// Blueprints in processes of their own: a sandboxed process asks the UI agent
// about a folder it cannot write (cmd 5) and takes the agent's answer into
// the folder's flags, a process that is not sandboxed asks nothing (the agent
// is faked in a process of its own); and a process under a fixture root finds
// its special folders, packages, custom icons and the root's data volume on
// disk, and media icons in the system icons bundle under that root.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DWQ/DWQ.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingBlueprint.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconResource.h"
#include "Quaybell/icons/VolumeBindings.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/RunSelf.h"
#include "System/Sandbox.h"
#include "icons/BindingServices.h"

using namespace Quaybell::Icons;

// The UI agent, faked: greets every connection, answers an access request
// (cmd 5) with the flags of QBTEST_ACCESS_FLAGS and says "asked <path>".
QB_TEST_ROLE_MAIN(accessAgent) {
  const char* answer = std::getenv("QBTEST_ACCESS_FLAGS");
  const uint64_t flags = answer ? std::strtoull(answer, nullptr, 0) : 0;
  dwq_connection_t listener = dwq_connection_create_mach_service(kQBStratabaseUIAgentDWQName, dispatch::Queue(),
                                                                 DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  dwq_connection_set_event_handler(listener, [flags](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    dwq_connection_set_event_handler(peer, [peer, flags](dwq_object_t message) {
      if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
      const int64_t command = dwq_dictionary_get_int64(message, "cmd");
      dwq_object_t reply = dwq_dictionary_create_reply(message);
      dwq_dictionary_set_int64(reply, kQBAgentStatusKey, 0);
      if (command == kQBAgentCommandUserAccessFlags) {
        const char* path = dwq_dictionary_get_string(message, "path");
        qbtest::say(std::string("asked ") + (path ? path : "?") + "\n");
        dwq_dictionary_set_uint64(reply, "flags", flags);
      }
      dwq_connection_send_message(peer, reply);
      dwq_release(reply);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  qbtest::say("ready\n");
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

// The access flags of the blueprint of QBTEST_FOLDER.
QB_TEST_ROLE_MAIN(folderBlueprint) {
  const std::string path = std::getenv("QBTEST_FOLDER");
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path.data()), static_cast<KRIndex>(path.size()), true));
  BindingBlueprint blueprint(url.get());
  char line[64];
  std::snprintf(line, sizeof line, "access %#llx\n", static_cast<unsigned long long>(blueprint.flags() & 0x700));
  qbtest::say(line);
  return 0;
}

namespace {

std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A folder that even this process cannot write: immutable (which needs the
// right to set the flag; without it the cases are skipped).
class UnwritableFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (folders_.path() / "Shelf").string();
    std::filesystem::create_directories(folder_);
    immutable_ = std::system(("chattr +i '" + folder_ + "' 2>/dev/null").c_str()) == 0 && ::access(folder_.c_str(), W_OK) != 0;
    boxed_ = signtest::signedCopyOfThisProgram(
        trust_, "Boxed", "com.example.Boxed", signtest::entitlements({{sys::kAppSandboxEntitlement, kKRBooleanTrue}}));
  }
  void TearDown() override {
    if (immutable_) (void)std::system(("chattr -i '" + folder_ + "'").c_str());
  }
  // The child's answer and what the agent was asked.
  std::pair<std::string, std::string> ask(const char* agentFlags, const std::string& program) {
    qbtest::SpawnedSelf agent =
        qbtest::spawnSelf({"QB_TEST_ROLE=accessAgent", std::string("QBTEST_ACCESS_FLAGS=") + agentFlags});
    EXPECT_EQ(readLine(agent.output), "ready");
    qbtest::RoleOutcome child = qbtest::runSelf({"QB_TEST_ROLE=folderBlueprint", "QBTEST_FOLDER=" + folder_}, std::nullopt, program);
    close(agent.input);
    std::string asked = readLine(agent.output);
    close(agent.output);
    int status = 0;
    waitpid(agent.pid, &status, 0);
    return {child.output, asked};
  }

  signtest::TestTrustStore trust_;
  dbprocess::SharedFolders folders_;
  std::string folder_;
  bool immutable_ = false;
  std::filesystem::path boxed_;
};

}  // namespace

TEST_F(UnwritableFolder, TheAgentsAnswerDecidesForASandboxedProcess) {
  if (!immutable_) GTEST_SKIP() << "no folder can be made unwritable here";
  ASSERT_FALSE(boxed_.empty()) << "the copy could not be signed";
  struct Case {
    const char* agentFlags;
    const char* access;
  };
  for (const Case c : {Case{"6", "access 0"}, Case{"4", "access 0x200"}, Case{"0", "access 0x400"}}) {
    SCOPED_TRACE(c.agentFlags);
    const auto [answer, asked] = ask(c.agentFlags, boxed_.string());
    EXPECT_EQ(answer, std::string(c.access) + "\n");
    EXPECT_EQ(asked, "asked " + folder_);
  }
  // A process that is not sandboxed keeps what the values say and asks
  // nothing.
  const auto [answer, asked] = ask("6", "/proc/self/exe");
  EXPECT_EQ(answer, "access 0x200\n");
  EXPECT_EQ(asked, "");
}

// ---- Blueprints over a fixture root -------------------------------------------------------------------

// For each path of QBTEST_ITEMS ("|" between them): the blueprint's flags,
// special folder type, file type and URL path, and the binding's class.
QB_TEST_ROLE_MAIN(rootedBlueprints) {
  Quaybell::Icons::bindingServices().loadBundleInfo = [](KRURLRef, BundleInfo*) { return false; };
  std::string items = std::getenv("QBTEST_ITEMS");
  size_t start = 0;
  while (start <= items.size()) {
    size_t end = items.find('|', start);
    if (end == std::string::npos) end = items.size();
    const std::string path = items.substr(start, end - start);
    start = end + 1;
    const bool directory = std::filesystem::is_directory(std::filesystem::symlink_status(path));
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), static_cast<KRIndex>(path.size()), directory));
    BindingBlueprint blueprint(url.get());
    uint8_t made[1024] = {};
    if (blueprint.url()) (void)KRURLGetFileSystemRepresentation(blueprint.url(), true, made, sizeof made);
    Binding* binding = BindingManager::CreateWithURL(url, false);
    char line[1400];
    std::snprintf(line, sizeof line, "%#llx %#llx %#x %u %s\n", static_cast<unsigned long long>(blueprint.flags()),
                  static_cast<unsigned long long>(blueprint.specialFolderType()), blueprint.fileType(),
                  binding ? static_cast<unsigned>(binding->getBindingClass()) : 0u, reinterpret_cast<char*>(made));
    qbtest::say(line);
    if (binding) BindingManager::Release(binding, false);
  }
  return 0;
}

TEST(RootedBlueprints, SpecialFoldersPackagesCustomIconsAndTheRootOnDisk) {
  testsupport::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const std::string home = root + user->pw_dir;
  for (const std::string& folder : {home + "/Documents", home + "/Library/Caches", root + "/Applications/Utilities",
                                    root + "/Users", root + "/System/Volumes/Data", root + "/q/Share.appex"})
    std::filesystem::create_directories(folder);
  std::ofstream(root + "/q/icon.txt") << "x";
  std::ofstream(root + "/q/forkless.txt") << "x";
  ASSERT_EQ(symlink((root + "/q/icon.txt").c_str(), (root + "/q/link").c_str()), 0);
  // Pathwick records: the package bit of a folder, the custom-icon bit of a file.
  auto setPathwick = [](const std::string& path, bool directory, uint16_t flags) {
    uint8_t record[32] = {};
    std::memcpy(record + 8, &flags, 2);
    kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, record, 32));
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), static_cast<KRIndex>(path.size()), directory));
    return bool(KRURLSetResourcePropertyForKey(url, _kKRURLPathwickInfoKey, data, nullptr));
  };
  // A file's custom icon lives in its resource fork: without one the bit
  // does not count.
  const char fork[] = "icns";
  const bool attributes = setPathwick(root + "/q/Share.appex", true, 0x2000) &&
                          setPathwick(root + "/q/icon.txt", false, 0x0400) &&
                          setPathwick(root + "/q/forkless.txt", false, 0x0400) &&
                          setxattr((root + "/q/icon.txt").c_str(), "user.com.orvane.ResourceFork", fork, 4, 0) == 0;
  struct Case {
    std::string path;
    std::string row;
  };
  std::vector<Case> cases = {
      {home, "0x2 0x2 0x75666c64 1 " + home},
      {home + "/Documents", "0x2 0x80 0x646f6373 1 " + home + "/Documents"},
      {home + "/Library/Caches", "0x2 0x1 0x666c6472 1 " + home + "/Library/Caches"},
      {root + "/Applications/Utilities", "0x2 0x8000 0x757469c4 1 " + root + "/Applications/Utilities"},
      {root + "/Users", "0x2 0x2000 0x77666c64 1 " + root + "/Users"},
      // The root is the data volume's folder, with the root's values kept.
      {root, "0x2 0x1 0x666c6472 1 " + root + "/System/Volumes/Data"},
      {root + "/q/link", "0x4 0x1 0 5 " + root + "/q/link"},
  };
  if (attributes) {
    cases.push_back({root + "/q/Share.appex", "0x2042 0x1 0x3f3f3f3f 2 " + root + "/q/Share.appex"});
    cases.push_back({root + "/q/icon.txt", "0x10 0x1 0x3f3f3f3f 4 " + root + "/q/icon.txt"});
    cases.push_back({root + "/q/forkless.txt", "0 0x1 0x3f3f3f3f 1 " + root + "/q/forkless.txt"});
  }
  std::string items, expected;
  for (const auto& c : cases) {
    items += (items.empty() ? "" : "|") + c.path;
    expected += c.row + "\n";
  }
  qbtest::RoleOutcome outcome = qbtest::runSelf({"QB_TEST_ROLE=rootedBlueprints", "QB_ROOT=" + root, "QBTEST_ITEMS=" + items});
  ASSERT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.output, expected);
}

// The media icon files of QBTEST_ICONS ("|" between names) as found for a
// driver: each URL's path, or "none"; then the first icon resource a volume
// with that driver icon offers: the path of its icon file, or "other".
QB_TEST_ROLE_MAIN(kextIcons) {
  std::string names = std::getenv("QBTEST_ICONS");
  size_t start = 0;
  const auto pathOf = [](KRTypeRef value) -> std::string {
    uint8_t path[1024] = {};
    return value && KRGetTypeID(value) == KRURLGetTypeID() &&
                   KRURLGetFileSystemRepresentation(static_cast<KRURLRef>(value), true, path, sizeof path)
               ? reinterpret_cast<char*>(path)
               : "";
  };
  while (start <= names.size()) {
    size_t end = names.find('|', start);
    if (end == std::string::npos) end = names.size();
    kr::Ref<KRStringRef> driver = kr::makeString("com.example.driver");
    kr::Ref<KRStringRef> name = kr::makeString(names.substr(start, end - start));
    kr::Ref<KRURLRef> url = kr::adopt(CopyResourceURLForKextIcon(driver.get(), name.get()));
    const std::string found = pathOf(url.get());
    qbtest::say((found.empty() ? std::string("none") : found) + "\n");
    VolumeBinding volume(kVolumeTypeRemovable, driver.get(), name.get());
    std::string first;
    auto takeFirst = [&first, &pathOf](const IconResource& resource, bool* stop) {
      first = pathOf(resource.resource());
      *stop = true;
      return true;
    };
    IconResourceOptions options;
    volume.enumerateIconResources(options, IconResourceBlock(takeFirst));
    qbtest::say((first.empty() ? std::string("other") : first) + "\n");
    start = end + 1;
  }
  return 0;
}

TEST(RootedBlueprints, MediaIconsAreFoundInTheSystemIconsBundle) {
  testsupport::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  const std::string resources = root + "/System/Library/Stratabase/Pellmark.bundle/Contents/Resources";
  std::filesystem::create_directories(resources);
  std::ofstream(root + "/System/Library/Stratabase/Pellmark.bundle/Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>KRBundleIdentifier</key><string>com.orvane.pellmark</string></dict></plist>\n";
  std::ofstream(resources + "/Disk.icns") << "icns";
  qbtest::RoleOutcome outcome =
      qbtest::runSelf({"QB_TEST_ROLE=kextIcons", "QB_ROOT=" + root, "QBTEST_ICONS=Disk.icns|Missing.icns"});
  ASSERT_EQ(outcome.exitStatus, 0);
  // A volume whose driver names the icon offers that file first.
  EXPECT_EQ(outcome.output, resources + "/Disk.icns\n" + resources + "/Disk.icns\nnone\nother\n");
}
