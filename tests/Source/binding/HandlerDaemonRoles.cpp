// The roles of the handler-change tests (QBHandlerDaemonTests.cpp), driven as
// DaemonProcessSupport.h describes.
//
//   handler-daemon  becomes the daemon with its read and modify services and says
//       "ready". Commands:
//         slots <map> <tag>   says "slots <none> <viewer> <editor> <shell>
//                             <importer> | <all roles>" of the tag's unit in
//                             the binding map (each "-" when empty, else the
//                             handler with "@version" when it has one), or
//                             "slots none"
//         seed <type> <handler>  sets the type's all-roles handler in a write;
//                             says "status <status>"
//         server-set-nil <type> <roles in hex>  the daemon-side setter with no
//                             handler; says "status <status>"
//         seed-scheme <scheme> <handler>  sets the scheme's handler in a
//                             write; says "status <status>"
//         remove-category <category>  removes the category's default in a
//                             write; says "status <status>"
//         set-category <category> <handler>  sets the category's default in
//                             a write; says "status <status>"
//         unoverridable <type>  declares the type with a registered claim of
//                             it that the user may not override, in a write;
//                             says "declared" or "refused"
//         migrate             converts handler preferences into category
//                             preferences in a write as the start-up does;
//                             says "migrated changes <YES|NO, as it logged>"
//         quit
//   handler-client  a client of that daemon. Commands (each says "status
//       <status>"): set-type <type> <roles in hex> <handler|-> [version],
//       remove-type <type> <roles in hex>, set-scheme <scheme> <handler|->
//       [version], remove-scheme <scheme>, remove-all, remove-bundle <id>,
//       scheme-handler <scheme> <handler> (the public setter, which sends
//       "http" to the UI agent), browser <id|-> [version] (the default web
//       browser), weak-ext <extension> <conforming type|-> <roles in hex> and
//       weak-file <path> <roles in hex> (weak bindings removed); and
//       client-slots <map> <tag>, the slots as this client's mapped database
//       holds them, strong-set <file> <application folder> (says "written" or
//       "error <code>"), preferred-type <tag class> <tag> <conforming type|->
//       (says "type <identifier|->").
//   fake-agent  the UI agent: listens on QBTEST_AGENT_SERVICE and says
//       "ready"; for each message says "request <key>=<value> …" (keys in
//       order) and replies {"com.orvane.stratabase.uiagent.status":
//       QBTEST_AGENT_STATUS}, or with QBTEST_AGENT_SILENT=1 closes the
//       connection without a reply.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/binding/QBStrongBinding.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "filesystem/FSNode.h"
#include "Quaybell/binding/QBServerHandlerPrefs.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Source/binding/HandlerDaemonSupport.h"
#include "Source/binding/UnoverridableType.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Log/Sink.h"
#include "binding/QBDefaultAppServerServices.h"
#include "binding/QBHandlerPref.h"
#include "binding/QBHandlerRequests.h"
#include "database/QBDReadService.h"
#include "tables/QBDModifyService.h"

