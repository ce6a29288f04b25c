// The open service's table, and its start in the daemon.
#include "QBDOpenService.h"

#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBSecureCoding.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "base/QBImmortal.h"
#include "daemon/QBDModifyReplies.h"
#include "daemon/QBDOpenServiceAnswers.h"
#include "registration/QBRegistrationDispatch.h"
#include "tables/QBSecurityServices.h"
#include "daemon/QBBodies.h"

// Serves the open requests in two stages. The client class first decides whether an invocation
// waits for seeding and whether it runs inside a database read; one selector test governs both, so
// the two decisions agree. The table then leads the selector to its handler, which checks what it
// needs and answers through its reply, usually at once but for the host names from another queue.
// The client class, the table and the service starter are set up through globals, so the daemon's
// framework finds them without a call into this code.
RZ_REGISTER_CLASS(_QBDOpenClient, _QBDClient);

// Tests for the one exception, so a selector added later waits for seeding and runs inside a read
// unless it is named here.
bool _QBDOpenClient::serviceSelectorRequiresDatabaseContext(std::string_view selector) noexcept {
  return selector != Quaybell::Daemon::kUpdateRestrictionKnowledge;
}

void _QBDOpenClient::willHandleInvocation(RZDWQInvocation& invocation, bool isReply) {
  _QBDClient::willHandleInvocation(invocation, isReply);
  // The restriction update needs no database, so it is answered while the
  // daemon seeds.
  if (!isReply && serviceSelectorRequiresDatabaseContext(invocation.selector())) _QBDServiceWaitForSeeding();
}

void _QBDOpenClient::invokeServiceInvocation(RZDWQInvocation& invocation, bool isReply) {
  QBDBExecutionContext* execution = _QBServer_DatabaseExecutionContext();
  // Replies, processes without an execution context and the restriction update run directly. For
  // the last this is required: its handler asserts that no database access is active on the
  // thread.
  if (isReply || !execution || !serviceSelectorRequiresDatabaseContext(invocation.selector())) {
    invocation.invoke();
    return;
  }
  execution->syncRead([&](QBDBExecutionContext*, const RZError*) { invocation.invoke(); });
}

