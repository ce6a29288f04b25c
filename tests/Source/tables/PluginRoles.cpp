// The role of the plug-in notification process test
// (QBPluginNotificationProcessTests.cpp), driven as DaemonProcessSupport.h
// describes.
//
//   plugin-observer  observes "com.orvane.Quaybell.pluginsunregistered" and
//       says "ready"; for each notification it says "unregistered <UUID>
//       <bundle identifier> <path>" for each entry of its payload (in the
//       order of the UUIDs). Commands: quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Source/database/DaemonProcessSupport.h"

namespace {

using dbprocess::say;

std::string textOf(const void* value) {
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                             : std::string("-");
}

int runObserver() {
  kr::Ref<const RZObject> token = RZDistributedNotificationCenter::defaultCenter()->addObserverForName(
      KRSTR("com.orvane.Quaybell.pluginsunregistered"), dispatch::Queue::serial("plug-in observer"),
      [](const RZNotification* notification) {
        KRDictionaryRef payload = notification->userInfo();
        const KRIndex count = payload ? KRDictionaryGetCount(payload) : 0;
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        if (count) KRDictionaryGetKeysAndValues(payload, keys.data(), values.data());
        std::vector<std::string> lines;
        for (size_t i = 0; i < size_t(count); ++i) {
          const auto entry = static_cast<KRDictionaryRef>(values[i]);
          lines.push_back("unregistered " + textOf(keys[i]) + " " +
                          textOf(KRDictionaryGetValue(entry, KRSTR("KRBundleIdentifier"))) + " " +
                          textOf(KRDictionaryGetValue(entry, KRSTR("_QBBundlePath"))));
        }
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines) say(line);
      });
  if (!token) return 3;
  const dbprocess::Commands commands = [](const std::string&, std::istringstream&) {};
  dbprocess::serveCommands(commands);
  RZDistributedNotificationCenter::defaultCenter()->removeObserver(token.get());
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"plugin-observer", &runObserver}});

}  // namespace
