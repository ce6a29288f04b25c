// Stand-ins for the transport's calls until the transport lands: handlers are
// not installed and events are not sent (kOVNotImplementedErr), and launch
// hints are not taken.
#include "OrvaneEvent/OV.h"

extern "C" {

OSErr OVInstallEventHandler(OVEventClass, OVEventID, OVEventHandlerUPP, void*, Boolean) {
  return kOVNotImplementedErr;
}

OSErr _OVInstallEventSecurityHandler(OVEventClass, OVEventID, OVEventHandlerUPP, void*, Boolean) {
  return kOVNotImplementedErr;
}

OSStatus OVSendMessage(const OrvaneEvent* event, OrvaneEvent*, OVSendMode, long) {
  if (!event) return kOVParamErr;
  return kOVNotImplementedErr;
}

Boolean _OrvaneEventsHintApp(KRStringRef, KRStringRef, KRTypeRef, uint32_t, pid_t, KRDictionaryRef, int* portOut,
                             void*) {
  if (portOut) *portOut = -1;
  return false;
}

Boolean _OrvaneEventsHintAppWithBlock(KRStringRef, KRStringRef, KRTypeRef, uint32_t, pid_t, KRDictionaryRef,
                                      const dispatch::Queue*, const std::function<void(KRErrorRef error)>*) {
  return false;
}

}  // extern "C"
