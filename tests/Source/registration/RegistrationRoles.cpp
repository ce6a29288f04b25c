// The registration daemon and client roles of the registration process tests
// (QBRegistrationDaemonTests.cpp), driven one command a line on standard
// input as DaemonProcessSupport.h describes. A process started with one of
// these roles runs it once the test program's main has started and exits
// without running any test.
//
//   registration-daemon  serves "mapdb" and "modifydb" and says "ready".
//       Bundle reading is faked: the registration data of a URL is
//       {"KRBundleIdentifier": "org.sample." + the item's name}, and the
//       registration stores one bundle unit per identifier (the second
//       registration of an identifier registers nothing new) and answers
//       the unit plus 1000 as the wrapped bundle's. Each registration says
//       "registering <options in hex> <installation data 0|1> <identifier>".
//       A "Wrapped.app" lies in the wrapper that holds it, and the install
//       machinery knows the bundles whose path holds "Installed". Find-or-register is faked too: it says "find-or-register
//       <path> <options in hex>" and answers 0. Commands: seeded <0|1> (says
//       "seeded <changed 0|1> <state 0|1>"), register-url <path> <update
//       0|1> (QBRegisterURL; says "register-url <status>"), add <path> (a
//       bundle unit recorded at the path on the mounted root volume; says
//       "added <unit>"), unregister-below <path> and update-below <path>
//       (the relative-to-URL operations; say "below <ok 0|1> <count>
//       <bundle units left>"), quit.
//   registration-client  a client of that daemon. Commands: register <path>
//       <options in hex> [<version>] [install] (_QBDispatchRegistration of
//       a bundle; says "registered <status> <unit>"), listen (says "heard
//       <first of bundleIDs>" for each "com.orvane.Quaybell.applicationRegistered"
//       it hears, after "listening"), register-self (the one-way request;
//       says "sent"), quit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/registration/ApplicationRegisteredListener.h"
#include "database/QBDReadService.h"
#include "registration/QBBundleReadingServices.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "registration/QBRegistrationDispatch.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBDModifyService.h"

namespace {

using namespace Quaybell;
using dbprocess::say;

std::string hex(uint32_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

kr::Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

// The units the fake registration stored, by identifier.
std::map<std::string, QBBundleID> gRegistered;

kr::Ref<KRDictionaryRef> fakeRegistrationData(QBContext*, const QBRegistrationInfo*, KRURLRef url, KRDictionaryRef,
                                              kr::Ref<KRArrayRef>*) {
  kr::Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(url));
  kr::Ref<KRStringRef> identifier = kr::makeString("org.sample." + std::string(kr::utf8(name.get())));
  kr::Ref<KRMutableDictionaryRef> data = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(data.get(), KRSTR("KRBundleIdentifier"), identifier.get());
  return kr::Ref<KRDictionaryRef>(data.get());
}

OSStatus fakeRegistration(QBContext* context, const QBRegistrationInfo* request, KRDataRef, KRDictionaryRef data,
                          KRDictionaryRef installationDictionary, uint32_t* unitOut, uint32_t* wrappedUnitOut,
                          Boolean* registeredNew,
                          Boolean* childItemsTrusted) {
  const void* value = data ? KRDictionaryGetValue(data, KRSTR("KRBundleIdentifier")) : nullptr;
  if (!value) return kQBParamErr;
  const std::string identifier(kr::utf8(static_cast<KRStringRef>(value)));
  say("registering " + hex(request->options) + " " + (installationDictionary ? "1 " : "0 ") + identifier);
  if (wrappedUnitOut) *wrappedUnitOut = 0;
  if (auto found = gRegistered.find(identifier); found != gRegistered.end()) {
    *unitOut = found->second;
    if (wrappedUnitOut) *wrappedUnitOut = found->second + 1000;
    *registeredNew = false;
    return 0;
  }
  _QBDatabase* db = context->db.get();
  QBBundleData record{};
  record.revision = kQBBundleDataRevision;
  record._clas = kQBBundleClassApplication;
  record.base.exactIdentifier = _QBDatabaseCreateStringForKRString(db, static_cast<KRStringRef>(value), false);
  record.identifier = _QBDatabaseCreateStringForKRString(db, static_cast<KRStringRef>(value), true);
  record.base.displayName = record.base.exactIdentifier;
  QBBundleID unit = 0;
  if (OSStatus status = _QBBundleAdd(db, record, &unit)) return status;
  gRegistered[identifier] = unit;
  *unitOut = unit;
  if (wrappedUnitOut) *wrappedUnitOut = unit + 1000;
  *registeredNew = true;
  if (childItemsTrusted) *childItemsTrusted = true;
  return 0;
}

OSStatus fakeFindOrRegister(QBContext*, FSNode* node, QBContainerID, uint32_t options, KRDictionaryRef, QBBundleID*,
                            const QBBundleData**) {
  kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
  say("find-or-register " + std::string(path ? kr::utf8(path.get()) : "(none)") + " " + hex(options));
  return 0;
}

// A bundle unit recorded at the path (the path form of a bookmark) on a
// mounted root container made once.
QBBundleID addBundle(_QBDatabase* db, const std::string& path) {
  static QBContainerID root = 0;
  auto alias = [&](const std::string& p) {
    kr::Ref<KRDataRef> bytes =
        kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(p.data()), KRIndex(p.size())));
    return _QBAliasAdd(db, bytes.get(), nullptr);
  };
  if (!root) {
    QBContainerData data{};
    data.flags = kQBContainerFlagLocal | kQBContainerFlagRoot;
    data.state = kQBContainerStateMounted;
    data.lastChecked = 700000000;
    data.pathAlias = alias("/");
    if (_QBContainerAdd(db, &root, data) != 0) return 0;
  }
  QBBundleData record{};
  record.revision = kQBBundleDataRevision;
  record._clas = kQBBundleClassApplication;
  record.base.container = root;
  record.base.bookmark = alias(path);
  QBBundleID unit = 0;
  return _QBBundleAdd(db, record, &unit) == 0 ? unit : 0;
}

