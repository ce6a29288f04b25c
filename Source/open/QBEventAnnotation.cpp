// Stamping, annotating and sending open events (see
// Quaybell/open/QBEventAnnotation.h).
#include "Quaybell/open/QBEventAnnotation.h"

#include <atomic>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/open/QBOpen.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"
#include "base/QBErrors.h"
#include "binding/BindingLookupFunctions.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "open/QBOrvaneEventsLibrary.h"
#include "Quaybell/base/QBEntitlementNames.h"

const KRStringRef kQBAllowedToSetLauncherAuditTokenEntitlement =
    kr::constantString(Quaybell::entitlement::kAllowedToSetLauncherAuditToken);

using namespace Quaybell::Open;

namespace {

constexpr OSStatus kAnnotationFunctionMissing = kQBUnimplementedErr;
// addQuarantineOrigin() reads and writes with the same keyword and type. The two must stay paired,
// or its check for an existing origin would miss the one it wrote earlier.
constexpr OVKeyword kQuarantineKeyword = OV_FOURCC('q', 't', 'n', 'p');
constexpr DescType kQuarantineType = OV_FOURCC('q', 't', 'n', 'd');
constexpr OVKeyword kUserInfoKeyword = OV_FOURCC('p', 'l', 's', 't');
constexpr OVKeyword kLaunchReasonKeyword = OV_FOURCC('l', 's', 'r', 's');
constexpr OVKeyword kLaunchInfoKeyword = OV_FOURCC('l', 's', 'r', 'd');
constexpr OVKeyword kLaunchFlagsKeyword = OV_FOURCC('l', 's', 'f', 'g');
constexpr OVKeyword kActivateKeyword = OV_FOURCC('a', 'a', 'p', 'd');
// No reply is asked for, which fits the null reply pointer given to OVSendMessage. The annotations
// have been merged into the event by the time it is sent.
constexpr OVSendMode kSendMode = kOVSendNoReply | kOVSendDontAnnotate;
constexpr long kSendTimeoutTicks = 120;
constexpr int kSentEventsDiagnostics = 2;

const Log::Handle& log() { return *_QBOpenLog(); }

kr::Ref<const RZError> statusError(OSStatus status, const char* operation, int32_t line,
                                   std::string_view debugDescription = {}) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, operation, line, debugDescription);
}

// ---- The event library's annotation functions, found once -------------------------

// All bits set: not looked up yet.
constexpr uintptr_t kNotLookedUp = ~uintptr_t(0);
// Each word goes from kNotLookedUp to the function's address, or to 0 when the lookup found
// nothing. Keeping 0 apart from "not looked up" means a missing function is searched for once, not
// on each call. constinit gives the words their start value before any dynamic initialiser could
// call a wrapper.
constinit std::atomic<uintptr_t> gGenerate{kNotLookedUp};
constinit std::atomic<uintptr_t> gMerge{kNotLookedUp};
constinit std::atomic<uintptr_t> gCanSend{kNotLookedUp};

