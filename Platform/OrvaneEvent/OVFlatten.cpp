// The flattened form: a 16-byte header and the descriptor's data.
//
//   0  "OVfd"            magic
//   4  u16 version       1
//   6  u16 reserved      0
//   8  u32 type
//  12  u32 length        of the data that follows, at most kOVMaxDataLength
//  16  data              (a list, record or event in the item form)
//
// Little-endian. Flattening writes only what unflattening takes. A blob of
// another version, with a length other than the bytes
// given, or whose data is not sound for its type (OVFormat.h) is refused.
#include "OVFormat.h"

namespace {

constexpr uint32_t kMagic = OV_FOURCC('O', 'V', 'f', 'd');
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 16;

struct Header {
  uint32_t magic;
  uint16_t version;
  uint16_t reserved;
  uint32_t type;
  uint32_t length;
};
static_assert(sizeof(Header) == kHeaderSize);

}  // namespace

extern "C" {

OVSize OVSizeOfFlattenedDesc(const OVDesc* theDesc) {
  if (!theDesc) return 0;
  return OVSize(kHeaderSize + ov::bytesOf(theDesc).size());
}

OSStatus OVFlattenDesc(const OVDesc* theDesc, char* buffer, OVSize bufferSize, OVSize* actualSize) {
  if (!theDesc || !buffer || bufferSize < 0) return kOVParamErr;
  const std::string_view data = ov::bytesOf(theDesc);
  if (data.size() > kOVMaxDataLength) return kOVParamErr;
  // Only what unflattening would take is written: a descriptor whose items
  // add up past the bounds, or whose data was made by hand, is refused here
  // rather than by its receiver.
  uint32_t budget = kOVMaxItemCount;
  if (OSErr err = ov::validate(theDesc->descriptorType, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0,
                               budget))
    return err;
  const size_t total = kHeaderSize + data.size();
  if (size_t(bufferSize) < total) return kOVBufferTooSmallErr;
  const Header header{kMagic, kVersion, 0, theDesc->descriptorType, uint32_t(data.size())};
  std::memcpy(buffer, &header, sizeof header);
  if (!data.empty()) std::memcpy(buffer + kHeaderSize, data.data(), data.size());
  if (actualSize) *actualSize = OVSize(total);
  return kOVNoErr;
}

OSStatus _OVUnflattenDescFromBytes(const void* buffer, OVSize length, OVDesc* result) {
  if (!result) return kOVParamErr;
  OVInitializeDesc(result);
  if (!buffer || length < OVSize(kHeaderSize)) return kOVCorruptDataErr;
  Header header;
  std::memcpy(&header, buffer, sizeof header);
  if (header.magic != kMagic) return kOVCorruptDataErr;
  if (header.version != kVersion) return header.version > kVersion ? kOVNewerVersionErr : kOVCorruptDataErr;
  if (header.reserved != 0 || header.length > kOVMaxDataLength) return kOVCorruptDataErr;
  if (size_t(length) - kHeaderSize != header.length) return kOVCorruptDataErr;
  const auto* data = static_cast<const uint8_t*>(buffer) + kHeaderSize;
  if (header.type == kOVTypeNull) return header.length == 0 ? kOVNoErr : kOVCorruptDataErr;
  uint32_t budget = kOVMaxItemCount;
  if (OSErr err = ov::validate(header.type, data, header.length, 0, budget)) return err;
  return ov::makeDesc(header.type, data, header.length, result);
}

OSStatus OVUnflattenDescFromBytes(const void* buffer, OVSize length, OVDesc* result) {
  return _OVUnflattenDescFromBytes(buffer, length, result);
}

}  // extern "C"
