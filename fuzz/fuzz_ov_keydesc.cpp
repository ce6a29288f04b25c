// Archived key descriptors (_QBOVKeyDesc) over any bytes, decoded securely as
// a remote open call's parameter is. Decoding must refuse or succeed without
// a crash; what decodes archives again and decodes to the same keyword and
// descriptor. The event library is opened from the build's platform root.
#include "Quaybell/open/QBOVSupport.h"
#include "open/QBOrvaneEventsLibrary.h"

#include "Kelvane/KRData.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

#include <cstdlib>
#include <cstring>

#include "FuzzCheck.h"

namespace {

kr::Ref<const _QBOVKeyDesc> decode(KRDataRef data) {
  kr::Ref<const kr::Object> object =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBOVKeyDesc::staticClass(), data, nullptr);
  check(!object || rz::cast<_QBOVKeyDesc>(object.get()));
  return kr::Ref<const _QBOVKeyDesc>(rz::cast<_QBOVKeyDesc>(object.get()));
}

std::string bytesOf(const OVDesc& desc) {
  std::string out(size_t(OVGetDescDataSize(&desc)), '\0');
  (void)OVGetDescData(&desc, out.data(), OVSize(out.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool rooted = [] {
    setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
    Quaybell::Open::resetOrvaneEventsLibraryForTesting();
    return true;
  }();
  (void)rooted;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(size)));
  kr::Ref<const _QBOVKeyDesc> keyDesc = decode(data.get());
  if (!keyDesc) return 0;
  const OVKeyDesc* pair = keyDesc->aeKeyDesc();
  if (pair->descContent.dataHandle == nullptr && pair->descContent.descriptorType == 0) return 0;  // no content
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(keyDesc.get(), true, nullptr);
  check(again);
  kr::Ref<const _QBOVKeyDesc> back = decode(again.get());
  check(back);
  check(back->aeKeyDesc()->descKey == pair->descKey);
  check(back->aeKeyDesc()->descContent.descriptorType == pair->descContent.descriptorType);
  check(bytesOf(back->aeKeyDesc()->descContent) == bytesOf(pair->descContent));
  return 0;
}
