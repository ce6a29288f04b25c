// The roles of the modify-service tests (QBDModifyDaemonTests.cpp), driven
// as DaemonProcessSupport.h describes.
//
//   modify-daemon  becomes the daemon with its read and modify services and
//       says "ready"; with QBTEST_DISSEMINATION=1 its dissemination service
//       runs, saying "noted installed <identifier>", "noted uninstalled
//       <identifier>" or "noted updated <identifier>" for each report and
//       answering each with an error. Commands:
//         updatable-app [placeholder]  replaces the database with one
//                         holding the containerized application
//                         "com.example.Viewer" (and, with "placeholder", its
//                         placeholder); says "done <the application's unit>"
//                         (and " <the placeholder's unit>")
//         install-type <unit>  says "install-type <the unit's install type>"
//         seed-hold, seed-release  enters and leaves the seeding group (as
//                         seeding does); say "holding" and "released"
//         save-now        saves the database at once; says "saved"
//         replace-db      installs the database anew, abandoning the pending
//                         save; says "replaced"
//         quit
//   modify-client  a client of that daemon. Commands:
//         call <selector> <argument>...  sends the request and says
//             "status <code> <debug description or ->" of its reply's error
//             (or of the connection's). Arguments: "-" nil, a decimal or 0x
//             number, "url:<path>" a file URL, "web:<text>" a URL that is not
//             a file URL, "dict:<key>" {<key>: "v"}, "baddict" {1: "v"},
//             "uuid" a new UUID, any other word a string.
//         register <path> <options in hex>  says "status <code>" of the
//             exported registration
//         update <identifier> <store|placeholder|both> <0|1 token> [type]
//             the record update (the placeholder metadata's "QBInstallType"
//             the number type when given); says "status <code> token <0|1>"
//         wait-token   says "token <saved 0|1> <error code or 0>" of the
//             last update's token (within 30 s)
//         force-save   says "status <code>" of the client's forced save
//         bundle <identifier>  says "bundle yes" or "bundle no" as this
//             client's mapped database holds it
//         quit
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <sstream>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Source/bundlereading/UpdatableApplication.h"
#include "Source/database/DaemonProcessSupport.h"
#include "daemon/QBDInstallationRequests.h"
#include "daemon/QBDMaintenanceRequests.h"
#include "daemon/QBDModifyReplies.h"
#include "database/QBDReadService.h"
#include "tables/QBDModifyService.h"
#include "tables/QBInstallMachineryServices.h"
#include "Quaybell/base/QBErrors.h"
#include <cstdlib>

namespace {

using dbprocess::say;
using kr::Ref;
namespace Replies = Quaybell::ModifyDB::Replies;

std::string debugDescription(const RZError* error) {
  const kr::Object* d = error ? error->userInfoValue(RZDebugDescriptionErrorKey) : nullptr;
  return d && KRGetTypeID(d) == KRStringGetTypeID()
             ? std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(d))))
             : "-";
}

Ref<const kr::Object> owned(const void* handle) {
  return Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(handle));
}

