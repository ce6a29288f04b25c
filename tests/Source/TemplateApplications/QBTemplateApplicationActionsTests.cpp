// The template-application actions service and its client functions.
//
// In this process (an unsigned one) through the "local" connection, which
// the listener admits for its own process: the lifecycle through the
// service, what an update changes, the refusals of the team check, of a
// Contents that is a link and of list and delete without the override
// entitlement, validate's answer.
//
// Between processes, with qbagent signed as the UI agent (also holding the
// application-bundle authority) and this program signed as clients (role
// "template-client"): create, finalize, update and the check before a launch
// in this process; list and delete; the team override; a sandboxed caller
// refused outside its container; an unentitled caller failing at once.
#include "DWQ/DWQ.h"
#include "Log/Sink.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/TestSupport.h"
#include "Quaybell/TemplateApplications/QBTemplateApplication.h"
#include "Quaybell/TemplateApplications/QBTemplateApplicationActions.h"
#include "Quaybell/TemplateApplications/QBTemplateApplicationClient.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/session/AgentProcess.h"
#include "System/Sandbox.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"
#include "TemplateScratch.h"
#include "Support/KeptReply.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Quaybell::TemplateApps;

namespace {

kr::Ref<KRURLRef> fileURLOf(const fs::path& p, bool directory = true) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(p.string()).get(), kKRURLPOSIXPathStyle, directory));
}

kr::Ref<KRDictionaryRef> dictionary(std::vector<std::pair<const char*, KRTypeRef>> items) {
  auto d = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (auto& [k, v] : items) KRDictionarySetValue(d, kr::makeString(k).get(), v);
  return kr::Ref<KRDictionaryRef>(d.get());
}

kr::Ref<KRArrayRef> strings(std::vector<std::string> items) {
  auto a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& item : items) KRArrayAppendValue(a, kr::makeString(item).get());
  return kr::Ref<KRArrayRef>(a.get());
}

const kr::Ref<KRDictionaryRef>& localOptions() {
  static const kr::Ref<KRDictionaryRef> options = dictionary({{"local", kKRBooleanTrue}});
  return options;
}

int64_t codeOf(const RZError* e) { return e ? e->code() : 0; }
std::string descriptionOf(const RZError* e) {
  if (!e || !e->userInfo()) return {};
  return textOf(asRZString(KRDictionaryGetValue(e->userInfo(), RZLocalizedDescriptionKey)));
}
const RZError* underlyingOf(const RZError* e) {
  return e && e->userInfo() ? static_cast<const RZError*>(KRDictionaryGetValue(e->userInfo(), RZUnderlyingErrorKey))
                            : nullptr;
}

kr::Ref<KRDictionaryRef> readInfo(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  auto plist = kr::adopt(KRPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr));
  return kr::Ref<KRDictionaryRef>(asRZDictionary(plist.get()));
}
void writeInfo(const fs::path& bundle, KRDictionaryRef info) {
  auto data = kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(info)),
                                                 kKRPropertyListXMLFormat_v1_0, 0, nullptr));
  std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), KRDataGetLength(data));
}
KRDictionaryRef parametersOf(KRDictionaryRef info) {
  return info ? asRZDictionary(KRDictionaryGetValue(info, _kQBApplicationTemplateApplicationParametersKey)) : nullptr;
}

// The check the launch engine makes before launching the template: its
// status (0: the launch goes on) over the underlying one.
std::pair<int64_t, int64_t> launchCheck(const fs::path& bundle) {
  auto parameters = dictionary({});
  KRErrorRef error = nullptr;
  const bool ok = _QBTemplateApplicationCheckSignatureBeforeLaunch(fileURLOf(bundle), parameters, &error);
  auto owned = kr::Ref<const RZError>::adopt(error);
  EXPECT_EQ(ok, owned == nullptr);
  return {codeOf(owned.get()), codeOf(underlyingOf(owned.get()))};
}

