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

RZ_REGISTER_CLASS(_QBDOpenClient, _QBDClient);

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
  if (isReply || !execution || !serviceSelectorRequiresDatabaseContext(invocation.selector())) {
    invocation.invoke();
    return;
  }
  execution->syncRead([&](QBDBExecutionContext*, const RZError*) { invocation.invoke(); });
}

namespace Quaybell::Daemon {

namespace {

const RZClass* number() { return RZClass::number(); }
const RZClass* string() { return RZClass::string(); }
const RZClass* url() { return RZClass::url(); }
const RZClass* uuid() { return RZClass::uuid(); }
const RZClass* data() { return RZClass::data(); }
const RZClass* set() { return RZClass::set(); }
const RZClass* dictionary() { return RZClass::dictionary(); }
const RZClass* error() { return RZError::staticClass(); }

// The options dictionary: property-list values, URLs and nulls
// (_QBGetProwdeckOptionsDictionaryClasses).
const std::vector<ClassGetter> kOptionsClasses = {dictionary, RZClass::array, data, string, number,
                                                  RZClass::date, url, RZClass::null};

namespace Replies = ModifyDB::Replies;
const Log::Handle& openLog() { return *_QBOpenLog(); }

template <class T>
T argument(const RZDWQArguments& arguments, size_t index, KRTypeID type) {
  const kr::Object* value = arguments.size() > index ? arguments[index].get() : nullptr;
  return value && value->typeID() == type ? rz::handle<T>(value) : nullptr;
}

void openUserActivity(OpenService&, RZDWQConnection& peer, RZDWQArguments arguments, RZDWQReply reply) {
  KRUUIDRef identifier = argument<KRUUIDRef>(arguments, 0, KRUUIDGetTypeID());
  KRDataRef activity = argument<KRDataRef>(arguments, 1, KRDataGetTypeID());
  KRStringRef type = argument<KRStringRef>(arguments, 2, KRStringGetTypeID());
  KRStringRef bundleIdentifier = argument<KRStringRef>(arguments, 3, KRStringGetTypeID());
  const kr::Object* options = arguments.size() > 4 ? arguments[4].get() : nullptr;
  QB_LOG_DEFAULT(openLog(), "pid %ld opening user activity %@ of type %@", long(peer.processIdentifier()), identifier,
                 type);
  static KRSetRef strings = [] {
    const void* classes[] = {RZClass::string()};
    return KRSetCreate(nullptr, classes, 1, &kKRTypeSetCallBacks);
  }();
  const bool valid = bundleIdentifier && type && (identifier || activity) &&
                     (!options || _QBIsDictionaryWithKeysAndValuesOfClasses(options, strings, nullptr));
  if (!valid)
    return reply(Replies::failure(2, Replies::error(kQBParamErr, kOpenUserActivity, "invalid input parameters")));
  static constexpr const char* kEntitlement = Quaybell::entitlement::kCanOpenUserActivity;
  if (!_QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(kEntitlement)))
    return reply(Replies::failure(2, Replies::error(kQBPermissionErr, kOpenUserActivity, kEntitlement)));
  reply(Replies::failure(2, Replies::error(kQBUnimplementedErr, kOpenUserActivity,
                                           "opening user activities is not supported on this platform")));
}

void getURLOverride(OpenService&, RZDWQConnection&, RZDWQArguments arguments, RZDWQReply reply) {
  KRURLRef url = argument<KRURLRef>(arguments, 0, KRURLGetTypeID());
  if (!url) return reply({nullptr, Replies::error(kQBParamErr, kGetURLOverrideForURL, "invalid input URL")});
  // The open core's answer: (override, nil), or (nil, nil) without one.
  kr::Ref<KRURLRef> override = kr::adopt(Hooks<OpenServiceAnswers>::get().copyURLOverride(url));
  if (!override) return reply(RZDWQArguments(2));
  reply({kr::Ref<const kr::Object>(rz::object(override.get())), nullptr});
}

void getNimbrelHostNames(OpenService&, RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
  auto pending = std::make_shared<RZDWQReply>(std::move(reply));
  _QBServer_GetIOQueue().async([pending] {
    kr::Ref<KRSetRef> names = kr::adopt(Hooks<OpenServiceAnswers>::get().copyNimbrelHostNames());
    (*pending)({kr::Ref<const kr::Object>(rz::object(names.get()))});
  });
}

void failedToOpenApplication(OpenService&, RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
  reply(Replies::failure(2, Replies::error(kQBUnimplementedErr, kFailedToOpenApplication,
                                           "reporting failed opens is not supported on this platform")));
}

void updateRestrictionKnowledge(OpenService&, RZDWQConnection& peer, RZDWQArguments, RZDWQReply reply) {
  if (!_QBCheckEntitlementForRZDWQConnection(&peer, KRSTR("com.orvane.qbapplicationworkspace.restrictions")))
    return reply(Replies::failure(2, Replies::error(kQBPermissionErr, kUpdateRestrictionKnowledge)));
  if (QBDBExecutionContext* execution = _QBServer_DatabaseExecutionContext()) execution->assertNotActiveForThisThread();
  QB_LOG_DEFAULT(openLog(), "Pid %ld is forcing restriction knowledge update!", long(peer.processIdentifier()));
  kr::Ref<const RZError> error;
  if (securityServices().QBApplicationRestrictionsManager_forceUpdateRestrictionKnowledge(&error))
    return reply({Replies::boolean(true), nullptr});
  QB_LOG_ERROR(openLog(), "error forcing restriction knowledge update: %@", error.get());
  reply(Replies::failure(2, error));
}

constinit Immortal<ServiceTable<OpenService>> gOpenServiceTable{[] {
  return ServiceTable<OpenService>(
      "open", "_QBDOpenService",
      {
          {kOpenUserActivity, {uuid, data, string, string, dictionary}, {number, error}, &openUserActivity, false,
           {{4, kOptionsClasses}}},
          {kGetURLOverrideForURL, {url}, {url, error}, &getURLOverride},
          {kGetNimbrelHostNames, {}, {set}, &getNimbrelHostNames, false, {}, {{0, {set, string}}}},
          {kFailedToOpenApplication, {string, url}, {number, error}, &failedToOpenApplication},
          {kUpdateRestrictionKnowledge, {}, {number, error}, &updateRestrictionKnowledge},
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

kr::Ref<RZDWQInterface> makeOpenServiceInterface() { return openServiceTable().makeInterface(); }

}  // namespace Quaybell::Daemon

void Quaybell::Installation::installQBDOpenService() {
  Quaybell::Daemon::registerClient();
  Quaybell::Daemon::installStarter();
}
