// Registration's requests of the modify service through a service in this
// process: refusals with their reasons, the answers without a database, and the
// client's status when no daemon answers.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDModifyServiceClient.h"

namespace {

using namespace Quaybell;
using namespace Quaybell::Registration;

// Sends registration requests through the modify client to a modify service started in this same
// process, and checks both the status the client gets and the refusal the service logs. Set-up
// starts the service under a temporary service base, and tear-down stops it and drops the client's
// connection, which would otherwise outlast the test. Argument and peer checks can be seen in full
// here, while accepted requests end at the point where the daemon's context or database is needed.
// The last test starts no service and checks the client's failure instead.
class RegistrationRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ModifyDB::ModifyService::Source source;
    // Reads refuse_ at each question, so a test can turn the peer away after the service has
    // started. It captures the fixture, so the service must be stopped before the fixture goes
    // away.
    source.peerMayModify = [this](const RZDWQConnection& peer) {
      return !refuse_ && ModifyDB::peerMayModifyDatabase(peer);
    };
    // Held in a variable because the C string used on the next line points into it.
    kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeModifyDB);
    service_ = ModifyDB::ModifyService::start(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), std::move(source));
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    // Tear-down also runs when the assertion in set-up failed, and then there may be no service to
    // stop.
    if (service_) service_->invalidate();
    ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
  }
  // Client and service share this process, so the peer named in the log has this process's own pid
  // and effective user. Any captured line containing the text counts.
  bool logged(const std::string& request, const std::string& reason) const {
    const std::string text = "modifydb refused " + request + " from pid " + std::to_string(getpid()) + " (euid " +
                             std::to_string(geteuid()) + "): " + reason;
    for (const std::string& line : sink_.texts())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  testsupport::TempDir dir_;
  // Must follow dir_, whose path it uses, and is in force before set-up starts the service, so
  // that service and client meet in the same directory.
  testsupport::ScopedEnv base_{"QBD_SERVICE_BASE", dir_.path().c_str()};
  Log::CaptureSink sink_;
  std::shared_ptr<ModifyDB::ModifyService> service_;
  bool refuse_ = false;
};

// The removal, container and extension-point requests are carried out in
// the daemon's database (QBRegistrationDaemonTests.cpp); this service has
// none.
TEST_F(RegistrationRequests, ValidRequestsOutsideTheDaemonFindNoDatabase) {
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->version = kQBRegistrationInfoVersion;
  request->action = kQBRegistrationActionRegisterBundle;
  // The length 13 covers the characters of the path without the terminating zero.
  kr::Ref<KRDataRef> bookmark = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("/Applications"), 13));
  kr::Ref<KRURLRef> url =
      kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/Applications/Mail.app"), kKRURLPOSIXPathStyle, true));
  RegisteredItem item;
  item.unit = 0x99;
  // A registration is served in the daemon's execution context, which a
  // process that is not the daemon does not have.
  EXPECT_EQ(registerItemInfo(request.get(), bookmark.get(), nullptr, url.get(), nullptr, &item),
            kQBServerCommunicationError);
  EXPECT_EQ(item.unit, 0x99u) << "a failure leaves the outputs alone";
  // Unlike the registration above, this request passes its checks and fails only for lack of a
  // database, hence the different status.
  EXPECT_EQ(unregisterBundleUnit(0x40, kQBRegisterReinitializeContext), kQBDataUnavailableErr)
      << "served, but this process has no daemon database";
  kr::Ref<KRDataRef> container;
  EXPECT_EQ(updateContainerUnit(0x24, &container), kQBDataUnavailableErr);
  EXPECT_FALSE(container);
  // The argument check comes before the database is needed: the missing dictionary gives a
  // parameter error, not the data-unavailable status of the requests around it.
  EXPECT_EQ(registerExtensionPoint(KRSTR("com.example.share"), 1, nullptr, nullptr), kQBParamErr)
      << "an SDK dictionary is required";
  EXPECT_TRUE(logged(kRegisterExtensionPoint, "no SDK dictionary"));
  EXPECT_EQ(unregisterExtensionPoint(KRSTR("com.example.share"), 1, KRSTR("1.0"), 0), kQBDataUnavailableErr);
}

TEST_F(RegistrationRequests, BadArgumentsAndPeersAreRefusedWithTheirReason) {
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.invalid/Mail.app"), nullptr));
  kr::Ref<KRDataRef> bookmark = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("/x"), 2));
  // Left as created, with version 0. The first row is still refused for its URL, so that is the
  // fault reported. The second row has no request and the same web URL, and its reason shows that
  // the request is looked at before the URL.
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  struct Case {
    const char* request;
    std::function<OSStatus()> send;
    const char* reason;
  } cases[] = {
      {kRegisterItemInfo, [&] { return registerItemInfo(request.get(), bookmark.get(), nullptr, web.get(), nullptr, nullptr); },
       "the bundle URL is not a file URL"},
      {kRegisterItemInfo, [&] { return registerItemInfo(nullptr, bookmark.get(), nullptr, web.get(), nullptr, nullptr); },
       "no registration info"},
      {kUnregisterBundleUnit, [] { return unregisterBundleUnit(0, 0); }, "the argument names no unit"},
      {kUpdateContainerUnit, [] { return updateContainerUnit(0, nullptr); }, "the argument names no container unit"},
      {kUnregisterExtensionPoint, [] { return unregisterExtensionPoint(KRSTR(""), 1, nullptr, 0); },
       "no extension-point identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(c.send(), kQBParamErr);
    EXPECT_TRUE(logged(c.request, c.reason));
  }
  // The same call with unit 0x40 reached the database step in the test above, so the permission
  // status here can come only from the peer check.
  refuse_ = true;
  EXPECT_EQ(unregisterBundleUnit(0x40, 0), kQBPermissionErr);
  EXPECT_TRUE(logged(kUnregisterBundleUnit, "the process may not change the database"));
}

TEST(RegistrationRequestsWithoutDaemon, AClientGetsTheConnectionsStatus) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv base("QBD_SERVICE_BASE", dir.path().c_str());
  // The client object is shared by the process, so a connection left by an earlier test could
  // otherwise be reused in place of a new lookup under the empty directory.
  ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
  const OSStatus status = unregisterBundleUnit(0x40, 0);
  EXPECT_NE(status, 0);
  // Rules out that the call failed merely because no hook was installed; the status has to come
  // from trying to connect.
  EXPECT_NE(status, kHookAbsentStatus);
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/usr"), kKRURLPOSIXPathStyle, true));
  kr::Ref<const kr::Object> trusted;
  EXPECT_NE(getIsTrustedForURL(url.get(), &trusted), 0) << "no trusted-signature service";
  // The failed request must leave the result empty, so a caller cannot take it for an answer about
  // trust.
  EXPECT_FALSE(trusted);
}

}  // namespace
