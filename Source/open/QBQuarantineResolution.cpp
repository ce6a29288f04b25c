// Resolving the quarantined items of an open through the UI agent: one
// command-1 message with every item, the agent's verdict, then the held
// applications either go on (their check-in is waited for) or are
// terminated.
//
// Without an agent connection nobody can consent, so the verdict is -10822,
// as for a transport failure: held applications are terminated and withheld
// items are never delivered (an open without quarantined items never comes
// here).
#include "open/QBOpenItems.h"
#include "Quaybell/base/QBErrors.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"

#include "DWQ/DWQ.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/launch/QBLaunchSession.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "Quaybell/session/QBApplicationCheckIn.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr OSStatus kVerdictUnreachable = kQBServerCommunicationError;
constexpr QBSessionID kCallerSession = -2;
constexpr uint32_t kKillHard = 2;

// "QBQAppPSN" of an item, when it holds a number.
bool itemSerialNumber(KRDictionaryRef item, QBLaunchPSN* out) {
  KRTypeRef value = KRDictionaryGetValue(item, KRSTR("QBQAppPSN"));
  if (!value || KRGetTypeID(value) != KRNumberGetTypeID()) return false;
  int64_t word = 0;
  if (!KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &word)) return false;
  out->high = uint32_t(uint64_t(word) >> 32);
  out->low = uint32_t(uint64_t(word));
  return true;
}

// The items with their sandbox extensions, as a binary property list.
kr::Ref<KRDataRef> itemsData(const audit_token_t* callerToken, KRArrayRef items) {
  const KRIndex count = KRArrayGetCount(items);
  kr::Ref<KRMutableArrayRef> prepared = kr::adopt(KRArrayCreateMutable(nullptr, count, &kKRTypeArrayCallBacks));
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef item = KRArrayGetValueAtIndex(items, i);
    if (item && KRGetTypeID(item) == KRDictionaryGetTypeID()) {
      kr::Ref<KRMutableDictionaryRef> copy =
          kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(item)));
      Quaybell::Open::routingCalls().addQuarantineItemSandboxExtensions(callerToken, copy.get());
      KRArrayAppendValue(prepared.get(), copy.get());
    } else {
      KRArrayAppendValue(prepared.get(), item);
    }
  }
  return kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(prepared.get())),
                                            kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
}

dwq_object_t resolutionMessage(const audit_token_t* callerToken, KRArrayRef items, uint32_t launchFlags,
                               const OVKeyDesc* aeParam, const QBLaunchPSN* firstLaunchPSN) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  if (!message) return nullptr;
  dwq_dictionary_set_int64(message, "cmd", kQBAgentCommandResolveQuarantine);
  if (callerToken) _QBAgentSetAuditToken(message, "callingAuditToken", callerToken);
  if (items) {
    if (kr::Ref<KRDataRef> data = itemsData(callerToken, items))
      dwq_dictionary_set_data(message, "data", KRDataGetBytePtr(data.get()), size_t(KRDataGetLength(data.get())));
  }
  dwq_dictionary_set_uint64(message, "flags", launchFlags);
  if (firstLaunchPSN)
    dwq_dictionary_set_uint64(message, "firstLaunchPSN", uint64_t(firstLaunchPSN->high) << 32 | firstLaunchPSN->low);
  if (aeParam) {
    // A size of -3296 (no library) is a failure, never a length.
    const OVSize size = OVSizeOfFlattenedDesc(&aeParam->descContent);
    if (size > 0) {
      std::vector<char> bytes(static_cast<size_t>(size));
      OVSize written = 0;
      if (OVFlattenDesc(&aeParam->descContent, bytes.data(), size, &written) == 0 && written == size) {
        dwq_dictionary_set_data(message, "ovParam.descContent", bytes.data(), bytes.size());
        dwq_dictionary_set_uint64(message, "ovParam.descKey", aeParam->descKey);
      }
    }
  }
  return message;
}

