// The visualization archive reader over any bytes: every record the reader
// hands over must be well formed, a damaged archive must end with an error,
// and every description read must encode and read back to an equal text.
// Nothing may read outside the bytes, hang, or trap.
#include <cstdio>
#include <string>

#include "FuzzCheck.h"
#include "VXStore/VXVisualizationArchive.h"

namespace {

struct Delegate final : _VXVisualizationUnarchiverDelegate {
  bool visualizationUnarchiverDidReadCatalog(VXStoreTableID) override { return true; }
  bool visualizationUnarchiverDidReadUnit(VXStoreUnitID, VXStoreTableID, KRStringRef summary,
                                          const RZMutableAttributedString* description) override {
    if (summary) (void)kr::utf8(summary);
    if (description) {
      std::string bytes;
      _VXAppendArchivedText(bytes, description);
      kr::Ref<RZMutableAttributedString> back;
      const size_t used =
          _VXReadArchivedText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back);
      check(used == bytes.size());
      check(back && back->equals(*description));
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!in) return 0;
  Delegate delegate;
  kr::Ref<const RZError> error;
  std::unique_ptr<_VXVisualizationUnarchiver> reader =
      _VXVisualizationUnarchiver::initForReadingWithFileHandle(in, true, &delegate, &error);
  check(reader != nullptr);
  if (!reader->readAllUnitsReturningError(&error)) check(error != nullptr);
  return 0;
}