// The replies of one call through a synchronous proxy on the connection:
// each time the reply block ran, its arguments.
std::vector<RZDWQArguments> callService(RZDWQConnection* connection, const char* selector, RZDWQArguments arguments,
                                        kr::Ref<const RZError>* ipcError = nullptr) {
  std::vector<RZDWQArguments> replies;
  connection->synchronousRemoteObjectProxyWithErrorHandler([&](const RZError* e) {
                if (ipcError) *ipcError = kr::Ref<const RZError>(e);
              })
      ->call(selector, std::move(arguments), [&](RZDWQArguments reply) { replies.push_back(std::move(reply)); });
  return replies;
}

const RZError* errorAt(const RZDWQArguments& reply, size_t index) {
  return index < reply.size() && reply[index] && rz::isKindOf(reply[index].get(), RZError::staticClass())
             ? static_cast<const RZError*>(reply[index].get())
             : nullptr;
}

kr::Ref<const kr::Object> object(KRTypeRef value) { return kr::Ref<const kr::Object>(rz::object(value)); }

// ---- The client role --------------------------------------------------------------------

// Speaks one line per command:
//   create <path> <name>      → "create <status>"
//   finalize <path> [<team>]  → "finalize <status>" (the team as the "teamidentifier" option)
//   update <path> <name>      → "update <status>"
//   list                      → "list <replies> <records> <status of the end>"
//   delete <uuid>             → "delete <status> <bundle path>"
//   container                 → "container <its sandbox container, or ->"
std::string statusText(KRErrorRef error) {
  auto owned = kr::Ref<const RZError>::adopt(error);
  return std::to_string(codeOf(owned.get()));
}

int runTemplateClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    std::string path, name;
    KRErrorRef error = nullptr;
    if (command == "create") {
      arguments >> path >> name;
      const bool ok = _QBTemplateApplicationCreate(fileURLOf(path), kr::makeString(name).get(), KRSTR("com.example.tpl"),
                                                   KRSTR("com.example.proxy"), strings({"--first"}), nullptr, nullptr,
                                                   &error);
      dbprocess::say("create " + (ok ? std::string("0") : statusText(error)));
    } else if (command == "finalize") {
      std::string team;
      arguments >> path >> team;
      kr::Ref<KRDictionaryRef> options = team.empty() ? nullptr : dictionary({{"teamidentifier", kr::makeString(team).get()}});
      const bool ok = _QBTemplateApplicationFinalize(fileURLOf(path), options, &error);
      dbprocess::say("finalize " + (ok ? std::string("0") : statusText(error)));
    } else if (command == "update") {
      arguments >> path >> name;
      const bool ok = _QBTemplateApplicationUpdate(fileURLOf(path), kr::makeString(name).get(), nullptr, nullptr,
                                                   nullptr, &error);
      dbprocess::say("update " + (ok ? std::string("0") : statusText(error)));
    } else if (command == "list") {
      kr::Ref<RZDWQConnection> connection = templateApplicationDWQManagerConnection(nullptr);
      if (!connection) return dbprocess::say("list no-connection");
      std::vector<RZDWQArguments> replies = callService(connection.get(), kQBTemplateListSelector, {nullptr});
      size_t records = 0;
      for (const RZDWQArguments& r : replies) records += r.size() == 4 && r[0] && r[1] && r[2];
      const RZError* end = replies.empty() ? nullptr : errorAt(replies.back(), 3);
      dbprocess::say("list " + std::to_string(replies.size()) + " " + std::to_string(records) + " " +
                     std::to_string(codeOf(end)));
    } else if (command == "container") {
      char buffer[4096];
      dbprocess::say(std::string("container ") +
                     (sandbox_container_path_for_pid(::getpid(), buffer, sizeof buffer) == 0 ? buffer : "-"));
    } else if (command == "delete") {
      std::string uuid;
      arguments >> uuid;
      kr::Ref<RZDWQConnection> connection = templateApplicationDWQManagerConnection(nullptr);
      if (!connection) return dbprocess::say("delete no-connection");
      auto id = kr::adopt(KRUUIDCreateFromString(nullptr, kr::makeString(uuid).get()));
      std::vector<RZDWQArguments> replies = callService(connection.get(), kQBTemplateDeleteSelector, {object(id.get()), nullptr});
      std::string bundle = "-";
      if (replies.size() == 1 && replies[0][0]) bundle = textOf(pathOf(rz::handle<KRURLRef>(replies[0][0].get())));
      dbprocess::say("delete " + std::to_string(replies.size() == 1 ? codeOf(errorAt(replies[0], 1)) : -1) + " " + bundle);
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"template-client", &runTemplateClient}});