QB_NODISCARD OSStatus askAgent(dwq_object_t message) {
  dwq_object_t reply = message ? _QBAgentSendMessageWithReplySync(message) : nullptr;
  OSStatus verdict = kVerdictUnreachable;
  if (reply && dwq_get_type(reply) == DWQ_TYPE_DICTIONARY) {
    verdict = OSStatus(dwq_dictionary_get_int64(reply, kQBAgentStatusKey));
  } else {
    char* description = reply ? dwq_copy_description(reply) : nullptr;
    QB_LOG_ERROR(_QBOpenLog(), "_QBResolveAllQuarantineItems: DWQ error encountered talking to VXUIA: %{public}s",
                 description ? description : "(null)");
    std::free(description);
  }
  if (reply) dwq_release(reply);
  return verdict;
}

// The applications held for the verdict: the first launched one, then each
// item's serial number when it names an application or suspended items.
// Each is held once, however many of them name it: it is killed or waited
// for once.
std::vector<QBLaunchPSN> heldApplications(KRArrayRef items, const QBLaunchPSN* firstLaunchPSN) {
  std::vector<QBLaunchPSN> held;
  const auto hold = [&held](const QBLaunchPSN& psn) {
    for (const QBLaunchPSN& known : held)
      if (known.high == psn.high && known.low == psn.low) return;
    held.push_back(psn);
  };
  if (firstLaunchPSN) hold(*firstLaunchPSN);
  const KRIndex count = items ? KRArrayGetCount(items) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(items, i);
    if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) continue;
    KRDictionaryRef item = static_cast<KRDictionaryRef>(value);
    QBLaunchPSN psn;
    if (!itemSerialNumber(item, &psn)) continue;
    if (KRDictionaryContainsKey(item, KRSTR("QBQAppPath")) || KRDictionaryContainsKey(item, KRSTR("QBQItemPathsSuspended")))
      hold(psn);
  }
  return held;
}

}  // namespace

OSStatus _QBResolveAllQuarantineItems(QBContext*, const audit_token_t* callerToken, KRArrayRef quarantineItems,
                                      uint32_t launchFlags, const OVKeyDesc* aeParam, const QBLaunchPSN* firstLaunchPSN,
                                      const _QBOpen2Options* options) {
  QB_LOG_INFO(_QBOpenLog(), "QUARANTINE: Resolving all quarantine items, caller=%{public}d items=%{private}@ options=%{public}@",
              callerToken ? int(audit_token_to_pid(*callerToken)) : -1, static_cast<KRTypeRef>(quarantineItems),
              static_cast<KRTypeRef>(rz::object(options)));
  OSStatus verdict = kVerdictUnreachable;
  if (_QBAgentGetConnection()) {
    dwq_object_t message = resolutionMessage(callerToken, quarantineItems, launchFlags, aeParam, firstLaunchPSN);
    verdict = askAgent(message);
    if (message) dwq_release(message);
  } else {
    QB_LOG_ERROR(_QBOpenLog(), "QUARANTINE: No connection to the UI agent; refusing the quarantined items");
  }
  if ((launchFlags & kQBLaunchAsync) != 0 && verdict == 0) return verdict;

  for (const QBLaunchPSN& psn : heldApplications(quarantineItems, firstLaunchPSN)) {
    kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, psn.high, psn.low));
    if (!asn) continue;
    if (verdict != 0) {
      char text[32];
      std::snprintf(text, sizeof text, "0x%x-0x%x", psn.high, psn.low);
      QB_LOG_ERROR(_QBOpenLog(), "Calling _QBKillApplication for ASN=%{public}s, status=%d", text, int(verdict));
      (void)_QBKillApplication(kCallerSession, asn.get(), kKillHard);
    } else if (options && options->skipWaitForCheckIn()) {
      QB_LOG_DEBUG(_QBOpenLog(), "Skipping check-in wait for application %{public}@ because caller asked us not to do so",
                   static_cast<KRTypeRef>(asn.get()));
    } else {
      (void)_QBWaitForApplicationCheckIn(kCallerSession, asn.get());
    }
  }
  return verdict;
}
