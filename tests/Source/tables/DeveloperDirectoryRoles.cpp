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
  const dbprocess::Commands commands = [](const std::string&, std::istringstream&) {};
  return dbprocess::serveAsDaemon(commands, service);
}

int runClient() {
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream&) {
    if (command == "ask-daemon") say(outcome(DeveloperTools::copySelectedDeveloperDirectoryFromDaemon().get()));
    if (command == "ask") say(outcome(QuellSel::getSelectedDeveloperDirectoryURL().get()));
  };
  dbprocess::serveCommands(commands);
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"devdir-daemon", &runDaemon}, {"devdir-client", &runClient}});

}  // namespace
