// The daemon role of the registration request tests
// (QBRegistrationDaemonTests.cpp), driven as DaemonProcessSupport.h
// describes.
//
//   removal-daemon  becomes the daemon with its modify service and says
//       "ready". Commands:
//         bundle               adds a bundle unit; says "bundle <unit>"
//         plugin <parent>      adds a plug-in unit of the bundle, listed in
//                              it; says "plugin <unit>"
//         has <unit>           says "bundle yes|no plugin yes|no" for the unit
//         sequence             says "sequence <number>"
//         point <identifier> <platform>
//                              says "point <version>" for the registered
//                              extension point with parent 0, or "point none"
//         quit
//   removal-client  a client of that daemon. Commands: unregister <unit>
//       <options in hex> (says "unregistered <status>"), quit.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/database/DaemonProcessSupport.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBDModifyService.h"

namespace {

using dbprocess::inWrite;
using dbprocess::say;

// Plays the daemon and the client of the removal tests, one text command at a time. The daemon
// makes its changes inside inWrite and its queries inside syncRead, where it asks the execution
// context for the thread's database, and it answers with say after the block has ended. The client
// holds no database of its own here and only passes unregister requests on, so a test sees their
// effect by asking the daemon for units and sequence numbers. Both loops are handed to the process
// support code, which finds them through the roles registered at the end.
int runDaemon() {
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  std::shared_ptr<Quaybell::ModifyDB::ModifyService> modifies = Quaybell::ModifyDB::ModifyService::startForDaemon();
  if (!execution) return 3;
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "bundle") {
      QBBundleID unit = 0;
      inWrite([&](_QBDatabase* db) {
        // The remaining fields stay zero, so the bundle starts without plug-ins until a plugin
        // command lists one.
        QBBundleData record{};
        record.revision = kQBBundleDataRevision;
        record._clas = kQBBundleClassApplication;
        // A failed add is reported as unit 0, so the test still gets its line and does not wait
        // for an answer.
        if (_QBBundleAdd(db, record, &unit) != 0) unit = 0;
      });
      say("bundle " + std::to_string(unit));
    } else if (command == "plugin") {
      QBBundleID parent = 0;
      in >> parent;
      QBPluginID unit = 0;
      inWrite([&](_QBDatabase* db) {
        QBPluginData data{};
        data.parent = parent;
        // The lengths are passed by hand and must follow the text: "com.example.plugin" has 18
        // characters and "com.example.point" 17.
        data.identifier = _VXCopyStringForCharacters(db->store(), "com.example.plugin", 18);
        data.rawExtensionPointIdentifier = _VXCopyStringForCharacters(db->store(), "com.example.point", 17);
        data.extensionPointName = _VXCopyStringForCharacters(db->store(), "com.example.point", 17);
        data.uuid = _VXCopyStringForCharacters(db->store(), "UUID-1", 6);
        unit = _QBPluginAdd(db, data);
        OSStatus created = 0;
        // The plug-in has to be added first, since the array holds its unit number. Only the
        // plugins field of the parent is then written, at its offset, which leaves the rest of the
        // bundle record alone. The new array replaces the field, so a second plugin command for
        // the same parent lists only the later unit.
        const VXArrayID plugins = _VXArrayCreate(db->store(), &unit, 1, &created);
        (void)_VXStoreWriteToUnit(db->store(), db->schema()->bundleTable, parent, offsetof(QBBundleData, plugins),
                                  sizeof plugins, &plugins);
      });
      say("plugin " + std::to_string(unit));
    } else if (command == "has") {
      uint32_t unit = 0;
      in >> unit;
      // The same number is looked up in both tables. Both answers stay "no" if no database can be
      // had, so "no" alone does not prove a removal.
      bool bundle = false, plugin = false;
      execution->syncRead([&](QBDBExecutionContext* c, const RZError*) {
        kr::Ref<const RZError> error;
        if (_QBDatabase* db = c ? c->getPerThreadDatabaseWithError(&error) : nullptr) {
          bundle = _QBBundleGet(db, unit) != nullptr;
          plugin = _QBGetPlugin(db, unit) != nullptr;
        }
      });
      say(std::string("bundle ") + (bundle ? "yes" : "no") + " plugin " + (plugin ? "yes" : "no"));
    } else if (command == "sequence") {
      uint64_t sequence = 0;
      execution->syncRead([&](QBDBExecutionContext* c, const RZError*) {
        kr::Ref<const RZError> error;
        if (_QBDatabase* db = c ? c->getPerThreadDatabaseWithError(&error) : nullptr)
          sequence = _QBDatabaseGetSequenceNumber(db);
      });
      say("sequence " + std::to_string(sequence));
    } else if (command == "point") {
      std::string identifier;
      uint32_t platform = 0;
      in >> identifier >> platform;
      // Stays as the answer when there is no database, when the search returns a status other than
      // 0, and when it yields no record.
      std::string answer = "point none";
      execution->syncRead([&](QBDBExecutionContext* c, const RZError*) {
        kr::Ref<const RZError> error;
        _QBDatabase* db = c ? c->getPerThreadDatabaseWithError(&error) : nullptr;
        const QBExtensionPointData* point = nullptr;
        // The version is turned into text inside the read block, while the record that point
        // refers to is still being read under it.
        if (db && _QBExtensionPointFindWithIdentifier(db, kr::makeString(identifier).get(), platform, 0, nullptr,
                                                      &point) == 0 &&
            point)
          answer = "point " + std::string(kr::utf8(kr::Ref<KRStringRef>::adopt(
                                  _QBVersionNumberCopyStringRepresentation(point->version)).get()));
      });
      say(answer);
    }
  };
  return dbprocess::serveAsDaemon(commands, modifies);
}

int runClient() {
  const dbprocess::Commands commands = [](const std::string& command, std::istringstream& in) {
    if (command != "unregister") return;
    // The hex switch comes after the unit has been read, so "unregister 12 10" means unit 12 and
    // options 16.
    uint32_t unit = 0, options = 0;
    in >> unit >> std::hex >> options;
    say("unregistered " + std::to_string(Quaybell::Registration::unregisterBundleUnit(unit, options)));
  };
  dbprocess::serveCommands(commands);
  return 0;
}

// The initializer does the work: it registers both roles during static initialization, before main
// could look one up.
const bool gRoles = dbprocess::registerRoles({{"removal-daemon", &runDaemon}, {"removal-client", &runClient}});

}  // namespace
