// The open-URL event of a URL item.
#include "open/QBURLOpenEvent.h"

#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOrvaneEvents.h"
#include "filesystem/FSNodeSupport.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "open/QBOrvaneEventsLibrary.h"

using Quaybell::Open::OwnedDesc;
using Quaybell::Open::routingCalls;

namespace {

// Builds the event that hands a URL to an application. It starts either as a copy of the event an
// app link makes or as a new event with the URL's text, and both paths then meet to take the
// state's optional parameter. File URLs pass through addFileAnnotations on the way, before the
// direct object is put. createURLOpenEvent runs the same steps and copies the result into a raw
// descriptor for its caller.
constexpr OVEventClass kGetURLClass = OV_FOURCC('G', 'U', 'R', 'L');
constexpr OVEventID kGetURLID = OV_FOURCC('G', 'U', 'R', 'L');

// Returns null so that a caller can report and leave in one statement; with a null outError the
// status is dropped.
kr::Ref<const RZOrvaneEventDescriptor> failed(OSStatus status, const char* operation,
                                              kr::Ref<const RZError>* outError) {
  if (outError) _QBGetRZErrorFromOSStatusImpl(status, outError, operation, __LINE__);
  return nullptr;
}

// Annotates the event with what the event library grants the launcher for a
// file-URL descriptor of the URL. A missing library function or a failed
// annotation leaves the event without them.
void addFileAnnotations(OrvaneEvent* event, const OVDesc& fileURL, const audit_token_t* launcherToken) {
  // The library annotates an event's file items, so the descriptor is
  // carried by an event of its own for the asking.
  OwnedDesc carrier;
  // Here the direct object is the file-URL descriptor, while the real event carries the URL as
  // text. If either call fails, the real event has not been touched yet.
  if (OVCreateOrvaneEvent(kGetURLClass, kGetURLID, nullptr, kOVAutoGenerateReturnID, kOVAnyTransactionID,
                          &carrier.d) != 0 ||
      OVPutParamDesc(&carrier.d, kOVKeyDirectObject, &fileURL) != 0)
    return;
  OwnedDesc annotation;
  // launcherToken is null when the state has no launcher options or they yield no token, and is
  // passed on as it is.
  if (routingCalls().generateAnnotations(&carrier.d, launcherToken, &annotation.d) != 0) return;
  (void)routingCalls().mergeAnnotation(event, &annotation.d);  // the event goes on without them
}

}  // namespace

kr::Ref<const RZOrvaneEventDescriptor> _QBCreateURLOpenEvent(KRURLRef url, const QBLaunchPSN* serialNumber,
                                                            const QBOpenState* state,
                                                            kr::Ref<const RZError>* outError) {
  OwnedDesc target;
  if (serialNumber) {
    const uint32_t words[2] = {serialNumber->high, serialNumber->low};
    if (OVCreateDesc(kOVTypeProcessSerialNumber, words, sizeof words, &target.d) != 0)
      return failed(kQBOutOfMemoryErr, "OVCreateDesc", outError);
  }

  OwnedDesc event;
  if (state && state->appLink) {
    kr::Ref<const RZError> linkError;
    const kr::Ref<const RZObject> made =
        state->appLink->_orvaneEventWithState(state->appLinkState.get(), state->appLinkPreservesReferrerURL != 0,
                                              &linkError);
    const auto* linkEvent = rz::cast<RZOrvaneEventDescriptor>(made.get());
    if (!linkEvent) {
      if (outError) *outError = linkError;
      return nullptr;
    }
    const OVDesc borrowed{linkEvent->descriptorType(), linkEvent->data()};
    if (OVDuplicateDesc(&borrowed, &event.d) != 0) return failed(kQBOutOfMemoryErr, "OVDuplicateDesc", outError);
    if (serialNumber && OVPutAttributeDesc(&event.d, kOVAttrAddress, &target.d) != 0)
      return failed(kQBOutOfMemoryErr, "OVPutAttributeDesc", outError);
  } else {
    if (OVCreateOrvaneEvent(kGetURLClass, kGetURLID, serialNumber ? &target.d : nullptr, kOVAutoGenerateReturnID,
                            kOVAnyTransactionID, &event.d) != 0)
      return failed(kQBOutOfMemoryErr, "OVCreateOrvaneEvent", outError);
    const kr::Ref<KRURLRef> absolute = url ? kr::adopt(KRURLCopyAbsoluteURL(url)) : nullptr;
    const std::string text = absolute ? std::string(kr::utf8(KRURLGetString(absolute.get()))) : std::string();
    if (!absolute || text.empty()) return failed(kQBParamErr, "KRURLCopyAbsoluteURL", outError);
    if (Quaybell::fsnode::isFileURL(url)) {
      OwnedDesc fileURL;
      if (OVCreateDesc(kOVTypeFileURL, text.data(), KRIndex(text.size()), &fileURL.d) != 0)
        return failed(kQBOutOfMemoryErr, "OVCreateDesc", outError);
      std::optional<audit_token_t> token;
      if (state && state->launcherOptions) token = state->launcherOptions->launcherAuditToken();
      addFileAnnotations(&event.d, fileURL.d, token ? &*token : nullptr);
    }
    if (OVPutParamPtr(&event.d, kOVKeyDirectObject, kOVTypeText, text.data(), KRIndex(text.size())) != 0)
      return failed(kQBOutOfMemoryErr, "OVPutParamPtr", outError);
  }

  if (state && state->aeParam)
    if (const OSStatus status = _QBAddOptionalParamToOV(&event.d, state->aeParam); status != 0)
      return failed(status, "_QBAddOptionalParamToOV", outError);
  return RZOrvaneEventDescriptor::initWithOVDescNoCopy(&event.d);
}

bool Quaybell::Open::createURLOpenEvent(KRURLRef url, const QBLaunchPSN* serialNumber, QBOpenState* state,
                                        OVDesc* outEvent, kr::Ref<const RZError>* outError) {
  if (!outEvent) {
    if (outError) _QBGetRZErrorFromOSStatus(kQBParamErr, outError);
    return false;
  }
  *outEvent = OVDesc{kOVTypeNull, nullptr};
  const kr::Ref<const RZOrvaneEventDescriptor> event = _QBCreateURLOpenEvent(url, serialNumber, state, outError);
  if (!event) return false;
  const OVDesc borrowed{event->descriptorType(), event->data()};
  if (OVDuplicateDesc(&borrowed, outEvent) != 0) {
    *outEvent = OVDesc{kOVTypeNull, nullptr};
    if (outError) _QBGetRZErrorFromOSStatus(kQBOutOfMemoryErr, outError);
    return false;
  }
  return true;
}
