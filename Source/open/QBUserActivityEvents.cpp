// The "optc" event's handlers and the "GURL" event of a web-browsing activity
// (see Quaybell/open/QBUserActivityEvents.h).
#include "Quaybell/open/QBUserActivityEvents.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Log/Log.h"
#include "Ostrabase/RZUserActivity.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "System/AuditToken.h"
#include "open/QBOrvaneEventsLibrary.h"

// Opens the web page of a user activity by sending this same process a "GURL" event with the
// page's address. An incoming "optc" event carries only the activity's UUID: its handler fetches
// the activity, waits for the answer and passes it to sendGURLOrvaneEvent. Whether a sender may do
// this is decided in the security handler alone, from the audit tokens in the event's attributes.
extern const KRStringRef kQBCanOpenUserActivityEntitlement;

namespace {

constexpr OVEventClass kGetURLClass = OV_FOURCC('G', 'U', 'R', 'L');
constexpr OVEventID kGetURLID = OV_FOURCC('G', 'U', 'R', 'L');
constexpr OVKeyword kAgentApproval = OV_FOURCC('a', 'c', 'a', 't');
constexpr OSErr kNoPrivilege = kQBEventNoPrivilegeErr;
constexpr long kDefaultTimeout = -1;  // the event library's own
constexpr uint32_t kCurrentProcess[2] = {0, 2};  // the serial number (0, 2), high word first

const Log::Handle& log() { return *_QBOpenLog(); }

kr::Ref<KRStringRef> describe(const OrvaneEvent* event) { return kr::adopt(OVDescribeDesc(nullptr, event, false)); }

// A 32-byte "tokn" attribute, or the status of reading it.
QB_NODISCARD OSErr readToken(const OrvaneEvent* event, OVKeyword keyword, audit_token_t& token) {
  token = audit_token_t{};
  DescType type = 0;
  OVSize size = 0;
  OSErr status = OVGetAttributePtr(event, keyword, kOVTypeAuditToken, &type, &token, sizeof token, &size);
  if (status == 0 && size != OVSize(sizeof token)) status = kQBEventDescriptorNotFoundErr;  // not a whole token
  if (status) token = audit_token_t{};
  return status;
}

struct Wait {
  std::mutex lock;  // guards finished, with done; nothing nests inside
  std::condition_variable done;
  bool finished = false;
};

// Reads the direct object as text in two steps, first its size and then its bytes. A missing or
// empty parameter, bytes that aren't UTF-8 and text that isn't a UUID all give null.
kr::Ref<KRUUIDRef> activityUUID(const OrvaneEvent* event) {
  DescType type = 0;
  OVSize size = 0;
  if (!event || OVSizeOfParam(event, kOVKeyDirectObject, &type, &size) != 0 || size < 1) return nullptr;
  std::vector<char> buffer(static_cast<size_t>(size));
  OVSize actual = 0;
  if (OVGetParamPtr(event, kOVKeyDirectObject, kOVTypeText, &type, buffer.data(), size, &actual) != 0 || actual < 1)
    return nullptr;
  kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(buffer.data()), KRIndex(buffer.size()), kKRStringEncodingUTF8, false));
  return text ? kr::adopt(KRUUIDCreateFromString(nullptr, text.get())) : nullptr;
}

}  // namespace

bool sendGURLOrvaneEvent(const RZUserActivity* activity) {
  KRURLRef page = activity ? activity->webpageURL() : nullptr;
  bool sent = false;
  if (page && activity->activityType() && KREqual(activity->activityType(), RZUserActivityTypeBrowsingWeb)) {
    QB_LOG_DEFAULT(log(), "Sending 'gurl' OrvaneEvent, with URL: %@", page);
    // The string of a relative URL leaves out its base, so the URL is made absolute first. The
    // text is borrowed from this object, which has to outlive its use below.
    kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(page));
    KRStringRef text = absolute ? KRURLGetString(absolute.get()) : nullptr;
    OVDesc target, event;
    // Both descriptors are initialized before anything can fail, so they can be disposed of at the
    // end whichever step stopped the chain.
    OVInitializeDesc(&target);
    OVInitializeDesc(&event);
    OSErr status = OVCreateDesc(kOVTypeProcessSerialNumber, kCurrentProcess, sizeof kCurrentProcess, &target);
    if (status == 0)
      status = OVCreateOrvaneEvent(kGetURLClass, kGetURLID, &target, kOVAutoGenerateReturnID, kOVAnyTransactionID,
                                   &event);
    if (status == 0 && text) {
      const std::string_view bytes = kr::utf8(text);
      status = OVPutParamPtr(&event, kOVKeyDirectObject, kOVTypeUTF8Text, bytes.data(), OVSize(bytes.size()));
    }
    // No reply is requested, so true means that the event was sent, not that a handler opened the
    // page.
    if (status == 0) sent = OVSendMessage(&event, nullptr, kOVSendNoReply, kDefaultTimeout) == 0;
    (void)OVDisposeDesc(&event);
    (void)OVDisposeDesc(&target);
  }
  if (!sent) {
    QB_LOG_DEFAULT(log(), "Could not send 'gurl' OrvaneEvent, URL is nil. Payload: %@",
                   rz::handle<KRTypeRef>(activity));
  }
  return sent;
}

