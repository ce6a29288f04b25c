// Fakes of the request path's calls for the open core's tests: every launch
// and every send is recorded in order, with what its event carried. The
// launch answers `launchStatus` (or the next of `launchStatuses`) with
// `launchPSN`; sending succeeds unless `sendStatus` is set. URL events are
// "GURL" events of the URL's text; the quarantine message setters write the
// keys the agent reads.
#pragma once

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOVSupport.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace opentest {

// What an event carried when a fake saw it.
struct SeenEvent {
  OVEventClass eventClass = 0;
  OVEventID id = 0;
  // Each flag records only that the parameter or attribute could be read from the event; its value
  // is not kept, so a test can check presence but not content.
  bool aapd = false, rsto = false, prdt = false, tokn = false;
  // Stays empty unless the event's address reads as a process serial number, so an event made
  // without a target is told apart from one addressed to serial number 0.
  std::optional<QBLaunchPSN> address;
  std::vector<DescType> items;  // the types of the direct object's items
  std::string text;             // a direct object that is text (a URL's)
};

// Copies what it needs out of the event, so the result stays usable after the caller disposes of
// it. An event whose class and ID cannot be read fails the test without stopping it, and the
// remaining fields are still filled.
inline SeenEvent inspectEvent(const OVDesc* event) {
  SeenEvent seen;
  EXPECT_TRUE(_QBGetOrvaneEventClassAndID(event, &seen.eventClass, &seen.id));
  DescType type = 0;
  OVSize size = 0;
  seen.aapd = OVSizeOfParam(event, OV_FOURCC('a', 'a', 'p', 'd'), &type, &size) == 0;
  seen.rsto = OVSizeOfParam(event, OV_FOURCC('r', 's', 't', 'o'), &type, &size) == 0;
  seen.prdt = OVSizeOfParam(event, OV_FOURCC('p', 'r', 'd', 't'), &type, &size) == 0;
  uint32_t token[8] = {};
  seen.tokn = OVGetAttributePtr(event, kOVAttrSenderAuditToken, kOVTypeAuditToken, &type, token, sizeof token, &size) == 0;
  // The high word comes first, the order in which createURLOpenEvent below writes it: the default
  // launchPSN {0, 0x55} travels as the words 0 and 0x55.
  uint32_t words[2] = {};
  if (OVGetAttributePtr(event, kOVAttrAddress, kOVTypeProcessSerialNumber, &type, words, sizeof words, &size) == 0)
    seen.address = QBLaunchPSN{words[0], words[1]};
  Quaybell::Open::OwnedDesc list;
  if (OVGetParamDesc(event, kOVKeyDirectObject, kOVTypeList, &list.d) == 0) {
    EXPECT_EQ(_QBEnumerateOVDescList(&list.d, kOVTypeWildCard,
                                     [&](const OVDesc* item, long) {
                                       seen.items.push_back(item->descriptorType);
                                       return OSStatus(0);
                                     }),
              0);
  }
  char text[1024] = {};
  if (OVGetParamPtr(event, kOVKeyDirectObject, kOVTypeUTF8Text, &type, text, sizeof text - 1, &size) == 0)
    seen.text.assign(text, size_t(size));
  return seen;
}

// The constructor fills `routing` with lambdas and installs it. Most of them write into this
// object, so it has to outlive every open that goes through them. A few capture nothing, which is
// why a test may copy the three quarantine setters out of a short-lived instance; as the
// destructor clears the installed calls, such a test installs its own afterwards.
struct RoutingFakes {
  enum Kind { Launch, Send };
  struct Call {
    Kind kind;
    std::optional<SeenEvent> event;  // a launch's initial event, when it had one
    uint32_t flags = 0;              // a launch's flags
    bool annotations = false;        // a launch was given annotations
  };

  OSStatus launchStatus = 0;
  std::deque<OSStatus> launchStatuses;  // taken first, one per launch
  QBLaunchPSN launchPSN{0, 0x55};
  OSStatus sendStatus = 0;
  OSStatus urlEventStatus = 0;  // a URL event that cannot be made
  int launches = 0, restores = 0, errorDicts = 0;
  // A launch without an initial event leaves `launchedWith` as an earlier launch set it; the
  // launch's own entry in `calls` shows whether it had one.
  std::optional<SeenEvent> launchedWith, sent;  // the last of each
  std::vector<Call> calls;
  std::vector<std::string> errorDictEntries;  // "document"/"url" additions
  std::vector<KRArrayRef> recents;            // retained arrays given to the recents
  Quaybell::Open::RoutingCalls routing;

  RoutingFakes() {
    routing.launch = [this](QBContext*, QBBundleID, const FSNode*, QBLaunchFlags flags, const _QBOpen2Options*, int64_t,
                            KRArrayRef, const void* initialEvent, const void* annotations, KRArrayRef, KRDictionaryRef,
                            const audit_token_t*, QBLaunchPSN* outPSN, kr::Ref<const RZError>* error) {
      // Counted and recorded before the status is chosen, so failing launches appear in `launches`
      // and `calls` too.
      ++launches;
      Call call{Launch, std::nullopt, flags, annotations != nullptr};
      if (initialEvent) call.event = launchedWith = inspectEvent(static_cast<const OVDesc*>(initialEvent));
      calls.push_back(call);
      OSStatus status = launchStatus;
      // With launchStatuses {-10652, 0} and launchStatus -50, three launches answer -10652, 0 and
      // then -50, since the fallback applies once the queue is empty.
      if (!launchStatuses.empty()) {
        status = launchStatuses.front();
        launchStatuses.pop_front();
      }
      *outPSN = launchPSN;
      // The serial number is already set here, whatever the status. -10652 is returned as a status
      // alone, with no error object, unlike the other nonzero statuses.
      if (status != 0 && status != -10652) _QBGetRZErrorFromOSStatus(status, error);
      return status;
    };
    routing.annotateAndSendWithOptions = [this](OrvaneEvent* event, const OVDesc*, const audit_token_t*, uint32_t,
                                                KRTypeRef, kr::Ref<const RZError>* error) {
      // Recorded before sendStatus is looked at, so a send that fails still counts in sends().
      sent = inspectEvent(event);
      calls.push_back({Send, sent});
      if (sendStatus != 0) _QBGetRZErrorFromOSStatus(sendStatus, error);
      return sendStatus == 0;
    };
    routing.restoreApplicationType = [this](const QBLaunchPSN&) { ++restores; };
    routing.createErrorDict = [this](QBContext*, OSStatus, OVEventID, const FSNode*, QBBundleID) {
      ++errorDicts;
      return kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    };
    routing.errorStatusIsDisplayedToUser = [](OSStatus status, const RZError*) { return status != 0; };
    routing.errorDictAddItem = [this](KRMutableDictionaryRef, const FSNode* document, KRURLRef) {
      errorDictEntries.push_back(document ? "document" : "url");
    };
    // The array is retained because the test reads it after the open has returned; the destructor
    // gives the reference back.
    routing.addNodesToRecentsAfterOpening = [this](KRArrayRef nodes) {
      recents.push_back(static_cast<KRArrayRef>(KRRetain(nodes)));
    };
    routing.createURLOpenEvent = [this](KRURLRef url, const QBLaunchPSN* psn, QBOpenState*, OVDesc* out,
                                        kr::Ref<const RZError>* error) {
      // A failing URL event returns before `out` is touched, so the caller has no event to dispose
      // of.
      if (urlEventStatus != 0) {
        _QBGetRZErrorFromOSStatus(urlEventStatus, error);
        return false;
      }
      // Without a serial number this stays empty and the event is created with a null address,
      // which inspectEvent reports as no address.
      Quaybell::Open::OwnedDesc address;
      if (psn) {
        const uint32_t words[2] = {psn->high, psn->low};
        EXPECT_EQ(OVCreateDesc(kOVTypeProcessSerialNumber, words, sizeof words, &address.d), 0);
      }
      const constexpr OVEventID kGURL = OV_FOURCC('G', 'U', 'R', 'L');
      EXPECT_EQ(OVCreateOrvaneEvent(kGURL, kGURL, psn ? &address.d : nullptr, kOVAutoGenerateReturnID,
                                    kOVAnyTransactionID, out),
                0);
      const std::string text(kr::utf8(KRURLGetString(url)));
      EXPECT_EQ(OVPutParamPtr(out, kOVKeyDirectObject, kOVTypeUTF8Text, text.data(), OVSize(text.size())), 0);
      return true;
    };
    routing.quarantineMsgSetRiskCategory = [](KRMutableDictionaryRef item, KRStringRef category) {
      kr::Ref<KRMutableDictionaryRef> made = orNew(item);
      KRDictionarySetValue(made.get(), KRSTR("QBQRiskCategory"), category);
      return made;
    };
    routing.quarantineMsgSetAllowUnsigned = [](KRMutableDictionaryRef item, bool allow, KRTypeRef authorization) {
      kr::Ref<KRMutableDictionaryRef> made = orNew(item);
      KRDictionarySetValue(made.get(), KRSTR("QBQAllowUnsigned"), allow ? kKRBooleanTrue : kKRBooleanFalse);
      if (authorization) KRDictionarySetValue(made.get(), KRSTR("QBQAuthorization"), authorization);
      return made;
    };
    routing.quarantineMsgSetItemPathArray = [](KRMutableDictionaryRef item, OVEventID id, KRArrayRef paths) {
      kr::Ref<KRMutableDictionaryRef> made = orNew(item);
      // Any ID other than "odoc" and "pdoc", 0 included, files the paths under the suspended key.
      KRStringRef key = id == OV_FOURCC('o', 'd', 'o', 'c')   ? KRSTR("QBQItemPathsOVodoc")
                        : id == OV_FOURCC('p', 'd', 'o', 'c') ? KRSTR("QBQItemPathsOVpdoc")
                                                              : KRSTR("QBQItemPathsSuspended");
      KRDictionarySetValue(made.get(), key, paths);
      return made;
    };
    routing.nodeRiskLevel = [this](QBContext*, FSNode* node, FSNode*, int64_t* level) {
      // Nodes are matched by pointer, not by the file they name, and the first match wins. The
      // level is written even when the entry's status is an error.
      for (const Risk& risk : risks)
        if (risk.node == node) {
          *level = risk.level;
          return risk.status;
        }
      *level = 2;
      return OSStatus(0);
    };
    // Comes last, when all the members above are set.
    install();
  }
  // The installed calls are cleared first, because their lambdas point into this object; then the
  // references taken in addNodesToRecentsAfterOpening are released.
  ~RoutingFakes() {
    Quaybell::Open::setRoutingCalls({});
    for (KRArrayRef array : recents) KRRelease(array);
  }
  // A copy's lambdas would still write into the original, and both destructors would release the
  // same `recents` arrays.
  RoutingFakes(const RoutingFakes&) = delete;
  RoutingFakes& operator=(const RoutingFakes&) = delete;

  // Installs `routing` again after a test changed its members.
  void install() { Quaybell::Open::setRoutingCalls(routing); }

  int sends() const {
    int n = 0;
    for (const Call& call : calls) n += call.kind == Send;
    return n;
  }

  // What the risk assessment answers for a node (others: level 2).
  struct Risk {
    const FSNode* node;
    int64_t level;
    OSStatus status = 0;
  };
  std::vector<Risk> risks;

 private:
  // Lets the setters be chained: the first is given null and makes the dictionary, later ones add
  // to the one passed in. Only the new dictionary is adopted, since creating it hands over a
  // reference, while the caller's item still belongs to the caller.
  static kr::Ref<KRMutableDictionaryRef> orNew(KRMutableDictionaryRef item) {
    if (item) return kr::Ref<KRMutableDictionaryRef>(item);
    return kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  }
};

}  // namespace opentest
