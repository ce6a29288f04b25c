// The service-manager units of qbd pass the manager's own check, with the
// program path pointed at the built qbd, and hold a socket for each service
// that qbd starts and for no other.
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Support/ServiceUnitCheck.h"
#include "daemon/QBDService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

TEST(QbdUnits, BothPairsPassTheServiceManagersCheck) {
  qbtest::expectUnitPairsPassTheServiceManagersCheck(QB_UNITS_DIR, "/usr/bin/qbd", QB_QBD_PROGRAM,
                                                     {{"user", "qbd.socket", "qbd.service", "--user"},
                                                      {"system", "qbd-system.socket", "qbd-system.service", "--system"}});
}

namespace {

// The class names of the services that the built qbd says it starts.
std::set<std::string> servicesQbdStarts() {
  testsupport::TempDir dir;
  for (const char* folder : {"root", "runtime"}) fs::create_directories(dir.path() / folder);
  ::chmod((dir.path() / "runtime").c_str(), 0700);
  const std::string env[] = {"QB_ROOT=" + (dir.path() / "root").string(),
                             "QBD_SERVICE_BASE=" + (dir.path() / "services").string(),
                             "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string()};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDERR_FILENO);
    for (const std::string& variable : env) ::putenv(const_cast<char*>(variable.c_str()));
    ::execl(QB_QBD_PROGRAM, QB_QBD_PROGRAM, nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said, line;
  for (char chunk[512]; line.empty();) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, size_t(n));
    if (size_t at = said.find("Starting services: "); at != std::string::npos && said.find('\n', at) != std::string::npos)
      line = said.substr(at + std::strlen("Starting services: "), said.find('\n', at) - at - std::strlen("Starting services: "));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  std::set<std::string> names;
  std::stringstream list(line);
  for (std::string name; std::getline(list, name, ',');) names.insert(name.substr(name.find_first_not_of(' ')));
  return names;
}

}  // namespace

TEST(QbdUnits, BothHoldASocketForEachServiceQbdStartsAndNoOther) {
  // Names compared by their last part ("mapdb"), which a service base
  // leaves as it is.
  const auto lastPart = [](const std::string& name) { return name.substr(name.rfind('.') + 1); };
  const std::set<std::string> started = servicesQbdStarts();
  // A user's daemon has no always-privileged service (device encryption);
  // the system's runs every service qbd starts as root.
  std::set<std::string> expected, userExpected;
  for (const Quaybell::Daemon::ServiceDescription& service : Quaybell::Daemon::services())
    if (started.count(service.className) || (::geteuid() != 0 && service.DWQConnectionIsAlwaysPrivileged)) {
      kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(service.connectionType);
      expected.insert(lastPart(std::string(kr::utf8(name.get()))));
      if (!service.DWQConnectionIsAlwaysPrivileged) userExpected.insert(lastPart(std::string(kr::utf8(name.get()))));
    }
  ASSERT_FALSE(expected.empty()) << "qbd said no services";
  for (const char* unit : {"user/qbd.socket", "system/qbd-system.socket"}) {
    std::ifstream in(fs::path(QB_UNITS_DIR) / unit);
    ASSERT_TRUE(in) << unit;
    std::set<std::string> sockets;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ListenStream=", 0) == 0) sockets.insert(lastPart(line.substr(13)));
    EXPECT_EQ(sockets, std::string(unit).rfind("user/", 0) == 0 ? userExpected : expected) << unit;
  }
}
