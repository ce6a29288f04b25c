// DigestEngine.h — the digest algorithms of the engine, looked up once per
// process, and one reusable digest context per thread.
#pragma once

#include "Security/YJBase.h"

#include "LazyCrypto.h"

#include <span>

namespace sec::detail {

// The engine's digest for the algorithm, fetched on first use and kept for
// the life of the process; null for an unknown algorithm.
const EVP_MD* engineDigest(YJDigestAlgorithm algorithm) noexcept;

// A context owned by the calling thread, for one-shot work that finishes
// before the call returns. Null only when the engine cannot allocate one.
EVP_MD_CTX* threadDigestContext() noexcept;

// Runs init, update over each part, and final on ctx. out must hold the
// digest's size.
bool digestParts(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const std::span<const uint8_t>> parts,
                 uint8_t* out) noexcept;

// Ends the process on a failure of the engine where the interface has no way
// to report one (the engine fails only when memory runs out).
[[noreturn]] void engineFailure(const char* what) noexcept;

}  // namespace sec::detail
