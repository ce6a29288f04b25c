// QBSharedMemory.h — the shared memory page of a login session: the session
// daemon's one-writer, many-reader publication of the session's running
// applications and session-wide values.
//
// The page (host byte order) is a 144-byte header and 810 application slots
// of 72 bytes, 58,464 bytes in all, in memory rounded up to the system page
// size. The session daemon creates it (_QBSharedMemoryPageCreate: a sealed
// memory file that only the creator's mapping can write) and is its only
// writer, through the writers below; every client maps it read-only.
//
// Readers take no lock and never wait. A reader answers only from a page of
// version 260 that no writer is inside (lock count 0), and only from a slot
// whose information seed was nonzero and unchanged across the read; every
// field is read with an atomic load and every count is clamped to 810. A
// writer that changes a slot's content gives it a new information seed, and
// one that adds, removes or reorders slots does so between _QBSharedMemoryLock
// and _QBSharedMemoryUnlock and bumps the seeds that describe the change.
//
// Every accessor takes the page reference first: with a NULL reference (or a
// page object that has no page) a getter returns 0 and a setter does nothing.
#pragma once

#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBSessionASN.h"
#include "System/AuditToken.h"

#include <stdint.h>

typedef const struct __QBSharedMemory* QBSharedMemoryRef;

QB_EXTERN_C_BEGIN

// ---- Page objects ----

// A new page of the session (owned), or NULL. Writer side.
QB_EXPORT QBSharedMemoryRef _QBSharedMemoryPageCreate(QBSessionID session);
// The session's page (owned), from this process's cache or, with fetchIfNeeded,
// fetched from the session daemon; NULL when the session resolves to 0 or no
// page could be had.
QB_EXPORT QBSharedMemoryRef _QBSharedMemoryCopyForSessionID(QBSessionID session, Boolean fetchIfNeeded);
// Drops the cached page of the session, or every cached page for -4. The
// session is not resolved first. References held elsewhere stay usable.
QB_EXPORT void _QBSharedMemoryInvalidateCachedSharedMemoryPages(QBSessionID session);
QB_EXPORT KRTypeID _QBSharedMemoryGetTypeID(void);
// The page memory this process reads (NULL for a NULL reference or no page).
QB_EXPORT void* _QBSharedMemoryGetPagePtr(QBSharedMemoryRef page);
// The memory file of a page this process created (the creator's; not to be
// closed), or -1: what the session daemon hands its clients.
QB_EXPORT int _QBSharedMemoryGetMemoryFileDescriptor(QBSharedMemoryRef page);
// The address of the session's page in this process (fetched if needed), or 0.
QB_EXPORT uintptr_t _QBDebugGetSharedMemoryPageAddress(QBSessionID session);
// Always -50.
QB_NODISCARD QB_EXPORT OSStatus _QBGetSharedMemoryPageInfoTEST(void);

// ---- Header ----

