// Executable recognition on arbitrary file contents (a bundle's executable is
// outside input): no crash, no read outside the file, and only well-formed
// answers — UUIDs in their 36-character form, slices of known CPU types.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "bundlereading/QBExecutableFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);  // the unknown-CPU lines
  (void)quiet;
  const int fd = memfd_create("executable", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  kr::Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRMutableArrayRef> slices = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  bool notRecognised = false;
  _QBParseLoadCommands(fd, static_cast<off_t>(size), dictionary, slices, &notRecognised);
  close(fd);
  if (KRTypeRef uuids = KRDictionaryGetValue(dictionary, KRSTR("HXOUUIDs")))
    for (KRIndex i = 0; i < KRArrayGetCount(static_cast<KRArrayRef>(uuids)); ++i)
      if (KRStringGetLength(static_cast<KRStringRef>(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(uuids), i))) != 36)
        std::abort();
  (void)_QBSliceMaskForSliceArray(slices);
  if (notRecognised && KRArrayGetCount(slices) != 0) std::abort();
  return 0;
}
