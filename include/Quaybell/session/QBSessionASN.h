// QBSessionASN.h — login-session identifiers and the session interface of
// application serial numbers: special numbers, packing, comparison.
//
// A serial number ("ASN") names a running application by two 32-bit halves:
// (0, n) a number the session daemon assigned, (1, p) the process p, anything
// with another high half is invalid. Three special numbers exist once per
// process: (0, 0) no application, (0, 1) the session's system process and
// (0, 2) this process, whatever its real number. The packed form, used for
// every "asn" of the session protocol, is high << 32 | low; anything that is
// not a serial number packs to 0.
//
// Sessions: -1 is the caller's own session, -2 the caller's own session when
// it has graphic access (else it stays -2), -4 all sessions, 0 none.
#pragma once

#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"

#include <stdint.h>
#include <sys/types.h>

typedef int32_t QBSessionID;

enum : QBSessionID {
  kQBSessionNone = 0,
  kQBSessionCaller = -1,
  kQBSessionCallerWithGraphicAccess = -2,
  kQBSessionAll = -4,  // not a status
};

QB_EXTERN_C_BEGIN

QB_EXPORT QBASNRef _QBASNCreateWithPid(KRAllocatorRef allocator, pid_t pid);
QB_EXPORT QBASNRef _QBASNCreateWithUInt64(KRAllocatorRef allocator, uint64_t packed);
// The same halves; (0, 0) when `asn` is not a serial number.
QB_EXPORT QBASNRef _QBASNCreateCopy(KRAllocatorRef allocator, KRTypeRef asn);
QB_EXPORT uint64_t _QBASNToUInt64(KRTypeRef asn);

// The static current-application number, not retained.
QB_EXPORT QBASNRef _QBGetCurrentApplicationASN(void);
// The static (0, 2), (0, 0) and (0, 1) numbers, retained.
QB_EXPORT QBASNRef _QBCopyCurrentApplicationASN(void);
QB_EXPORT QBASNRef _QBCopyNULLApplicationASN(void);
QB_EXPORT QBASNRef _QBCopySystemApplicationASN(void);
// Present so that the symbol exists; a client that calls it is stopped.
[[noreturn]] QB_EXPORT void _QBASNReturnASNForPIDFromWithinStratabased(void);

// 0 when `a` and `b` name the same application; otherwise nonzero, and the
// order of an unequal pair is stable. Either null or not a serial number:
// -1 or 1 by address order. May ask the session's page or its daemon.
QB_EXPORT int32_t _QBCompareASNs(QBSessionID session, KRTypeRef a, KRTypeRef b);
QB_EXPORT int32_t _QBCompareASNsLong(QBSessionID session, uint32_t h1, uint32_t l1, uint32_t h2, uint32_t l2);

QB_EXTERN_C_END
