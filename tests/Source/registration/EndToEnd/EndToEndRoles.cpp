// The roles of the end-to-end registration tests
// (QBRegistrationEndToEndTests.cpp), driven one command a line on standard
// input as DaemonProcessSupport.h describes. Bundle reading is the real one:
// this program links every object of the library with its installers.
//
//   e2e-daemon  serves "mapdb" and "modifydb" with the real bundle reading
//       and says "ready"; quit.
//   e2e-trust-daemon  the same, but says "trust <path>" for every bundle the
//       daemon asks its trusted-signature service to trust.
//   e2e-client  registers through the exported entry points: with a daemon
//       running, its requests go to the daemon; started with QB_NO_SERVER=1
//       it registers into a database of its own. Commands:
//         register <path> <update 0|1>    QBRegisterURL; says "register <status>"
//         register-with <path> <options in hex>
//                                         _QBRegisterURLWithOptions; says "register <status>"
//         dispatch <path> <options in hex>
//                                         _QBDispatchRegistration of an application
//                                         request with the folder's bookmark;
//                                         says "dispatch <status> <unit>"
//         unregister <path>               _QBUnregisterURL; says "unregister <status>"
//         lookup <map> <tag>              what binding map <map> binds under the
//                                         tag: bundles and claims as their bundle's
//                                         identifier, plug-ins as their identifier,
//                                         other units as "unit"; says "lookup" and
//                                         the names in order, separated by spaces
//         identifier <bundle identifier>  the bundle bound under it; says
//                                         "identifier <unit> <unit's sequence
//                                         number>" or "identifier none"
//         node <path>                     _QBBundleFindWithNode; says "node <unit>"
//                                         or "node none <status>"
//         precondition <identifier> <placeholder> <full>
//                                         isMet of the state precondition of the
//                                         identifier, each state yes, no or any
//                                         (none given); says "precondition 0|1"
//         uuid <plug-in identifier>       says "uuid <UUID>" of the plug-in bound
//                                         under its identifier, or "uuid none"
//         extension <by> <value>          the application extension record found by
//                                         "identifier", "uuid" or "url" (a path), as
//                                         a client asks for it; says "extension
//                                         <plug-in unit>" or "extension none <code>"
//         census                          says "census" and every table's unit count,
//                                         the number of strings and their references
//         listen                          says "heard <first of bundleIDs>" for each
//                                         "com.orvane.Quaybell.applicationRegistered"
//                                         heard, after "listening"
//         quit
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/registration/ApplicationRegisteredListener.h"
#include "VXStore/VXString.h"
#include "database/QBDReadService.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "registration/QBRegistrationDispatch.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "tables/QBDModifyService.h"
#include "registration/QBBundleRegistrationStatePrecondition.h"