uint32_t bundleCount(_QBDatabase* db) {
  uint32_t count = 0;
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable, [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++count; });
  return count;
}

kr::Ref<KRURLRef> fakeWrapperURL(KRURLRef url) {
  kr::Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(url));
  if (kr::utf8(name.get()) != "Wrapped.app") return nullptr;
  return kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, url));
}

kr::Ref<KRDictionaryRef> fakeInstallationDictionary(KRURLRef url, kr::Ref<const RZError>*) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  if (kr::utf8(path.get()).find("Installed") == std::string_view::npos) return nullptr;
  kr::Ref<KRMutableDictionaryRef> installation = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(installation.get(), KRSTR("Path"), path.get());
  return kr::Ref<KRDictionaryRef>(installation.get());
}

int runDaemon() {
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  BundleReadingServices fakes;
  fakes._QBCreateRegistrationData = &fakeRegistrationData;
  fakes._QBServerItemInfoRegistration = &fakeRegistration;
  fakes._QBCopyWrapperURLForWrappedBundleURL = &fakeWrapperURL;
  fakes._QBCopyInstallationDictForBundleURL = &fakeInstallationDictionary;
  Hooks<BundleReadingServices>::install(fakes);
  RegistrationServices registration = Hooks<RegistrationServices>::get();
  registration._QBFindOrRegisterBundleNode = &fakeFindOrRegister;
  Hooks<RegistrationServices>::install(registration);
  std::shared_ptr<MapDB::ReadService> reads = MapDB::ReadService::startForDaemon();
  std::shared_ptr<ModifyDB::ModifyService> modifies = ModifyDB::ModifyService::startForDaemon();
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "seeded") {
      int seeded = 0;
      in >> seeded;
      bool changed = false, state = false;
      execution->syncWrite([&](QBDBExecutionContext*, const RZError*) {
        changed = _QBServer_SetDatabaseIsSeeded(seeded != 0);
      });
      execution->syncRead([&](QBDBExecutionContext* c, const RZError*) {
        kr::Ref<const RZError> error;
        if (_QBDatabase* db = c ? c->getPerThreadDatabaseWithError(&error) : nullptr) state = db->isSeeded();
      });
      say("seeded " + std::to_string(changed) + " " + std::to_string(state));
    } else if (command == "register-url") {
      std::string path;
      int update = 0;
      in >> path >> update;
      OSStatus status = 0;
      execution->syncWrite([&](QBDBExecutionContext*, const RZError*) { status = QBRegisterURL(fileURL(path).get(), update != 0); });
      say("register-url " + std::to_string(status));
    } else if (command == "add") {
      std::string path;
      in >> path;
      QBBundleID unit = 0;
      dbprocess::inWrite([&](_QBDatabase* db) { unit = addBundle(db, path); });
      say("added " + std::to_string(unit));
    } else if (command == "unregister-below" || command == "update-below") {
      std::string path;
      in >> path;
      bool done = false;
      long count = -1;
      uint32_t left = 0;
      execution->syncWrite([&](QBDBExecutionContext*, const RZError*) {
        kr::Ref<const RZError> error;
        done = command == "unregister-below"
                   ? _QBUnregisterURLsRelativeToURL(fileURL(path).get(), 0, nullptr, &count, &error)
                   : _QBUpdateRegistrationForURLsRelativeToURL(fileURL(path).get(), 0, nullptr, &count, &error);
        Database::Context context;
        if (QBContext* c = context) left = bundleCount(c->db.get());
      });
      say("below " + std::to_string(done) + " " + std::to_string(count) + " " + std::to_string(left));
    }
  };
  return dbprocess::serveAsDaemon(commands, reads, modifies);
}

int runClient() {
  kr::Ref<const RZObject> observer;
  dispatch::Queue queue = dispatch::Queue::serial("registration-client");
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "register") {
      std::string path, options, word;
      unsigned version = kQBRegistrationInfoVersion;
      bool install = false;
      in >> path >> options;
      while (in >> word) {
        if (word == "install") install = true;
        else version = unsigned(std::stoul(word));
      }
      kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
      request->version = version;
      request->action = kQBRegistrationActionRegisterBundle;
      request->options = uint32_t(std::stoul(options, nullptr, 16));
      request->bundleClass = kQBBundleClassApplication;
      kr::Ref<KRDataRef> bookmark =
          kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
      kr::Ref<KRMutableDictionaryRef> installation;
      if (install) {
        installation = kr::adopt(
            KRDictionaryCreateMutable(nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
        KRDictionarySetValue(installation.get(), KRSTR("Path"), kr::makeString(path).get());
      }
      uint32_t unit = 0;
      const OSStatus status = _QBDispatchRegistration(nullptr, request.get(), bookmark.get(), fileURL(path).get(),
                                                      installation.get(), &unit, nullptr, nullptr);
      say("registered " + std::to_string(status) + " " + std::to_string(unit));
    } else if (command == "register-self") {
      Registration::registerSelf();
      say("sent");
    } else if (command == "listen") {
      observer = registrationtest::listenForApplicationRegistered(queue);
      say(observer ? "listening" : "no observer");
    }
  };
  dbprocess::serveCommands(commands);
  if (observer) RZDistributedNotificationCenter::defaultCenter()->removeObserver(observer.get());
  return 0;
}

const bool gRoles =
    dbprocess::registerRoles({{"registration-daemon", &runDaemon}, {"registration-client", &runClient}});

}  // namespace