// Returning 0 lets the event through and any other status refuses it. The tests run in order and
// the first that passes decides: a sender outside the sandbox, an entitled sender, then approval
// by an entitled agent.
OSErr _OPTCEventSecurityHandler(const OrvaneEvent* event, OrvaneEvent*, void*) {
  audit_token_t sender{};
  if (const OSErr status = readToken(event, kOVAttrSenderAuditToken, sender)) {
    QB_LOG_DEFAULT(log(),
                   "Blocked user activity Orvane Event from process %llu because error %lli occurred reading its "
                   "sender audit token: %{private}@",
                   (unsigned long long)audit_token_to_pid(sender), (long long)status, describe(event).get());
    return status;
  }
  const long long pid = audit_token_to_pid(sender);
  // Starts as true so that a query that leaves it unwritten counts the sender as sandboxed, which
  // then needs an entitlement or an approval.
  Boolean sandboxed = true;
  _QBIsAuditTokenSandboxed(&sender, &sandboxed, nullptr);
  if (!sandboxed) {
    QB_LOG_DEBUG(log(), "Allowing user activity Orvane Event from pid %lli because it is not sandboxed: %{private}@",
                 pid, describe(event).get());
    return 0;
  }
  if (_QBCheckEntitlementForAuditToken(&sender, kQBCanOpenUserActivityEntitlement)) {
    QB_LOG_DEBUG(log(), "Allowing user activity Orvane Event from pid %lli because it is entitled: %{private}@", pid,
                 describe(event).get());
    return 0;
  }
  audit_token_t agent{};
  // This token names the approving agent, not the sender. If it is absent or unreadable, that is
  // no error of its own; the event just falls through to the refusal.
  if (readToken(event, kAgentApproval, agent) == 0 &&
      _QBCheckEntitlementForAuditToken(&agent, kQBIsStratabaseUIAgentEntitlement)) {
    QB_LOG_DEBUG(log(), "Allowing user activity Orvane Event from pid %lli because it was allowed by VXUIA: %{private}@",
                 pid, describe(event).get());
    return 0;
  }
  QB_LOG_DEFAULT(log(), "Blocked user activity Orvane Event from process %llu missing special entitlement: %{private}@",
                 (unsigned long long)pid, describe(event).get());
  return kNoPrivilege;
}

// Returns 0 in every case, so a bad UUID, a failed fetch or a failed send is not reported to the
// event's sender.
OSErr _OPTCEventHandler(const OrvaneEvent* event, OrvaneEvent*, void*) {
  kr::Ref<KRUUIDRef> uuid = activityUUID(event);
  if (!uuid) return 0;
  // Shared with the callback, so the mutex and condition variable stay alive until both sides have
  // let go, even if this function returns while the callback is still unlocking.
  auto wait = std::make_shared<Wait>();
  RZUserActivity::_fetchUserActivityWithUUID(uuid.get(), [wait](RZUserActivity* activity, const RZError* error) {
    // The page is sent before finished is set, so the handler returns only after the attempt is
    // over. The flag is set on failure too, or the wait would not end.
    if (activity && !error) (void)sendGURLOrvaneEvent(activity);
    std::lock_guard<std::mutex> guard(wait->lock);
    wait->finished = true;
    wait->done.notify_all();
  });
  // Locked only after the fetch has been started, so a callback that runs at once on this thread
  // can take the lock. The wait has no time limit, so a later callback must arrive on another
  // thread.
  std::unique_lock<std::mutex> guard(wait->lock);
  wait->done.wait(guard, [&] { return wait->finished; });
  return 0;
}