namespace {

using namespace Quaybell;
using dbprocess::say;

kr::Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

std::string text(_QBDatabase* db, VXStringID string) {
  kr::Ref<KRStringRef> s = string ? kr::adopt(_VXStringCopyKRString(db->store(), string)) : nullptr;
  return s ? std::string(kr::utf8(s.get())) : std::string("<none>");
}

std::string bundleIdentifier(_QBDatabase* db, QBBundleID unit) {
  const QBBundleData* data = _QBBundleGet(db, unit);
  return data ? text(db, data->base.exactIdentifier) : "<gone>";
}

// What map binds under the tag, named as the commands above say.
std::string lookup(_QBDatabase* db, QBBindingMapID map, const std::string& tag) {
  std::vector<std::string> names;
  const VXStringID string = _QBDatabaseGetStringForKRString(db, kr::makeString(tag).get(), false);
  if (string && map < kQBBindingMapCount)
    _QBDatabaseEnumeratingBindingMap(db, map, string, [&](uint32_t value, bool*) {
      if (map == kQBBindingMapBundleID || map == kQBBindingMapBundleName) {
        names.push_back(bundleIdentifier(db, value));
      } else if (map >= kQBBindingMapPluginBundleID && map <= kQBBindingMapPluginUUID) {
        const QBPluginData* plugin = _QBGetPlugin(db, value);
        names.push_back(plugin ? text(db, plugin->identifier) : "<gone>");
      } else if ((value & 3) == QBClaimData::kBindableKind) {
        const QBClaimData* claim = _QBClaimGet(db, value & ~3u);
        names.push_back(claim ? bundleIdentifier(db, claim->bundle) : "<gone>");
      } else {
        names.push_back("unit");
      }
    });
  std::sort(names.begin(), names.end());
  std::string out = "lookup";
  for (const std::string& name : names) out += " " + name;
  return out;
}

std::string census(_QBDatabase* db) {
  const tablestest::StoreCensus counted = tablestest::StoreCensus::of(db->store());
  std::string out = "census";
  for (const auto& [table, units] : counted.units) out += " " + table + "=" + std::to_string(units);
  uint64_t references = 0;
  for (const auto& [string, count] : counted.strings) references += count;
  return out + " strings=" + std::to_string(counted.strings.size()) + "/" + std::to_string(references);
}

// The first unit map binds under the text, or 0.
uint32_t firstBound(_QBDatabase* db, QBBindingMapID map, const std::string& text, bool lowerCase) {
  const VXStringID string = _QBDatabaseGetStringForKRString(db, kr::makeString(text).get(), lowerCase);
  uint32_t found = 0;
  if (string)
    _QBDatabaseEnumeratingBindingMap(db, map, string, [&](uint32_t unit, bool* stop) {
      found = unit;
      *stop = true;
    });
  return found;
}

// Runs ask with this process's database: its own, or the daemon's mapped.
std::string withDatabase(const std::function<std::string(QBContext*)>& ask) {
  Database::Context context;
  QBContext* c = context;
  return c ? ask(c) : std::string("no context");
}

int runDaemon() {
  dbprocess::becomeDaemon();
  std::shared_ptr<MapDB::ReadService> reads = MapDB::ReadService::startForDaemon();
  std::shared_ptr<ModifyDB::ModifyService> modifies = ModifyDB::ModifyService::startForDaemon();
  if (!reads || !modifies) return 3;
  say("ready");
  std::string line;
  while (std::getline(std::cin, line))
    if (line == "quit") break;
  modifies->invalidate();
  reads->invalidate();
  return 0;
}

int runTrustDaemon() {
  RegistrationSecurityServices watched = registrationSecurityServices();
  watched._QBTrustRegisteredBundleURL = [](KRURLRef url, void (*)(KRURLRef, const RZError*)) {
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    say("trust " + std::string(path ? kr::utf8(path.get()) : "(none)"));
  };
  qbtest::ScopedHooks<RegistrationSecurityServices> installed(watched);
  return runDaemon();
}

int runClient() {
  kr::Ref<const RZObject> observer;
  dispatch::Queue queue = dispatch::Queue::serial("e2e-client");
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, path;
    in >> command;
    if (command == "register") {
      int update = 0;
      in >> path >> update;
      say("register " + std::to_string(QBRegisterURL(fileURL(path).get(), update != 0)));
    } else if (command == "register-with") {
      uint32_t options = 0;
      in >> path >> std::hex >> options;
      say("register " + std::to_string(_QBRegisterURLWithOptions(fileURL(path).get(), options)));
    } else if (command == "dispatch") {
      uint32_t options = 0;
      in >> path >> std::hex >> options;
      // The request names the folder's volume and its bookmark relative to
      // it, as find-or-register makes them.
      Database::Context context;
      kr::Ref<FSNode> node = FSNode::nodeWithURL(fileURL(path).get(), 0, nullptr);
      kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
      request->action = kQBRegistrationActionRegisterBundle;
      request->bundleClass = kQBBundleClassApplication;
      request->options = options;
      kr::Ref<FSNode> volume;
      kr::Ref<KRDataRef> bookmark;
      if (context && node &&
          _QBContainerFindOrRegisterWithNode(context, node.get(), 0, &request->containerUnit, nullptr, &volume, nullptr))
        bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*node, volume.get(), nullptr);
      uint32_t unit = 0;
      const OSStatus status = bookmark ? _QBDispatchRegistration(context, request.get(), bookmark.get(),
                                                                 fileURL(path).get(), nullptr, &unit, nullptr, nullptr)
                                       : kQBParamErr;
      say("dispatch " + std::to_string(status) + " " + std::to_string(unit));
    } else if (command == "unregister") {
      in >> path;
      say("unregister " + std::to_string(_QBUnregisterURL(fileURL(path).get())));
    } else if (command == "lookup") {
      unsigned map = 0;
      std::string tag;
      in >> map >> tag;
      say(withDatabase([&](QBContext* c) { return lookup(c->db.get(), QBBindingMapID(map), tag); }));
    } else if (command == "identifier") {
      std::string identifier;
      in >> identifier;
      say(withDatabase([&](QBContext* c) {
        const QBBundleID unit = firstBound(c->db.get(), kQBBindingMapBundleID, identifier, true);
        const QBBundleData* data = unit ? _QBBundleGet(c->db.get(), unit) : nullptr;
        return data ? "identifier " + std::to_string(unit) + " " + std::to_string(data->sequenceNumber)
                    : std::string("identifier none");
      }));
    } else if (command == "precondition") {
      std::string identifier, placeholder, full;
      in >> identifier >> placeholder >> full;
      const auto state = [](const std::string& word) -> const kr::Object* {
        if (word == "yes") return rz::object(kKRBooleanTrue);
        if (word == "no") return rz::object(kKRBooleanFalse);
        return nullptr;
      };
      kr::Ref<const QBBundleRegistrationStatePrecondition> precondition =
          QBBundleRegistrationStatePrecondition::initForBundleWithIdentifier(kr::makeString(identifier).get(),
                                                                             state(placeholder), state(full));
      say(withDatabase([&](QBContext* c) {
        bool met = false;
        _QBDatabaseContextAccessContextUsingBlock(c, [&] { met = precondition->isMet(); });
        return std::string("precondition ") + (met ? "1" : "0");
      }));
    } else if (command == "node") {
      in >> path;
      say(withDatabase([&](QBContext* c) {
        kr::Ref<FSNode> node = FSNode::nodeWithURL(fileURL(path).get(), 0, nullptr);
        QBBundleID unit = 0;
        const QBBundleData* data = nullptr;
        const OSStatus status = node ? _QBBundleFindWithNode(c, node.get(), &unit, &data) : kQBParamErr;
        return status == 0 && data ? "node " + std::to_string(unit) : "node none " + std::to_string(status);
      }));
    } else if (command == "uuid") {
      std::string identifier;
      in >> identifier;
      say(withDatabase([&](QBContext* c) {
        const QBPluginData* plugin =
            _QBGetPlugin(c->db.get(), firstBound(c->db.get(), kQBBindingMapPluginBundleID, identifier, false));
        return plugin ? "uuid " + text(c->db.get(), plugin->uuid) : std::string("uuid none");
      }));
    } else if (command == "extension") {
      std::string by, value;
      in >> by >> value;
      kr::Ref<const RZError> error;
      kr::Ref<QBApplicationExtensionRecord> record;
      if (by == "identifier") {
        record = QBApplicationExtensionRecord::initWithBundleIdentifier(kr::makeString(value).get(), false, 0, &error);
      } else if (by == "uuid") {
        kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, kr::makeString(value).get()));
        if (uuid) record = QBApplicationExtensionRecord::initWithUUID(uuid.get(), false, &error);
      } else if (by == "url") {
        record = QBApplicationExtensionRecord::initWithURL(fileURL(value).get(), false, &error);
      }
      say(record ? "extension " + std::to_string(record->unitID())
                 : "extension none " + std::to_string(error ? error->code() : 0));
    } else if (command == "census") {
      say(withDatabase([](QBContext* c) { return census(c->db.get()); }));
    } else if (command == "listen") {
      observer = registrationtest::listenForApplicationRegistered(queue);
      say(observer ? "listening" : "no observer");
    } else if (command == "quit") {
      break;
    }
  }
  if (observer) RZDistributedNotificationCenter::defaultCenter()->removeObserver(observer.get());
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"e2e-daemon", &runDaemon}, {"e2e-client", &runClient}, {"e2e-trust-daemon", &runTrustDaemon}});

}  // namespace
