// Quarantine properties from outside: serialised property dictionaries (as
// other processes hand them over) and the platform records of files (their
// extended attributes, written by any program of the user). Only dictionaries
// come back from bytes, what comes back serialises to an equal dictionary,
// and a record reads without a crash into values of the kinds the property
// dictionary defines. The events database this reads lives in a scratch
// platform root of the target's own.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Quaybell/security/QBQuarantine.h"
#include "System/Quarantine.h"
#include "security/QBQuarantine.h"
#include "Support/ScratchFolder.h"

namespace {

void useScratchRoot() {
  static const bool made = [] {
    static std::string patternText = qbtest::scratchPattern("qbfuzz-quarantine.XXXXXX");
    static char* pattern = patternText.data();
    if (!mkdtemp(pattern)) return false;
    setenv("QB_ROOT", pattern, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(pattern, ignored);
    });
    return true;
  }();
  (void)made;
}

bool isKind(KRTypeRef value, KRTypeID kind) { return value && KRGetTypeID(value) == kind; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  useScratchRoot();
  if (KRDictionaryRef parsed = _QBQuarantinePropertiesCreateWithBytes(nullptr, data, KRIndex(size))) {
    check(KRGetTypeID(parsed) == KRDictionaryGetTypeID());
    if (KRDataRef again = _QBQuarantinePropertiesCreateData(nullptr, parsed)) {
      KRDictionaryRef back =
          _QBQuarantinePropertiesCreateWithBytes(nullptr, KRDataGetBytePtr(again), KRDataGetLength(again));
      check(back && KREqual(back, parsed));
      KRRelease(back);
      KRRelease(again);
    }
    KRRelease(parsed);
  }

  qtn_file_t record = qtn_file_alloc();
  const int result = qtn_file_init_with_data(record, data, size);
  Boolean quarantined = false;
  KRDictionaryRef properties = nullptr;
  const OSStatus status = Quaybell::security::_QBCopyQuarantineFilePropertiesWithPOSIXErrorCode(
      record, nullptr, result, &quarantined, &properties);
  if (status == 0) {
    check(properties != nullptr);
    if (KRTypeRef agent = KRDictionaryGetValue(properties, kQBQuarantineAgentNameKey))
      check(isKind(agent, KRStringGetTypeID()));
    if (KRTypeRef time = KRDictionaryGetValue(properties, kQBQuarantineTimeStampKey))
      check(isKind(time, KRDateGetTypeID()));
    if (KRTypeRef event = KRDictionaryGetValue(properties, KRSTR("QBQuarantineEventIdentifier"))) {
      check(isKind(event, KRStringGetTypeID()));
      const std::string_view text = kr::utf8(static_cast<KRStringRef>(event));
      check(!text.empty() && text.find_first_of(std::string_view(";|\0", 3)) == std::string_view::npos);
    }
    if (!quarantined) check(result != 0 || (qtn_file_get_flags(record) & QTN_FLAG_USER_APPROVED));
    KRRelease(properties);
  }
  qtn_file_free(record);
  return 0;
}
