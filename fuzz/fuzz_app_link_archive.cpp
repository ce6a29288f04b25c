// An archived web-credentials app link from outside: decoding refuses or
// gives a link whose service details are of the framework's class alone and
// whose binding is empty; a decoded link archives and decodes again to the
// same URL and details.
#include <stdlib.h>

#include "FuzzCheck.h"
#include "KeyedArchiveFuzzing.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "open/QBTethercredAppLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = [] {
    ::setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
    return _QBIsTKJAvailable();
  }();
  check(loaded);
  kr::Ref<const kr::Object> decoded = fuzzing::unarchiveQuietly(_QBTethercredAppLink::staticClass(), data, size);
  const auto* link = rz::cast<_QBTethercredAppLink>(decoded.get());
  if (!link) return 0;
  check(link->binding().bundle == 0 && link->binding().bundleData == nullptr);
  kr::Ref<const _TKJServiceDetails> details = link->serviceDetails();
  check(!details || rz::isKindOf(details.get(), _QBTKJServiceDetailsClass()->objectClass()));
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(link, true, &error);
  if (!again) return 0;  // a record that cannot be archived again
  kr::Ref<const kr::Object> back =
      fuzzing::unarchiveQuietly(_QBTethercredAppLink::staticClass(), KRDataGetBytePtr(again.get()), size_t(KRDataGetLength(again.get())));
  const auto* second = rz::cast<_QBTethercredAppLink>(back.get());
  check(second);
  check(KREqual(second->URL().get(), link->URL().get()));
  check(!details == !second->serviceDetails());
  if (details)
    check(KREqual(details->serviceSpecifier.applicationIdentifier.get(),
                  second->serviceDetails()->serviceSpecifier.applicationIdentifier.get()));
  return 0;
}
