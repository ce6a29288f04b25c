// An event library that has only a few of its functions, for the tests of
// the open core's wrappers: descriptors can be made and disposed of, and
// handlers installed (the security handler's installation always fails);
// every other function is absent. Installations are recorded in order.
#define OV_BUILDING_LIBRARY
#include "OrvaneEvent/OV.h"

#include "Kelvane/KRData.h"

extern "C" {

struct PartialOVInstallation {
  char kind;  // 'e' event handler, 's' security handler
  OVEventClass eventClass;
  OVEventID eventID;
  OVEventHandlerUPP handler;
  void* refcon;
  Boolean isSysHandler;
};
OV_EXPORT PartialOVInstallation gPartialOVInstallations[8];
OV_EXPORT int gPartialOVInstallationCount = 0;

static void record(char kind, OVEventClass c, OVEventID i, OVEventHandlerUPP h, void* r, Boolean s) {
  if (gPartialOVInstallationCount < 8) gPartialOVInstallations[gPartialOVInstallationCount++] = {kind, c, i, h, r, s};
}

OSErr OVCreateDesc(DescType typeCode, const void* dataPtr, OVSize dataSize, OVDesc* result) {
  result->descriptorType = typeCode;
  result->dataHandle = KRDataCreate(nullptr, static_cast<const uint8_t*>(dataPtr), KRIndex(dataSize));
  return 0;
}

OSErr OVDisposeDesc(OVDesc* theDesc) {
  if (theDesc->dataHandle) KRRelease(theDesc->dataHandle);
  theDesc->descriptorType = kOVTypeNull;
  theDesc->dataHandle = nullptr;
  return 0;
}

OSErr OVInstallEventHandler(OVEventClass c, OVEventID i, OVEventHandlerUPP h, void* r, Boolean s) {
  record('e', c, i, h, r, s);
  return 0;
}

OSErr _OVInstallEventSecurityHandler(OVEventClass c, OVEventID i, OVEventHandlerUPP h, void* r, Boolean s) {
  record('s', c, i, h, r, s);
  return kOVHandlerNotFoundErr;
}

}  // extern "C"
