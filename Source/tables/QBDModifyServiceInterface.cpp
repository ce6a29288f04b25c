// The table of the modify service.
#include "tables/QBDModifyServiceInterface.h"

#include "base/QBImmortal.h"
#include "tables/QBDModifyService.h"

namespace Quaybell::ModifyDB {

namespace {

using namespace Classes;

// Builds the one table that ties each selector to its argument classes and ModifyService handler,
// and derives the interface from it.
constinit Immortal<ServiceTable<ModifyService>> gModifyServiceTable{[] {
  // In the registration's reply the number precedes the error; the client reads the unit at index
  // 0.
  return ServiceTable<ModifyService>(
      kServiceName, "_QBDModifyService",
      {
          {kRegisterContainerURL, {url}, {number, error}, &ModifyService::registerContainerURL},
          {kRemoveContainer, {number}, {}, &ModifyService::removeContainer, true},
      });
}};

}  // namespace

ServiceTable<ModifyService>& modifyServiceTable() { return *gModifyServiceTable; }

kr::Ref<RZDWQInterface> makeModifyServiceInterface() { return modifyServiceTable().makeInterface(); }

}  // namespace Quaybell::ModifyDB
