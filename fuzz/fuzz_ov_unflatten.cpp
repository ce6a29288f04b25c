// The event library's flattened form and its coercions, over any bytes.
//
// Unflattening must refuse or succeed without a crash; what it accepts
// flattens back to exactly the same bytes (the form is canonical), can be
// described, walked item by item and read as every type. The same bytes, cut
// into a source type, a desired type and a value, are coerced as a
// descriptor from outside would be.
#include "OrvaneEvent/OV.h"

#include "Kelvane/KRBase.h"

#include <cstring>
#include <string>

#include "FuzzCheck.h"

namespace {

const DescType kTypes[] = {
    kOVTypeNull,      kOVTypeWildCard, kOVTypeList,       kOVTypeRecord,  kOVTypeEvent,
    kOVTypeType,      kOVTypeEnumerated, kOVTypeKeyword,  kOVTypeBoolean, kOVTypeTrue,
    kOVTypeFalse,     kOVTypeSInt16,   kOVTypeSInt32,     kOVTypeSInt64,  kOVTypeUTF8Text,
    kOVTypeText,      kOVTypeUTF16Text, kOVTypeFileURL,   kOVTypeProcessSerialNumber,
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

// Every type but the bookmark pair, which would reach the file system.
void readAsEveryType(const OVDesc* desc) {
  for (DescType type : kTypes) {
    OVDesc out{kOVTypeNull, nullptr};
    if (OVCoerceDesc(desc, type, &out) == 0) check(type == kOVTypeWildCard || out.descriptorType == type);
    OVDisposeDesc(&out);
  }
}

void walk(const OVDesc* desc, int depth) {
  if (depth > 3) return;
  long count = 0;
  if (OVCountItems(desc, &count) != 0) return;
  check(count >= 0 && count <= long(kOVMaxItemCount));
  for (long index = 1; index <= count && index <= 64; ++index) {
    OVDesc item{kOVTypeNull, nullptr};
    OVKeyword keyword = 0;
    if (desc->descriptorType == kOVTypeEvent) break;  // events count their parameters
    check(OVGetNthDesc(desc, index, kOVTypeWildCard, &keyword, &item) == 0);
    if (desc->descriptorType == kOVTypeList) check(keyword == 0);
    readAsEveryType(&item);
    walk(&item, depth + 1);
    OVDisposeDesc(&item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OVDesc desc{kOVTypeBookmark, nullptr};
  const OSStatus status = _OVUnflattenDescFromBytes(data, OVSize(size), &desc);
  if (status != 0) {
    check(desc.descriptorType == kOVTypeNull && desc.dataHandle == nullptr);
  } else {
    std::string again(size_t(OVSizeOfFlattenedDesc(&desc)), '\0');
    OVSize written = 0;
    check(OVFlattenDesc(&desc, again.data(), OVSize(again.size()), &written) == 0);
    check(size_t(written) == size && std::memcmp(again.data(), data, size) == 0);
    KRStringRef text = OVDescribeDesc(nullptr, &desc, false);
    check(text != nullptr);
    KRRelease(text);
    if (desc.descriptorType == kOVTypeEvent) {
      uint32_t code = 0;
      OVDesc direct{kOVTypeNull, nullptr};
      (void)OVGetAttributePtr(&desc, kOVAttrEventClass, kOVTypeType, nullptr, &code, 4, nullptr);
      if (OVGetParamDesc(&desc, kOVKeyDirectObject, kOVTypeList, &direct) == 0) walk(&direct, 0);
      OVDisposeDesc(&direct);
    }
    walk(&desc, 0);
    readAsEveryType(&desc);
    OVDisposeDesc(&desc);
  }

  // Coercion of a plain value: byte 0 picks the source type, byte 1 the
  // desired one, the rest is the value.
  if (size >= 2) {
    OVDesc value{kOVTypeNull, nullptr};
    const DescType from = kTypes[data[0] % kTypeCount];
    const DescType to = kTypes[data[1] % kTypeCount];
    if (OVCreateDesc(from, data + 2, OVSize(size - 2), &value) == 0) {
      OVDesc out{kOVTypeNull, nullptr};
      if (OVCoerceDesc(&value, to, &out) == 0) check(to == kOVTypeWildCard || out.descriptorType == to);
      OVDisposeDesc(&out);
    }
    OVDisposeDesc(&value);
  }
  return 0;
}
