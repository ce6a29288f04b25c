// The device-identifier service's table.
#include "QBDDeviceIdentifierServiceInterface.h"

#include "QBDDeviceIdentifierService.h"
#include "Quaybell/base/QBDefaults.h"
#include "base/QBImmortal.h"

namespace Quaybell::DeviceIdentifier {

namespace {

using namespace Classes;

constinit Immortal<ServiceTable<DeviceIdentifierService>> gTable{[] {
  using Service = DeviceIdentifierService;
  return ServiceTable<Service>(
      kServiceName, "_QBDDeviceIdentifierProtocol",
      {
          {kGetIdentifier, {number}, {uuid}, &Service::getIdentifier},
          {kGetIdentifierForApplication, {number, url}, {uuid}, &Service::getIdentifierForApplication},
          {kGetIdentifierForVendorName, {number, string}, {uuid}, &Service::getIdentifierForVendorName},
          {kClearAllIdentifiers, {number}, {}, &Service::clearAllIdentifiers, true},
      });
}};

}  // namespace

ServiceTable<DeviceIdentifierService>& deviceIdentifierTable() { return *gTable; }

kr::Ref<RZDWQInterface> makeDeviceIdentifierInterface() { return deviceIdentifierTable().makeInterface(); }

const QBDServiceClass& deviceIdentifierServiceClass() {
  static constexpr QBDServiceClass kClass{"_QBDDeviceIdentifierService", kQBConnectionTypeAdvertisingIdentifiers, false,
                                          &makeDeviceIdentifierInterface};
  return kClass;
}

}  // namespace Quaybell::DeviceIdentifier