namespace {

using dbprocess::say;
using kr::Ref;

std::string status(OSStatus value) { return "status " + std::to_string(value); }

Ref<KRStringRef> argument(const std::string& word) { return word == "-" || word.empty() ? nullptr : kr::makeString(word); }

int runDaemon() {
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  std::shared_ptr<Quaybell::MapDB::ReadService> reads = Quaybell::MapDB::ReadService::startForDaemon();
  std::shared_ptr<Quaybell::ModifyDB::ModifyService> modifies = Quaybell::ModifyDB::ModifyService::startForDaemon();
  if (!execution) return 3;
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "slots") {
      uint32_t map = 0;
      std::string tag;
      in >> map >> tag;
      std::string text = "slots none";
      execution->syncRead([&](QBDBExecutionContext* c, const RZError*) {
        kr::Ref<const RZError> error;
        if (_QBDatabase* db = c ? c->getPerThreadDatabaseWithError(&error) : nullptr)
          text = handlerdaemon::slotsText(db, map, tag);
      });
      say(text);
    } else if (command == "seed") {
      std::string type, handler;
      in >> type >> handler;
      OSStatus result = 0;
      dbprocess::inWrite([&](_QBDatabase*) {
        result = _QBServer_SetContentTypeHandler(kr::makeString(type).get(), kQBHandlerPrefAllRoles,
                                                 kr::makeString(handler).get(), _kQBVersionNumberNull);
      });
      say(status(result));
    } else if (command == "server-set-nil") {
      std::string type;
      uint32_t roles = 0;
      in >> type >> std::hex >> roles;
      OSStatus result = 0;
      dbprocess::inWrite([&](_QBDatabase*) {
        result = _QBServer_SetContentTypeHandler(kr::makeString(type).get(), roles, nullptr, _kQBVersionNumberNull);
      });
      say(status(result));
    } else if (command == "seed-scheme") {
      std::string scheme, handler;
      in >> scheme >> handler;
      OSStatus result = 0;
      dbprocess::inWrite([&](_QBDatabase*) {
        result = _QBServer_SetSchemeHandler(kr::makeString(scheme).get(), kr::makeString(handler).get(),
                                            _kQBVersionNumberNull);
      });
      say(status(result));
    } else if (command == "remove-category") {
      uint64_t category = 0;
      in >> category;
      OSStatus result = 0;
      dbprocess::inWrite([&](_QBDatabase*) {
        result = Quaybell::defaultAppServerServices()._QBServer_QBRemoveDefaultApp(category);
      });
      say(status(result));
    } else if (command == "set-category") {
      uint64_t category = 0;
      std::string handler;
      in >> category >> handler;
      OSStatus result = 0;
      dbprocess::inWrite([&](_QBDatabase*) {
        result = Quaybell::defaultAppServerServices()._QBServer_QBSetDefaultAppByTypeIdentifier(
            category, kr::makeString(handler).get(), _kQBVersionNumberNull);
      });
      say(status(result));
    } else if (command == "unoverridable") {
      std::string type;
      in >> type;
      bool declared = false;
      dbprocess::inWrite([&](_QBDatabase* db) {
        tablestest::ScratchDatabase wrapped{Ref<_QBDatabase>(db)};
        declared = bindingtest::declareUnoverridableType(wrapped, type.c_str()) != 0;
      });
      say(declared ? "declared" : "refused");
    } else if (command == "migrate") {
      // What the migration logged of its changes: "YES" after a change (and a
      // save), "NO" when it found nothing to do.
      Log::CaptureSink sink;
      dbprocess::inWrite([&](_QBDatabase* db) {
        QBContext context{Ref<_QBDatabase>(db)};
        Quaybell::defaultAppServerServices()._QBServer_QBMigratePreferencesForDefaultApps(&context);
      });
      std::string changes = "?";
      for (const std::string& text : sink.texts())
        if (size_t at = text.find("made changes? "); at != std::string::npos) changes = text.substr(at + 14);
      say("migrated changes " + changes);
    }
  };
  return dbprocess::serveAsDaemon(commands, reads, modifies);
}