// Takes no lock: two threads that both read kNotLookedUp both do the lookup by the same name and
// store their results, so the later store does no harm. Fn must be the pointer type of the
// function called name, since the cast checks nothing.
template <class Fn>
Fn found(std::atomic<uintptr_t>& word, const char* name) noexcept {
  uintptr_t address = word.load(std::memory_order_acquire);
  if (address == kNotLookedUp) [[unlikely]] {
    address = reinterpret_cast<uintptr_t>(__KRLookupOrvaneEventsFunction(name));
    // A null result is stored as well; the caller then gets a null pointer and has to test it
    // before calling.
    word.store(address, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(address);
}

// Starts as a null descriptor, so the destructor has something valid to dispose of when the call
// meant to fill d fails or never runs. Fill d in place and don't copy the struct: a copy would run
// OVDisposeDesc a second time on the same contents.
struct OwnedDescriptor {
  OVDesc d{kOVTypeNull, nullptr};
  ~OwnedDescriptor() { (void)OVDisposeDesc(&d); }
};

// The binary property-list form of a value, or none with the serialization
// error.
kr::Ref<KRDataRef> binaryPropertyList(KRTypeRef value, kr::Ref<const RZError>* outError, const char* operation,
                                      int32_t line) {
  KRStringRef description = nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(value),
                                                               kKRPropertyListBinaryFormat_v1_0, 0, &description));
  // Adopted before the result is tested, so the description string is released on success and on
  // failure alike.
  kr::Ref<KRStringRef> owned = kr::adopt(description);
  // A caller that passes no outError learns of a failure only from the empty result. The operation
  // and line in the error are the caller's, so it points to the value that could not be written.
  if (!data && outError) {
    *outError = Quaybell::makeRZErrorWithDebugDescription(RZMochrelErrorDomain, RZPropertyListWriteInvalidError,
                                                          operation, line,
                                                          owned ? kr::utf8(owned.get()) : std::string_view{});
  }
  return data;
}

// The sender's quarantine dictionary (Data model of the open path), or none.
kr::Ref<KRMutableDictionaryRef> senderQuarantineDictionary(const audit_token_t& token, bool sandboxed) {
  // A sandboxed sender is described from its application information, and this branch returns a
  // dictionary even when none of that information can be found.
  if (sandboxed) {
    kr::Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreateWithPid(nullptr, audit_token_to_pid(token)));
    // Without an ASN for the pid there is no information to ask for; name and identifier are then
    // null and the agent name becomes "Sandbox".
    kr::Ref<KRDictionaryRef> info = asn ? kr::adopt(_QBCopyApplicationInformation(-1, asn.get(), nullptr))
                                        : kr::Ref<KRDictionaryRef>();
    KRTypeRef name = info ? KRDictionaryGetValue(info.get(), _kQBDisplayNameKey) : nullptr;
    KRTypeRef identifier = info ? KRDictionaryGetValue(info.get(), KRSTR("KRBundleIdentifier")) : nullptr;
    // Values in the information dictionary are untyped, so both are checked to be strings before
    // use. The name has a fallback, while a missing or mistyped identifier is simply left out.
    const bool named = name && KRGetTypeID(name) == KRStringGetTypeID();
    KRDictionarySetValue(dictionary.get(), KRSTR("QBQuarantineAgentName"), named ? name : KRSTR("Sandbox"));
    if (identifier && KRGetTypeID(identifier) == KRStringGetTypeID())
      KRDictionarySetValue(dictionary.get(), KRSTR("QBQuarantineAgentBundleIdentifier"), identifier);
    return dictionary;
  }
  // This call takes no token: unlike the branch above, the answer does not depend on the token
  // that was passed in.
  Boolean quarantined = false;
  KRDictionaryRef properties = nullptr;
  if (_QBCopyProcessQuarantineProperties(&quarantined, &properties) != 0) quarantined = false;
  // Adopted even if the call failed, so a dictionary it may have handed back is still released.
  kr::Ref<KRDictionaryRef> owned = kr::adopt(properties);
  if (!quarantined) return nullptr;
  // A quarantined process without properties gives an empty dictionary rather than none, so the
  // event is still marked.
  return kr::adopt(owned ? KRDictionaryCreateMutableCopy(nullptr, 0, owned.get())
                         : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                     &kKRTypeDictionaryValueCallBacks));
}

// The quarantine origin, when the event has none yet. Never fails
// the send.
void addQuarantineOrigin(OrvaneEvent* event, const audit_token_t& token, bool sandboxed) {
  {
    OwnedDescriptor existing;
    // An origin already in the event wins and is left untouched. The inner scope disposes of the
    // fetched copy before the new dictionary is built.
    if (OVGetParamDesc(event, kQuarantineKeyword, kQuarantineType, &existing.d) == 0) return;
  }
  kr::Ref<KRMutableDictionaryRef> dictionary = senderQuarantineDictionary(token, sandboxed);
  if (!dictionary) return;
  kr::Ref<KRDataRef> data = binaryPropertyList(dictionary.get(), nullptr, __func__, __LINE__);
  // The status of the put is dropped, as is a serialization failure above; in both cases the event
  // goes on without an origin.
  if (data)
    (void)OVPutParamPtr(event, kQuarantineKeyword, kQuarantineType, KRDataGetBytePtr(data.get()),
                        OVSize(KRDataGetLength(data.get())));
}

