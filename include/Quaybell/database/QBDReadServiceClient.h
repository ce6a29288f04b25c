// QBDReadServiceClient.h — a client's fetch of the daemon's store through
// the read service "mapdb", and the questions a client asks it.
//
// - The fetch runs on the calling thread. A request that the daemon answers
//   at once (status, non-blocking fetch) waits at most a few seconds: a
//   daemon that is alive but stopped is then treated as gone. While the
//   daemon seeds, the fetch blocks until seeding ends, inside one of the four
//   functions named after why the thread waits (so that a backtrace says
//   it); the daemon's death ends that wait.
// - The answer of "available" is remembered per session key until it is
//   forgotten (QBResetDatabaseKnownAvailable); a successful fetch records it.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "VXStore/VXStore.h"

class _QBDServiceDomain;

QB_EXTERN_C_BEGIN

// Fetches the daemon's store for the domain (NULL: the default domain). With
// kQBDatabaseContextAccessOptionIfAvailable it never waits for seeding. On
// success the store (owned, read-only) and the URL of its file, and the
// domain's database is known to be available. Up to 10 tries; see the source
// for when it gives up earlier.
QB_NODISCARD QB_EXPORT Boolean _QBCopyServerStore(const _QBDServiceDomain* domain,
                                                  QBDatabaseContextAccessOptions options, kr::Ref<KRURLRef>* outNode,
                                                  kr::Ref<VXStoreRef>* outStore, kr::Ref<const RZError>* outError);

// Whether the database of the domain is available without waiting: asks the
// daemon's status unless the process already knows it is.
QB_EXPORT Boolean _QBIsDatabaseAvailable(const _QBDServiceDomain* domain);
// Forgets that the domain's database is known to be available.
QB_EXPORT void QBResetDatabaseKnownAvailable(const _QBDServiceDomain* domain);

// The daemon's status word for the default domain; 0 when no reply comes.
QB_EXPORT uint32_t _QBGetStatus(void);
// The daemon's status word for the default domain and, while it seeds, how
// far the seeding has come (items registered or tried, and found so far; 0
// and 0 otherwise). False when the daemon did not answer.
QB_NODISCARD QB_EXPORT Boolean _QBCopyServerStatusAndSeedingProgress(uint32_t* outStatus, uint64_t* outSeeded,
                                                                     uint64_t* outTotal);

// The blocking fetch, each under a name that says why the thread waits:
// each only sends the blocking request through `proxy` with `reply`.
QB_EXPORT void __QUAYBELL_IS_RESEEDING_ITS_DATABASE_AND_MAY_BLOCK__(const RZDWQRemoteObjectProxy* proxy,
                                                                 const RZDWQReplyBlock* reply, int unused,
                                                                 Boolean manualRebuild);
QB_EXPORT void __QUAYBELL_IS_RESEEDING_ITS_DATABASE_DUE_TO_A_MANUAL_REBUILD_AND_MAY_BLOCK__(
    const RZDWQRemoteObjectProxy* proxy, const RZDWQReplyBlock* reply, int unused, Boolean manualRebuild);
QB_EXPORT void __QUAYBELL_IS_WAITING_ON_THE_MAIN_QUEUE_DUE_TO_A_MANUAL_REBUILD__(const RZDWQRemoteObjectProxy* proxy,
                                                                              const RZDWQReplyBlock* reply, int unused,
                                                                              Boolean manualRebuild);
QB_EXPORT void __QUAYBELL_WAS_ASKED_TO_PERFORM_BLOCKING_IO_ON_THE_MAIN_QUEUE__(const RZDWQRemoteObjectProxy* proxy,
                                                                            const RZDWQReplyBlock* reply, int unused,
                                                                            Boolean manualRebuild);

QB_EXTERN_C_END
