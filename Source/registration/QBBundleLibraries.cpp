// Placeholder body: no library identifier is known yet.
#include "registration/QBBundleLibraries.h"

#include "tables/QBHooks.h"

kr::Ref<KRStringRef> _QBPathForBundleLibraryIdentifier(KRStringRef) { return nullptr; }

KRStringRef _QBGetLibraryBundleIdentifierAndItemIndexForNode(QBContext*, const FSNode*, long* itemIndexOut) {
  if (itemIndexOut) *itemIndexOut = -1;
  return nullptr;
}

Boolean _QBRegisterLibrary(QBContext*, KRStringRef, uint32_t, kr::Ref<const RZError>* error) {
  Quaybell::setHookAbsentError(error, "_QBRegisterLibrary");
  return false;
}