// A failed put of steps 3 to 5: false with the put's status.
bool putFailed(OSStatus status, const char* operation, int32_t line, kr::Ref<const RZError>& error) {
  // The result is fixed at false so that a caller can record the error and leave in one return
  // statement.
  error = statusError(status, operation, line);
  return false;
}

// User info and the background launch. False with the error.
QB_NODISCARD bool addRequestParameters(OrvaneEvent* event, uint32_t launchFlags, const _QBOpen2Options* options,
                          kr::Ref<const RZError>& error) {
  if (options && options->userInfo()) {
    kr::Ref<KRDataRef> data = binaryPropertyList(rz::handle<KRTypeRef>(options->userInfo()), &error,
                                                 "_QBAnnotateAndSendOrvaneEventWithOptions", __LINE__);
    if (!data) return false;
    const OSStatus status = OVPutParamPtr(event, kUserInfoKeyword, kOVTypeWildCard, KRDataGetBytePtr(data.get()),
                                          OVSize(KRDataGetLength(data.get())));
    if (status) return putFailed(status, "OVPutParamPtr(plst)", __LINE__, error);
  }
  if ((launchFlags & kQBLaunchBackground) != 0) {
    if (KRStringRef reason = options ? options->launchReason() : nullptr) {
      const std::string_view text = kr::utf8(reason);
      OwnedDescriptor descriptor;
      if (KRGetTypeID(reason) != KRStringGetTypeID() ||
          OVCreateDesc(kOVTypeUTF8Text, text.data(), OVSize(text.size()), &descriptor.d) != 0) {
        kr::Ref<KRStringRef> shown = kr::adopt(KRCopyDescription(reason));
        QB_LOG_DEFAULT(log(),
                       "_QBAnnotateAndSendOrvaneEventWithOptions(), failed to archive launchReason correctly, "
                       "reason=%{public}@",
                       shown.get());
        return putFailed(kQBOutOfMemoryErr, "OVCreateDesc(lsrs)", __LINE__, error);
      }
      OSStatus status = OVPutParamDesc(event, kLaunchReasonKeyword, &descriptor.d);
      if (status) return putFailed(status, "OVPutParamDesc(lsrs)", __LINE__, error);
      if (KRDictionaryRef info = options->launchInfo()) {
        kr::Ref<const RZError> serialization;
        kr::Ref<KRDataRef> data =
            binaryPropertyList(info, &serialization, "_QBAnnotateAndSendOrvaneEventWithOptions", __LINE__);
        if (!data) {
          QB_LOG_DEFAULT(log(),
                         "_QBAnnotateAndSendOrvaneEventWithOptions(), failed to archive launchInformation correctly, "
                         "error=%{public}@",
                         serialization.get());
          error = std::move(serialization);
          return false;
        }
        status = OVPutParamPtr(event, kLaunchInfoKeyword, kOVTypeText, KRDataGetBytePtr(data.get()),
                               OVSize(KRDataGetLength(data.get())));
        if (status) return putFailed(status, "OVPutParamPtr(lsrd)", __LINE__, error);
      }
    }
    const int32_t flags = int32_t(launchFlags);
    const OSStatus status = OVPutParamPtr(event, kLaunchFlagsKeyword, kOVTypeSInt32, &flags, sizeof flags);
    if (status) return putFailed(status, "OVPutParamPtr(lsfg)", __LINE__, error);
  } else if ((launchFlags & kQBLaunchNoActivation) == 0) {
    const uint8_t yes = 1;
    const OSStatus status = OVPutParamPtr(event, kActivateKeyword, kOVTypeBoolean, &yes, sizeof yes);
    if (status) return putFailed(status, "OVPutParamPtr(aapd)", __LINE__, error);
  }
  return true;
}

