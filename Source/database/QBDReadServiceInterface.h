// QBDReadServiceInterface.h — the interface of the daemon's read service
// "mapdb" and of its blocking-fetch listener, each as one table (selector,
// classes of each argument and reply argument, handler), shared by the
// daemon's side (QBDReadService.h) and the client's (QBDReadServiceClient.h).
//
// Wire form (remote objects, OstrabaseIPC/RZDWQConnection.h):
//   read service "_QBDReadService" (named service of connection type 0)
//     getServerStatusWithCompletionHandler:  reply (status word)
//     getSeedingProgressWithCompletionHandler:  reply (items registered or
//         tried, items found so far) of the seeding that runs; 0 and 0 when
//         none runs.
//     getServerStoreNonBlockingWithCompletionHandler:
//         reply (store, node, endpoint, manual rebuild, error): while the
//         daemon seeds no store and no node but the endpoint of the
//         blocking-fetch listener; otherwise the store and the URL of its
//         file, or an error.
//     getEligibilityAnswerForDomain:withCompletionHandler:  (domain number)
//         reply (answer number or none, error or none): the daemon's cached
//         eligibility answer of domain 122 for a peer that may map the
//         database; -50 for any other domain, -54 for such a peer.
//     getSystemContentStoreWithCompletionHandler:  reply (store, node,
//         error): the system-content copy of the database (the store file
//         the daemon writes after seeding) for a peer that may map the
//         database; -54 "process may not map database" for any other, the
//         opening's error when there is no such file.
//     getPreferredAppMarketplacesWithCompletion:  reply (array of strings or
//         none, error): always none and -4, this platform keeps no preferred
//         marketplaces.
//   blocking-fetch listener "QBDatabaseBlockingFetchInterface" (anonymous)
//     getServerStoreBlockingWithCompletionHandler:  reply (store, node,
//         error), sent once seeding has ended.
// A store travels as the descriptor of a sealed memory file of its image
// (RZDWQFileDescriptor), which the client maps read-only; the node is a file
// URL.
//
// A subsystem above the database adds its requests of the read service to
// readServiceTable() when the library installs its bodies (QBServiceTable.h).
#pragma once

#include "QBMapDBDomain.h"

#include "base/QBServiceTable.h"

namespace Quaybell::MapDB {

class ReadService;

inline constexpr const char* kServiceName = "mapdb";
inline constexpr const char* kGetServerStatus = "getServerStatusWithCompletionHandler:";
inline constexpr const char* kGetSeedingProgress = "getSeedingProgressWithCompletionHandler:";
inline constexpr const char* kGetServerStoreNonBlocking = "getServerStoreNonBlockingWithCompletionHandler:";
inline constexpr const char* kGetServerStoreBlocking = "getServerStoreBlockingWithCompletionHandler:";
inline constexpr const char* kGetEligibilityAnswerForDomain = "getEligibilityAnswerForDomain:withCompletionHandler:";
inline constexpr const char* kGetSystemContentStore = "getSystemContentStoreWithCompletionHandler:";
inline constexpr const char* kGetPreferredAppMarketplaces = "getPreferredAppMarketplacesWithCompletion:";
// What a peer that may not map the database is told it lacks.
inline constexpr const char* kMayMapDatabaseEntitlement = "com.orvane.private.stratabase.canmapqbdatabase";

// The session status bits the service and its clients read.
inline constexpr uint32_t kStatusSeeding = 0x80;
inline constexpr uint32_t kStatusManualRebuild = 0x400;

// The tables, made on first use and never freed.
ServiceTable<ReadService>& readServiceTable();
ServiceTable<ReadService>& blockingFetchTable();

// The interfaces without handlers (a client's remote interfaces).
kr::Ref<RZDWQInterface> makeReadServiceInterface();
// The read service as its clients see it ("_QBDReadService", connection type 0).
const QBDServiceClass& readServiceClass();
kr::Ref<RZDWQInterface> makeBlockingFetchInterface();

}  // namespace Quaybell::MapDB