namespace Quaybell::Daemon {

namespace {

using namespace Classes;

// The options dictionary: property-list values, URLs and nulls
// (_QBGetProwdeckOptionsDictionaryClasses).
const std::vector<ClassGetter> kOptionsClasses = {dictionary, array, data, string, number, date, url, null};

namespace Replies = ModifyDB::Replies;
const Log::Handle& openLog() { return *_QBOpenLog(); }

void openUserActivity(OpenService& service, RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply) {
  KRUUIDRef identifier = arguments.get<KRUUIDRef>(0);
  KRDataRef activity = arguments.get<KRDataRef>(1);
  KRStringRef type = arguments.get<KRStringRef>(2);
  KRStringRef bundleIdentifier = arguments.get<KRStringRef>(3);
  const kr::Object* options = arguments.object(4);
  QB_LOG_DEFAULT(openLog(), "pid %ld opening user activity %@ of type %@", long(peer.processIdentifier()), identifier,
                 type);
  static KRSetRef strings = [] {
    const void* classes[] = {RZClass::string()};
    return KRSetCreate(nullptr, classes, 1, &kKRTypeSetCallBacks);
  }();
  const bool valid = bundleIdentifier && type && (identifier || activity) &&
                     (!options || _QBIsDictionaryWithKeysAndValuesOfClasses(options, strings, nullptr));
  if (!valid)
    return service.refuse(peer, kOpenUserActivity, "no bundle identifier, type or activity, or options of another class",
                          reply, kQBParamErr, "invalid input parameters");
  static constexpr const char* kEntitlement = Quaybell::entitlement::kCanOpenUserActivity;
  if (!_QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(kEntitlement)))
    return service.refuse(peer, kOpenUserActivity, "the process lacks the entitlement", reply, kQBPermissionErr,
                          kEntitlement);
  reply(openServiceTable().failureReply(kOpenUserActivity, Replies::error(kQBUnimplementedErr, kOpenUserActivity,
                                           "opening user activities is not supported on this platform")));
}

void getURLOverride(OpenService& service, RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply) {
  KRURLRef url = arguments.get<KRURLRef>(0);
  if (!url) return service.refuse(peer, kGetURLOverrideForURL, "no URL was given", reply, kQBParamErr, "invalid input URL");
  // The open core's answer: (override, nil), or (nil, nil) without one.
  kr::Ref<KRURLRef> override = kr::adopt(Hooks<OpenServiceAnswers>::get().copyURLOverride(url));
  if (!override) return reply(RZDWQArguments(2));
  reply({kr::Ref<const kr::Object>(rz::object(override.get())), nullptr});
}

void getNimbrelHostNames(OpenService&, RZDWQConnection&, ServiceArguments, RZDWQReply reply) {
  auto pending = std::make_shared<RZDWQReply>(std::move(reply));
  _QBServer_GetIOQueue().async([pending] {
    kr::Ref<KRSetRef> names = kr::adopt(Hooks<OpenServiceAnswers>::get().copyNimbrelHostNames());
    (*pending)({kr::Ref<const kr::Object>(rz::object(names.get()))});
  });
}

void failedToOpenApplication(OpenService&, RZDWQConnection&, ServiceArguments, RZDWQReply reply) {
  reply(openServiceTable().failureReply(kFailedToOpenApplication, Replies::error(kQBUnimplementedErr, kFailedToOpenApplication,
                                           "reporting failed opens is not supported on this platform")));
}

void updateRestrictionKnowledge(OpenService& service, RZDWQConnection& peer, ServiceArguments, RZDWQReply reply) {
  if (!_QBCheckEntitlementForRZDWQConnection(&peer, KRSTR("com.orvane.qbapplicationworkspace.restrictions")))
    return service.refuse(peer, kUpdateRestrictionKnowledge, "the process lacks the entitlement", reply,
                          kQBPermissionErr);
  if (QBDBExecutionContext* execution = _QBServer_DatabaseExecutionContext()) execution->assertNotActiveForThisThread();
  QB_LOG_DEFAULT(openLog(), "Pid %ld is forcing restriction knowledge update!", long(peer.processIdentifier()));
  kr::Ref<const RZError> error;
  if (securityServices().QBApplicationRestrictionsManager_forceUpdateRestrictionKnowledge(&error))
    return reply({Replies::boolean(true), nullptr});
  QB_LOG_ERROR(openLog(), "error forcing restriction knowledge update: %@", error.get());
  reply(openServiceTable().failureReply(kUpdateRestrictionKnowledge, error));
}

constinit Immortal<ServiceTable<OpenService>> gOpenServiceTable{[] {
  return ServiceTable<OpenService>(
      "open", "_QBDOpenService",
      {
          {kOpenUserActivity, {uuid, data, string, string, dictionary}, {success, error}, &openUserActivity, false,
           {{4, kOptionsClasses}}},
          {kGetURLOverrideForURL, {url}, {url, error}, &getURLOverride},
          {kGetNimbrelHostNames, {}, {set}, &getNimbrelHostNames, false, {}, {{0, {set, string}}}},
          {kFailedToOpenApplication, {string, url}, {success, error}, &failedToOpenApplication},
          {kUpdateRestrictionKnowledge, {}, {success, error}, &updateRestrictionKnowledge},
      });
}};

void registerClient() { (void)registerClientClass<_QBDOpenClient>(); }

void installStarter() {
  setServiceStarter("_QBDOpenService", [] {
    auto service = std::make_shared<OpenService>();
    return ServiceImplementation{service, openServiceTable().makeServedInterface(service, *_QBDefaultLog()), {}};
  });
}

}  // namespace

ServiceTable<OpenService>& openServiceTable() { return *gOpenServiceTable; }

void OpenService::refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason,
                         RZDWQReply& reply, OSStatus status, std::string_view description) const {
  openServiceTable().refuse(openLog(), peer, request, reason, reply, status, description);
}

kr::Ref<RZDWQInterface> makeOpenServiceInterface() { return openServiceTable().makeInterface(); }

}  // namespace Quaybell::Daemon

void Quaybell::Installation::installQBDOpenService() {
  Quaybell::Daemon::registerClient();
  Quaybell::Daemon::installStarter();
}
