// QBFrontApplication.cpp — the front application (300, 910, 920), the
// bring-forward request after a launch, the serial number of an audit token,
// and the activation tokens (1000–1030).
//
// This platform has no window server: making an application frontmost
// directly answers -3296 (the window server's function is missing), so a
// bring-forward goes through launch modifiers or a session notification.
#include "Quaybell/session/QBFrontApplication.h"

#include "DWQ/DWQCollections.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBMetaInformation.h"
#include "Quaybell/session/QBNotifications.h"
#include "Quaybell/session/QBRunningApplications.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "base/QBLogging.h"
#include "base/QBUtils.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBFrontApplication.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionPosts.h"
#include "session/QBSharedMemoryPage.h"

#include <mutex>

using namespace Quaybell::SharedMemory;

// Option keys for bringing an application forward. QBBringForwardRequestImmediate is read from the
// caller's options alone, and QBDoNotBFIfFrontApplicationSeedIsChanged is set here alone; the
// others are read from the options and passed on in the launch modifiers.
const KRStringRef _kQBBringForwardRequestImmediateKey = KRSTR("QBBringForwardRequestImmediate");
const KRStringRef _kQBBringForwardRequestForcedKey = KRSTR("QBBringForwardRequestForced");
const KRStringRef _kQBBringForwardRequestIfFrontReservationExistsKey = KRSTR("QBBringForwardRequestIfFrontReservationExists");
const KRStringRef _kQBDoNotBringAllWindowsForwardKey = KRSTR("QBDoNotBringAllWindowsForward");
const KRStringRef _kQBBringForwardRequestCausedByUserIntentKey = KRSTR("QBBringForwardRequestCausedByUserIntent");
const KRStringRef _kQBBringForwardWindowIDKey = KRSTR("QBBringForwardWindowID");
const KRStringRef _kQBBringForwardDelayKey = KRSTR("QBBringForwardDelay");
const KRStringRef _kQBDoNotBFIfFrontApplicationSeedIsChangedKey = KRSTR("QBDoNotBFIfFrontApplicationSeedIsChanged");

namespace {

const Log::Handle& frontLog() { return Log::Handle::get("com.orvane.processmanager", "front"); }

// The last front application answered, so that an unchanged one is neither
// made anew nor logged again.
std::mutex gLastFrontLock;  // guards gLastFront; nothing nests inside
// Holds its own reference, apart from the one the caller gets; null when the last answer was that
// there is no front application. One value serves all sessions, so asking about two in turn
// replaces it again and again.
QBASNRef gLastFront = nullptr;

// Null options and a missing key both count as false, so callers may pass options unchecked.
bool isTrue(KRDictionaryRef options, KRStringRef key) {
  return options && KRDictionaryGetBooleanValue(options, key, false);
}
bool isBoolean(KRTypeRef v) { return v && KRGetTypeID(v) == KRBooleanGetTypeID(); }
bool isNumber(KRTypeRef v) { return v && KRGetTypeID(v) == KRNumberGetTypeID(); }

// Hands back `answer` with the caller's reference unchanged, and keeps a further reference of its
// own when the front application differs from the last one. A null answer is remembered too, so a
// later return of the same application is logged again.
QBASNRef rememberFront(QBASNRef answer) {
  QBASNRef previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(gLastFrontLock);
    // Compares by value as well as by pointer, since an answer unpacked from a daemon reply is a
    // new object even when it names the same application.
    const bool same = answer == gLastFront || (answer && gLastFront && KREqual(answer, gLastFront));
    if (same) return answer;
    previous = gLastFront;
    gLastFront = answer ? static_cast<QBASNRef>(KRRetain(answer)) : nullptr;
  }
  // Released after the lock is let go, so that no clean-up of the old object runs while
  // gLastFrontLock is held.
  if (previous) KRRelease(previous);
  QB_LOG_DEBUG(Quaybell::qbRQELog(0), "CopyFrontApplication() = %s", psnAsString(answer).c_str());
  return answer;
}

