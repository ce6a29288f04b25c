// The tables of the read service and of its blocking-fetch listener.
#include "QBDReadServiceInterface.h"

#include "OstrabaseIPC/RZDWQFileDescriptor.h"
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"
#include "QBDReadService.h"
#include "Quaybell/base/QBDefaults.h"
#include "base/QBImmortal.h"

namespace Quaybell::MapDB {

namespace {

const RZClass* store() { return RZDWQFileDescriptor::staticClass(); }
const RZClass* number() { return RZClass::number(); }
const RZClass* url() { return RZClass::url(); }
const RZClass* endpoint() { return RZDWQListenerEndpoint::staticClass(); }
const RZClass* error() { return RZError::staticClass(); }
const RZClass* array() { return RZClass::array(); }
const RZClass* string() { return RZClass::string(); }

constinit Immortal<ServiceTable<ReadService>> gReadServiceTable{[] {
  return ServiceTable<ReadService>(kServiceName, "_QBDReadService",
                                   {
                                       {kGetServerStatus, {}, {number}, &ReadService::getServerStatus},
                                       {kGetSeedingProgress, {}, {number, number}, &ReadService::getSeedingProgress},
                                       {kGetServerStoreNonBlocking,
                                        {},
                                        {store, url, endpoint, number, error},
                                        &ReadService::getServerStoreNonBlocking},
                                       {kGetEligibilityAnswerForDomain,
                                        {number},
                                        {number, error},
                                        &ReadService::getEligibilityAnswerForDomain},
                                       {kGetSystemContentStore,
                                        {},
                                        {store, url, error},
                                        &ReadService::getSystemContentStore},
                                       {kGetPreferredAppMarketplaces,
                                        {},
                                        {array, error},
                                        &ReadService::getPreferredAppMarketplaces,
                                        false,
                                        {},
                                        {{0, {array, string}}}},
                                   });
}};

constinit Immortal<ServiceTable<ReadService>> gBlockingFetchTable{[] {
  return ServiceTable<ReadService>(
      kServiceName, "QBDatabaseBlockingFetchInterface",
      {{kGetServerStoreBlocking, {}, {store, url, error}, &ReadService::getServerStoreBlocking}});
}};

}  // namespace

ServiceTable<ReadService>& readServiceTable() { return *gReadServiceTable; }
ServiceTable<ReadService>& blockingFetchTable() { return *gBlockingFetchTable; }

kr::Ref<RZDWQInterface> makeReadServiceInterface() { return readServiceTable().makeInterface(); }

const QBDServiceClass& readServiceClass() {
  static constexpr QBDServiceClass kClass{"_QBDReadService", kQBConnectionTypeMapDB, false, &makeReadServiceInterface};
  return kClass;
}
kr::Ref<RZDWQInterface> makeBlockingFetchInterface() { return blockingFetchTable().makeInterface(); }

}  // namespace Quaybell::MapDB
