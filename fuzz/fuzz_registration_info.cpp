// Decodes arbitrary bytes as an archived registration request, the way the
// modify service receives one. Decoding must refuse or succeed without a
// crash; whatever decodes archives and decodes again to the same fields
// (dates compared bit for bit), and a mutable copy keeps them too.
#include "Quaybell/registration/QBRegistrationInfo.h"

#include "Kelvane/KRData.h"
#include "Ostrabase/Ostrabase.h"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const QBRegistrationInfo* decode(KRDataRef data, kr::Ref<const kr::Object>* holder) {
  *holder = RZKeyedUnarchiver::unarchivedObjectOfClass(QBRegistrationInfo::staticClass(), data, nullptr);
  const QBRegistrationInfo* request = rz::cast<QBRegistrationInfo>(holder->get());
  check(!*holder || request);
  return request;
}

bool sameFields(const QBRegistrationInfo& a, const QBRegistrationInfo& b) {
  return a.version == b.version && a.action == b.action && a.options == b.options && a.itemFlags == b.itemFlags &&
         a.containerUnit == b.containerUnit && a.bundleUnit == b.bundleUnit && a.bundleClass == b.bundleClass &&
         a.inoBundle == b.inoBundle && a.inoExec == b.inoExec &&
         std::memcmp(&a.contentModDate, &b.contentModDate, sizeof(double)) == 0 &&
         std::memcmp(&a.executableModDate, &b.executableModDate, sizeof(double)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(size)));
  kr::Ref<const kr::Object> holder;
  const QBRegistrationInfo* request = decode(data.get(), &holder);
  if (!request) return 0;
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(request, true, nullptr);
  check(again);
  kr::Ref<const kr::Object> backHolder;
  const QBRegistrationInfo* back = decode(again.get(), &backHolder);
  check(back && sameFields(*request, *back));
  kr::Ref<RZObject> copy = request->mutableCopy();
  check(rz::cast<QBRegistrationInfo>(copy.get()) && sameFields(*request, *rz::cast<QBRegistrationInfo>(copy.get())));
  return 0;
}
