// A store file from outside through the database dump: the bytes are written
// to a file, opened as a database, and dumped whole as text and as JSON (and
// with the store's own descriptions). A store that fails validation must end
// the dump with -10817 before any unit is read. Nothing may read outside the
// image, hang, or trap.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "VXStore/VXStore.h"
#include "database/QBDatabaseVisualization.h"
#include "Support/ScratchFolder.h"

namespace {

std::string scratchFile() {
  std::string folderText = qbtest::scratchPattern("fuzz_dump_store.XXXXXX");
  char* folder = folderText.data();
  const char* made = mkdtemp(folder);
  return made ? std::string(made) + "/store" : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    setenv("QB_NO_SERVER", "1", 1);
    return scratchFile();
  }();
  if (path.empty()) return 0;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  if (size) std::fwrite(data, 1, size, file);  // an empty input may come as a null pointer
  std::fclose(file);

  QBContext context{};
  kr::Ref<KRStringRef> pathString = kr::makeString(path);
  kr::Ref<const RZError> error;
  if (!_QBContextInitWithPath(&context, pathString.get(), &error)) return 0;
  FILE* sink = std::fopen("/dev/null", "w");
  for (_QBDisplayDataOptions options :
       {_QBDisplayDataOptions(0), _QBDisplayDataOptions(kQBDisplayDataJSON),
        _QBDisplayDataOptions(kQBDisplayDataRawTables | kQBDisplayDataShowEmptyValues)}) {
    kr::Ref<const RZError> dumpError;
    const bool sound = _VXStoreValidate(_QBDatabaseGetStore(context.db.get()), 3);
    const bool ok = _QBDisplayHumanReadableData(&context, sink, nullptr, nullptr, nullptr, options, &dumpError);
    check(ok == sound);
  }
  std::fclose(sink);
  _QBContextDestroy(&context);
  return 0;
}
