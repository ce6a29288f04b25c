// An event library that has only a few of its functions, for the tests of
// the open core's wrappers: descriptors can be made and disposed of, and
// every other function is absent. Each call is counted.
#define OV_BUILDING_LIBRARY
#include "OrvaneEvent/OV.h"

#include "Kelvane/KRData.h"

extern "C" {

OV_EXPORT int gPartialOVCalls = 0;

OSErr OVCreateDesc(DescType typeCode, const void* dataPtr, OVSize dataSize, OVDesc* result) {
  ++gPartialOVCalls;
  result->descriptorType = typeCode;
  result->dataHandle = KRDataCreate(nullptr, static_cast<const uint8_t*>(dataPtr), KRIndex(dataSize));
  return 0;
}

OSErr OVDisposeDesc(OVDesc* theDesc) {
  ++gPartialOVCalls;
  if (theDesc->dataHandle) KRRelease(theDesc->dataHandle);
  theDesc->descriptorType = kOVTypeNull;
  theDesc->dataHandle = nullptr;
  return 0;
}

}  // extern "C"
