// Parses arbitrary text as a version number: the parse of a string object
// must equal the parse of its bytes, and a version's text form must parse
// back to the same version.
#include <cstdlib>
#include <string>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBVersionNumber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const QBVersionNumber v = Quaybell::VersionNumber::FromCString(text.c_str());
  if (v.reserved != 0) std::abort();
  if (kr::Ref<KRStringRef> s = kr::makeString(text)) {
    if (_QBVersionNumberCompare(_QBGetVersionFromString(s), v) != kKRCompareEqualTo) std::abort();
  }
  if (kr::Ref<KRStringRef> form = Quaybell::VersionNumber::copyStringRepresentation(v)) {
    if (_QBVersionNumberCompare(_QBGetVersionFromString(form), v) != kKRCompareEqualTo) std::abort();
  } else if (v.major || v.minor || v.bugFix) {
    std::abort();
  }
  return 0;
}
