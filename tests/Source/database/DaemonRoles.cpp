// The daemon and client roles of DaemonProcessSupport.h. A process started
// with QBDB_TEST_ROLE runs its role once the test program's main has
// started (from a test environment) and exits without running any test.
#include "DaemonProcessSupport.h"

#include "DWQ/DWQ.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "base/NotifyToken.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseContext.h"
#include "database/QBDatabaseSave.h"
#include "database/QBDatabaseStoreNode.h"
#include "database/QBDReadService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace Quaybell;

namespace {

using dbprocess::inWrite;
using dbprocess::say;

// "<code> <debug description> [<localized description>]".
std::string errorText(const RZError* error) {
  if (!error) return "0 (none)";
  std::string text = std::to_string(error->code());
  if (const kr::Object* d = error->userInfoValue(RZDebugDescriptionErrorKey);
      d && KRGetTypeID(d) == KRStringGetTypeID())
    text += " " + std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(d))));
  return text + " [" + std::string(kr::utf8(error->localizedDescription().get())) + "]";
}

// Descriptors taken by "exhaust-descriptors", and the limit it lowered.
std::vector<int> gHeldDescriptors;
struct rlimit gSavedDescriptorLimit;

// Lowers the descriptor limit to just above the descriptors open now and
// takes every one left, so that the next open fails with EMFILE.
void exhaustDescriptors() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  getrlimit(RLIMIT_NOFILE, &gSavedDescriptorLimit);
  struct rlimit low = gSavedDescriptorLimit;
  low.rlim_cur = rlim_t(highest) + 8;
  setrlimit(RLIMIT_NOFILE, &low);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) gHeldDescriptors.push_back(fd);
}

void releaseDescriptors() {
  for (int fd : gHeldDescriptors) ::close(fd);
  gHeldDescriptors.clear();
  setrlimit(RLIMIT_NOFILE, &gSavedDescriptorLimit);
}

QBSaveObserver printingObserver(const std::string& tag) {
  return [tag](bool completed, _QBDatabase* db, const RZError* error) {
    say(tag + " " + (completed ? "1" : "0") + " " +
        std::to_string(db ? _QBDatabaseGetSequenceNumber(db) : 0) + " " + errorText(error));
  };
}

// ---- The daemon ----------------------------------------------------------------

int runDaemon() {
  // QBDB_TEST_NO_DATABASE: a daemon that has not opened its database yet.
  QBDBExecutionContext* context = dbprocess::becomeDaemon(!std::getenv("QBDB_TEST_NO_DATABASE"));
  // The subsystems a save calls: each says it was called; saving the
  // handler preferences fails.
  Database::SaveHooks hooks;
  hooks.updateKernelPackageExtensions = [](_QBDatabase*) { say("kernel"); };
  hooks.saveHandlerPreferences = [](_QBDatabase*) {
    say("prefs");
    return int32_t(-54);
  };
  Database::setSaveHooks(hooks);
  std::shared_ptr<MapDB::ReadService> service = MapDB::ReadService::startForDaemon();
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "status") {
      uint32_t status = 0;
      context->syncRead([&](QBDBExecutionContext*, const RZError*) { status = _QBDatabaseGetSessionStatus(); });
      say("status " + std::to_string(status));
    } else if (command == "seed-begin") {
      dbprocess::beginSeeding();
      say("ok");
    } else if (command == "seed-end") {
      // What the seeding code posts when it ends.
      dbprocess::endSeeding(
          [] { notifyd::NotifyToken::Post(kr::constantString(kQBNotificationDatabaseSeedingComplete)); });
      say("ok");
    } else if (command == "save") {
      say("armed");
      _QBArmSaveTimerWithTimeout(kQBSaveDatabaseChanged, 0.01, printingObserver("saved"));
    } else if (command == "save-with") {
      unsigned flags = 0;
      in >> flags;
      say("armed");
      _QBArmSaveTimerWithTimeout(uint8_t(flags), 0.01, printingObserver("saved"));
    } else if (command == "change") {
      uint64_t sequence = 0;
      in >> sequence;
      inWrite([&](_QBDatabase* db) { _QBDatabaseSetSequenceNumber(db, sequence); });
      say("armed");
      _QBArmSaveTimerWithTimeout(kQBSaveDatabaseChanged, 0.01, printingObserver("saved"));
    } else if (command == "grow") {
      size_t units = 0;
      in >> units;
      inWrite([&](_QBDatabase* db) {
        std::vector<uint8_t> bytes(4096);
        for (size_t i = 0; i < units; ++i) {
          std::memset(bytes.data(), int(i), bytes.size());
          VXStoreAllocUnitWithData(db->store(), db->schema()->propertyListTable, uint32_t(bytes.size()), bytes.data());
        }
        _QBDatabaseSetSequenceNumber(db, _QBDatabaseGetSequenceNumber(db) + 1);
      });
      say("armed");
      _QBArmSaveTimerWithTimeout(kQBSaveDatabaseChanged, 0.0, printingObserver("saved"));
    } else if (command == "arm-twice") {
      // Two armings within the delay: one save that does the work of both.
      // Each observer says whether the store file was written by then.
      auto fileWritten = [](const std::string& tag) {
        return [tag](bool completed, _QBDatabase* db, const RZError*) {
          kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->databaseStoreFileURL();
          kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
          say(tag + " " + (completed ? "1 " : "0 ") + std::to_string(::access(kr::utf8(path.get()).data(), F_OK) == 0));
        };
      };
      say("armed");
      _QBArmSaveTimerWithTimeout(kQBSavePackageExtensionsChanged, 0.2, fileWritten("A"));
      _QBArmSaveTimerWithTimeout(kQBSaveDatabaseChanged, 0.2, fileWritten("B"));
    } else if (command == "save-in-save") {
      // The first save's observer runs while that save is running: the work
      // it arms must make a save of its own.
      say("armed");
      _QBArmSaveTimerWithTimeout(kQBSaveDatabaseChanged, 0.01, [](bool completed, _QBDatabase* db, const RZError* e) {
        printingObserver("first")(completed, db, e);
        _QBArmSaveTimerWithTimeout(kQBSaveDatabaseChanged, 0.01, printingObserver("second"));
      });
    } else if (command == "exhaust-descriptors") {
      exhaustDescriptors();
      say("exhausted");
    } else if (command == "release-descriptors") {
      releaseDescriptors();
      say("released");
    }
  };
  return dbprocess::serveAsDaemon(commands, service);
}

