// Four-character codes from strings.
#include "Quaybell/base/QBFourCharCodes.h"

#include <algorithm>

#include "Kelvane/KRString.h"

// Packs up to four leading characters of a string, as Mac Roman bytes, into a big-endian code.
// Anything but a string, or a character that cannot be converted, gives 0.
OSType _QBGetRawOSTypeForPossibleString(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return 0;
  const KRStringRef string = static_cast<KRStringRef>(value);
  const KRIndex count = std::min<KRIndex>(KRStringGetLength(string), 4);
  uint8_t bytes[4] = {};
  KRIndex used = 0;
  // A loss byte of 0 stops at the first character without a Roman form.
  if (KRStringGetBytes(string, KRRangeMake(0, count), kKRStringEncodingMacRoman, 0, false, bytes, sizeof bytes, &used) !=
      count)
    return 0;
  // "TEXT" becomes 0x54455854; the shorter "ab" is padded with zero bytes to 0x61620000.
  return static_cast<OSType>(bytes[0]) << 24 | static_cast<OSType>(bytes[1]) << 16 |
         static_cast<OSType>(bytes[2]) << 8 | bytes[3];
}

OSType _QBGetOSTypeForPossibleString(KRTypeRef value) {
  constexpr OSType kUnknownCode = 0x3F3F3F3F;  // "????"
  const OSType code = _QBGetRawOSTypeForPossibleString(value);
  return code == kUnknownCode ? 0 : code;
}