// ---- In this process ----------------------------------------------------------------------

class TemplateService : public ::testing::Test {
 protected:
  void SetUp() override { templatetest::prepareScratch(root_.path(), work()); }
  void TearDown() override { templatetest::releaseScratch(root_.path()); }
  fs::path work() const { return root_.path() / "work"; }
  fs::path hashes() const {
    return textOf(pathOf(_QBTemplateApplication::hashesV1InDataVaultURL(true, nullptr)));
  }

  // Creates Note.app through the local connection.
  fs::path createLocally(const char* name = "Note.app", KRArrayRef arguments = nullptr) {
    const fs::path bundle = work() / name;
    KRErrorRef error = nullptr;
    EXPECT_TRUE(_QBTemplateApplicationCreate(fileURLOf(bundle, false), KRSTR("Note"), KRSTR("com.example.tpl"),
                                             KRSTR("com.example.proxy"), arguments, nullptr, localOptions(), &error))
        << codeOf(kr::Ref<const RZError>::adopt(error).get());
    return bundle;
  }
  kr::Ref<const RZError> finalizeLocally(const fs::path& bundle, KRDictionaryRef options = nullptr) {
    kr::Ref<KRMutableDictionaryRef> all = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, localOptions()));
    if (options)
      KRDictionaryApplyBlock(options, [&](const void* k, const void* v) {
        KRDictionarySetValue(all, k, v);
        return true;
      });
    KRErrorRef error = nullptr;
    const bool ok = _QBTemplateApplicationFinalize(fileURLOf(bundle), all, &error);
    auto owned = kr::Ref<const RZError>::adopt(error);
    EXPECT_EQ(ok, owned == nullptr);
    return owned;
  }
  kr::Ref<const RZError> updateLocally(const fs::path& bundle, KRStringRef name, KRArrayRef arguments,
                                       KRDictionaryRef items) {
    KRErrorRef error = nullptr;
    const bool ok = _QBTemplateApplicationUpdate(fileURLOf(bundle), name, arguments, items, localOptions(), &error);
    auto owned = kr::Ref<const RZError>::adopt(error);
    EXPECT_EQ(ok, owned == nullptr);
    return owned;
  }

  // Records `team` as the team that created the template at `bundle`.
  static void recordTeam(const fs::path& bundle, KRStringRef team) {
    kr::Ref<KRDictionaryRef> info = readInfo(bundle);
    auto changed = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, info));
    auto parameters = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, parametersOf(info)));
    KRDictionarySetValue(parameters, KRSTR("teamIdentifier"), team);
    KRDictionarySetValue(changed, _kQBApplicationTemplateApplicationParametersKey, parameters.get());
    writeInfo(bundle, changed);
  }

  testsupport::TempDir root_;
  testsupport::ScopedEnv rootEnv_{"QB_ROOT", root_.path().c_str()};
  std::string home_ = (root_.path() / "home").string();
  testsupport::ScopedEnv homeEnv_{"HOME", home_.c_str()};
};