// (0, low) without making a new object when it is the last one answered.
QBASNRef frontFor(uint32_t low) {
  {
    std::lock_guard<std::mutex> hold(gLastFrontLock);
    // `high` starts at 1 so that a value left unfilled cannot pass the comparison with 0.
    uint32_t high = 1, lastLow = 0;
    if (gLastFront && _QBASNExtractHighAndLowParts(gLastFront, &high, &lastLow) && high == 0 && lastLow == low)
      return static_cast<QBASNRef>(KRRetain(gLastFront));
  }
  return _QBASNCreate(nullptr, 0, low);
}

// Reads the replies to 910 and 920, which carry their failure under "errno". Anything but a
// dictionary, such as an error object, gives kQBParamErr.
QB_NODISCARD OSStatus errnoStatus(dwq_object_t reply) {
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) return kQBParamErr;
  if (dwq_dictionary_get_bool(reply, "success")) return 0;
  return static_cast<OSStatus>(dwq_dictionary_get_int64(reply, "errno"));
}

// Returns a message that the caller must release, whether or not it was sent.
dwq_object_t frontMessage(uint32_t high, uint32_t low, KRTypeRef data) {
  dwq_object_t message = createQBMessage(910);
  // The high part takes the upper 32 bits: high 1 and low 0x2a pack to 0x10000002a. It is widened
  // before the shift, because shifting a 32-bit value by 32 is undefined.
  dwq_dictionary_set_uint64(message, "asn", (uint64_t{high} << 32) | low);
  if (data) {
    // Data that cannot be converted is left out, and the request still goes to the daemon without
    // it.
    dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(data, nullptr);
    if (converted) dwq_dictionary_set_value(message, "data", converted);
    dwq_release(converted);
  }
  return message;
}

// The launch modifiers asking an application to bring itself forward.
kr::Ref<KRMutableDictionaryRef> bringForwardModifiers(QBSessionID session, KRDictionaryRef options) {
  kr::Ref<KRMutableDictionaryRef> m = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Exactly one of three conditions goes into the modifiers. Forced wins over the front
  // reservation, and without either the request is tied to the front seed as it stands now.
  if (isTrue(options, _kQBBringForwardRequestForcedKey)) {
    KRDictionarySetValue(m.get(), _kQBBringForwardRequestForcedKey, kKRBooleanTrue);
  } else if (isTrue(options, _kQBBringForwardRequestIfFrontReservationExistsKey)) {
    KRDictionarySetValue(m.get(), _kQBBringForwardRequestIfFrontReservationExistsKey, kKRBooleanTrue);
  } else {
    KRDictionarySetValue(m.get(), _kQBDoNotBFIfFrontApplicationSeedIsChangedKey, kKRBooleanTrue);
    // The page comes with a reference that must be dropped once the seed is read. Without a page
    // the seed is sent as 0.
    QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(session, true);
    const int64_t seed = page ? page->header(kFrontSeedOffset) : 0;
    if (page) KRRelease(page->coreObject());
    kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &seed));
    KRDictionarySetValue(m.get(), _kQBFrontApplicationSeedKey, n.get());
  }
  if (isTrue(options, _kQBDoNotBringAllWindowsForwardKey))
    KRDictionarySetValue(m.get(), _kQBDoNotBringAllWindowsForwardKey, kKRBooleanTrue);
  // The modifiers carry a delay in either case: the caller's number, or 0.0 when it is missing or
  // of another type.
  KRTypeRef delay = options ? KRDictionaryGetValue(options, _kQBBringForwardDelayKey) : nullptr;
  if (isNumber(delay)) {
    KRDictionarySetValue(m.get(), _kQBBringForwardDelayKey, delay);
  } else {
    const double zero = 0.0;
    kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &zero));
    KRDictionarySetValue(m.get(), _kQBBringForwardDelayKey, n.get());
  }
  if (isTrue(options, _kQBBringForwardRequestCausedByUserIntentKey))
    KRDictionarySetValue(m.get(), _kQBBringForwardRequestCausedByUserIntentKey, kKRBooleanTrue);
  KRTypeRef window = options ? KRDictionaryGetValue(options, _kQBBringForwardWindowIDKey) : nullptr;
  // A window ID that is not a number is dropped without an error.
  if (isNumber(window)) KRDictionarySetValue(m.get(), _kQBBringForwardWindowIDKey, window);
  return m;
}

