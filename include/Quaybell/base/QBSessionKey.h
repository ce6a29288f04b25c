// QBSessionKey.h — the key of a database session: a user ID and whether the
// session is the system's.
//
// A plain value. It travels as one 64-bit word: the user ID in the low 32
// bits, the system-session flag in bit 32. The system session's key is user 0
// with the flag set. Two keys are equal when both have the flag (whatever
// their user IDs) or neither has it and their user IDs are equal; hashing
// follows (1 for a system-session key, else the user ID).
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

typedef struct QBSessionKey {
  uint32_t uid;
  bool systemSession;
} QBSessionKey;

// A new string "QBSessionKey(system: %d uid: %d)" (owned).
QB_EXPORT KRStringRef _QBSessionKeyCopyDescription(QBSessionKey key);

QB_EXTERN_C_END

namespace Quaybell {

inline constexpr QBSessionKey kSystemSessionKey = {0, true};

inline constexpr uint64_t sessionKeyWord(QBSessionKey key) noexcept {
  return static_cast<uint64_t>(key.uid) | (key.systemSession ? uint64_t(1) << 32 : 0);
}
inline constexpr QBSessionKey sessionKeyFromWord(uint64_t word) noexcept {
  return QBSessionKey{static_cast<uint32_t>(word), ((word >> 32) & 1) != 0};
}
inline constexpr bool sessionKeysEqual(QBSessionKey a, QBSessionKey b) noexcept {
  return a.systemSession == b.systemSession && (a.systemSession || a.uid == b.uid);
}
inline constexpr uint64_t sessionKeyHash(QBSessionKey key) noexcept { return key.systemSession ? 1 : key.uid; }

}  // namespace Quaybell