QB_EXPORT uint32_t _QBSharedMemoryGetVersion(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetSize(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetSessionID(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetLockCount(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetDebugLevel(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetDebugLevel(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetChangeCount(QBSharedMemoryRef page);

QB_EXPORT uint32_t _QBSharedMemoryGetFrontApplicationASNSeed(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemoryBumpFrontApplicationASNSeed(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetMenuBarOwnerASNSeed(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemoryBumpMenuBarOwnerASNSeed(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetApplicationListSeed(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemoryBumpApplicationListSeed(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetPendingApplicationListSeed(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemoryBumpPendingApplicationListSeed(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetVisibleApplicationListSeed(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemoryBumpVisibleApplicationListSeed(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetApplicationInformationSeed(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemoryBumpApplicationInformationSeed(QBSharedMemoryRef page);

// Setting the front or menu-bar owner's low half also bumps its seed.
QB_EXPORT uint32_t _QBSharedMemoryGetFrontASNLow(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetFrontASNLow(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetMenuBarOwnerASNLow(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetMenuBarOwnerASNLow(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetSystemProcessASNLow(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetSystemProcessASNLow(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetSessionLauncherASNLow(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetSessionLauncherASNLow(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetLaunchProgressFlags(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetLaunchProgressFlags(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetLaunchProgressUserActivityCount(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemoryIncrementLaunchProgressUserActivityCount(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetPXSSessionID(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetPXSSessionID(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetNextAppToBringForwardASNLow(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetNextAppToBringForwardASNLow(QBSharedMemoryRef page, uint32_t value);
// The mode's index into "Normal", "ContentSuppressed", "ContentHidden",
// "AllSuppressed", "AllHidden"; 0xFFFFFFFF for a mode of no name.
QB_EXPORT uint32_t _QBSharedMemoryGetSystemUIPresentationMode(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetSystemUIPresentationMode(QBSharedMemoryRef page, KRStringRef mode);
// The stored mode's name (not retained / retained), NULL for an index above 4.
QB_EXPORT KRStringRef _QBSharedMemoryGetSystemUIPresentationModeStrRef(QBSharedMemoryRef page);
QB_EXPORT KRStringRef _QBSharedMemoryCopySystemUIPresentationModeStrRef(QBSharedMemoryRef page);
QB_EXPORT uint32_t _QBSharedMemoryGetMetaInformationFlags(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetMetaInformationFlags(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetSystemUIPresentationOptions(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetSystemUIPresentationOptions(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetExpectedFrontApplicationASNLow(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetExpectedFrontApplicationASNLow(QBSharedMemoryRef page, uint32_t value);
QB_EXPORT uint32_t _QBSharedMemoryGetApplicationListCount(QBSharedMemoryRef page);
QB_EXPORT void _QBSharedMemorySetApplicationListCount(QBSharedMemoryRef page, uint32_t count);
// True when the application count is at most 810.
QB_EXPORT Boolean _QBSharedMemoryIsApplicationInformationUsable(QBSharedMemoryRef page);

// ---- The writer's lock ----

QB_EXPORT void _QBSharedMemoryLock(QBSharedMemoryRef page);
// Does nothing when the lock count is 0.
QB_EXPORT void _QBSharedMemoryUnlock(QBSharedMemoryRef page);
// Version 260 and a nonzero lock count (false for NULL or no page).
QB_EXPORT Boolean _QBSharedMemoryIsLocked(QBSharedMemoryRef page);
// False for NULL; true for no page, another version or a zero lock count.
QB_EXPORT Boolean _QBSharedMemoryIsUnlocked(QBSharedMemoryRef page);

// ---- Slots ----

// The slot of that serial-number low half among the first min(count, 810)
// slots. Not found, torn or locked: false and 0 in every output. Found: the
// outputs (0 when the slot is marked invalid) and whether it is valid.
QB_EXPORT Boolean _QBSharedMemoryGetApplicationInformation(QBSharedMemoryRef page, uint32_t asnLow, uint32_t* infoSeed,
                                                           uint32_t* flags, uint32_t* position, int32_t* pid);
// The same by process identifier; the low half is given even for an invalid slot.
QB_EXPORT Boolean _QBSharedMemoryGetApplicationInformationForPid(QBSharedMemoryRef page, int32_t pid, uint32_t* asnLow,
                                                                 uint32_t* infoSeed, uint32_t* flags,
                                                                 int32_t* pidVersion, uint32_t* position);
// Slot number index. False for an index past the count, a locked page or a
// torn slot (outputs untouched); otherwise the outputs are filled and the
// answer is whether the slot is valid and the application-list seed (and,
// when the position is asked for, the visible-application-list seed) did not
// change during the read.
QB_EXPORT Boolean _QBSharedMemoryGetIndexedApplicationInformation(QBSharedMemoryRef page, uint32_t index,
                                                                  uint32_t* asnLow, uint32_t* infoSeed,
                                                                  uint32_t* flags, uint32_t* position, int32_t* pid,
                                                                  int32_t* pidVersion);
QB_EXPORT Boolean _QBSharedMemoryGetIndexedApplicationAdditionalInformation(
    QBSharedMemoryRef page, uint32_t index, uint32_t* asnLow, uint32_t* infoSeed, uint32_t* flags,
    uint64_t* bundleIdentifierHash, uint64_t* additional1, int32_t* additional2, uint64_t* additional3,
    int32_t* additional4, uint64_t* additional5);

// Rewrites the existing slot whose low half is the low 32 bits of asn, inside
// a write; the process identifier and its version come from the token; a
// NULL pointer stores 0. Never adds a slot; answers whether one was found.
QB_EXPORT Boolean _QBSharedMemorySetApplicationInformationFromToken(
    QBSharedMemoryRef page, uint64_t asn, const uint32_t* infoSeed, const uint32_t* flags, const uint32_t* position,
    const uint64_t* bundleIdentifierHash, const uint64_t* additional1, const int32_t* additional2,
    const uint64_t* additional3, const int32_t* additional4, const uint64_t* additional5, audit_token_t token);
// Writes slot number index (below 810) by value; changes no lock count.
QB_EXPORT void _QBSharedMemorySetIndexedApplicationInformation(QBSharedMemoryRef page, uint32_t index, uint32_t asnLow,
                                                               uint32_t infoSeed, uint32_t flags, uint16_t position,
                                                               uint32_t pid, uint32_t pidVersion,
                                                               uint64_t bundleIdentifierHash, uint64_t additional1,
                                                               uint32_t additional2, uint64_t additional3,
                                                               uint32_t additional4, uint64_t additional5);
// Zeroes slot number index (below 810).
QB_EXPORT void _QBSharedMemoryClearIndexedApplicationInformation(QBSharedMemoryRef page, uint32_t index);

// ---- Session-level values (each resolves the session and fetches its page; 0 without one) ----

QB_EXPORT uint32_t _QBGetFrontApplicationSeed(QBSessionID session);
QB_EXPORT uint32_t _QBGetMenuBarOwnerApplicationSeed(QBSessionID session);
QB_EXPORT uint32_t _QBGetApplicationListSeed(QBSessionID session);
QB_EXPORT uint32_t _QBGetVisibleApplicationListSeed(QBSessionID session);
// The header's application-information seed for a NULL asn, else that of the
// application's slot.
QB_EXPORT uint32_t _QBGetApplicationInformationSeed(QBSessionID session, QBASNRef asn);

// Whether the application runs in the session: from the page when it knows,
// else from the session daemon.
QB_EXPORT Boolean _QBIsApplicationRunning(QBSessionID session, QBASNRef asn);

QB_EXTERN_C_END