// Takes over `message` and releases it on both paths, so callers must not touch it afterwards.
// Every failure, from a missing connection to the daemon's refusal, becomes kQBParamErr; the
// daemon's own error code is not passed on.
QB_NODISCARD OSStatus activationTokenRequest(QBSessionID session, dwq_object_t message) {
  QBClientToServerConnection server(session);
  if (!server.connection || !message) {
    dwq_release(message);
    return kQBParamErr;
  }
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const bool done = dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success");
  dwq_release(reply);
  return done ? 0 : kQBParamErr;
}

}  // namespace

namespace Quaybell::Session {

// Turns the options into the flags for _QHTSetFrontProcessWithOptions. Null options give 0x100;
// user intent alone gives 0x100 | 0x200 = 0x300; QBBringForwardNoWindows alone gives 0x400. With
// QBDoNotBringAllWindowsForward set, neither 0x100 nor 0x400 is chosen and QBBringForwardNoWindows
// is not looked at.
uint32_t frontProcessFlags(KRDictionaryRef options) {
  if (!options) return 0x100;
  uint32_t flags = 0;
  if (!isTrue(options, _kQBDoNotBringAllWindowsForwardKey)) {
    KRTypeRef noWindows = KRDictionaryGetValue(options, KRSTR("QBBringForwardNoWindows"));
    flags = isBoolean(noWindows) && KRBooleanGetValue(static_cast<KRBooleanRef>(noWindows)) ? 0x400 : 0x100;
  }
  if (isTrue(options, _kQBBringForwardRequestCausedByUserIntentKey)) flags |= 0x200;
  return flags;
}

// The direct way to the front, used by _QBRequestProcessBecomeFrontmost for immediate requests,
// for the caller itself, and as its last resort.
OSStatus makeApplicationFrontmost(QBSessionID session, QBASNRef asn, KRDictionaryRef options) {
  if (!asn) return kQBParamErr;
  if (!isTrue(options, _kQBBringForwardRequestForcedKey) &&
      isTrue(options, _kQBBringForwardRequestIfFrontReservationExistsKey)) {
    // A request that depends on a front reservation ends with 0 and no change when the session's
    // item is false or not a boolean. When the item is missing altogether, the request goes on.
    // Forced skips the question.
    kr::Ref<KRTypeRef> reservation = kr::adopt(_QBCopyMetaApplicationInformationItem(session, _kQBFrontReservationExistsKey));
    if (reservation && (!isBoolean(reservation.get()) || !KRBooleanGetValue(static_cast<KRBooleanRef>(reservation.get()))))
      return 0;
  }
  Quaybell::ProcessSerialNumber psn{0, 0};
  // A serial number that cannot be resolved is passed on as {0, 0}, whatever the failed call may
  // have left in `psn`.
  if (!QBGetRealPSNHighAndLow(asn, &psn.high, &psn.low)) psn = {0, 0};
  int64_t window = 0;
  KRTypeRef windowValue = options ? KRDictionaryGetValue(options, _kQBBringForwardWindowIDKey) : nullptr;
  if (isNumber(windowValue)) KRNumberGetValue(static_cast<KRNumberRef>(windowValue), kKRNumberSInt64Type, &window);
  return Quaybell::_QHTSetFrontProcessWithOptions(&psn, static_cast<uint32_t>(window), frontProcessFlags(options));
}

}  // namespace Quaybell::Session

