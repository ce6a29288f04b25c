// The application role of the session tests: a child process that talks to
// the world's quaybelld through the library. Commands (one line each):
//   connected        "connected" or "not connected"
//   pid              its process ID
//   checkin [type]   checks in (ApplicationType `type`, default Foreground);
//                    "checked in <packed hex>" or "check-in failed"
//   claim <pid>      checks in on behalf of the process pid: as "checkin"
//   reach <name>     asks the daemon for the listener named so and sends it
//                    a message: "answered <its cmd-answer>" or "no connection"
//   info             asks for its own record (505): "record <packed hex>" or "no record"
//   same <packed>    "same" or "different": its current-application number
//                    and its pid against that number
//   ready            "status <code>" of signalling ready
//   quit <status>    "status <code>" of quitting with that exit status
//   modifiers        "status <code>" of posting launch modifiers for itself
//   end              ends the role
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "SessionProcesses.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"

#include <unistd.h>

#include <cstdio>

namespace {

std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", (unsigned long long)value);
  return text;
}

kr::Ref<KRDictionaryRef> checkInDictionary(const std::string& type, bool onlyPid) {
  KRMutableDictionaryRef info = KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  const int64_t pid = ::getpid();
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &pid));
  KRDictionarySetValue(info, KRSTR("pid"), number.get());
  if (!onlyPid) {
    kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithCString(nullptr, type.c_str(), kKRStringEncodingUTF8));
    KRDictionarySetValue(info, KRSTR("ApplicationType"), text.get());
    KRDictionarySetValue(info, KRSTR("KRBundleIdentifier"), KRSTR("com.example.sessiontest"));
  }
  return kr::adopt(static_cast<KRDictionaryRef>(info));
}

uint64_t asnOf(KRDictionaryRef record) {
  return record ? _QBASNToUInt64(KRDictionaryGetValue(record, KRSTR("QBASN"))) : 0;
}

int runApplication() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command == "connected") {
      dbprocess::say(IsQBServerConnected(-1, true) ? "connected" : "not connected");
    } else if (command == "pid") {
      dbprocess::say(std::to_string(::getpid()));
    } else if (command == "checkin") {
      std::string type = "Foreground";
      arguments >> type;
      kr::Ref<KRDictionaryRef> record = kr::adopt(_QBApplicationCheckIn(-1, checkInDictionary(type, false).get()));
      dbprocess::say(record ? "checked in " + hex(asnOf(record.get())) : "check-in failed");
    } else if (command == "claim") {
      int64_t pid = 0;
      arguments >> pid;
      kr::Ref<KRDictionaryRef> info = checkInDictionary("Foreground", false);
      kr::Ref<KRMutableDictionaryRef> claim = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, info.get()));
      kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &pid));
      KRDictionarySetValue(claim.get(), KRSTR("pid"), number.get());
      kr::Ref<KRDictionaryRef> record = kr::adopt(_QBApplicationCheckIn(-1, claim.get()));
      dbprocess::say(record ? "checked in " + hex(asnOf(record.get())) : "check-in failed");
    } else if (command == "reach") {
      std::string name;
      arguments >> name;
      kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithCString(nullptr, name.c_str(), kKRStringEncodingUTF8));
      dwq_connection_t connection = _QBCreateVXUIConnectionForLaunching(0, text.get(), nullptr);
      if (!connection) {
        dbprocess::say("no connection");
        return;
      }
      dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
      dwq_connection_activate(connection);
      dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
      dwq_dictionary_set_int64(message, "cmd", 98);
      dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, message);
      dbprocess::say("answered " + std::to_string(dwq_dictionary_get_int64(reply, "cmd-answer")));
      dwq_release(reply);
      dwq_release(message);
      dwq_connection_cancel(connection);
      dwq_release(connection);
    } else if (command == "info") {
      kr::Ref<KRDictionaryRef> record = kr::adopt(_QBApplicationCheckIn(-1, checkInDictionary("", true).get()));
      dbprocess::say(record ? "record " + hex(asnOf(record.get())) : "no record");
    } else if (command == "same") {
      std::string text;
      arguments >> text;
      kr::Ref<QBASNRef> other = kr::adopt(_QBASNCreateWithUInt64(nullptr, std::stoull(text, nullptr, 16)));
      kr::Ref<QBASNRef> self = kr::adopt(_QBASNCreateWithPid(nullptr, ::getpid()));
      const bool same = _QBCompareASNs(-1, _QBGetCurrentApplicationASN(), other.get()) == 0 &&
                        _QBCompareASNs(-1, self.get(), other.get()) == 0;
      dbprocess::say(same ? "same" : "different");
    } else if (command == "ready") {
      dbprocess::say("status " + std::to_string(_QBSignalApplicationReady(-1, _QBGetCurrentApplicationASN())));
    } else if (command == "quit") {
      int status = 0;
      arguments >> status;
      dbprocess::say("status " + std::to_string(_QBApplicationQuitting(-1, _QBGetCurrentApplicationASN(), status)));
    } else if (command == "modifiers") {
      kr::Ref<KRDictionaryRef> modifiers = checkInDictionary("x", true);
      dbprocess::say("status " + std::to_string(_QBPostLaunchModifiers(-1, _QBGetCurrentApplicationASN(), modifiers.get())));
    } else if (command != "end") {
      dbprocess::say("unknown command " + command);
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"app", &runApplication}});

}  // namespace

TEST(SessionApplicationRole, AChildApplicationReachesTheWorldsDaemon) {
  sessiontest::SessionWorld world;
  world.startDaemon();
  auto app = world.startApplication("app");
  EXPECT_EQ(app->ask("connected"), "connected");
}
