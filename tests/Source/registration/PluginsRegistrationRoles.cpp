// The role of the plug-in registration notification test
// (QBPluginsRegistrationTests.cpp), driven as DaemonProcessSupport.h
// describes.
//
//   pluginsregistered-observer  observes
//       "com.orvane.Quaybell.pluginsregistered" and says "ready"; for each
//       notification it says "registered" followed by the bundle identifiers
//       of its payload's entries, sorted. Commands: quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Source/database/DaemonProcessSupport.h"

namespace {

using dbprocess::say;

// Turns each plug-in registration notification into one line of text that the test driving this
// process can read. The block does its work on a serial queue of its own while the command loop
// holds the calling thread, so lines come out independently of commands. The role table at the end
// binds the role's name to this function during static initialisation.
int runObserver() {
  kr::Ref<const RZObject> token = RZDistributedNotificationCenter::defaultCenter()->addObserverForName(
      KRSTR("com.orvane.Quaybell.pluginsregistered"), dispatch::Queue::serial("plug-in registration observer"),
      [](const RZNotification* notification) {
        KRDictionaryRef payload = notification->userInfo();
        // A notification without a payload counts as zero entries, and the line is then the bare
        // word "registered".
        const KRIndex count = payload ? KRDictionaryGetCount(payload) : 0;
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        if (count) KRDictionaryGetKeysAndValues(payload, keys.data(), values.data());
        std::vector<std::string> identifiers;
        for (const void* value : values) {
          KRTypeRef identifier = KRDictionaryGetValue(static_cast<KRDictionaryRef>(value), KRSTR("KRBundleIdentifier"));
          // A missing or non-string identifier becomes "-", so the line still has one word per
          // entry.
          identifiers.push_back(identifier && KRGetTypeID(identifier) == KRStringGetTypeID()
                                    ? std::string(kr::utf8(static_cast<KRStringRef>(identifier)))
                                    : std::string("-"));
        }
        // Dictionary order is unspecified; sorting gives the reader a line it can compare.
        std::sort(identifiers.begin(), identifiers.end());
        std::string line = "registered";
        for (const std::string& identifier : identifiers) line += " " + identifier;
        say(line);
      });
  // Without an observer the process ends with status 3 instead of waiting for commands.
  if (!token) return 3;
  const dbprocess::Commands commands = [](const std::string&, std::istringstream&) {};
  dbprocess::serveCommands(commands);
  RZDistributedNotificationCenter::defaultCenter()->removeObserver(token.get());
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"pluginsregistered-observer", &runObserver}});

}  // namespace