// Tries the shared memory page first, which needs no round trip, and asks the daemon with 300 when
// the page is missing or names no front application. The caller owns the result, which is null for
// session 0, without a server, or when neither source knows one.
QBASNRef _QBCopyFrontApplication(QBSessionID session) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  QBASNRef answer = nullptr;
  if (resolved != 0 && IsQBServerConnected(kQBSessionAll, false)) {
    // A borrowed page is not released here, unlike one from CopyForSessionID.
    const QBSharedMemoryPage* page = borrowPage(resolved);
    const uint32_t low = page ? page->header(kFrontLowOffset) : 0;
    if (low != 0) {
      answer = frontFor(low);
    } else {
      QBClientToServerConnection server(resolved);
      if (server.connection) {
        dwq_object_t message = createQBMessage(300);
        dwq_object_t reply = server.sendWithReply(message);
        dwq_release(message);
        if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success")) {
          // The reply holds both halves in one number, whereas the page gives the low part alone
          // and frontFor takes the high part as 0. A packed 0 means no front application.
          const uint64_t packed = dwq_dictionary_get_uint64(reply, "asn");
          if (packed) answer = _QBASNCreateWithUInt64(nullptr, packed);
        }
        dwq_release(reply);
      }
    }
  }
  return rememberFront(answer);
}

// Answers the owner of the menu bar from the shared page, else the first application in
// front-to-back order. The caller owns the result. Unlike _QBCopyFrontApplication it neither uses
// nor changes gLastFront.
QBASNRef _QBCopyFrontUIApplication(QBSessionID session) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0 || !IsQBServerConnected(kQBSessionAll, false)) return nullptr;
  {
    const QBSharedMemoryPage* page = borrowPage(resolved);
    const uint32_t low = page ? page->header(kMenuBarOwnerLowOffset) : 0;
    if (low != 0) return _QBASNCreate(nullptr, 0, low);
  }
  kr::Ref<KRArrayRef> order = kr::adopt(_QBCopyApplicationArrayInFrontToBackOrder(resolved, true));
  if (!order || KRArrayGetCount(order.get()) == 0) return nullptr;
  // The array is released on return, so its first element needs a reference of its own for the
  // caller.
  return static_cast<QBASNRef>(KRRetain(KRArrayGetValueAtIndex(order.get(), 0)));
}

// Sends 910 and blocks until the daemon answers. Session 0 has its own status, while a low part of
// 0, a missing server and a missing connection all give kQBParamErr.
OSStatus _QBSetFrontApplicationLong(QBSessionID session, uint32_t high, uint32_t low, KRTypeRef data) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0) return kQBSessionIsZeroErr;
  if (low == 0 || !IsQBServerConnected(kQBSessionAll, false)) return kQBParamErr;
  QBClientToServerConnection server(resolved);
  if (!server.connection) return kQBParamErr;
  dwq_object_t message = frontMessage(high, low, data);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const OSStatus status = reply ? errnoStatus(reply) : kQBParamErr;
  dwq_release(reply);
  return status;
}

// Resolves the serial number, leaves the work to _QBSetFrontApplicationLong and logs the outcome
// either way. A null `asn` gets the same status as session 0.
OSStatus _QBSetFrontApplication(QBSessionID session, QBASNRef asn, KRTypeRef data) {
  if (NormalizeQBSessionID(session) == 0 || !asn) return kQBSessionIsZeroErr;
  uint32_t high = 0, low = 0;
  if (!QBGetRealPSNHighAndLow(asn, &high, &low)) return kQBParamErr;
  const OSStatus status = _QBSetFrontApplicationLong(session, high, low, data);
  QB_LOG_INFO(frontLog(), "QB/RQE: %{public}s front application to 0x%x-0x%x, err=%ld/%s",
              status == 0 ? "Changed" : "Failed to change the", high, low, static_cast<long>(status),
              status == 0 ? "noErr" : "error");
  return status;
}

// Sends the same 910 message as _QBSetFrontApplicationLong without waiting for its outcome. The
// return value tells whether the message was sent, not whether the front application changed; that
// comes through `completion`.
Boolean _QBSetFrontApplicationLongWithCompletion(QBSessionID session, uint32_t high, uint32_t low, KRTypeRef data,
                                                 std::function<void(OSStatus)> completion) {
  // Nothing is sent for session 0, so the answer says so: a caller waiting for
  // the completion would wait for ever.
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0 || low == 0 || !IsQBServerConnected(session, true)) return false;
  QBClientToServerConnection server(resolved);
  dwq_object_t message = frontMessage(high, low, data);
  // The handler holds copies of the two parts and of `completion`, because the reply may come
  // after this call has returned. `completion` may be empty, so it is tested before each call.
  const bool sent = server.send(message, [high, low, completion](dwq_object_t reply) {
    if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success")) {
      if (completion) completion(0);
      return;
    }
    // "errno" can be read from a dictionary alone; an error object is reported as kQBParamErr.
    const OSStatus status = dwq_get_type(reply) == DWQ_TYPE_DICTIONARY
                                ? static_cast<OSStatus>(dwq_dictionary_get_int64(reply, "errno"))
                                : kQBParamErr;
    QB_LOG_ERROR(Quaybell::rqeLog(), "_QBSetFrontApplicationLongWithCompletion(0x%x,0x%x) failed with %d", high, low,
                 status);
    if (completion) completion(status);
  });
  dwq_release(message);
  return sent;
}

