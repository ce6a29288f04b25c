// The open service's table, and its start in the daemon.
#include "QBDOpenService.h"

#include "base/QBImmortal.h"
#include "Quaybell/base/QBLogging.h"

RZ_REGISTER_CLASS(_QBDOpenClient, _QBDClient);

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

constinit Immortal<ServiceTable<OpenService>> gOpenServiceTable{[] {
  return ServiceTable<OpenService>(
      "open", "_QBDOpenService",
      {
          {kOpenUserActivity, {uuid, data, string, string, dictionary}, {number, error}, nullptr, false,
           {{4, kOptionsClasses}}},
          {kGetURLOverrideForURL, {url}, {url, error}, nullptr},
          {kGetNimbrelHostNames, {}, {set}, nullptr, false, {}, {{0, {set, string}}}},
          {kFailedToOpenApplication, {string, url}, {number, error}, nullptr},
          {kUpdateRestrictionKnowledge, {}, {number, error}, nullptr},
      });
}};

const bool gClient = registerClientClass<_QBDOpenClient>();

struct InstallStarter {
  InstallStarter() {
    setServiceStarter("_QBDOpenService", [] {
      auto service = std::make_shared<OpenService>();
      return ServiceImplementation{service, openServiceTable().makeServedInterface(service, *_QBDefaultLog()), {}};
    });
  }
} gInstallStarter;

}  // namespace

ServiceTable<OpenService>& openServiceTable() { return *gOpenServiceTable; }

kr::Ref<RZDWQInterface> makeOpenServiceInterface() { return openServiceTable().makeInterface(); }

}  // namespace Quaybell::Daemon
