// Message digests over the engine's digest contexts.
#include "Security/YJDigest.h"

#include "DigestEngine.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sec::detail {

namespace {
// Computes message digests, either in one call or piece by piece through Hasher. One-shot calls
// borrow a context kept per thread and start it afresh each time, while a Hasher owns its context
// and can be interleaved with them. Engine digests are fetched once and shared by all threads.
// Functions with a status report failures; those that return a digest by value abort instead.
EVP_MD* fetch(const char* name) noexcept { return EVP_MD_fetch(nullptr, name, nullptr); }

struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};
}  // namespace

const EVP_MD* engineDigest(YJDigestAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case kYJDigestMD5: {
      // A function-local static is initialized once even when threads race here, and a failed
      // fetch stays null, so the algorithm then counts as unsupported.
      static const EVP_MD* md = fetch("MD5");
      return md;
    }
    case kYJDigestSHA1: {
      static const EVP_MD* md = fetch("SHA1");
      return md;
    }
    case kYJDigestSHA256: {
      static const EVP_MD* md = fetch("SHA256");
      return md;
    }
    case kYJDigestSHA512: {
      static const EVP_MD* md = fetch("SHA512");
      return md;
    }
    default:
      return nullptr;
  }
}

// One context per thread, freed at thread exit. A caller must finish its digest before calling
// anything else that uses this context, since the next user restarts it.
EVP_MD_CTX* threadDigestContext() noexcept {
  thread_local ThreadContext context;
  return context.ctx;
}

// Digests the parts as one joined message and writes the full digest, so out needs room for all of
// it. Null ctx or md gives false, which lets callers pass failed lookups straight in.
bool digestParts(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const std::span<const uint8_t>> parts,
                 uint8_t* out) noexcept {
  if (!ctx || !md || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return false;
  for (auto part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return false;
  }
  return EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
}

void engineFailure(const char* what) noexcept {
  std::fprintf(stderr, "crypto engine failure: %s\n", what);
  std::abort();
}

}  // namespace sec::detail

using namespace sec::detail;

YJStatus YJDigestOneShot(YJDigestAlgorithm algorithm, const void* data, size_t length, void* out) {
  if ((!data && length) || !out) return kYJParamError;
  // The caller's buffer is assumed to hold the algorithm's full digest. An unknown algorithm
  // yields size 0 here and is refused by sec::digest.
  return sec::digest(algorithm, {static_cast<const uint8_t*>(data), length},
                     {static_cast<uint8_t*>(out), YJDigestGetOutputSize(algorithm)});
}

namespace sec {

YJStatus digest(YJDigestAlgorithm algorithm, std::span<const uint8_t> data, std::span<uint8_t> out) noexcept {
  const EVP_MD* md = engineDigest(algorithm);
  if (!md || out.size() < YJDigestGetOutputSize(algorithm)) return kYJParamError;
  const std::span<const uint8_t> parts[] = {data};
  return digestParts(threadDigestContext(), md, parts, out.data()) ? kYJSuccess : kYJEngineError;
}

namespace {
template <class Out>
Out fixedDigest(YJDigestAlgorithm algorithm, std::span<const uint8_t> data) noexcept {
  Out out;
  // There is no status to return, and out is uninitialized until digest succeeds, so a failure
  // must not get past this line.
  if (digest(algorithm, data, out) != kYJSuccess) engineFailure("digest");
  return out;
}
}  // namespace

MD5Digest md5(std::span<const uint8_t> data) noexcept { return fixedDigest<MD5Digest>(kYJDigestMD5, data); }
SHA1Digest sha1(std::span<const uint8_t> data) noexcept { return fixedDigest<SHA1Digest>(kYJDigestSHA1, data); }
SHA256Digest sha256(std::span<const uint8_t> data) noexcept {
  return fixedDigest<SHA256Digest>(kYJDigestSHA256, data);
}
SHA512Digest sha512(std::span<const uint8_t> data) noexcept {
  return fixedDigest<SHA512Digest>(kYJDigestSHA512, data);
}

Hasher::Hasher(YJDigestAlgorithm algorithm) noexcept : algorithm_(algorithm) {
  const EVP_MD* md = engineDigest(algorithm);
  // An unsupported algorithm gets no context; update then does nothing and finish returns
  // kYJParamError.
  if (!md) return;
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_) engineFailure("digest context");
  failed_ = EVP_DigestInit_ex2(ctx_, md, nullptr) != 1;
}

Hasher::Hasher(Hasher&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)), failed_(other.failed_) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  // Without this test a self-move would free the context and then keep using it.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    failed_ = other.failed_;
  }
  return *this;
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

Hasher& Hasher::update(std::span<const uint8_t> data) noexcept {
  // The first failure sticks: later data is ignored and the next finish reports it.
  if (ctx_ && !failed_ && !data.empty()) failed_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1;
  return *this;
}

YJStatus Hasher::finish(std::span<uint8_t> out) noexcept {
  // Refused before the digest is ended, so the caller can retry with a larger buffer.
  if (!ctx_ || out.size() < outputSize()) return kYJParamError;
  bool ok = !failed_ && EVP_DigestFinal_ex(ctx_, out.data(), nullptr) == 1;
  // Restarts even after a failure, leaving the object ready for a new message.
  failed_ = EVP_DigestInit_ex2(ctx_, engineDigest(algorithm_), nullptr) != 1;
  return ok ? kYJSuccess : kYJEngineError;
}

std::vector<uint8_t> Hasher::finish() {
  std::vector<uint8_t> out(outputSize());
  if (finish(out) != kYJSuccess) out.clear();
  return out;
}

}  // namespace sec