// Create, finalize, update and finalize again through the service: each
// leaves the bundle as the launch check expects it.
TEST_F(TemplateService, TheLifecycleThroughTheLocalConnection) {
  const fs::path bundle = createLocally("Note.app", strings({"--one"}));
  ASSERT_TRUE(fs::exists(bundle / "Contents" / "Info.plist"));
  EXPECT_EQ(fs::is_empty(hashes()), true) << "creating records nothing";
  EXPECT_EQ(launchCheck(bundle), (std::pair<int64_t, int64_t>{-10827, -10411}));

  ASSERT_EQ(finalizeLocally(bundle), nullptr);
  EXPECT_EQ(launchCheck(bundle), (std::pair<int64_t, int64_t>{0, 0}));

  // Update: a new name, new arguments, a top-level entry; parameters given
  // as an item are ignored.
  auto items = dictionary({{"Extra", KRSTR("yes")}, {"QBTemplateApplicationParameters", KRSTR("ignored")}});
  ASSERT_EQ(updateLocally(bundle, KRSTR("Renamed"), strings({"--two", "--three"}), items), nullptr);
  kr::Ref<KRDictionaryRef> info = readInfo(bundle);
  ASSERT_TRUE(info);
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(info, KRSTR("KRBundleName")))), "Renamed");
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(info, KRSTR("Extra")))), "yes");
  KRDictionaryRef parameters = parametersOf(info);
  ASSERT_TRUE(parameters);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(parameters, KRSTR("arguments")), strings({"--two", "--three"}).get()));
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(parameters, KRSTR("teamIdentifier")))), "0000000000");
  EXPECT_EQ(launchCheck(bundle), (std::pair<int64_t, int64_t>{-10827, -10826})) << "unlaunchable until finalized";

  ASSERT_EQ(finalizeLocally(bundle), nullptr);
  EXPECT_EQ(launchCheck(bundle), (std::pair<int64_t, int64_t>{0, 0}));
}

// What an update leaves alone: an empty arguments array keeps the old ones,
// and an update that changes nothing writes no file, yet still drops the
// recorded hash.
TEST_F(TemplateService, AnUpdateChangesOnlyWhatItIsGiven) {
  const fs::path bundle = createLocally("Note.app", strings({"--kept"}));
  ASSERT_EQ(finalizeLocally(bundle), nullptr);
  struct stat before {};
  ASSERT_EQ(::stat((bundle / "Contents" / "Info.plist").c_str(), &before), 0);
  ASSERT_EQ(updateLocally(bundle, nullptr, strings({}), nullptr), nullptr);
  struct stat after {};
  ASSERT_EQ(::stat((bundle / "Contents" / "Info.plist").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing to change, nothing written";
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(parametersOf(readInfo(bundle)), KRSTR("arguments")), strings({"--kept"}).get()));
  EXPECT_EQ(launchCheck(bundle), (std::pair<int64_t, int64_t>{-10827, -10826}));
}

// The service's refusals, each with its status and description: a URL that
// is not a file URL reaches the service as none; a finalize without URL is
// refused before anything is asked; a bundle recorded for another team is
// refused with -54, and the "teamidentifier" option of a caller without the
// override entitlement changes nothing.
TEST_F(TemplateService, RefusalsOfTheServiceAndTheClient) {
  KRErrorRef raw = nullptr;
  auto web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/Note.app"), nullptr));
  EXPECT_FALSE(_QBTemplateApplicationCreate(web, KRSTR("Note"), KRSTR("com.example.tpl"), KRSTR("com.example.proxy"),
                                            nullptr, nullptr, localOptions(), &raw));
  auto error = kr::Ref<const RZError>::adopt(raw);
  EXPECT_EQ(codeOf(error.get()), -50);
  EXPECT_EQ(descriptionOf(error.get()), "A template application URL must be provide");

  raw = nullptr;
  EXPECT_FALSE(_QBTemplateApplicationFinalize(nullptr, localOptions(), &raw));
  error = kr::Ref<const RZError>::adopt(raw);
  EXPECT_EQ(codeOf(error.get()), -50);
  EXPECT_EQ(descriptionOf(error.get()), "templateApplicationURLRef must be non-null");

  const fs::path bundle = createLocally();
  recordTeam(bundle, KRSTR("OTHER00000"));
  const kr::Ref<KRDictionaryRef> naming = dictionary({{"teamidentifier", KRSTR("OTHER00000")}});
  for (KRDictionaryRef options : {static_cast<KRDictionaryRef>(nullptr), naming.get()}) {
    SCOPED_TRACE(options ? "with the option" : "without options");
    error = finalizeLocally(bundle, options);
    EXPECT_EQ(codeOf(error.get()), -54);
    EXPECT_EQ(descriptionOf(error.get()),
              "The application updating a template application must have the same team identifier as the application "
              "that created the application.");
    EXPECT_EQ(codeOf(updateLocally(bundle, KRSTR("X"), nullptr, nullptr).get()), -54);
  }
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(readInfo(bundle), KRSTR("KRBundleName")))), "Note") << "not updated";
}

