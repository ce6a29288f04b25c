// The code-signature readers on arbitrary bytes (manifests, signatures and
// lone signature files come with the code, from anyone): no crash, and a
// manifest that parses serializes to one that parses. Sandbox extension
// tokens, which travel between processes as text, go through their parser too.
#include "Security/CodeManifest.h"
#include "System/Sandbox.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto manifest = sec::parseCodeManifest(bytes)) {
    if (!sec::parseCodeManifest(sec::serializeCodeManifest(*manifest))) std::abort();
  }
  (void)sec::parseManifestSignature(bytes);
  if (auto lone = sec::parseLoneSignature(bytes)) (void)sec::parseCodeManifest(lone->manifest);
  (void)sys::parseSandboxExtensionToken({reinterpret_cast<const char*>(data), size});
  return 0;
}
