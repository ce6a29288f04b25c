// The activity types and domains that the installed applications claim, as a
// client process of a real qbd collects them: the types of every registered
// application, in their advertised forms, with the built-in advertisement
// strings; and nothing at all in a process that may not map the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
#include "Quaybell/bundlereading/QBClaimedActivities.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/records/Processes/ProcessFixtures.h"

namespace {

namespace fs = std::filesystem;

// The strings of a set, sorted and joined by ",".
std::string joined(KRSetRef set) {
  std::vector<std::string> texts;
  std::vector<const void*> members(size_t(set ? KRSetGetCount(set) : 0));
  if (!members.empty()) KRSetGetValues(set, members.data());
  for (const void* member : members)
    texts.push_back(KRGetTypeID(member) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(member)))
                                                               : "<other>");
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ",") + text;
  return out;
}

// A client of the place's qbd. Commands:
//   register <path>  registers the bundle folder: "registered <status>"
//   claims           "status <status> types <types> domains <domains>",
//                    each list as joined() writes it, "unset" for an
//                    out-parameter left untouched
//   deny             this process may no longer map the database: "denied"
int claimsRole() {
  blockWhileSeedingDatabase(30);
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command == "register") {
      std::string path;
      arguments >> path;
      kr::Ref<KRURLRef> url =
          kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
      dbprocess::say("registered " + std::to_string(_QBRegisterURLWithOptions(url.get(), 0)));
    } else if (command == "claims") {
      // A value that a failure must leave alone (never dereferenced).
      const KRSetRef untouched = reinterpret_cast<KRSetRef>(uintptr_t(1));
      KRSetRef types = untouched, domains = untouched;
      const OSStatus status = _QBCopyClaimedActivityIdentifiersAndDomains(&types, &domains);
      const auto describe = [untouched](KRSetRef set) {
        if (set == untouched) return std::string("unset");
        std::string text = "[" + joined(set) + "]";
        if (set) KRRelease(set);
        return text;
      };
      const std::string typesText = describe(types);
      dbprocess::say("status " + std::to_string(status) + " types " + typesText + " domains " + describe(domains));
    } else if (command == "deny") {
      (void)_QBSetCurrentProcessMayMapDatabase(false);
      dbprocess::say("denied");
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"claims", &claimsRole}});

class ClaimedActivities : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)gRoles;
    ASSERT_TRUE(qbd_.serving()) << "qbd did not start";
  }
  // An application of the bundles folder that claims the activity types.
  std::string application(const std::string& name, std::initializer_list<qbtest::PlistValue> types) {
    qbtest::BundleFixture app = recordprocess::application(place_.bundles() / (name + ".app"), "com.example." + name);
    app.info({{"KRBundleIdentifier", qbtest::plistString("com.example." + name)},
              {"KRBundleExecutable", qbtest::plistString("Run")},
              {"KRBundlePackageType", qbtest::plistString("APPL")},
              {"RZUserActivityTypes", qbtest::plistArray(types)}});
    return app.path().string();
  }
  static qbtest::PlistValue type(const char* text) { return qbtest::plistString(text); }

  recordprocess::QbdPlace place_;
  recordprocess::Qbd qbd_{place_};
};

// What every answer holds besides the applications' own types.
const std::vector<std::string> kBuiltIn = {":com.orvane.Ovessa", ":com.orvane.Stickhold", ":com.orvane.Tunetide",
                                           "RZUserActivityTypeBrowsingWeb"};

// The database's lookup string of the text hashed with the kind (1 activity
// type, 4 notification).
std::string lookup(uint8_t kind, const std::string& text) {
  kr::Ref<KRDataRef> bytes = kr::adopt(_QBCreateHashedBytesForAdvertisingFromString(kind, kr::makeString(text).get()));
  kr::Ref<KRStringRef> found = kr::adopt(_QBCreateDatabaseLookupStringFromHashedBytesForAdvertising(bytes.get()));
  return found ? std::string(kr::utf8(found.get())) : "<none>";
}

// The answer "claims" gives for the types (sorted) and no domains.
std::string answer(std::vector<std::string> types) {
  types.insert(types.end(), kBuiltIn.begin(), kBuiltIn.end());
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  std::string list;
  for (const std::string& type : types) list += (list.empty() ? "" : ",") + type;
  return "status 0 types [" + list + "] domains []";
}

TEST_F(ClaimedActivities, EveryApplicationsTypesAndTheBuiltInOnes) {
  auto client = dbprocess::startRole("claims");
  EXPECT_EQ(client->ask("claims"), answer({})) << "before any registration";
  const std::string editor = application("Editor", {type("com.example.edit"), type("com.example.view"), type("com.example.edit")});
  const std::string viewer = application("Viewer", {type("com.example.view"), type("RZUserActivityTypeBrowsingWeb")});
  const std::string quiet = application("Quiet", {});
  for (const std::string& app : {editor, viewer, quiet}) ASSERT_EQ(client->ask("register " + app), "registered 0") << app;
  // What each application's record claims: its notification string and the
  // advertised form of each of its types (unsigned, so without a team: ":"
  // and the type; a system type as it is), each with its lookup string.
  std::vector<std::string> claimed;
  for (const char* name : {"Editor", "Viewer", "Quiet"}) {
    const std::string notification = std::string("NOTIFICATION#:com.example.") + name;
    claimed.insert(claimed.end(), {notification, lookup(4, notification)});
  }
  for (const char* type : {":com.example.edit", ":com.example.view", "RZUserActivityTypeBrowsingWeb"})
    claimed.insert(claimed.end(), {type, lookup(1, type)});
  EXPECT_EQ(client->ask("claims"), answer(claimed));
}

TEST_F(ClaimedActivities, AProcessThatMayNotMapTheDatabaseGetsNothing) {
  auto client = dbprocess::startRole("claims");
  ASSERT_EQ(client->ask("register " + application("Editor", {type("com.example.edit")})), "registered 0");
  ASSERT_EQ(client->ask("deny"), "denied");
  EXPECT_EQ(client->ask("claims"), "status -4 types unset domains unset");
}

}  // namespace
