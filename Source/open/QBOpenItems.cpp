// QBOpenItems.cpp — delivering the items of a local open (stubs until built).
#include "open/QBOpenItems.h"

void _QBOpenItemsWithHandler_KRDictionaryApplier(const void*, const void*, void*) {}

uint32_t _QBOpenApp(QBOpenState*, uint32_t, const FSNode*, QBBundleID, uint8_t* outLaunched, QBLaunchPSN* outPSN) {
  if (outLaunched != nullptr) *outLaunched = 0;
  if (outPSN != nullptr) *outPSN = QBLaunchPSN{};
  return 0;
}
