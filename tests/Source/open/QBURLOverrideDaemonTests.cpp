// URL overrides and cloud host names asked of a running qbd by a client
// process that may not map the database: its lookups go to qbd's open
// service through the synchronous proxy, and qbd answers from its own
// platform root (the staged override configuration, an application of its
// root's application folder that claims the friend-finding scheme, and the
// host-name files if any). The client runs on an empty root of its own, so
// whatever it gets can only have come from qbd.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Source/database/DaemonProcessSupport.h"
#include "OverrideDaemonPlace.h"
#include "open/QBURLOverrideFunctions.h"
#include "open/QBURLOverrideLookup.h"

namespace {

namespace fs = std::filesystem;
namespace U = Quaybell::URLOverrides;

std::string text(KRURLRef url) { return url ? std::string(kr::utf8(KRURLGetString(url))) : "-"; }

kr::Ref<KRURLRef> urlOf(const std::string& s) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(s).get(), nullptr));
}

// A client of the place's qbd that may not map the database. Commands:
//   copy <url>    "<override or the URL itself>" from _QBCopyURLOverrideForURL
//   common <url>  the same from getURLOverrideCommon
//   host <name>   "cloud <0|1> <the cached host names, sorted, space-separated>"
//   where         "maps <0|1> server <0|1>"
int overrideClient() {
  blockWhileSeedingDatabase(30);
  (void)_QBSetCurrentProcessMayMapDatabase(false);
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    std::string argument;
    arguments >> argument;
    if (command == "copy") {
      kr::Ref<KRURLRef> found = kr::adopt(_QBCopyURLOverrideForURL(urlOf(argument).get()));
      dbprocess::say(text(found.get()));
    } else if (command == "common") {
      dbprocess::say(text(U::getURLOverrideCommon(urlOf(argument).get()).get()));
    } else if (command == "host") {
      const bool cloud = U::checkForNimbrelHost(argument, U::Configuration::platform());
      std::string line = std::string("cloud ") + (cloud ? "1" : "0");
      for (const std::string& name : U::cachedNimbrelHostNames()) line += " " + name;
      dbprocess::say(line);
    } else if (command == "where") {
      dbprocess::say(std::string("maps ") + (_QBCurrentProcessMayMapDatabase() ? "1" : "0") + " server " +
                     (__QBDefaultsGetSharedInstance()->isServer() ? "1" : "0"));
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"override-client", &overrideClient}});

TEST(URLOverridesThroughTheDaemon, AClientThatMayNotMapGetsQbdsOverridesAndHostNames) {
  (void)gRoles;
  struct Daemon {
    const char* what;
    std::optional<std::string> hostNameFile;  // staged under qbd's root when set
    std::string names;                        // what the client then caches
    const char* cloudHost;                    // a host of those names, in another case
  };
  const Daemon daemons[] = {
      {"no host-name file: the built-in list", std::nullopt,
       " beta.nimbrel.example nimbrel.example www.nimbrel.example", "WWW.Nimbrel.Example"},
      {"a staged host-name file",
       "<plist version=\"1.0\"><dict><key>host-names</key><array><string>Sky.Other.example</string>"
       "<string>nimbrel.example</string></array></dict></plist>",
       " nimbrel.example sky.other.example", "sky.OTHER.example"},
  };
  for (const Daemon& daemon : daemons) {
    SCOPED_TRACE(daemon.what);
    opentest::OverrideDaemonPlace place(daemon.hostNameFile);
    ASSERT_TRUE(place.serving()) << "qbd did not start";
    const fs::path emptyRoot = place.path() / "client-root";
    fs::create_directories(emptyRoot);
    std::unique_ptr<dbprocess::Child> client =
        dbprocess::startRole("override-client", {"QB_ROOT=" + emptyRoot.string()});
    ASSERT_EQ(client->ask("where"), "maps 0 server 0");

    const struct {
      const char* what;
      std::string url, expected;
    } lookups[] = {
        {"an override whose scheme an application claims", "https://wyq.nimbrel.example/x",
         "wyq://wyq.nimbrel.example/x"},
        {"an override no application opens", "https://zorv.nimbrel.example/x", "https://zorv.nimbrel.example/x"},
        {"a URL nothing overrides", "https://example.invalid/page", "https://example.invalid/page"},
        {"not a web URL", "mailto:someone@example.invalid", "mailto:someone@example.invalid"},
    };
    for (const auto& lookup : lookups) {
      SCOPED_TRACE(lookup.what);
      EXPECT_EQ(client->ask("copy " + lookup.url), lookup.expected);
      EXPECT_EQ(client->ask("common " + lookup.url), lookup.expected);
    }

    // The first test fetches the names from qbd; the second serves from the
    // cache they went into.
    EXPECT_EQ(client->ask(std::string("host ") + daemon.cloudHost), "cloud 1" + daemon.names);
    EXPECT_EQ(client->ask("host elsewhere.example"), "cloud 0" + daemon.names);
  }
}

}  // namespace