// ---- The client ----------------------------------------------------------------

std::string describeContext(QBContext* context, const RZError* error) {
  if (!context) return "err " + errorText(error);
  QBDBHeader header = _QBDatabaseGetHeader(context->db.get());
  return "ok " + std::to_string(header.sequenceNumber) + " " + std::to_string(header.schemaVersion) + " " +
         std::to_string(header.headerLength);
}

// Receives pushed databases on the named DWQ service `name` and installs
// each one; says "pushed <installed> <sequence of the local database>".
void listenForPushes(const std::string& name) {
  dwq_connection_t listener =
      dwq_connection_create_mach_service(name.c_str(), dispatch::Queue(), DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  dwq_connection_set_event_handler(listener, [](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    dwq_connection_set_event_handler(peer, [](dwq_object_t message) {
      if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
      const bool installed = QBDatabaseContext::sharedDatabaseContext()->observeDatabaseChange4Pagewright(message);
      Database::Context context;
      QBContext* c = context;
      say(std::string("pushed ") + (installed ? "1 " : "0 ") +
          std::to_string(c ? _QBDatabaseGetSequenceNumber(c->db.get()) : 0) + " forced " +
          std::to_string(c && c->db->isForcedForRemoteUpdates()));
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
}

// Sends the pushed-database object of a store to the named DWQ service.
void push(const std::string& name, KRURLRef node, VXStoreRef store) {
  dwq_connection_t c = dwq_connection_create_mach_service(name.c_str(), dispatch::Queue(), 0);
  dwq_connection_set_event_handler(c, [](dwq_object_t) {});
  dwq_connection_activate(c);
  dwq_object_t object = _QBDatabaseCreateDWQObjectForNodeAndStore(node, store);
  dwq_connection_send_message(c, object);
  dwq_release(object);
}

int runClient() {
  std::vector<std::thread> background;
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "context") {
      uint64_t options = 0;
      in >> options;
      auto start = std::chrono::steady_clock::now();
      Database::Context context;
      QBContext* c = context._get(_QBDServiceDomain::defaultServiceDomain(), options);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      say(describeContext(c, context.error()) + " ms " + std::to_string(ms.count()));
    } else if (command == "post-seeding-complete") {
      // What the seeding code posts when it ends, from a process that is not
      // the daemon.
      notifyd::NotifyToken::Post(kr::constantString(kQBNotificationDatabaseSeedingComplete));
      say("posted");
    } else if (command == "wait-seeding") {
      double limit = 0;
      in >> limit;
      background.emplace_back([limit] {
        const auto start = std::chrono::steady_clock::now();
        _QBWaitUntilSeedingComplete(limit);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say("waited " + std::to_string(ms.count()));
      });
      say("started");
    } else if (command == "context-bg") {
      background.emplace_back([] {
        Database::Context context;
        QBContext* c = context._get(_QBDServiceDomain::defaultServiceDomain(), 0);
        say("bg " + describeContext(c, context.error()));
      });
      say("started");
    } else if (command == "listen") {
      std::string name;
      in >> name;
      listenForPushes(name);
      say("listening");
    } else if (command == "push" || command == "push-foreign") {
      std::string name;
      in >> name;
      kr::Ref<const RZError> error;
      kr::Ref<VXStoreRef> own;
      Database::Context context;
      QBContext* c = context;
      if (command == "push-foreign") own = kr::adopt(_QBCreateEmptyStore(&error));
      if (!c && !own) {
        say("err " + errorText(context.error()));
        return;
      }
      kr::Ref<KRURLRef> node = c ? Database::nodeURL(c->db->node()) : nullptr;
      if (!node) node = __QBDefaultsGetSharedInstance()->databaseStoreFileURL();
      push(name, node.get(), own ? own.get() : c->db->store());
      say("sent");
    }
  };
  dbprocess::serveCommands(commands);
  for (std::thread& t : background) t.join();
  return 0;
}

// ---- A process without a daemon ------------------------------------------------

int runStandalone() {
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream&) {
    if (command == "context") {
      Database::Context context;
      QBContext* c = context;
      say(describeContext(c, context.error()) + " seeded " + std::to_string(c && c->db->isSeeded()));
    } else if (command == "copies") {
      // Copies of an owned context, destroyed on this thread; then a context
      // on another thread, which waits for the no-server lock until every
      // copy is gone.
      {
        Database::Context first;
        if (!static_cast<QBContext*>(first)) {
          say("err " + errorText(first.error()));
          return;
        }
        Database::Context second;
        second = first;
        Database::Context third(second);
      }
      std::thread other([] {
        Database::Context context;
        say(std::string("other ") + (static_cast<QBContext*>(context) ? "ok" : "err"));
      });
      other.join();
    }
  };
  dbprocess::serveCommands(commands);
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"daemon", &runDaemon}, {"client", &runClient}, {"standalone", &runStandalone}});

}  // namespace
