// The device-encryption service's table.
#include "QBDDeviceEncryptionServiceInterface.h"

#include "QBDDeviceEncryptionService.h"
#include "Quaybell/base/QBDefaults.h"
#include "base/QBImmortal.h"

namespace Quaybell::DeviceEncryption {

namespace {

using namespace Classes;

// Pairs each selector with its argument classes, reply classes and handler in one table, from
// which both the served interface and the clients' handler-free one are made, so the two sides
// agree on the wire form.
constinit Immortal<ServiceTable<DeviceEncryptionService>> gTable{[] {
  using Service = DeviceEncryptionService;
  return ServiceTable<Service>(kServiceName, "_QBDDeviceEncryptionServiceProtocol",
                               {
                                   {kEncryptData, {data}, {data, error}, &Service::encryptData},
                                   {kDecryptData, {data}, {data, error}, &Service::decryptData},
                               });
}};

}  // namespace

ServiceTable<DeviceEncryptionService>& deviceEncryptionTable() { return *gTable; }

kr::Ref<RZDWQInterface> makeDeviceEncryptionInterface() { return deviceEncryptionTable().makeInterface(); }

const QBDServiceClass& deviceEncryptionServiceClass() {
  // Holds the maker's address rather than an interface, so it can be a compile-time constant and
  // the table is still built only on demand.
  static constexpr QBDServiceClass kClass{"_QBDDeviceEncryptionService", kQBConnectionTypeEncryption, true,
                                          &makeDeviceEncryptionInterface};
  return kClass;
}

}  // namespace Quaybell::DeviceEncryption