// Each refusal of the service is logged as every service's refusal, naming
// the caller by its audit token, and answered with the refusal's error in the
// reply's last place and null elsewhere: list and delete without the override
// entitlement, a finalize and an update of another team's template (which
// stays as it was). A call on a connection that serves no manager is refused
// with empty values.
TEST_F(TemplateService, RefusalsAreLoggedWithTheCallerAndAnsweredWithTheirError) {
  const fs::path bundle = createLocally();
  recordTeam(bundle, KRSTR("OTHER00000"));
  kr::Ref<RZDWQConnection> connection = templateApplicationDWQManagerConnection(localOptions());
  ASSERT_TRUE(connection);
  auto uuid = kr::adopt(KRUUIDCreate(nullptr));
  const kr::Ref<const kr::Object> url = object(fileURLOf(bundle).get());
  constexpr const char* kOverride = "it lacks the override entitlement";
  constexpr const char* kTeam = "its team is not the team that created the template application";
  const struct {
    const char* selector;
    RZDWQArguments arguments;
    const char* reason;
    size_t places;
    int64_t code;
  } rows[] = {
      {kQBTemplateListSelector, {nullptr}, kOverride, 4, -10421},
      {kQBTemplateDeleteSelector, {object(uuid.get()), nullptr}, kOverride, 2, -10421},
      {kQBTemplateFinalizeSelector, {url, nullptr}, kTeam, 2, -54},
      {kQBTemplateUpdateSelector, {url, object(KRSTR("Renamed")), nullptr, nullptr, nullptr}, kTeam, 2, -54},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    Log::CaptureSink sink;
    std::vector<RZDWQArguments> replies = callService(connection.get(), row.selector, row.arguments);
    ASSERT_EQ(replies.size(), 1u) << "one reply, and no record streamed";
    ASSERT_EQ(replies[0].size(), row.places);
    for (size_t i = 0; i + 1 < row.places; ++i) EXPECT_FALSE(replies[0][i]) << "place " << i;
    EXPECT_EQ(codeOf(errorAt(replies[0], row.places - 1)), row.code);
    const std::string line = std::string("templateapp refused ") + row.selector + " from pid " +
                             std::to_string(::getpid()) + " (euid " + std::to_string(::geteuid()) + "): " + row.reason;
    EXPECT_TRUE(qbtest::logged(sink, line)) << line;
  }
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(readInfo(bundle), KRSTR("KRBundleName")))), "Note") << "not updated";

  kr::Ref<RZDWQConnection> unserved = RZDWQConnection::initWithMachServiceName("com.orvane.test.unused", 0);
  const RZDWQInterface::Method* method = _QBGetQBTemplateApplicationCreationInterface()->method(kQBTemplateListSelector);
  ASSERT_TRUE(method && method->handler);
  Log::CaptureSink sink;
  RZDWQArguments sent{object(KRSTR("untouched"))};
  method->handler(*unserved, {nullptr}, qbtest::keptReply(&sent));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const kr::Ref<const kr::Object>& v) { return bool(v); }));
  const std::string line = std::string("templateapp refused ") + kQBTemplateListSelector +
                           " from pid 0 (euid 0): the connection has no template manager";
  EXPECT_TRUE(qbtest::logged(sink, line)) << line;
}

