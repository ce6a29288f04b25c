// The preferred architecture and the pointer-authentication key state of an
// application: two preferences of Quaybell::PrefsStorage.
#include "settings/QBPrefsStorage.h"

#include "Kelvane/KRSet.h"
#include "base/QBImmortal.h"

namespace Quaybell {

namespace {

// The keys an application may set for itself, made once.
constinit Immortal<kr::Ref<KRSetRef>> gSelfSettableKeys{[] {
  const void* keys[] = {KRSTR("_QBKeyStatePreference")};
  return kr::adopt(KRSetCreate(nullptr, keys, 1, &kKRTypeSetCallBacks));
}};

}  // namespace

bool PrefsStorage::preferenceKeyMayBeSelfSet(KRStringRef key) {
  return key && KRSetContainsValue(gSelfSettableKeys->get(), key);
}

}  // namespace Quaybell