QB_NODISCARD OSStatus setSenderToken(OrvaneEvent* event, const audit_token_t& token) {
  OwnedDescriptor descriptor;
  OSStatus status = OVCreateDesc(kOVTypeAuditToken, &token, sizeof token, &descriptor.d);
  if (status == 0) status = OVPutAttributeDesc(event, kOVAttrSenderAuditToken, &descriptor.d);
  return status;
}

// Whether the token's process is sandboxed: this process's own answer is
// decided once (a check by token reads the process's signature).
bool isSandboxed(const audit_token_t& token) {
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  // Comparing with this process's own token first avoids the check by token for the common case
  // where no other sender was given. If the own token can't be had, the check by token is used.
  if (self && sys::sameAuditToken(token, *self)) return _QBIsCurrentProcessSandboxed(nullptr);
  Boolean sandboxed = false;
  _QBIsAuditTokenSandboxed(&token, &sandboxed, nullptr);
  return sandboxed;
}

// Whether this process names the sender of what it sends: the UI agent, or
// a process entitled to set the launcher's token (its entitlements do not
// change while it runs).
bool namesSenders() {
  // A function-local static is initialised once, on the first call, and safely so when threads
  // race to it. The entitlement is not looked up when the process is the agent.
  static const bool names =
      _QBIsAgent() || _QBCheckEntitlementForSelf(kQBAllowedToSetLauncherAuditTokenEntitlement);
  return names;
}

// Appends a copy of the event to the sent events of the diagnostics.
void recordSentEvent(const OrvaneEvent* event) {
  // If the event can't be copied, nothing is recorded and the caller is not told.
  if (kr::Ref<const RZOrvaneEventDescriptor> copy = qb_initWithOVDesc(event))
    routingCalls().open2AppendDiagnostics(kSentEventsDiagnostics, rz::handle<KRTypeRef>(copy.get()));
}

}  // namespace

namespace Quaybell::Open {

// The token is handed on as it is, null included. On success the caller owns outAnnotation;
// _QBPutAnnotations() holds it in an OwnedDescriptor.
OSStatus generateAnnotations(const OrvaneEvent* event, const audit_token_t* token, OVDesc* outAnnotation) noexcept {
  auto fn = found<decltype(&_OVGenerateAnnotationsForAuditToken)>(gGenerate, "_OVGenerateAnnotationsForAuditToken");
  return fn ? fn(event, token, false, outAnnotation) : kAnnotationFunctionMissing;
}

OSStatus mergeAnnotation(OrvaneEvent* event, const OVDesc* annotation) noexcept {
  auto fn = found<decltype(&_OVOrvaneEventMergeAnnotations)>(gMerge, "_OVOrvaneEventMergeAnnotations");
  return fn ? fn(event, annotation) : kAnnotationFunctionMissing;
}

// If the function is missing, both outputs keep whatever the caller had in them, so check the
// status first. Otherwise each non-null output is written, even when the status is a failure. The
// locals are needed because the library writes Boolean, not bool.
OSStatus canSandboxedApplicationSendEvent(const OrvaneEvent* event, bool* maySend, bool* mustCheckTargets) noexcept {
  auto fn = found<decltype(&_OVCanSandboxedApplicationSendOrvaneEvent)>(gCanSend,
                                                                        "_OVCanSandboxedApplicationSendOrvaneEvent");
  if (!fn) return kAnnotationFunctionMissing;
  Boolean may = false, check = false;
  const OSStatus status = fn(event, &may, &check);
  if (maySend) *maySend = may;
  if (mustCheckTargets) *mustCheckTargets = check;
  return status;
}

// Sets the words back one at a time, not as a group, so a wrapper running on another thread may
// still use an address it has already loaded.
void resetAnnotationFunctionsForTesting() noexcept {
  for (auto* word : {&gGenerate, &gMerge, &gCanSend}) word->store(kNotLookedUp, std::memory_order_release);
}

}  // namespace Quaybell::Open

