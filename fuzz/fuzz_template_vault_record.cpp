// A vault record file of any bytes, read for its template's UUID: no crash;
// a record that reads is a dictionary whose "version" holds 100 and whose
// "uuid" is exactly the UUID's canonical string; the object made from it has
// that UUID; nothing is written by reading.
#include "FuzzCheck.h"
#include "TemplateFuzzing.h"
#include "Kelvane/KRNumber.h"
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
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, KRSTR("0F4C5B0E-7E60-4C55-9C3A-2D5B8E9A1C11")));
  std::filesystem::path record;
  Scratch() {
    setenv("QB_ROOT", dir.path().c_str(), 1);
    setenv("HOME", "/home", 1);
    kr::Ref<KRURLRef> url = _QBTemplateApplication::templateApplicationFileURLInDataVault(uuid, nullptr);
    check(url);
    record = Quaybell::TemplateApps::textOf(Quaybell::TemplateApps::pathOf(url));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbfuzz::quietTemplateLog();
  static Scratch scratch;
  {
    std::ofstream out(scratch.record, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> read = _QBTemplateApplication::readFromDataVault(scratch.uuid, &error);
  check(read || error);
  if (read) {
    KRArrayRef versions = Quaybell::TemplateApps::asRZArray(KRDictionaryGetValue(read, KRSTR("version")));
    check(versions);
    int32_t format = 100;
    auto hundred = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &format));
    check(KRArrayContainsValue(versions, KRRangeMake(0, KRArrayGetCount(versions)), hundred.get()));
    check(KREqual(KRDictionaryGetValue(read, KRSTR("uuid")), Quaybell::TemplateApps::uuidString(scratch.uuid).get()));
    kr::Ref<_QBTemplateApplication> app =
        _QBTemplateApplication::newWithTemplateApplicationUUID(scratch.uuid, nullptr, nullptr);
    if (app) check(KREqual(app->applicationUUID(), scratch.uuid));
  }
  check(std::filesystem::file_size(scratch.record) == size);
  return 0;
}