// Asks an application to come forward, trying in turn the direct change, launch modifiers, a
// session notification and at last the direct change again. A 0 mostly means that the request was
// delivered, not that the application is in front. The order matters: a request that is not forced
// must pass the permitted list before anything is posted.
OSStatus _QBRequestProcessBecomeFrontmost(QBSessionID session, QBASNRef asn, KRDictionaryRef options) {
  // Options of a wrong type are treated as none, so that the look-ups below do not run on
  // something that is no dictionary.
  if (options && KRGetTypeID(options) != KRDictionaryGetTypeID()) options = nullptr;
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0) return kQBSessionIsZeroErr;
  if (!asn || !IsQBServerConnected(kQBSessionAll, false)) return kQBParamErr;
  {
    // This connection serves as a test alone: nothing is sent on it, and it goes out of scope
    // before the real work starts.
    QBClientToServerConnection server(resolved);
    if (!server.connection) return kQBParamErr;
  }
  if (isTrue(options, _kQBBringForwardRequestImmediateKey) ||
      _QBCompareASNs(resolved, asn, _QBGetCurrentApplicationASN()) == 0) {
    // Without that server even an immediate request goes on below and takes the way of any other.
    if (Quaybell::PXSServerIsConnected()) return Quaybell::Session::makeApplicationFrontmost(resolved, asn, options);
  }
  if (!isTrue(options, _kQBBringForwardRequestForcedKey)) {
    // The list restricts when it exists: a missing item or one that is no array lets any
    // application through, while an empty array refuses them all. Forced requests skip it.
    kr::Ref<KRTypeRef> permitted = kr::adopt(_QBCopyMetaApplicationInformationItem(resolved, _kQBPermittedFrontASNsArrayKey));
    if (permitted && KRGetTypeID(permitted.get()) == KRArrayGetTypeID()) {
      KRArrayRef list = static_cast<KRArrayRef>(permitted.get());
      bool found = false;
      for (KRIndex i = 0; i < KRArrayGetCount(list) && !found; ++i)
        found = _QBCompareASNs(resolved, KRArrayGetValueAtIndex(list, i), asn) == 0;
      if (!found) return kQBSessionNotPermittedToComeFrontErr;
    }
  }
  uint32_t high = 0, low = 0;
  QBGetRealPSNHighAndLow(asn, &high, &low);
  kr::Ref<KRMutableDictionaryRef> modifiers = bringForwardModifiers(resolved, options);
  const OSStatus posted = _QBPostLaunchModifiers(resolved, asn, modifiers.get());
  QB_LOG_DEBUG(Quaybell::rqeLog(), "postBringApplicationForwardLaunchModifiers(0x%x-0x%x) returned %{bool}d / %{public}d",
               high, low, posted == 0, static_cast<int>(posted));
  if (posted == 0) {
    QB_LOG_DEFAULT(frontLog(), "LAUNCH: 0x%{public}x-0x%{public}x, starting possibly stopped process after posting a launchModifier.",
                   high, low);
    // Nothing here needs the daemon's answer, only its failure logged: the
    // change goes without waiting, and quaybelld applies it before any later
    // request of this process.
    const auto failedToStart = [high, low](OSStatus started) {
      if (started != 0)
        QB_LOG_INFO(Quaybell::rqeLog(),
                    "postBringApplicationForwardLaunchModifiers(0x%x-0x%x), failed trying to start stopped "
                    "application with error %{public}d/%{public}s",
                    high, low, static_cast<int>(started), "error");
    };
    // Clears the stopped state, since a stopped process could not act on the modifiers just
    // posted. A failure here is logged and leaves the answer at 0.
    kr::Ref<KRDictionaryRef> running =
        kr::adopt(KRDictionaryCreateWithItem(_kQBApplicationInStoppedStateKey, kKRBooleanFalse));
    failedToStart(Quaybell::Session::setApplicationInformationWithoutWaiting(resolved, asn, running.get(), failedToStart));
    QB_LOG_INFO(Quaybell::rqeLog(),
                "LAUNCH: Successfully posted launch modifiers for process 0x%x-0x%x to ask it to bring itself forward, "
                "maybe.",
                high, low);
    return 0;
  }
  // Reached when the modifiers could not be posted. An application that has signalled that it is
  // ready gets the request as a notification; a missing or non-boolean item counts as not ready.
  kr::Ref<KRTypeRef> ready = kr::adopt(_QBCopyApplicationInformationItem(resolved, asn, _kQBApplicationHasSignalledItIsReadyKey));
  if (isBoolean(ready.get()) && KRBooleanGetValue(static_cast<KRBooleanRef>(ready.get()))) {
    // Built anew rather than reused, so the front seed in it is read again at this point.
    kr::Ref<KRMutableDictionaryRef> again = bringForwardModifiers(resolved, options);
    kr::Ref<KRTypeRef> hidden = kr::adopt(_QBCopyApplicationInformationItem(resolved, asn, _kQBApplicationIsHiddenKey));
    kr::Ref<KRTypeRef> ended = kr::adopt(_QBCopyApplicationInformationItem(resolved, asn, _kQBApplicationWasTerminatedByTALKey));
    const bool sent = _QBSendNotification(-2, 515, again.get(), asn, KRAbsoluteTimeGetCurrent()) == 0;
    // The show request follows a notification that was sent, for an application known to be hidden
    // and not known to be terminated. A missing hidden item therefore prevents it, while a missing
    // terminated item does not.
    if (sent && !(isBoolean(ended.get()) && KRBooleanGetValue(static_cast<KRBooleanRef>(ended.get()))) &&
        isBoolean(hidden.get()) && KRBooleanGetValue(static_cast<KRBooleanRef>(hidden.get()))) {
      Quaybell::ProcessSerialNumber psn{high, low};
      (void)Quaybell::QHTPostShowReq(&psn);  // without a window server nothing can be shown
    }
    QB_LOG_INFO(Quaybell::rqeLog(),
                "LAUNCH: %{public}s bringForwardRequest for process 0x%x-0x%x to ask it to bring itself forward, maybe.",
                sent ? "Successfully sent" : "Failed to send", high, low);
    return sent ? 0 : kQBParamErr;
  }
  QB_LOG_INFO(Quaybell::rqeLog(),
              "LAUNCH: Application 0x%x-0x%x has not signalled so just trying to bring it forward directly.", high, low);
  return Quaybell::Session::makeApplicationFrontmost(resolved, asn, options);
}