bool _QBAnnotateAndSendOrvaneEventWithOptions(OrvaneEvent* event, const OVDesc* annotations,
                                              const audit_token_t* senderAuditToken, uint32_t launchFlags,
                                              KRTypeRef options, kr::Ref<const RZError>* outError) {
  const audit_token_t* tokenPointer = senderAuditToken ? senderAuditToken : _QBGetAuditTokenForSelf();
  audit_token_t token{};
  if (tokenPointer) token = *tokenPointer;
  const kr::Object* optionsObject = rz::object(options);
  const _QBOpen2Options* open2Options =
      optionsObject && rz::isKindOf(optionsObject, _QBOpen2Options::staticClass())
          ? static_cast<const _QBOpen2Options*>(optionsObject)
          : nullptr;
  QB_LOG_DEBUG(log(),
               "LAUNCH: Annotate and send OrvaneEvent %{public}p annotations=%{public}p "
               "callingAuditToken=%d/%d/%d/%d flags=%X options=%{public}@",
               static_cast<const void*>(event), static_cast<const void*>(annotations), audit_token_to_pid(token),
               audit_token_to_pidversion(token), int(audit_token_to_euid(token)), int(audit_token_to_asid(token)),
               launchFlags, options);
  kr::Ref<const RZError> error;
  bool ok = event != nullptr;
  if (!ok) error = statusError(kQBParamErr, __func__, __LINE__, "event");
  bool sandboxed = false;
  if (ok) {
    sandboxed = isSandboxed(token);
    addQuarantineOrigin(event, token, sandboxed);
    ok = addRequestParameters(event, launchFlags, open2Options, error);
  }
  if (ok && sandboxed) {
    if (const OSStatus status = setSenderToken(event, token)) {
      error = statusError(status, "OVPutAttributeDesc(tokn)", __LINE__);
      QB_LOG_ERROR(log(), "Failed to set audit token on OrvaneEvent, won't send. Error %{public}@.", error.get());
      ok = false;
    }
  }
  if (ok) ok = _QBMergeAnnotationsIntoOrvaneEvent(annotations, event, &error);
  if (ok && namesSenders()) {
    QB_LOG_DEBUG(log(), "OPEN: Setting keySenderAuditToken to [%d/%d/%d/%d] in initialOrvaneEvent.",
                 audit_token_to_pid(token), audit_token_to_pidversion(token), int(audit_token_to_euid(token)),
                 int(audit_token_to_asid(token)));
    (void)setSenderToken(event, token);
  }
  if (ok) {
    if (const OSStatus status = OVSendMessage(event, nullptr, kSendMode, kSendTimeoutTicks)) {
      error = statusError(status, "OVSendMessage", __LINE__);
      ok = false;
    }
  }
  if (event && open2Options && open2Options->captureDiagnostics()) recordSentEvent(event);
  if (!ok && outError) *outError = std::move(error);
  return ok;
}

bool _QBCreateAnnotations(const OVKeyDesc* eventParam, const QBApplicationParameters_V1* appParams,
                          const audit_token_t* auditToken, OVDesc* outAnnotations, kr::Ref<const RZError>* outError) {
  if (!outAnnotations) {
    if (outError) *outError = statusError(kQBParamErr, __func__, __LINE__, "outAnnotations");
    return false;
  }
  if (appParams && (appParams->flags & kQBLaunchNoSandboxAnnotations) != 0) {
    *outAnnotations = OVDesc{kOVTypeNull, nullptr};
    return true;
  }
  OVInitializeDesc(outAnnotations);
  if (const OSStatus status = OVCreateList(nullptr, 0, false, outAnnotations)) {
    if (outError) *outError = statusError(status, "OVCreateList", __LINE__);
    return false;
  }
  bool ok = true;
  if (eventParam) ok = _QBPutAnnotations(&eventParam->descContent, auditToken, outAnnotations, outError);
  if (ok && appParams && appParams->initialEvent)
    ok = _QBPutAnnotations(appParams->initialEvent, auditToken, outAnnotations, outError);
  return ok;
}