// A Contents that was made a link after the create: the update refuses the
// bundle, the bundle does not validate, the Info.plist writer itself never
// follows the link, and the file the link points to stays as it was.
TEST_F(TemplateService, AnUpdateNeverWritesThroughALinkedContents) {
  const fs::path bundle = createLocally();
  kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(fileURLOf(bundle), nullptr, nullptr, nullptr);
  ASSERT_TRUE(app);
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::rename(bundle / "Contents", elsewhere);
  fs::create_directory_symlink(elsewhere, bundle / "Contents");
  std::ifstream in(elsewhere / "Info.plist", std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), {});

  EXPECT_TRUE(updateLocally(bundle, KRSTR("Moved"), nullptr, nullptr));
  EXPECT_EQ(codeOf(app->validateTemplateApplicationBundle(nullptr, nullptr) ? nullptr : QB_TEMPLATE_STATUS(-10401, "").get()),
            -10401)
      << "such a bundle does not validate";
  kr::Ref<const RZError> writeError;
  EXPECT_FALSE(app->writeInfoPList(dictionary({{"KRBundleName", KRSTR("Moved")}}), &writeError));
  EXPECT_TRUE(writeError);
  std::ifstream after(elsewhere / "Info.plist", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), original);
}

// Operations of the interface that this caller (no override entitlement)
// may not run, and validate: each replies exactly once.
TEST_F(TemplateService, ListDeleteAndValidateAnswerOnce) {
  const fs::path bundle = createLocally();
  ASSERT_EQ(finalizeLocally(bundle), nullptr);
  kr::Ref<RZDWQConnection> connection = templateApplicationDWQManagerConnection(localOptions());
  ASSERT_TRUE(connection);

  std::vector<RZDWQArguments> list = callService(connection.get(), kQBTemplateListSelector, {nullptr});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0][0]);
  EXPECT_EQ(codeOf(errorAt(list[0], 3)), -10421);

  auto uuid = kr::adopt(KRUUIDCreate(nullptr));
  std::vector<RZDWQArguments> removal = callService(connection.get(), kQBTemplateDeleteSelector, {object(uuid.get()), nullptr});
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_EQ(codeOf(errorAt(removal[0], 1)), -10421);

  std::vector<RZDWQArguments> validity =
      callService(connection.get(), kQBTemplateValidateSelector, {object(fileURLOf(bundle).get()), nullptr});
  ASSERT_EQ(validity.size(), 1u);
  EXPECT_FALSE(validity[0][0]);
  EXPECT_TRUE(KREqual(rz::handle<KRTypeRef>(validity[0][1].get()), kKRBooleanFalse));
  EXPECT_EQ(codeOf(errorAt(validity[0], 2)), -4);
}

// Get information of a finalized template gives the object and its record;
// of an unknown UUID, the error alone.
TEST_F(TemplateService, GetInformationReadsTheVaultRecord) {
  const fs::path bundle = createLocally();
  ASSERT_EQ(finalizeLocally(bundle), nullptr);
  kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(fileURLOf(bundle), nullptr, nullptr, nullptr);
  ASSERT_TRUE(app);
  kr::Ref<RZDWQConnection> connection = templateApplicationDWQManagerConnection(localOptions());
  std::vector<RZDWQArguments> known = callService(connection.get(), kQBTemplateGetInformationSelector,
                                                  {object(app->applicationUUID().get()), nullptr});
  ASSERT_EQ(known.size(), 1u);
  const auto* got = rz::cast<_QBTemplateApplication>(known[0][0].get());
  ASSERT_TRUE(got);
  EXPECT_TRUE(KREqual(got->applicationUUID().get(), app->applicationUUID().get()));
  ASSERT_TRUE(known[0][1]);
  EXPECT_TRUE(asRZData(KRDictionaryGetValue(rz::handle<KRDictionaryRef>(known[0][1].get()), KRSTR("uniquehash"))));
  EXPECT_FALSE(known[0][2]);

  auto unknown = kr::adopt(KRUUIDCreate(nullptr));
  std::vector<RZDWQArguments> missing =
      callService(connection.get(), kQBTemplateGetInformationSelector, {object(unknown.get()), nullptr});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0][0]);
  EXPECT_FALSE(missing[0][1]);
  EXPECT_TRUE(errorAt(missing[0], 2));
}

