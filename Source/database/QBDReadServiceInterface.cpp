// The tables of the read service and of its blocking-fetch listener.
#include "QBDReadServiceInterface.h"

#include "OstrabaseIPC/RZDWQFileDescriptor.h"
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"
#include "QBDReadService.h"
#include "Quaybell/base/QBDefaults.h"
#include "base/QBImmortal.h"

namespace Quaybell::MapDB {

namespace {

using namespace Classes;

// Binds each selector of the read service and of its blocking-fetch listener to the ReadService
// method that answers it, along with the classes its arguments and reply may hold. Both tables are
// built on first access through the functions at the end. The daemon's dispatch and the interfaces
// made for clients come from the same table, so the two sides agree on the wire form.
constinit Immortal<ServiceTable<ReadService>> gReadServiceTable{[] {
  // Each reply list is positional and has to match what the handler sends:
  // getServerStoreNonBlocking replies with five values, store first and error last. The trailing
  // {0, {array, string}} describes what is inside reply argument 0, an array whose elements are
  // strings.
  return ServiceTable<ReadService>(kServiceName, "_QBDReadService",
                                   {
                                       {kGetServerStatus, {}, {number}, &ReadService::getServerStatus},
                                       {kGetSeedingProgress, {}, {number, number}, &ReadService::getSeedingProgress},
                                       {kGetServerStoreNonBlocking,
                                        {},
                                        {&RZDWQFileDescriptor::staticClass, url, &RZDWQListenerEndpoint::staticClass, number, error},
                                        &ReadService::getServerStoreNonBlocking},
                                       {kGetEligibilityAnswerForDomain,
                                        {number},
                                        {number, error},
                                        &ReadService::getEligibilityAnswerForDomain},
                                       {kGetSystemContentStore,
                                        {},
                                        {&RZDWQFileDescriptor::staticClass, url, error},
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

// Kept apart from the read service's table because this request is served on the anonymous
// listener, whose endpoint a client gets from the getServerStoreNonBlocking reply while the daemon
// is seeding.
constinit Immortal<ServiceTable<ReadService>> gBlockingFetchTable{[] {
  return ServiceTable<ReadService>(
      kServiceName, "QBDatabaseBlockingFetchInterface",
      {{kGetServerStoreBlocking, {}, {&RZDWQFileDescriptor::staticClass, url, error}, &ReadService::getServerStoreBlocking}});
}};

}  // namespace

ServiceTable<ReadService>& readServiceTable() { return *gReadServiceTable; }
ServiceTable<ReadService>& blockingFetchTable() { return *gBlockingFetchTable; }

kr::Ref<RZDWQInterface> makeReadServiceInterface() { return readServiceTable().makeInterface(); }

// The static constexpr object keeps the returned reference valid for the life of the process. It
// stores the maker's address, not an interface, so asking for the class does not build the table.
const QBDServiceClass& readServiceClass() {
  static constexpr QBDServiceClass kClass{"_QBDReadService", kQBConnectionTypeMapDB, false, &makeReadServiceInterface};
  return kClass;
}
kr::Ref<RZDWQInterface> makeBlockingFetchInterface() { return blockingFetchTable().makeInterface(); }

}  // namespace Quaybell::MapDB
