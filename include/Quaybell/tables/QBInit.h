// QBInit.h — the old public initialisation and termination functions.
//
// QBInit applies its flag bits in a fixed order: 0x400 (validate the
// database; its failure is returned at once), 0x20 (log registration
// errors), 0x40 (this process has no daemon), 0x10 (reset the database),
// 0x100 (seeding begun), 0x80 (seeding complete), 0x200 (ignore quarantine
// in this process). Flags of exactly 1 answer -4 and change nothing.
//
// In a process that has a daemon the reset and the seeded state are the
// daemon's to change: they are sent to its modify service as requests, which
// it grants or refuses; only the daemon itself or a process without one
// resets its store directly.
#pragma once

#include <atomic>

#include "Quaybell/base/QBBase.h"

enum : uint32_t {
  kQBInitResetDatabase = 0x10,
  kQBInitLogRegistrationErrors = 0x20,
  kQBInitNoServer = 0x40,
  kQBInitSeedingComplete = 0x80,
  kQBInitSeedingBegun = 0x100,
  kQBInitIgnoreQuarantine = 0x200,
  kQBInitValidateDatabase = 0x400,
};

// Whether registration errors are logged (read by registration).
QB_EXPORT extern std::atomic<bool> gLogRegistrationErrors;

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT OSStatus QBInit(uint32_t flags);
// Nothing to do here: -4.
QB_NODISCARD QB_EXPORT OSStatus QBTerm(void);
QB_NODISCARD QB_EXPORT OSStatus _QBSaveAndRefresh(void);

QB_EXTERN_C_END
