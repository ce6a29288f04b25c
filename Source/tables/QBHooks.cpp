// The error of an absent hook body.
#include "tables/QBHooks.h"

#include <string>

#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"

namespace Quaybell {

// Turns an entry name into the error an absent hook body hands back: the text first, then an info
// dictionary holding it, then the error itself. Without an outError it returns before building
// anything.
void setHookAbsentError(kr::Ref<const RZError>* outError, const char* entry) {
  if (!outError) return;
  kr::Ref<KRStringRef> text = kr::makeString(std::string(entry) + " is not available in this process");
  kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, text.get(), nullptr, nullptr));
  *outError = makeRZError(RZOSStatusErrorDomain, kHookAbsentStatus, entry, __LINE__, info.get());
}

}  // namespace Quaybell
