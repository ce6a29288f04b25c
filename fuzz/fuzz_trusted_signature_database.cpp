// The trusted-signature database over a file of any bytes: the user's data
// vault is the user's to write, so the file may be damaged or hand-made. The
// bytes become the database file; opening it must give a usable database or
// an error (a damaged file is made anew), and a usable one must store, find,
// refresh, trim and remove a signature, whatever rows the file brought.
// Nothing may crash, and a stored signature must be found.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FuzzCheck.h"
#include "Quaybell/security/QBTrustedSignature.h"

namespace {

const std::string& folder() {
  static const std::string path = [] {
    std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/qbfuzz-trust.XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = folder() + "/trusted.db";
  ::unlink(file.c_str());
  ::unlink((file + "-journal").c_str());
  if (FILE* out = std::fopen(file.c_str(), "wb")) {
    if (size) (void)!std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  kr::Ref<const RZError> error;
  auto db = _QBTrustedSignatureDatabase::initWithPath(file, &error);
  if (!db) {
    check(error);
    return 0;
  }
  const _QBTrustedSignature signature = _QBTrustedSignature::withString("0;h;fuzz");
  (void)db->isTrustedSignatureKnown(signature, &error);
  if (db->addTrustedSignature(signature, nullptr, &error)) {
    std::optional<bool> known = db->isTrustedSignatureKnown(signature, &error);
    check(!known || *known);
    db->updateTimestampForTrustedSignature(signature);
    db->trim();
    (void)db->removeTrustedSignature(signature, nullptr, &error);
  }
  return 0;
}
