// The container daemon and client roles of the container process tests
// (QBContainerDaemonTests.cpp), driven one command a line on standard input
// as DaemonProcessSupport.h describes. A process started with one of these
// roles runs it once the test program's main has started and exits without
// running any test.
//
//   container-daemon  serves "mapdb" and "modifydb" over its store file and
//       says "ready". Its neighbours answer from the real volumes
//       (ContainerTestSupport.h); unregistering a bundle frees its unit and
//       says "unregistered <unit>". Commands: list (one "container <unit>
//       <flags> <state> <volume> <path>" line a unit, then "end"), add
//       <flags> <state> <lastChecked> <path>, bundle <container>, clock
//       <seconds>, timer <milliseconds>, quit.
//   container-client  a client of that daemon. Commands: find <path>
//       (_QBContainerFindOrRegisterWithNode, bringing its context up to
//       date), register <path> (_QBContainerAddWithNode through the modify
//       service), remove <unit>, quit.
// QBCT_TRANSLOCATED names the mount point that security's fake calls a
// translocation mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>

#include "ContainerTestSupport.h"
#include "Log/Sink.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/tables/QBBundleData.h"
#include "database/QBDBHeader.h"
#include "database/QBDReadService.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBContainerCleanup.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDaemonServices.h"

namespace {

using namespace Quaybell;
using namespace containertest;

using dbprocess::inWrite;
using dbprocess::say;

std::string errorText(const RZError* error) { return error ? std::to_string(error->code()) : "0"; }

// The neighbours of the tables, answering from the real volumes.
void installFakes() {
  if (const char* translocated = std::getenv("QBCT_TRANSLOCATED")) gTranslocatedMountPoint = translocated;
  Hooks<SecurityServices>::install(securityFakes());
  RegistrationServices registration;
  registration._QBUpdateContainerState = &updateContainerState;
  registration._QBUnregisterBundle = [](QBContext* context, QBBundleID unit, uint32_t) -> OSStatus {
    Database::Context own(context);
    QBContext* c = context ? context : static_cast<QBContext*>(own);
    if (!c) return -10813;
    say("unregistered " + std::to_string(unit));
    return VXStoreFreeUnit(c->db->store(), c->db->schema()->bundleTable, unit);
  };
  Hooks<RegistrationServices>::install(registration);
}

int runDaemon() {
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  installFakes();
  std::shared_ptr<MapDB::ReadService> reads = MapDB::ReadService::startForDaemon();
  std::shared_ptr<ModifyDB::ModifyService> modifies = ModifyDB::ModifyService::startForDaemon();
  if (!reads || !modifies) return 3;
  std::vector<dispatch::Source> timers;
  // The cleanup timer's firings, each seen by its log line.
  Log::CaptureSink firings;
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "list") {
      std::vector<std::string> lines;
      execution->syncRead([&](QBDBExecutionContext*, const RZError*) {
        Database::Context context;
        QBContext* c = context;
        if (!c) return;
        Containers::forEach(c->db.get(), [&](QBContainerID unit, const QBContainerData& data, bool*) {
          kr::Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(c->db.get(), data.pathAlias));
          lines.push_back("container " + std::to_string(unit) + " " + std::to_string(data.flags) + " " +
                          std::to_string(int(data.state)) + " " + std::to_string(data.volumeID) + " " +
                          std::string(kr::utf8(path.get())));
        });
      });
      for (const std::string& l : lines) say(l);
      say("end");
    } else if (command == "add") {
      int flags = 0, state = 0, lastChecked = 0;
      std::string path;
      in >> flags >> state >> lastChecked >> path;
      QBContainerID unit = 0;
      inWrite([&](_QBDatabase* db) {
        unit = addContainer(db, QBContainerData{QBContainerFlags(flags), QBContainerState(state), 0, lastChecked, 0, 0, 0},
                            path);
      });
      say("added " + std::to_string(unit));
    } else if (command == "bundle") {
      QBContainerID container = 0;
      in >> container;
      VXStoreUnitID unit = 0;
      inWrite([&](_QBDatabase* db) {
        QBBundleData bundle{};
        bundle.base.container = container;
        unit = VXStoreAllocUnitWithData(db->store(), db->schema()->bundleTable, sizeof bundle, &bundle);
      });
      say("bundle " + std::to_string(unit));
    } else if (command == "clock") {
      double now = 0;
      in >> now;
      gNow = now;
      Containers::setClock(&testClock);
      say("ok");
    } else if (command == "timer") {
      double milliseconds = 0;
      in >> milliseconds;
      timers.push_back(Containers::startCleanupTimer({milliseconds / 1000.0, milliseconds / 1000.0, 0.0}));
      say("ok");
    } else if (command == "firings") {
      size_t count = 0;
      for (const std::string& text : firings.texts()) count += text.find("Cleaning up old containers (volumes).") != std::string::npos;
      say("firings " + std::to_string(count));
    }
  };
  dbprocess::serveCommands(commands);
  for (const dispatch::Source& timer : timers) timer.cancel();
  modifies->invalidate();
  reads->invalidate();
  return 0;
}

int runClient() {
  installFakes();
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    std::string path;
    if (command == "find") {
      in >> path;
      kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
      Database::Context context;
      QBContext* c = context;
      if (!c) {
        say("err " + errorText(context.error()));
        return;
      }
      QBContainerID unit = 0;
      QBContainerData data{};
      kr::Ref<const RZError> error;
      if (_QBContainerFindOrRegisterWithNode(c, node.get(), 0x2000000, &unit, &data, nullptr, &error))
        say("unit " + std::to_string(unit) + " " + std::to_string(data.flags) + " " + std::to_string(int(data.state)));
      else
        say("err " + errorText(error.get()));
    } else if (command == "register") {
      in >> path;
      kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
      _QBContainerAddWithNode(nullptr, node.get(), true, [](QBContainerID unit, const RZError* error) {
        say(unit ? "unit " + std::to_string(unit) : "err " + errorText(error));
      });
    } else if (command == "remove") {
      QBContainerID unit = 0;
      in >> unit;
      daemonServices()._QBDModifyService_removeContainer(unit);
      say("sent");
    }
  };
  dbprocess::serveCommands(commands);
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"container-daemon", &runDaemon}, {"container-client", &runClient}});

}  // namespace
