// The daemon's service framework: which services an instance starts, how it
// starts them, and the floor of queued requests.
#include "QBDService.h"

#include "DWQ/DWQTransaction.h"
#include "Dispatch/Once.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "base/QBAssertions.h"
#include "base/QBImmortal.h"
#include "database/QBDReadService.h"
#include "tables/QBDModifyService.h"

#include <unistd.h>

#include <map>
#include <mutex>

namespace Quaybell::Daemon {

namespace {

bool always(const Instance&) { return true; }
bool notInSyncBubble(const Instance& instance) { return !instance.syncBubble; }

struct Starters {
  Starters() {
    // The services built below the daemon: the read and the modify service.
    byClass["_QBDReadService"] = [](const std::string& name, bool privileged) -> std::shared_ptr<void> {
      return MapDB::ReadService::start(name, MapDB::ReadService::daemonSource(), privileged);
    };
    byClass["_QBDModifyService"] = [](const std::string& name, bool privileged) -> std::shared_ptr<void> {
      return ModifyDB::ModifyService::start(name, ModifyDB::ModifyService::daemonSource(), privileged);
    };
  }
  std::mutex lock;
  std::map<std::string, ServiceStarter> byClass;
  std::vector<std::shared_ptr<void>> running;  // kept for the life of the daemon
};

Starters& starters() {
  static constinit Immortal<Starters> instance;
  return instance.get();
}

}  // namespace

const std::vector<ServiceDescription>& services() {
  static const std::vector<ServiceDescription> table = {
      {"_QBDReadService", "_QBDReadClient", kQBConnectionTypeMapDB, nullptr, false, &always},
      {"_QBDModifyService", "_QBDModifyClient", kQBConnectionTypeModifyDB, "com.orvane.quaybell.modify-service-queue",
       false, &notInSyncBubble},
      {"_QBDOpenService", "_QBDOpenClient", kQBConnectionTypeOpen, nullptr, false, &always},
      {"_QBDDeviceIdentifierService", "_QBDDeviceIdentifierClient", kQBConnectionTypeAdvertisingIdentifiers, nullptr,
       false, &always},
      {"_QBDTrustedSignatureService", "_QBDTrustedSignatureClient", kQBConnectionTypeTrustedSignatures,
       "Quaybell trusted signature queue", false, &always},
      {"_QBDDeviceEncryptionService", "_QBDDeviceEncryptionClient", kQBConnectionTypeEncryption, nullptr, true,
       &always},
  };
  return table;
}

void setServiceStarter(const char* className, ServiceStarter starter) {
  Starters& all = starters();
  std::lock_guard<std::mutex> guard(all.lock);
  all.byClass[className] = std::move(starter);
}

std::vector<const ServiceDescription*> keptServices(const Instance& instance) {
  std::vector<const ServiceDescription*> kept;
  Starters& all = starters();
  std::lock_guard<std::mutex> guard(all.lock);
  for (const ServiceDescription& service : services()) {
    if (service.DWQConnectionIsAlwaysPrivileged && _QBDefaults::proxyUIDForUID(instance.realUID) != 0) continue;
    if (!service.isEnabled(instance)) continue;
    if (!all.byClass.count(service.className)) continue;
    kept.push_back(&service);
  }
  return kept;
}

dispatch::QoS serviceFloorQoS(dispatch::QoS caller) noexcept {
  return static_cast<uint8_t>(caller) >= 0x16 ? caller : dispatch::QoS::Default;
}

}  // namespace Quaybell::Daemon

using namespace Quaybell::Daemon;

void _QBDServiceStartAllServices() {
  static dispatch::OnceFlag once;
  dispatch::once(once, [] {
    _QBAssertRunningInServer(__PRETTY_FUNCTION__);
    _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
    const bool lightweight = defaults->isLightweightSystemServer();
    const std::vector<const ServiceDescription*> kept =
        keptServices({static_cast<uint32_t>(::getuid()), defaults->isInSyncBubble(), lightweight});
    std::string names;
    for (const ServiceDescription* service : kept) names += (names.empty() ? "" : ", ") + std::string(service->className);
    QB_LOG_DEFAULT(*_QBDefaultLog(), "Starting services: %{public}@", kr::makeString(names).get());

    Starters& all = starters();
    for (const ServiceDescription* service : kept) {
      kr::Ref<KRStringRef> name = defaults->serviceNameForConnectionType(service->connectionType, lightweight);
      if (!name) {
        const std::string text = "Failed to create DWQ service name for class " + std::string(service->className);
        Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "QBDService.cpp", text.c_str());
      }
      ServiceStarter starter;
      {
        std::lock_guard<std::mutex> guard(all.lock);
        starter = all.byClass[service->className];
      }
      const bool privileged = _QBDefaults::proxyUIDForUID(static_cast<uint32_t>(::geteuid())) == 0;
      std::shared_ptr<void> running = starter(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), privileged);
      if (!running) {
        const std::string text = "Failed to create DWQ listener for class " + std::string(service->className);
        Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "QBDService.cpp", text.c_str());
      }
      std::lock_guard<std::mutex> guard(all.lock);
      all.running.push_back(std::move(running));
    }
  });
}

dispatch::Block _QBServer_MakeServiceFloorBlock(dispatch::Block body) {
  return dispatch::makeBlock(dispatch::kBlockAssignCurrent, serviceFloorQoS(dispatch::currentQoS()), 0,
                             std::move(body));
}

void _QBDServiceSubmitQueued(const dispatch::Queue& queue, dispatch::Block body) {
  dwq_transaction_begin();
  queue.async(_QBServer_MakeServiceFloorBlock([body = std::move(body)]() mutable {
    body();
    dwq_transaction_end();
  }));
}
