// A template bundle whose Contents/Info.plist holds any bytes (a caller may
// write it before finalize): reading the bundle, validating it and reading
// its Info.plist never crash and never write anything, and every refusal is
// -50 (reading) or -10401 (validation).
#include "FuzzCheck.h"
#include "TemplateFuzzing.h"
#include "Platform/TestSupport.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Scratch {
  testsupport::TempDir dir;
  std::filesystem::path bundle = dir.path() / "Note.app";
  kr::Ref<KRURLRef> url;
  Scratch() {
    setenv("QB_ROOT", dir.path().c_str(), 1);
    setenv("HOME", "/home", 1);
    std::filesystem::create_directories(bundle / "Contents");
    url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, Quaybell::TemplateApps::makeString(bundle.string()).get(),
                                                  kKRURLPOSIXPathStyle, true));
  }
};

size_t entriesBelow(const std::filesystem::path& p) {
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(p); it != std::filesystem::recursive_directory_iterator();
       ++it)
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbfuzz::quietTemplateLog();
  static Scratch scratch;
  {
    std::ofstream out(scratch.bundle / "Contents/Info.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const size_t before = entriesBelow(scratch.dir.path());
  kr::Ref<const RZError> readError;
  kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(scratch.url, nullptr, nullptr, &readError);
  if (!app && readError) check(readError->code() == -50);
  kr::Ref<_QBTemplateApplication> probe = _QBTemplateApplication::initWithURL(scratch.url, nullptr, nullptr);
  check(probe);
  kr::Ref<const RZError> validationError;
  const bool valid = probe->validateTemplateApplicationBundle(nullptr, &validationError);
  if (!valid) check(validationError && validationError->code() == -10401);
  // Validation and reading check different keys (validation never looks at
  // the name, the UUID or the proxy host), so neither answer implies the other.
  (void)probe->infoPList(nullptr);
  check(entriesBelow(scratch.dir.path()) == before);
  return 0;
}