// An options dictionary outside the property-list set never reaches the
// service: the call fails in the IPC layer.
TEST_F(TemplateService, OptionsOutsideTheirClassesAreRefusedByTheIPCLayer) {
  kr::Ref<RZDWQConnection> connection = templateApplicationDWQManagerConnection(localOptions());
  ASSERT_TRUE(connection);
  kr::Ref<const RZError> ipcError;
  // Info-dictionary keys admit no URL (they are the Info set).
  auto keys = dictionary({{"Where", fileURLOf(work()).get()}});
  std::vector<RZDWQArguments> replies =
      callService(connection.get(), kQBTemplateCreateSelector,
                  {object(fileURLOf(work() / "Note.app").get()), object(KRSTR("Note")), object(KRSTR("com.example.tpl")),
                   object(KRSTR("com.example.proxy")), object(keys.get()), nullptr, nullptr},
                  &ipcError);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(codeOf(ipcError.get()), RZCoderReadCorruptError);
  EXPECT_FALSE(fs::exists(work() / "Note.app"));
}

// ---- Between processes, through qbagent ---------------------------------------------------

class TemplateServiceThroughTheAgent : public TemplateService {
 protected:
  void SetUp() override {
    TemplateService::SetUp();
    setAppBundleAuthorityForTesting({});  // the agent protects, with its own entitlement
    fs::create_directories(services_);
    const fs::path bundle = signtest::makeBundle(trust_.dir.path(), "QBAgent", "com.orvane.stratabase.uiagent",
                                                 QB_QBAGENT_PROGRAM);
    ASSERT_EQ(signtest::sign(bundle, trust_.trusted.privateKeyPEM, "ABCDE12345",
                             signtest::entitlements({{"com.orvane.private.isvxuia", kKRBooleanTrue},
                                                     {"com.orvane.private.security.appbundle-authority", kKRBooleanTrue}})),
              0);
    agent_ = std::make_unique<sessiontest::AgentProcess>(services_, std::string(),
                                                         signtest::bundleExecutable(bundle).string());
  }
  void TearDown() override {
    agent_.reset();
    TemplateService::TearDown();
  }

  // This program signed with the entitlements, running "template-client".
  std::unique_ptr<dbprocess::Child> client(const std::string& name, KRDictionaryRef entitlements) {
    const std::string program =
        signtest::signedCopyOfThisProgram(trust_, name, "com.example." + name, entitlements).string();
    EXPECT_FALSE(program.empty());
    return dbprocess::startRole("template-client", {"QBD_SERVICE_BASE=" + services_.string()}, std::nullopt, program);
  }
  static kr::Ref<KRDictionaryRef> creator(bool override) {
    return override ? signtest::entitlements({{"com.orvane.private.quaybell.templateapp.creation", kKRBooleanTrue},
                                              {"com.orvane.private.quaybell.templateapp.override", kKRBooleanTrue}})
                    : signtest::entitlements({{"com.orvane.private.quaybell.templateapp.creation", kKRBooleanTrue}});
  }
  std::string uuidOf(const fs::path& bundle) {
    return textOf(asRZString(KRDictionaryGetValue(parametersOf(readInfo(bundle)), KRSTR("TemplateAppUUID"))));
  }

  signtest::TestTrustStore trust_;
  fs::path services_ = root_.path() / "services";
  testsupport::ScopedEnv servicesEnv_{"QBD_SERVICE_BASE", services_.c_str()};
  std::unique_ptr<sessiontest::AgentProcess> agent_;
};

