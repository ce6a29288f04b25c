// QBSessionASNInternal.h — the session subsystem's own interface of session
// identifiers and serial numbers: the own session, normalisation, the
// canonical number of this process, the real halves, wire arrays and debug
// texts.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/session/QBSessionASN.h"

#include <string>

// The own session and its attribute bits (0x1 root session, 0x10 graphic
// access), read once; a process whose session cannot be read is stopped.
QBSessionID GetOurQBSessionID();
uint32_t GetOurQBSessionAttributeBits();
// -1 → the own session; -2 → the own session when it has graphic access,
// else -2; everything else unchanged.
QBSessionID NormalizeQBSessionID(QBSessionID session);

// The packed form, except that the current-application number becomes
// 1 << 32 | getpid(): the form of every "asn" a client sends about itself.
uint64_t normalizedASN(QBSessionID session, KRTypeRef asn);

// The low half; 0 when not a serial number.
uint32_t GetPSNLow(KRTypeRef asn);
// The object unchanged; complains on standard error when it is not a serial
// number, or is null and null is not allowed.
KRTypeRef GetQBASNRef(KRTypeRef object, bool nullAllowed);

// The canonical number of this process, set once by the first successful
// check-in; valid only while getpid() is the process it was set in.
bool DoWeHaveACanonicalPSNForOurProcess();
uint32_t GetOurCanonicalPSNLowHalf();
// Sets the canonical number from a check-in result's "QBASN"; false when one
// is already set (a different one is then a fault of the daemon's).
bool QBSetCanonicalASNFromCheckIn(KRTypeRef asn);

// This process's aliases of itself resolved to its real number.
bool QBGetRealPSNHighAndLow(KRTypeRef asn, uint32_t* high, uint32_t* low);
void QBGetRealPSNHighAndLow(uint32_t& high, uint32_t& low) noexcept;

// Wire arrays of packed serial numbers.
dwq_object_t createDWQArrayOfRawASNs(KRTypeRef object);
dwq_object_t createDWQArrayOfNormalizedASNs(KRTypeRef object);
KRArrayRef copyKRArrayOfQBASNsWithRawASNsFromDWQObject(dwq_object_t object);

// Debug texts (logs only).
std::string psnAsString(uint32_t high, uint32_t low);
std::string psnAsString(KRTypeRef object);

namespace Quaybell::Session {
// Forgets the canonical number (tests only).
void resetCanonicalASNForTesting();
}  // namespace Quaybell::Session