Ref<const kr::Object> dictionaryWith(const void* key) {
  const void* value = KRSTR("v");
  return owned(
      KRDictionaryCreate(nullptr, &key, &value, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

Ref<const kr::Object> argumentOf(const std::string& word) {
  if (word == "-") return nullptr;
  if (std::isdigit(static_cast<unsigned char>(word[0]))) {
    const int64_t value = std::stoll(word, nullptr, 0);
    return owned(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
  }
  if (word.rfind("url:", 0) == 0)
    return owned(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(word.substr(4)).get(), kKRURLPOSIXPathStyle, true));
  if (word.rfind("web:", 0) == 0)
    return owned(KRURLCreateWithString(nullptr, kr::makeString(word.substr(4)).get(), nullptr));
  if (word.rfind("dict:", 0) == 0) return dictionaryWith(kr::makeString(word.substr(5)).get());
  if (word == "baddict") {
    const int64_t one = 1;
    Ref<const kr::Object> key = owned(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
    return dictionaryWith(key.get());
  }
  if (word == "uuid") return owned(KRUUIDCreate(nullptr));
  return Ref<const kr::Object>(rz::object(kr::makeString(word).get()));
}

// A dissemination service that says what it is told and fails every report.
void installDissemination() {
  Quaybell::InstallMachineryServices fakes;
  fakes._QBDisseminationServiceIsRunning = [] { return true; };
  using Completion = Quaybell::InstallMachineryServices::Completion;
  static const auto note = [](const char* what, KRStringRef identifier, const Completion& completion) {
    say(std::string("noted ") + what + " " + (identifier ? std::string(kr::utf8(identifier)) : "-"));
    kr::Ref<const RZError> error = Quaybell::makeRZError(RZOSStatusErrorDomain, -1, "dissemination", __LINE__);
    completion(error.get());
  };
  fakes._QBDDisseminationServiceNoteBundleInstalled = [](KRStringRef id, Completion c) { note("installed", id, c); };
  fakes._QBDDisseminationServiceNoteBundleUninstalled = [](KRStringRef id, Completion c) { note("uninstalled", id, c); };
  fakes._QBDDisseminationServiceNoteBundleUpdated = [](KRStringRef id, KRDictionaryRef, KRDictionaryRef, Completion c) {
    note("updated", id, c);
  };
  Quaybell::Hooks<Quaybell::InstallMachineryServices>::install(fakes);
}

int runDaemon() {
  if (std::getenv("QBTEST_DISSEMINATION")) installDissemination();
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  std::shared_ptr<Quaybell::MapDB::ReadService> reads = Quaybell::MapDB::ReadService::startForDaemon();
  std::shared_ptr<Quaybell::ModifyDB::ModifyService> modifies = Quaybell::ModifyDB::ModifyService::startForDaemon();
  if (!execution) return 3;
  std::unique_ptr<tablestest::ScratchDatabase> scratch;
  kr::Ref<_QBDatabase> served;
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "updatable-app") {
      std::string option;
      in >> option;
      // The store may change only inside a write.
      uint32_t unit = 0, placeholderUnit = 0;
      execution->syncWrite([&](QBDBExecutionContext* c, const RZError*) {
        scratch = std::make_unique<tablestest::ScratchDatabase>(_QBServer_SelfSessionKey());
        unit = bundlereadingtest::addUpdatableApplication(*scratch, 0).unit;
        if (option == "placeholder")
          placeholderUnit = bundlereadingtest::addUpdatableApplication(*scratch, 0, kQBBundleFlagPlaceholder).unit;
        // Its store becomes the daemon's, saved to the daemon's store file.
        kr::Ref<const RZError> error;
        served = kr::adopt(_QBDatabaseCreate(_QBGetStoreNode(), _QBServer_SelfSessionKey(), scratch->store(), &error));
        c->setServerDatabase(served.get());
      });
      say("done " + std::to_string(unit) + (placeholderUnit ? " " + std::to_string(placeholderUnit) : ""));
    } else if (command == "install-type") {
      uint32_t unit = 0;
      in >> unit;
      int64_t type = -1;
      execution->syncRead([&](QBDBExecutionContext* c, const RZError*) {
        _QBDatabase* db = c ? c->getPerThreadDatabaseWithError(nullptr) : nullptr;
        if (const QBBundleData* data = db ? _QBBundleGet(db, unit) : nullptr) type = data->installType;
      });
      say("install-type " + std::to_string(type));
    } else if (command == "seed-hold") {
      _QBDatabaseGetSeedingGroup()->enter();
      say("holding");
    } else if (command == "seed-release") {
      _QBDatabaseGetSeedingGroup()->leave();
      say("released");
    } else if (command == "save-now") {
      execution->syncWrite([](QBDBExecutionContext*, const RZError*) { _QBSaveImmediately(kQBSaveDatabaseChanged); });
      say("saved");
    } else if (command == "replace-db") {
      execution->syncWrite([](QBDBExecutionContext* c, const RZError*) {
        kr::Ref<const RZError> error;
        kr::Ref<_QBDatabase> db(c->getPerThreadDatabaseWithError(&error));
        c->setServerDatabase(db.get());
      });
      say("replaced");
    }
  };
  return dbprocess::serveAsDaemon(commands, reads, modifies);
}

int runClient() {
  Ref<const RZDWQRemoteObjectProxy> token;
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "call") {
      std::string selector, word;
      in >> selector;
      RZDWQArguments arguments;
      while (in >> word) arguments.push_back(argumentOf(word));
      kr::Ref<const RZError> failure;
      std::optional<RZDWQArguments> reply = Replies::call(selector.c_str(), arguments, &failure);
      const RZError* error = reply ? Quaybell::replyError(*reply) : failure.get();
      say("status " + std::to_string(Replies::statusOf(reply, failure.get())) + " " + debugDescription(error));
    } else if (command == "register") {
      std::string path;
      uint32_t options = 0;
      in >> path >> std::hex >> options;
      Ref<KRURLRef> url =
          kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
      say("status " + std::to_string(_QBRegisterURLWithOptions(url.get(), options)));
    } else if (command == "update") {
      std::string identifier, kinds;
      int wantToken = 0;
      in >> identifier >> kinds >> wantToken;
      int64_t installType = 0;
      const bool typed = bool(in >> installType);
      Ref<const kr::Object> store = kinds != "placeholder" ? dictionaryWith(KRSTR("itemName")) : nullptr;
      Ref<const kr::Object> placeholder = kinds != "store" ? dictionaryWith(KRSTR("QBInstallType")) : nullptr;
      if (typed && placeholder) {
        const void* key = KRSTR("QBInstallType");
        Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &installType));
        const void* value = number.get();
        placeholder = owned(KRDictionaryCreate(nullptr, &key, &value, 1, &kKRTypeDictionaryKeyCallBacks,
                                               &kKRTypeDictionaryValueCallBacks));
      }
      Ref<KRUUIDRef> operation = kr::adopt(KRUUIDCreate(nullptr));
      token = nullptr;
      const OSStatus status = Quaybell::Installation::updateRecordForApp(
          kr::makeString(identifier).get(), rz::handle<KRDictionaryRef>(store.get()),
          rz::handle<KRDictionaryRef>(placeholder.get()), operation.get(), wantToken ? &token : nullptr);
      say("status " + std::to_string(status) + " token " + (token ? "1" : "0"));
    } else if (command == "wait-token") {
      if (!token) return say("token none");
      kr::Ref<const RZError> error;
      const bool saved = Quaybell::Installation::waitForResult(*token, std::chrono::seconds(30), &error);
      say("token " + std::string(saved ? "1" : "0") + " " + std::to_string(error ? error->code() : 0));
    } else if (command == "force-save") {
      say("status " + std::to_string(Quaybell::Maintenance::forceSaveForTesting()));
    } else if (command == "bundle") {
      std::string identifier;
      in >> identifier;
      Ref<KRURLRef> url = kr::adopt(_QBCopyBundleURLWithIdentifier(kr::makeString(identifier).get()));
      say(std::string("bundle ") + (url ? "yes" : "no"));
    }
  };
  dbprocess::serveCommands(commands);
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"modify-daemon", &runDaemon}, {"modify-client", &runClient}});

}  // namespace
