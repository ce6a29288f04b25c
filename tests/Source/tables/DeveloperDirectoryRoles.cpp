// The roles of the developer-directory process test
// (QBDeveloperDirectoryDaemonTests.cpp), driven one command a line on
// standard input as DaemonProcessSupport.h describes.
//
//   devdir-daemon  serves "mapdb" and says "ready"; its selection library
//       is the one under its QB_ROOT. Commands: quit.
//   devdir-client  a client of that daemon. Commands: ask-daemon (the
//       daemon's answer through the read service: "dir <path>" or "none"),
//       ask (the process's own answer: "dir <path>" or "none"), quit.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBDefaults.h"
#include "Source/database/DaemonProcessSupport.h"
#include "base/QBQuellSel.h"
#include "database/QBDReadService.h"
#include "tables/QBDeveloperTools.h"

namespace {

using namespace Quaybell;
using dbprocess::say;

std::string outcome(KRURLRef url) {
  const std::string path = DeveloperTools::pathOf(url);
  return path.empty() ? "none" : "dir " + path;
}

int runDaemon() {
  dbprocess::becomeDaemon(false);
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeMapDB);
  std::shared_ptr<MapDB::ReadService> service =
      MapDB::ReadService::start(std::string(kr::utf8(name.get())), MapDB::ReadService::daemonSource());
  if (!service) return 3;
  say("ready");
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  service->invalidate();
  return 0;
}

int runClient() {
  say("ready");
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "ask-daemon") say(outcome(DeveloperTools::copySelectedDeveloperDirectoryFromDaemon().get()));
    if (line == "ask") say(outcome(QuellSel::getSelectedDeveloperDirectoryURL().get()));
  }
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"devdir-daemon", &runDaemon}, {"devdir-client", &runClient}});

}  // namespace
