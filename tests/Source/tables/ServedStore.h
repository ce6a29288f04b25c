// ServedStore.h — a daemon's read service in this process (on a service
// folder of its own) serving a scratch store, so that contexts this process
// opens map it; the store is served as it is when the first context opens.
// Ends the service and forgets the client's database at the end. The modify
// service's connection is forgotten at the start and at the end: lookups in
// the served store ask the daemon to re-register or unregister bundles by
// their units in this store, and a connection made before (to the daemon a
// test program runs on another service base) would carry those requests to
// that daemon, whose units are other bundles. Needs no GoogleTest, so the
// benchmarks use it too.
#pragma once

#include <memory>
#include <string>

#include "Kelvane/KRURL.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "Source/tables/ScratchDatabase.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "tables/QBDModifyServiceClient.h"

namespace tablestest {

class ServedStore {
 public:
  // False when the service could not start.
  bool start(ScratchDatabase& db, uint32_t status = 0x100) {
    Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
    node_ = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp/store-file"), kKRURLPOSIXPathStyle, false));
    Quaybell::MapDB::ReadService::Source source;
    source.status = [status] { return status; };
    source.store = [this, &db] { return Quaybell::MapDB::serveStore(db.store(), node_.get()); };
    source.peerMayMap = [](const RZDWQConnection&) { return true; };
    const std::string name(kr::utf8(__QBDefaultsGetSharedInstance()->serviceNameForConnectionType(0).get()));
    service_ = Quaybell::MapDB::ReadService::start(name, std::move(source));
    return bool(service_);
  }
  ~ServedStore() {
    if (service_) service_->invalidate();
    _QBContextInvalidate();
    QBResetDatabaseKnownAvailable(nullptr);
    Quaybell::MapDB::ReadClient::forDomain(nullptr).dropConnection(nullptr);
    Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
  }

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv base_{"QBD_SERVICE_BASE", dir_.path().c_str()};
  kr::Ref<KRURLRef> node_;
  std::shared_ptr<Quaybell::MapDB::ReadService> service_;
};

}  // namespace tablestest
