// QBOpenItems.cpp — the entry points that take the open's state. They stay
// stubs until the local open call's QBOpenState lands: _QBOpenApp then fills
// an OpenAppRequest and OpenOutcome from the state, calls openApplication
// (QBOpenApplication.cpp) and copies the outcome back.
#include "open/QBOpenItems.h"

void _QBOpenItemsWithHandler_KRDictionaryApplier(const void*, const void*, void*) {}

uint32_t _QBOpenApp(QBOpenState*, uint32_t, const FSNode*, QBBundleID, uint8_t* outLaunched, QBLaunchPSN* outPSN) {
  if (outLaunched != nullptr) *outLaunched = 0;
  if (outPSN != nullptr) *outPSN = QBLaunchPSN{};
  return 0;
}
