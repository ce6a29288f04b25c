// RegistrationDaemon.h — this process as the daemon for the registration
// benchmarks: its database, its modify service, and bundle reading faked
// through its contract (the registration data is a fixed dictionary and the
// registration answers an existing unit with nothing new), with one
// registration request of a bundle in the daemon's folder.
#pragma once

#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "registration/QBBundleReadingServices.h"
#include "tables/QBDModifyService.h"

#include "DaemonProcess.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace benchdaemon {

// Made once, before the first benchmark runs (registrationDaemon()).
struct RegistrationDaemon {
  std::filesystem::path dir;
  QBDBExecutionContext* execution = nullptr;
  std::shared_ptr<Quaybell::ModifyDB::ModifyService> modify;
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  kr::Ref<KRDataRef> bookmark;
  kr::Ref<KRURLRef> url;

  RegistrationDaemon() {
    execution = becomeDaemon(&dir);
    std::filesystem::create_directories(dir / "Applications/Viewer.app");
    Quaybell::BundleReadingServices fakes;
    fakes._QBCreateRegistrationData = [](QBContext*, const QBRegistrationInfo*, KRURLRef, KRDictionaryRef,
                                         kr::Ref<KRArrayRef>*) -> kr::Ref<KRDictionaryRef> {
      static KRDictionaryRef data = KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                       &kKRTypeDictionaryValueCallBacks);
      return kr::Ref<KRDictionaryRef>(data);
    };
    fakes._QBServerItemInfoRegistration = [](QBContext*, const QBRegistrationInfo*, KRDataRef, KRDictionaryRef,
                                             KRDictionaryRef, uint32_t* unit, uint32_t*, Boolean* registeredNew,
                                             Boolean*) -> OSStatus {
      *unit = 0x10;
      *registeredNew = false;
      return 0;
    };
    Quaybell::Hooks<Quaybell::BundleReadingServices>::install(fakes);
    modify = Quaybell::ModifyDB::ModifyService::startForDaemon();
    if (!modify) {
      std::fprintf(stderr, "registration benchmark: no modify service\n");
      std::abort();
    }
    const std::string path = (dir / "Applications/Viewer.app").string();
    request->version = kQBRegistrationInfoVersion;
    request->action = kQBRegistrationActionRegisterBundle;
    request->bundleClass = 2;
    bookmark = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
    url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
  }
};
inline RegistrationDaemon& registrationDaemon() {
  static RegistrationDaemon* d = new RegistrationDaemon;
  return *d;
}

}  // namespace benchdaemon
