// KREnvironment.h — the one reader of environment variables for every
// platform layer.
//
// Guarantees:
// - A program that runs in the kernel's secure-execution mode (set-user-ID or
//   set-group-ID, or started with raised capabilities) sees no variable at
//   all: whoever starts it must not move its folders, change its logging or
//   stand in for its services. Every other program sees its environment.
// - The value is the environment's own string: valid until the variable is
//   changed. Thread-safe as the C library's environment is (no thread may
//   change the environment meanwhile).
#pragma once

#include "Kelvane/KRBase.h"

namespace kr::environment {

// The value of the variable, or null when it is unset or the program runs in
// secure-execution mode.
KR_EXPORT const char* value(const char* name) noexcept;

// Every "NAME=value" entry of the environment, ended by a null; an empty list
// when the program runs in secure-execution mode.
KR_EXPORT const char* const* entries() noexcept;

}  // namespace kr::environment