// Sends 920 with the applications in the wanted order and, if `after` is given, the one they are
// to follow. Blocks until the daemon answers.
OSStatus _QBOrderApplications(QBSessionID session, KRArrayRef asns, QBASNRef after) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0) return kQBSessionIsZeroErr;
  if (!asns || !IsQBServerConnected(kQBSessionAll, false)) return kQBParamErr;
  QBClientToServerConnection server(resolved);
  if (!server.connection) return kQBParamErr;
  dwq_object_t order = createDWQArrayOfRawASNs(asns);
  // The message carries an "order" array even when the conversion yields none; it is then empty.
  if (!order) order = dwq_array_create(nullptr, 0);
  dwq_object_t message = createQBMessage(920, "order", order);
  dwq_release(order);
  // Left out when null, so the daemon can tell "no such application given" from a serial number.
  if (after) dwq_dictionary_set_uint64(message, "after", normalizedASN(resolved, after));
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const OSStatus status = reply ? errnoStatus(reply) : kQBParamErr;
  dwq_release(reply);
  return status;
}

// Answered from the shared memory page without asking the daemon. The caller owns the result; null
// when there is no page, no slot for the process, or a slot without a serial number. The high part
// is taken as 0.
QBASNRef _QBCopyQBASNForAuditToken(QBSessionID session, audit_token_t token) {
  QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(session, true);
  if (!page) return nullptr;
  SlotValues slot;
  QBASNRef answer = nullptr;
  // The slot's process must be the token's very process, not a later one
  // that was given the same identifier.
  if (page->findSlotByPid(audit_token_to_pid(token), slot) && slot.valid() && slot.asnLow != 0 &&
      slot.pidVersion == audit_token_to_pidversion(token))
    answer = _QBASNCreate(nullptr, 0, slot.asnLow);
  // CopyForSessionID gave a reference, which must be dropped on the way out whether or not a slot
  // was found.
  KRRelease(page->coreObject());
  return answer;
}

