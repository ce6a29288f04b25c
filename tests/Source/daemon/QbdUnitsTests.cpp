// The service-manager units of qbd pass the manager's own check, with the
// program path pointed at the built qbd, and hold a socket for each service
// that qbd starts and for no other.
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Support/ChildProcess.h"
#include "Support/ServiceUnitCheck.h"
#include "Support/SpawnSelf.h"
#include "daemon/QBDService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
  qbtest::ChildProcess qbd(QB_QBD_PROGRAM, {.environment = qbtest::changedEnvironment(
                                                 {"QB_ROOT=" + (dir.path() / "root").string(),
                                                  "QBD_SERVICE_BASE=" + (dir.path() / "services").string(),
                                                  "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string()}),
                                             .streams = qbtest::ChildStreams::Error});
  const std::string says = "Starting services: ";
  const std::string said = qbd.waitForLine(says);
  const size_t at = said.find(says);
  const std::string line = at == std::string::npos ? std::string() : said.substr(at + says.size());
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