bool _QBPutAnnotations(const OrvaneEvent* event, const audit_token_t* auditToken, OVDescList* ioList,
                       kr::Ref<const RZError>* outError) {
  if (!event || !ioList) {
    if (outError) *outError = statusError(kQBParamErr, __func__, __LINE__, "invalid input parameters");
    return false;
  }
  OwnedDescriptor annotation;
  OSStatus status = generateAnnotations(event, auditToken, &annotation.d);
  if (status == 0) status = OVPutDesc(ioList, 0, &annotation.d);
  if (status && outError) *outError = statusError(status, "_OVGenerateAnnotationsForAuditToken", __LINE__);
  return status == 0;
}

bool _QBMergeAnnotationsIntoOrvaneEvent(const OVDesc* annotations, OrvaneEvent* ioEvent,
                                        kr::Ref<const RZError>* outError) {
  if (!ioEvent) {
    if (outError) *outError = statusError(kQBParamErr, __func__, __LINE__, "ioOrvaneEvent");
    return false;
  }
  if (!annotations || annotations->descriptorType == kOVTypeNull) return true;
  const OSStatus status = _QBEnumerateOVDescList(
      annotations, kOVTypeWildCard, [ioEvent](const OVDesc* item, long) { return mergeAnnotation(ioEvent, item); });
  if (status && outError) *outError = statusError(status, "_OVOrvaneEventMergeAnnotations", __LINE__);
  return status == 0;
}

OSStatus _QBAddStateRestoreNoParamToOV(OrvaneEvent* event) { return addStateRestoreNoParam(event); }

OSStatus _QBCheckOrvaneEventIsOkayForTargetApplication(QBOpenState* state, QBBundleID bundle, const OVDesc* item) {
  if (!item) return kQBParamErr;
  OwnedDescriptor text;
  OSStatus status = OVCoerceDesc(item, kOVTypeFileURL, &text.d);
  if (status) status = OVCoerceDesc(item, kOVTypeUTF8Text, &text.d);
  if (status) return status;
  const OVSize size = OVGetDescDataSize(&text.d);
  std::vector<uint8_t> bytes(size > 0 ? size_t(size) : 0);
  if (size < 0 || (size > 0 && OVGetDescData(&text.d, bytes.data(), size) != 0)) return kQBNoApplicationForItemErr;
  kr::Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithBytes(nullptr, bytes.data(), KRIndex(bytes.size()), kKRStringEncodingUTF8, nullptr));
  const bool takes = url && state && _QBCanBundleHandleURL(&state->context, bundle, url.get(), state->roleMask);
  return takes ? 0 : kQBNoApplicationForItemErr;
}

void restoreTALApplicationToForegroundStatusIfNecessary(const QBLaunchPSN* serialNumber) {
  if (!serialNumber || (serialNumber->high == 0 && serialNumber->low == 0)) return;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. With
  // high 1 and low 2 the result is 0x0000000100000002.
  const uint64_t packed = (uint64_t(serialNumber->high) << 32) | serialNumber->low;
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreateWithUInt64(nullptr, packed));
  if (!asn) return;
  kr::Ref<KRTypeRef> saved =
      kr::adopt(_QBCopyApplicationInformationItem(-1, asn.get(), KRSTR("QBApplicationTypeToRestore")));
  // No saved type means there is nothing to restore, so the application keeps its current one.
  if (!saved) return;
  (void)_QBSetApplicationInformationItem(-1, asn.get(), _kQBApplicationTypeKey, saved.get(), nullptr);
}