int runClient() {
  using namespace Quaybell::HandlerRequests;
  const dbprocess::Commands commands = [](const std::string& command, std::istringstream& in) {
    std::string a, b, c, d;
    if (command == "set-type") {
      uint32_t roles = 0;
      in >> a >> std::hex >> roles >> std::dec >> b >> d;
      say(status(setContentTypeHandler(argument(a).get(), roles, argument(b).get(), handlerdaemon::version(d))));
    } else if (command == "remove-type") {
      uint32_t roles = 0;
      in >> a >> std::hex >> roles;
      say(status(removeContentTypeHandler(argument(a).get(), roles)));
    } else if (command == "set-scheme") {
      in >> a >> b >> d;
      say(status(setSchemeHandler(argument(a).get(), argument(b).get(), handlerdaemon::version(d))));
    } else if (command == "remove-scheme") {
      in >> a;
      say(status(removeSchemeHandler(argument(a).get())));
    } else if (command == "remove-all") {
      say(status(removeAllHandlers()));
    } else if (command == "remove-bundle") {
      in >> a;
      OSStatus result = 1;
      _QBHandlerPrefRemoveAllWithBundleID(argument(a).get(), [&](bool success, const RZError* error) {
        result = success ? 0 : _QBGetOSStatusFromRZError(error);
      });
      say(status(result));
    } else if (command == "scheme-handler") {
      in >> a >> b;
      say(status(_QBSetSchemeHandler(argument(a).get(), argument(b).get(), true, _kQBVersionNumberNull)));
    } else if (command == "browser") {
      in >> a >> d;
      say(status(_QBSetDefaultWebBrowserWithBundleIdentifierAndVersion(argument(a).get(), argument(d).get())));
    } else if (command == "weak-ext") {
      uint32_t roles = 0;
      in >> a >> b >> std::hex >> roles;
      say(status(_QBSetWeakBindingForTypeCommon(0, argument(a).get(), argument(b).get(), roles, nullptr)));
    } else if (command == "weak-file") {
      uint32_t roles = 0;
      in >> a >> std::hex >> roles;
      Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(a).get(), kKRURLPOSIXPathStyle, false));
      say(status(_QBSetWeakBindingForFileURL(url.get(), roles, nullptr)));
    } else if (command == "strong-set") {
      in >> a >> b;
      Ref<FSNode> document = FSNode::nodeWithFileSystemRepresentation(a.c_str(), 0, nullptr);
      Ref<FSNode> app = FSNode::nodeWithFileSystemRepresentation(b.c_str(), kFSNodeFlagIsDirectory, nullptr);
      Ref<const RZError> error;
      const bool written = Quaybell::SetStrongBindingForNode(nullptr, document.get(), 0, app.get(), &error);
      say(written ? "written" : "error " + std::to_string(error ? error->code() : 0));
    } else if (command == "preferred-type") {
      in >> a >> b >> c;
      Ref<KRStringRef> type =
          kr::adopt(JWTypeCreatePreferredIdentifierForTag(argument(a).get(), argument(b).get(), argument(c).get()));
      say("type " + std::string(type ? kr::utf8(type.get()) : "-"));
    } else if (command == "client-slots") {
      uint32_t map = 0;
      in >> map >> a;
      QBContext context;
      if (OSStatus opened = _QBContextInit(&context)) return say(status(opened));
      say(handlerdaemon::slotsText(context.db.get(), map, a));
      _QBContextDestroy(&context);
    }
  };
  dbprocess::serveCommands(commands);
  return 0;
}

// The message's entries as "key=value", in key order.
std::string describe(dwq_object_t message) {
  std::map<std::string, std::string> entries;
  dwq_dictionary_apply(message, [&](const char* key, dwq_object_t value) {
    std::string text = "?";
    if (dwq_get_type(value) == DWQ_TYPE_STRING) text = dwq_string_get_string_ptr(value);
    else if (dwq_get_type(value) == DWQ_TYPE_INT64) text = std::to_string(dwq_int64_get_value(value));
    else if (dwq_get_type(value) == DWQ_TYPE_BOOL) text = dwq_bool_get_value(value) ? "true" : "false";
    entries[key] = text;
    return true;
  });
  std::string line = "request";
  for (const auto& [key, value] : entries) line += " " + key + "=" + value;
  return line;
}

int runAgent() {
  const char* name = std::getenv("QBTEST_AGENT_SERVICE");
  if (!name) return 2;
  const char* answer = std::getenv("QBTEST_AGENT_STATUS");
  const int64_t reply = answer ? std::atoll(answer) : 0;
  const bool silent = std::getenv("QBTEST_AGENT_SILENT") != nullptr;
  dwq_connection_t listener =
      dwq_connection_create_mach_service(name, dispatch::Queue(), DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  dwq_connection_set_event_handler(listener, [reply, silent](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    dwq_connection_set_event_handler(peer, [peer, reply, silent](dwq_object_t message) {
      if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
      say(describe(message));
      if (silent) return dwq_connection_cancel(peer);
      dwq_object_t answer = dwq_dictionary_create_reply(message);
      dwq_dictionary_set_int64(answer, "com.orvane.stratabase.uiagent.status", reply);
      dwq_connection_send_message(peer, answer);
      dwq_release(answer);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  if (char* reason = dwq_connection_copy_invalidation_reason(listener)) {
    std::fprintf(stderr, "fake agent: %s\n", reason);
    std::free(reason);
    return 3;
  }
  dbprocess::serveCommands([](const std::string&, std::istringstream&) {});
  return 0;
}

const bool gRoles = dbprocess::registerRoles(
    {{"handler-daemon", &runDaemon}, {"handler-client", &runClient}, {"fake-agent", &runAgent}});

}  // namespace