// An entitled client creates, finalizes and updates through qbagent; the
// launch check in this process follows each step. Lists reply once per
// record and once more; delete removes the record and keeps the bundle.
TEST_F(TemplateServiceThroughTheAgent, AnEntitledClientRunsTheLifecycleListAndDelete) {
  auto c = client("Creator", creator(true));
  EXPECT_EQ(c->ask("list"), "list 1 0 0") << "an empty vault: the end alone";

  const fs::path first = work() / "First.app", second = work() / "Second.app";
  EXPECT_EQ(c->ask("create " + first.string() + " First"), "create 0");
  EXPECT_EQ(c->ask("create " + second.string() + " Second"), "create 0");
  EXPECT_EQ(c->ask("finalize " + first.string()), "finalize 0");
  EXPECT_EQ(launchCheck(first), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(c->ask("update " + first.string() + " Renamed"), "update 0");
  EXPECT_EQ(launchCheck(first), (std::pair<int64_t, int64_t>{-10827, -10826}));
  EXPECT_EQ(c->ask("finalize " + first.string()), "finalize 0");
  EXPECT_EQ(c->ask("finalize " + second.string()), "finalize 0");
  EXPECT_EQ(launchCheck(first), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(launchCheck(second), (std::pair<int64_t, int64_t>{0, 0}));

  std::ofstream(hashes() / "stray.txt") << "not a record\n";
  EXPECT_EQ(c->ask("list"), "list 3 2 0") << "two records and the end; the stray file is skipped";

  const std::string uuid = uuidOf(first);
  EXPECT_EQ(c->ask("delete " + uuid), "delete 0 " + first.string());
  EXPECT_FALSE(fs::exists(hashes() / (uuid + ".plist")));
  EXPECT_TRUE(fs::exists(first / "Contents" / "Info.plist")) << "the bundle is kept";
  EXPECT_EQ(launchCheck(first), (std::pair<int64_t, int64_t>{-10827, -10411}));
  EXPECT_EQ(c->ask("list"), "list 2 1 0");
}

// The team check between processes: a creator without the override
// entitlement has its own team, so another team's template is refused; a
// caller with it may name that team, and is refused for naming another.
TEST_F(TemplateServiceThroughTheAgent, TheTeamCheckAndItsOverride) {
  auto plain = client("Plain", creator(false));
  auto overriding = client("Overriding", creator(true));
  const fs::path bundle = work() / "Team.app";
  EXPECT_EQ(plain->ask("create " + bundle.string() + " Team"), "create 0");
  EXPECT_EQ(textOf(asRZString(KRDictionaryGetValue(parametersOf(readInfo(bundle)), KRSTR("teamIdentifier")))),
            "ABCDE12345");
  EXPECT_EQ(overriding->ask("finalize " + bundle.string() + " OTHER00000"), "finalize -54");
  EXPECT_EQ(overriding->ask("finalize " + bundle.string() + " ABCDE12345"), "finalize 0");
  EXPECT_EQ(plain->ask("list"), "list 1 0 -10421") << "listing needs the override entitlement";
}

// A sandboxed creator may make a template only where its sandbox lets it
// write: in its container, not in a folder of the user's elsewhere.
TEST_F(TemplateServiceThroughTheAgent, TheAgentWritesOnlyWhereTheCallerMay) {
  auto entitlements = signtest::entitlements({{"com.orvane.private.quaybell.templateapp.creation", kKRBooleanTrue},
                                              {"com.orvane.security.app-sandbox", kKRBooleanTrue}});
  auto sandboxed = client("Boxed", entitlements);
  const std::string answer = sandboxed->ask("container");
  ASSERT_EQ(answer.rfind("container /", 0), 0u) << answer;
  const fs::path container = answer.substr(std::string("container ").size());
  fs::create_directories(container);
  const fs::path outside = work() / "Outside.app", inside = container / "Inside.app";
  EXPECT_EQ(sandboxed->ask("create " + outside.string() + " Outside"), "create -54");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(sandboxed->ask("create " + inside.string() + " Inside"), "create 0");
  EXPECT_EQ(sandboxed->ask("finalize " + inside.string()), "finalize 0");
}

// A caller without the creation entitlement (this process) gets no endpoint
// from the agent and fails at once with -10420.
TEST_F(TemplateServiceThroughTheAgent, AnUnentitledCallerFailsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  KRErrorRef raw = nullptr;
  EXPECT_FALSE(_QBTemplateApplicationFinalize(fileURLOf(work() / "Any.app"), nullptr, &raw));
  auto error = kr::Ref<const RZError>::adopt(raw);
  EXPECT_EQ(codeOf(error.get()), -10420);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(agent_->waitForQuestion("cmd=3")) << "the agent was asked";
}

}  // namespace
