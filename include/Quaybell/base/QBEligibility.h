// QBEligibility.h — what the daemon decides about eligibility questions that
// clients ask it on their own behalf. The per-process cache of answers is the
// engine's (base/QBEligibility.h).
#pragma once

#include <cstdint>

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// The answers of the platform's eligibility domains that mean eligible and
// not eligible (every other answer counts as not eligible too).
enum : uint64_t {
  kQBEligibilityAnswerNotEligible = 2,
  kQBEligibilityAnswerEligible = 4,
};

// The eligibility domain whose answer the daemon gives clients.
enum : uint64_t { kQBEligibilityDeputizedDomain = 122 };

// Whether the daemon answers the domain for a client: true only for
// kQBEligibilityDeputizedDomain. Outside the daemon an assertion failure.
QB_EXPORT Boolean _QBServer_AcquiesceToDeputizationForDomain(uint64_t domain);

QB_EXTERN_C_END