// The caller owns the returned dictionary; null means failure. `tokenIdentifier` may be null and
// is written when the daemon reports success, even if the token then proves to be no dictionary,
// so test the result before using the identifier.
KRDictionaryRef _QBGetCurrentActivationToken(QBSessionID session, uint32_t* tokenIdentifier) {
  if (!IsQBServerConnected(session, true)) return nullptr;
  QBClientToServerConnection server(session);
  if (!server.connection) return nullptr;
  dwq_object_t message = createQBMessage(kQBDWQActivationTokenRead);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  KRDictionaryRef token = nullptr;
  if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success")) {
    if (tokenIdentifier) *tokenIdentifier = static_cast<uint32_t>(dwq_dictionary_get_uint64(reply, "tokenIdentifier"));
    dwq_object_t value = dwq_dictionary_get_value(reply, "token");
    // Makes a new object, so the token outlives the reply released below.
    token = static_cast<KRDictionaryRef>(_MyKRDWQCreateKRObjectFromDWQObject(value, KRDictionaryGetTypeID()));
    if (!token)
      QB_LOG_ERROR(frontLog(),
                   "[SetFrontProcessDebug] kQBDWQActivationTokenRead returned a value that isn't a dictionary: "
                   "token=%{public}s.",
                   dwqAsString(value).c_str());
  }
  dwq_release(reply);
  return token;
}

// Converts an immutable copy, so a mutable dictionary passed in is read in one fixed state. The
// converted token is released once the message is made, and the message itself passes to
// activationTokenRequest.
OSStatus _QBDonateActivationToken(QBSessionID session, KRDictionaryRef token) {
  if (!token || !IsQBServerConnected(session, true)) return kQBParamErr;
  kr::Ref<KRDictionaryRef> copy = kr::adopt(KRDictionaryCreateCopy(nullptr, token));
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(copy.get(), DWQ_TYPE_DICTIONARY);
  if (!converted) return kQBParamErr;
  dwq_object_t message = createQBMessage(1010, "token", converted);
  dwq_release(converted);
  return activationTokenRequest(session, message);
}

// 0 means that the daemon accepts the token for `pid`. kQBParamErr covers a refusal as well as a
// token that cannot be converted or a daemon that cannot be reached, so a caller cannot tell these
// apart.
OSStatus _QBIsActivationTokenValidForTarget(QBSessionID session, KRDictionaryRef token, int32_t pid) {
  if (!token || !IsQBServerConnected(session, true)) return kQBParamErr;
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(token, DWQ_TYPE_DICTIONARY);
  if (!converted) return kQBParamErr;
  dwq_object_t message = createQBMessage(1020, "token", converted);
  dwq_release(converted);
  dwq_dictionary_set_int64(message, "pid", pid);
  return activationTokenRequest(session, message);
}

// Names the token by its number instead of sending the dictionary; _QBGetCurrentActivationToken
// reads that number under the same key.
OSStatus _QBInvalidateActivationToken(QBSessionID session, uint32_t tokenIdentifier) {
  if (!IsQBServerConnected(session, true)) return kQBParamErr;
  dwq_object_t message = createQBMessage(1030);
  dwq_dictionary_set_uint64(message, "tokenIdentifier", tokenIdentifier);
  return activationTokenRequest(session, message);
}
