// The remote open call (Quaybell/open/QBRemoteOpenCall.h): the class tests,
// the client's command 3, and the agent's side with its deferred launches.
#include "Quaybell/open/QBRemoteOpenCall.h"
#include "Quaybell/base/QBEntitlementNames.h"

#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenStuffCallLocal.h"
#include "open/QBRemoteOpenCallCalls.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Queue.h"
#include "Dispatch/Source.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceRefusals.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "System/LoaderPlatform.h"
#include "System/Sandbox.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"
#include "base/QBPlatformQueries.h"
#include "base/QBSecureCoding.h"
#include "launch/QBTemplateApplicationCall.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

// Carries an open request from a client process to the agent and brings the result back. The
// client fills the inputs through the setters, and invokeWithError archives the whole object into
// a message, waits for the reply and takes over the outputs or the error found there. On the
// agent's side the message is checked for access, decoded, stamped with the peer's identity and
// then opened locally, or parked until the peer exits. Parked launches live in one mutex-guarded
// table keyed by process id, and their handlers run on the main queue. Inputs and outputs are the
// archived state; the connection stays out of the archive.
RZ_REGISTER_CLASS(_QBRemoteOpenCall, RZObject);

namespace {

constexpr OSStatus kNoAgent = kQBServerCommunicationError;
constexpr OSStatus kNotPermitted = kQBPermissionErr;
constexpr OSStatus kParamErr = kQBParamErr;
constexpr OSStatus kMemFull = kQBOutOfMemoryErr;
constexpr const char kInvokeMethod[] = "-[_QBRemoteOpenCall invokeWithError:]";
const KRStringRef kLaunchWithAgentEntitlement = kr::constantString(Quaybell::entitlement::kLaunchWithStratabaseUIAgent);
const KRStringRef kOtherSessionsEntitlement = kr::constantString(Quaybell::entitlement::kAllowedToLaunchInOtherSessions);
const KRStringRef kSetLauncherTokenEntitlement = kr::constantString(Quaybell::entitlement::kAllowedToSetLauncherAuditToken);
const KRStringRef kSessionManagerEntitlement = KRSTR("com.orvane.private.sessionmanager");

const Log::Handle* openLog() { return _QBOpenLog(); }

// Guards the entry points that act on behalf of a peer, which make sense only inside the agent
// process.
void requireAgent() {
  QB_REQUIRE_PARAMETER(_QBIsAgent(), "Method called from the wrong process. Did you mean -invokeWithError:?",
                       "QBOpenCall");
}

// Builds an error in the OSStatus domain that names the function and line it came from. A null
// description becomes an empty one.
kr::Ref<const RZError> statusError(OSStatus status, const char* function, int line,
                                   const char* debugDescription = nullptr) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, function, line,
                                                   debugDescription ? debugDescription : "");
}

// Callers may pass null when they don't want the error, so results go through here instead of
// being written directly.
void setError(kr::Ref<const RZError>* out, kr::Ref<const RZError> error) {
  if (out) *out = std::move(error);
}

// ---- Predicates -----------------------------------------------------------------------

bool forcedThroughAgent() {
  if (!Quaybell::Open::launchForcedThroughAgentByEnvironment()) return false;
  QB_LOG_INFO(openLog(), "LAUNCH: Forcing launch thru VXUI because __QBFORCELAUNCHTHRUVXUI is set.");
  return true;
}

// The static keeps the first answer for the life of the process, so the platform query runs once.
bool isOrvaneInternalInstall() {
  static const bool internal = Quaybell::platform::internalDiagnosticsEnabled("com.orvane.quaybell.templateapp");
  return internal;
}

// Decided once per process. The tests run from general to specific: no logging outside internal
// installs, none for a process entitled as session manager, and none for the one process excluded
// by name.
bool shouldLogAboutBeingUnableToConnectToAgent() {
  static const bool logs = [] {
    if (!isOrvaneInternalInstall()) return false;
    Boolean sessionManager = false;
    if (_QBGetEntitlementForSelf(kSessionManagerEntitlement, &sessionManager) && sessionManager) return false;
    return Quaybell::platform::processName() != "dusklauncher";
  }();
  return logs;
}

// The launch-with-agent entitlement of this process: none, true or false.
std::optional<bool> launchWithAgentEntitlement() {
  static const std::optional<bool> value = []() -> std::optional<bool> {
    Boolean entitled = false;
    if (!_QBGetEntitlementForSelf(kLaunchWithAgentEntitlement, &entitled)) return std::nullopt;
    return bool(entitled);
  }();
  return value;
}

// ---- Decoding and the agent's reply ---------------------------------------------------

// `_QBOpenCallDecodeObject`: the data value under key, unarchived as cls.
kr::Ref<const kr::Object> decodeObject(dwq_object_t message, const char* key, const RZClass* cls,
                                       kr::Ref<const RZError>* error) {
  dwq_object_t value = message ? dwq_dictionary_get_value(message, key) : nullptr;
  if (!value || dwq_get_type(value) != DWQ_TYPE_DATA) {
    setError(error, statusError(kParamErr, "_QBOpenCallDecodeObject", __LINE__, "obj"));
    return nullptr;
  }
  // The data object only borrows the message's bytes, and the null allocator keeps it from freeing
  // them. The message must therefore outlive this call, which it does because the unarchiving ends
  // before the return.
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreateWithBytesNoCopy(
      nullptr, static_cast<const uint8_t*>(dwq_data_get_bytes_ptr(value)), KRIndex(dwq_data_get_length(value)),
      kKRAllocatorNull));
  if (!data) {
    setError(error, statusError(kMemFull, "_QBOpenCallDecodeObject", __LINE__));
    return nullptr;
  }
  return qb_unarchivedObjectOfClass(cls, data.get(), error);
}

// A null object or a failed archive leaves the key out of the reply. The client's decodeObject
// then finds no data under it and reports kParamErr, so a failure without an error object still
// arrives as an error.
void setArchive(dwq_object_t reply, const char* key, const kr::Object* object) {
  if (!object) return;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(object, true, nullptr);
  if (archive) dwq_dictionary_set_data(reply, key, KRDataGetBytePtr(archive.get()), size_t(KRDataGetLength(archive.get())));
}

std::string tokenText(const audit_token_t* token) {
  if (!token) return "NULL";
  // Eight integers of at most 11 characters and 21 fixed characters make 109, so the text fits
  // with its terminator.
  char text[160];
  std::snprintf(text, sizeof text, "[pid:%d/%d uid:%d/%d gid:%d/%d %d/%d]", int(audit_token_to_pid(*token)),
                audit_token_to_pidversion(*token), int(audit_token_to_euid(*token)), int(audit_token_to_ruid(*token)),
                int(audit_token_to_egid(*token)), int(audit_token_to_rgid(*token)), int(audit_token_to_asid(*token)),
                int(audit_token_to_auid(*token)));
  return text;
}

// ---- Deferred launches ----------------------------------------------------------------

// One pending relaunch: its process-exit source and the name of the
// transaction that keeps the agent serving while it waits.
struct PendingRelaunch {
  dispatch::Source source;
  uint64_t generation = 0;  // which request of the process this is
  std::string transaction;
};

// The lock guards the map and the counter. Each process has at most one entry, and the generation
// tells successive requests of the same process apart.
struct PendingRelaunches {
  // Guards byPID and generations; nothing nests inside (sources are cancelled and activated outside
  // it).
  std::mutex lock;
  std::map<pid_t, PendingRelaunch> byPID;
  uint64_t generations = 0;
};

// Allocated once and never freed, so handlers that run late in the process can still use the
// table.
PendingRelaunches& pendingRelaunches() {
  static auto* table = new PendingRelaunches;  // sPendingRelaunchesDispatchSources, for the agent's life
  return *table;
}

// The deferred launch of the peer, now that it has exited.
void runDeferredLaunch(_QBRemoteOpenCall& call, const audit_token_t& peer) {
  const int pid = int(audit_token_to_pid(peer));
  QB_LOG_INFO(_QBDefaultLog(), "LAUNCH: Pid %{public}d has exited, so going forward with their deferred app launch now.", pid);
  kr::Ref<const RZError> error;
  if (!call.openLocallyFromCaller(peer, &error))
    QB_LOG_ERROR(_QBDefaultLog(), "LAUNCH: Error %{public}@ during relaunch after launchedPid %{public}d death of %{public}@",
                 static_cast<KRTypeRef>(error.get()), pid, static_cast<KRTypeRef>(&call));
}

// Registers a launch to run when the peer exits. The steps are: take out an older request of the
// same process, create the exit source, store the entry, and only then activate the source.
void installPendingRelaunch(kr::Ref<_QBRemoteOpenCall> call, const audit_token_t& peer) {
  const pid_t pid = audit_token_to_pid(peer);
  PendingRelaunches& table = pendingRelaunches();
  // The old source is carried out of the locked block and cancelled afterwards, because its cancel
  // handler takes the same lock and the mutex is not recursive.
  dispatch::Source replaced;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    if (auto it = table.byPID.find(pid); it != table.byPID.end()) {
      replaced = it->second.source;
      table.byPID.erase(it);
    }
  }
  // The newer request replaces the older, which never runs.
  if (replaced) replaced.cancel();

  PendingRelaunch entry;
  char name[128];
  // For process 500 the name becomes "pendingLaunch: 500". It is kept only if it fitted the buffer
  // whole.
  const int length = std::snprintf(name, sizeof name, "%s %d", "pendingLaunch:", int(pid));
  if (length > 0 && size_t(length) < sizeof name) entry.transaction = name;
  entry.source = dispatch::Source::processExit(pid, dispatch::mainQueue());
  if (!entry.source) {
    // The peer is gone already: the launch it deferred is due now.
    dispatch::mainQueue().async([call, peer] { runDeferredLaunch(*call, peer); });
    return;
  }
  {
    std::lock_guard<std::mutex> guard(table.lock);
    // The counter runs across all processes and starts at 1. If process 500 asks twice and gets 7
    // and then 8, the cancel handler of 7 finds an entry numbered 8 and leaves it alone.
    entry.generation = ++table.generations;
  }
  // Copied out now because entry is moved into the table below, while the handlers and the
  // activation still need both values.
  const uint64_t generation = entry.generation;
  dispatch::Source source = entry.source;
  // The handler holds the call and the source, so both stay alive until the peer exits. Cancelling
  // after the launch ends the source and leads to the cancel handler, which clears the table
  // entry.
  source.setEventHandler([call, peer, source] {
    runDeferredLaunch(*call, peer);
    source.cancel();
  });
  source.setCancelHandler([pid, generation] {
    QB_LOG_INFO(_QBDefaultLog(), "LAUNCH: Cancelling launch source for pid %{public}d.", int(pid));
    PendingRelaunches& t = pendingRelaunches();
    std::lock_guard<std::mutex> guard(t.lock);
    // Only this request's entry goes (a newer one may have taken its place);
    // its transaction ends with it.
    if (auto it = t.byPID.find(pid); it != t.byPID.end() && it->second.generation == generation) t.byPID.erase(it);
  });
  {
    // The entry has to be in the table before activation: a peer that exits right away would
    // otherwise have its cancel handler look for an entry not yet stored, and the entry would then
    // stay behind.
    std::lock_guard<std::mutex> guard(table.lock);
    table.byPID[pid] = std::move(entry);
  }
  source.activate();
}

// The peer may open through this agent: the open-interface access, and the
// agent's own effective user unless it may launch in other sessions.
QB_NODISCARD bool peerMayOpen(dwq_connection_t connection, kr::Ref<const RZError>* error) {
  auto refuse = [connection](std::string_view reason) {
    Quaybell::logRefusal(*openLog(), "qbagent", "remote open", dwq_connection_get_pid(connection),
                         dwq_connection_get_euid(connection), reason);
  };
  if (!_QBCheckQBOpenAPIAccessForDWQConnection(connection)) {
    refuse("its sandbox does not allow the open operation");
    setError(error, statusError(kNotPermitted, "+[_QBRemoteOpenCall(PrivateVXUIAInterface) invokeWithDWQConnection:object:]",
                                __LINE__,
                                "The sandbox profile of this process is missing \"(allow qbopen)\", so it cannot invoke "
                                "Quaybell' open API."));
    return false;
  }
  if (dwq_connection_get_euid(connection) != ::geteuid() &&
      !_QBCheckEntitlementForDWQConnection(connection, kOtherSessionsEntitlement)) {
    refuse("the process runs as another user");
    setError(error, statusError(kNotPermitted, "+[_QBRemoteOpenCall(PrivateVXUIAInterface) invokeWithDWQConnection:object:]",
                                __LINE__, "The process runs as another user."));
    return false;
  }
  return true;
}

}  // namespace

// ---- Object ---------------------------------------------------------------------------

_QBRemoteOpenCall::_QBRemoteOpenCall() noexcept
    : inputs_(_QBRemoteOpenCallInputs::init()), outputs_(_QBRemoteOpenCallOutputs::init()) {}

// Balances the retain in initWithDWQConnection. A call made with plain init holds no connection
// and borrows the shared agent connection for each invocation.
_QBRemoteOpenCall::~_QBRemoteOpenCall() {
  if (connection_) dwq_release(connection_);
}

kr::Ref<_QBRemoteOpenCall> _QBRemoteOpenCall::init() { return kr::adopt(new _QBRemoteOpenCall()); }

kr::Ref<_QBRemoteOpenCall> _QBRemoteOpenCall::initWithDWQConnection(dwq_connection_t connection) {
  kr::Ref<_QBRemoteOpenCall> call = init();
  if (connection) call->connection_ = dwq_retain(connection);
  return call;
}

// The connection is not encoded, so a decoded call has none; the agent passes the peer's
// connection as an argument instead.
void _QBRemoteOpenCall::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(inputs_.get(), KRSTR("inputs"));
  coder.encodeObject(outputs_.get(), KRSTR("outputs"));
}

kr::Ref<const _QBRemoteOpenCall> _QBRemoteOpenCall::initWithCoder(RZCoder& coder) {
  kr::Ref<_QBRemoteOpenCall> call = init();
  kr::Ref<const kr::Object> inputs =
      qb_decodeObjectOfClass(coder, _QBRemoteOpenCallInputs::staticClass(), KRSTR("inputs"));
  kr::Ref<const kr::Object> outputs =
      qb_decodeObjectOfClass(coder, _QBRemoteOpenCallOutputs::staticClass(), KRSTR("outputs"));
  // A decoding error gives up the whole call, while a key that is merely absent is tolerated and
  // replaced below.
  if (coder.error()) return nullptr;
  // Freshly decoded, so the call's own; an absent key leaves none, as an
  // archive of another writer may.
  call->inputs_ = kr::Ref<_QBRemoteOpenCallInputs>(
      const_cast<_QBRemoteOpenCallInputs*>(rz::cast<_QBRemoteOpenCallInputs>(inputs.get())));
  call->outputs_ = kr::Ref<_QBRemoteOpenCallOutputs>(
      const_cast<_QBRemoteOpenCallOutputs*>(rz::cast<_QBRemoteOpenCallOutputs>(outputs.get())));
  // The other methods dereference inputs_ and outputs_ without a test, so neither may be null once
  // a call has been handed out.
  if (!call->inputs_) call->inputs_ = _QBRemoteOpenCallInputs::init();
  if (!call->outputs_) call->outputs_ = _QBRemoteOpenCallOutputs::init();
  return call;
}

KRStringRef _QBRemoteOpenCall::copyDescription() const {
  // The longest values give 88 characters (40 fixed, 20 + 8 + 20 for the numbers), which fits. The
  // caller owns the returned string.
  char text[96];
  std::snprintf(text, sizeof text, "<_QBRemoteOpenCall urls=%ld roles=0x%x psns=%llu>",
                long(inputs_->inURLs ? KRArrayGetCount(inputs_->inURLs.get()) : 0), unsigned(inputs_->inRoleMask),
                (unsigned long long)inputs_->inPSNCount);
  return KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8);
}

// ---- Predicates ---------------------------------------------------------------------------

bool _QBRemoteOpenCall::canInvokeLocally() {
  if (!_QBIsAgent()) {
    const std::optional<bool> entitled = launchWithAgentEntitlement();
    if (entitled && *entitled) {
      // canInvokeLocally may be asked for many opens; the once flag keeps the message to one per
      // process.
      static std::once_flag logged;
      std::call_once(logged, [] {
        QB_LOG_INFO(openLog(), "LAUNCH: Requiring launch with StratabaseUIAgent because this process is entitled and "
                               "always launches via VXUI.");
      });
      return false;
    }
    if (entitled) {
      static std::once_flag logged;
      std::call_once(logged, [] {
        QB_LOG_INFO(openLog(),
                    "LAUNCH: Enabling in-process launch because this process is entitled to launch without VXUI.");
      });
    } else {
      if (!Quaybell::platform::featureFlagEnabled("Quaybell", "logIfLaunchWithVXUIWouldFail")) return false;
      if (_QBAgentGetConnection()) return false;
      if (shouldLogAboutBeingUnableToConnectToAgent())
        QB_LOG_FAULT(openLog(), "LAUNCH: Requiring launch with StratabaseUIAgent but this process is unable to connect "
                                "to VXUI, so this launch would fail. Please report this problem, with the name of this "
                                "process, so that it can be given what it needs to reach VXUI.");
    }
  }
  return !forcedThroughAgent();
}

// The agent never calls itself, and without a connection there is nobody to call. An entitlement
// set to false also rules the agent out, while true and none both permit it.
bool _QBRemoteOpenCall::canInvokeRemotely() {
  if (_QBIsAgent()) return false;
  if (!_QBAgentGetConnection()) return false;
  const std::optional<bool> entitled = launchWithAgentEntitlement();
  if (entitled && !*entitled) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      QB_LOG_INFO(openLog(), "LAUNCH: Disabling launch with StratabaseUIAgent because this process is entitled to never "
                             "launch with VXUI.");
    });
    return false;
  }
  return true;
}

// ---- Client side --------------------------------------------------------------------------

void _QBRemoteOpenCall::setInURLs(KRArrayRef urls) {
  inputs_->inURLs = urls ? kr::adopt(KRArrayCreateCopy(nullptr, urls)) : nullptr;
}

void _QBRemoteOpenCall::setInOVParam(const OVKeyDesc* param) {
  inputs_->inOVParam = param ? _QBOVKeyDesc::initWithOVKeyDesc(param) : nullptr;
}

void _QBRemoteOpenCall::setInAppParams(const QBApplicationParameters_V1* params, bool inheritEnvironment) {
  inputs_->inAppParams =
      params ? _QBRemoteOpenCallApplicationParameters::initWithApplicationParameters_V1(params, inheritEnvironment)
             : nullptr;
}

void _QBRemoteOpenCall::setInAnnotations(const OVDesc* annotations) {
  inputs_->inAnnotations = annotations ? qb_initWithOVDesc(annotations) : nullptr;
}

void _QBRemoteOpenCall::setInOptions2(const _QBOpen2Options* options) {
  inputs_->inOptions2 = options ? options->copyOptions() : nullptr;
}

// copy() returns a general object, hence the cast back. The request gets its own options, which
// keeps the caller's object untouched.
void _QBRemoteOpenCall::setInLauncherOptions(const _QBLauncherOptions* launcherOptions) {
  inputs_->inLauncherOptions =
      launcherOptions ? kr::Ref<_QBLauncherOptions>(const_cast<_QBLauncherOptions*>(
                            rz::cast<_QBLauncherOptions>(launcherOptions->copy().get())))
                      : nullptr;
}

// Sends the call and blocks the current thread until the agent answers. It returns true only if
// the reply reports success, and every failing path sets the error where the caller wants one.
bool _QBRemoteOpenCall::invokeWithError(kr::Ref<const RZError>* error) {
  // A connection given at creation takes precedence over the shared one.
  dwq_connection_t connection = connection_ ? connection_ : _QBAgentGetConnection();
  if (!connection) {
    QB_LOG_ERROR(_QBDefaultLog(), "%{public}s: could not get DWQ connection object for VXUIA", kInvokeMethod);
    setError(error, statusError(kNoAgent, kInvokeMethod, __LINE__));
    return false;
  }

  // What the caller could not reach itself shows in the log; nothing of it
  // travels with the call.
  const KRIndex urlCount = inputs_->inURLs ? KRArrayGetCount(inputs_->inURLs.get()) : 0;
  for (KRIndex i = 0; i < urlCount; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(inputs_->inURLs.get(), i);
    if (!value || KRGetTypeID(value) != KRURLGetTypeID()) continue;
    KRURLRef url = static_cast<KRURLRef>(value);
    kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
    if (!scheme || kr::utf8(scheme.get()) != "file") continue;
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    if (!path) continue;
    // The extension is issued only to learn whether this process could reach the file, so the
    // token is freed at once. Failure goes to the debug log and does not stop the call.
    if (char* token = sandbox_extension_issue_file(APP_SANDBOX_READ_WRITE, std::string(kr::utf8(path.get())).c_str(),
                                                   SANDBOX_EXTENSION_DEFAULT)) {
      std::free(token);
    } else {
      QB_LOG_DEBUG(openLog(), "can't issue extension to %@: %{kestovar.errno}d", value, errno);
    }
  }

  kr::Ref<const RZError> archiveError;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(this, true, &archiveError);
  if (!archive) {
    setError(error, archiveError ? archiveError : statusError(kMemFull, kInvokeMethod, __LINE__));
    return false;
  }
  // The message is a manually counted object, unlike the references around it. It is released
  // right after the send, and the reply must be released on each path that follows.
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  if (!message) {
    setError(error, statusError(kMemFull, kInvokeMethod, __LINE__));
    return false;
  }
  dwq_dictionary_set_int64(message, "cmd", kQBAgentCommandRemoteOpen);
  dwq_dictionary_set_data(message, "call", KRDataGetBytePtr(archive.get()), size_t(KRDataGetLength(archive.get())));
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, message);
  dwq_release(message);

  // A lost connection arrives as an error object instead of a dictionary, so the type is tested
  // before any key is read. Null and error objects both end as kNoAgent, whatever the cause in the
  // log.
  if (!reply || dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) {
    char* description = reply ? dwq_copy_description(reply) : nullptr;
    QB_LOG_ERROR(_QBDefaultLog(), "%{public}s: DWQ error encountered talking to VXUIA: %{public}s", kInvokeMethod,
                 description ? description : "(null)");
    std::free(description);
    if (reply == DWQ_ERROR_CONNECTION_INVALID && _QBDefaults::sharedInstance() &&
        _QBDefaults::sharedInstance()->isOrvaneInternal())
      QB_LOG_FAULT(_QBDefaultLog(),
                   "Note: Connection invalid trying to ask VXUIA to perform an open. Verify your process is running in "
                   "a user session and can access the IPC service %s from its sandbox (if any)",
                   kQBStratabaseUIAgentDWQName);
    if (reply) dwq_release(reply);
    setError(error, statusError(kNoAgent, kInvokeMethod, __LINE__));
    return false;
  }

  bool answered = true;
  if (!dwq_dictionary_get_bool(reply, "success")) {
    kr::Ref<const RZError> decodeError;
    kr::Ref<const kr::Object> agentError = decodeObject(reply, "error", RZError::staticClass(), &decodeError);
    // If the agent's error cannot be decoded, the decoding error is returned in its place, so that
    // a failed call does not come back without a reason.
    const RZError* asError = agentError ? static_cast<const RZError*>(agentError.get()) : nullptr;
    setError(error, asError ? kr::Ref<const RZError>(asError) : decodeError);
    answered = false;
  } else {
    kr::Ref<const kr::Object> outputs = decodeObject(reply, "outputs", _QBRemoteOpenCallOutputs::staticClass(), nullptr);
    // Success stands even when the outputs are missing or unreadable; outputs_ then keeps the
    // value it had before the call.
    if (const auto* decoded = rz::cast<_QBRemoteOpenCallOutputs>(outputs.get()))
      outputs_ = kr::Ref<_QBRemoteOpenCallOutputs>(const_cast<_QBRemoteOpenCallOutputs*>(decoded));
  }
  dwq_release(reply);
  return answered;
}

void _QBRemoteOpenCall::getOutPSNs(QBLaunchPSN* buffer) const {
  if (!buffer) return;
  // Copies no more than was asked for, since the buffer is sized by the caller. If 2 were
  // requested and the reply holds 3, 2 are written; if it holds 1, the second slot is left
  // untouched.
  const size_t count = std::min<uint64_t>(outputs_->outPSNs.size(), inputs_->inPSNCount);
  for (size_t i = 0; i < count; ++i) buffer[i] = outputs_->outPSNs[i];
}

// The URL is borrowed from outputs_ and lives no longer than they do. A caller that keeps it must
// retain it.
void _QBRemoteOpenCall::getOutAppURL(KRURLRef* outURL) const {
  if (outURL) *outURL = outputs_->outAppURL.get();
}

void _QBRemoteOpenCall::getOutAppWasLaunched(uint8_t* outLaunched) const {
  if (outLaunched) *outLaunched = outputs_->outAppWasLaunched ? 1 : 0;
}

// ---- Agent side ---------------------------------------------------------------------------

void _QBOpenCallInvokeWithDWQ(dwq_connection_t connection, dwq_object_t message) {
  if (connection && message && dwq_get_type(message) == DWQ_TYPE_DICTIONARY &&
      dwq_dictionary_get_value(message, "cmd") && dwq_dictionary_get_count(message) == 1) {
    // The template-application endpoint request.
    Quaybell::Launch::answerTemplateApplicationCall(connection, message);
    return;
  }
  _QBRemoteOpenCall::invokeWithDWQConnectionObject(connection, message);
}

// Checks, decodes and runs one request, then answers it. Refusal, decoding failure and launch
// failure all meet at the single reply below, so each of them reaches the client as success =
// false with an error.
void _QBRemoteOpenCall::invokeWithDWQConnectionObject(dwq_connection_t connection, dwq_object_t message) {
  requireAgent();
  if (!connection || !message) return;
  bool outcome = false;
  kr::Ref<const RZError> error;
  kr::Ref<const _QBRemoteOpenCall> call;
  if (peerMayOpen(connection, &error)) {
    kr::Ref<const kr::Object> decoded = decodeObject(message, "call", _QBRemoteOpenCall::staticClass(), &error);
    call = kr::Ref<const _QBRemoteOpenCall>(rz::cast<_QBRemoteOpenCall>(decoded.get()));
    if (call) {
      // Clears what decoding may have left, so an error in the reply comes from the open itself.
      error = nullptr;
      outcome = const_cast<_QBRemoteOpenCall*>(call.get())->invokeWithDWQConnection(connection, &error);
    } else {
      // A message without a usable call still succeeds if it sets "getconnection"; its reply then
      // carries neither outputs nor error.
      outcome = dwq_get_type(message) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(message, "getconnection");
    }
  }
  // No reply can be made for a message that is not a dictionary or whose sender expects none. The
  // work is done by then, and only the answer is dropped.
  dwq_object_t reply = dwq_get_type(message) == DWQ_TYPE_DICTIONARY ? dwq_dictionary_create_reply(message) : nullptr;
  if (!reply) return;
  dwq_dictionary_set_bool(reply, "success", outcome);
  if (!outcome) {
    setArchive(reply, "error", error.get());
  } else if (call) {
    setArchive(reply, "outputs", call->outputs());
  } else {
    // The template-application actions listener has no endpoint until that
    // service exists, so the reply carries none.
    QB_LOG_INFO(_QBTemplateAppLog(), "Hack to return connection in open message being called");
  }
  dwq_connection_send_message(connection, reply);
  dwq_release(reply);
}

// Replaces the launcher details in the inputs with what the agent itself knows about the peer,
// then opens at once or defers. The error is set only on failure.
bool _QBRemoteOpenCall::invokeWithDWQConnection(dwq_connection_t connection, kr::Ref<const RZError>* error) {
  requireAgent();
  if (!connection) {
    setError(error, statusError(kParamErr, "-[_QBRemoteOpenCall(PrivateVXUIAInterface) invokeWithDWQConnection:error:]",
                                __LINE__, "connection"));
    return false;
  }
  // The token comes from the connection, not from the message, and setAuditToken overwrites
  // whatever the archived options said about the launcher.
  audit_token_t peer{};
  dwq_connection_get_audit_token(connection, &peer);
  if (!inputs_->inLauncherOptions) inputs_->inLauncherOptions = _QBLauncherOptions::init();
  inputs_->inLauncherOptions->setAuditToken(peer);
  // The peer's platform and SDK are the agent's own findings: the peer runs an
  // executable of this platform, whose executables carry no SDK records.
  inputs_->inLauncherOptions->setLauncherPlatform(dyld_get_active_platform());
  inputs_->inLauncherOptions->setLauncherSDKVersion(0);

  if (inputs_->inOptions2 && inputs_->inOptions2->launchWhenThisProcessExits()) {
    // The flag is cleared first, so that the options no longer ask to wait when the deferred
    // launch finally runs. The peer gets success immediately with outputs still empty, because it
    // has to exit before anything can be launched.
    inputs_->inOptions2->setLaunchWhenThisProcessExits(false);
    installPendingRelaunch(kr::Ref<_QBRemoteOpenCall>(this), peer);
    return true;
  }
  kr::Ref<const RZError> failure;
  if (openLocallyFromCaller(peer, &failure)) return true;
  QB_LOG_ERROR(_QBDefaultLog(), "LAUNCH: Launch failed in VXUI with error %{public}@", static_cast<KRTypeRef>(failure.get()));
  setError(error, failure);
  return false;
}

bool _QBRemoteOpenCall::openLocallyFromCaller(const audit_token_t& callerToken, kr::Ref<const RZError>* error) {
  const _QBRemoteOpenCallInputs& in = *inputs_;
  const QBApplicationParameters_V1* params = in.inAppParams ? in.inAppParams->applicationParameters() : nullptr;
  std::vector<QBLaunchPSN> psns(size_t(in.inPSNCount));
  QB_LOG_INFO(openLog(), "LAUNCH: inURLs.count=%{public}d roles=%{public}X options=%{public}@ launcher=%{public}@",
              int(in.inURLs ? KRArrayGetCount(in.inURLs.get()) : 0), unsigned(in.inRoleMask),
              static_cast<KRTypeRef>(in.inOptions2.get()), static_cast<KRTypeRef>(in.inLauncherOptions.get()));

  _QBOpen2Options* options = in.inOptions2.get();
  kr::Ref<_QBLauncherOptions> launcher =
      in.inLauncherOptions ? kr::Ref<_QBLauncherOptions>(const_cast<_QBLauncherOptions*>(
                                 rz::cast<_QBLauncherOptions>(in.inLauncherOptions->copy().get())))
                           : _QBLauncherOptions::init();
  audit_token_t caller = callerToken;
  kr::Ref<const RZError> failure;
  const std::optional<audit_token_t> substitute = options ? options->launcherAuditToken() : std::nullopt;
  if (substitute) {
    if (_QBCheckEntitlementForAuditToken(&callerToken, kSetLauncherTokenEntitlement)) {
      QB_LOG_INFO(_QBDefaultLog(), "LAUNCH: Substituting audit token %{public}s of actual client with launch audit token %{public}s",
                  tokenText(&callerToken).c_str(), tokenText(&*substitute).c_str());
      caller = *substitute;
      launcher->setAuditToken(caller);
    } else {
      QB_LOG_ERROR(openLog(), "LAUNCH: Client %{public}d does not have the appropriate entitlement to override an audit token.",
                   int(audit_token_to_pid(*substitute)));
      failure = kr::Ref<const RZError>::adopt(
          _QBMakeRZErrorImpl(RZOSStatusErrorDomain, kNotPermitted, "-[_QBRemoteOpenCall openLocallyFromCaller:error:]",
                             __LINE__, nullptr));
    }
  } else if (_QBIsAgent()) {
    QB_LOG_INFO(openLog(), "LAUNCH: Setting launcherAuditToken to %d/%d %d %d", int(audit_token_to_pid(caller)),
                audit_token_to_pidversion(caller), int(audit_token_to_euid(caller)), int(audit_token_to_asid(caller)));
    launcher->setAuditToken(caller);
  }

  if (!failure) {
    OVDesc annotations{0, nullptr};
    const bool haveAnnotations = bool(in.inAnnotations);
    if (haveAnnotations) annotations = OVDesc{in.inAnnotations->descriptorType(), in.inAnnotations->data()};
    KRURLRef appURL = nullptr;
    uint8_t launched = 0;
    const bool opened = _QBOpenStuffCallLocal(in.inURLs.get(), in.inRoleMask, in.inOVParam ? in.inOVParam->aeKeyDesc() : nullptr,
                                              params, haveAnnotations ? &annotations : nullptr, options, launcher.get(),
                                              psns.empty() ? nullptr : psns.data(), int64_t(psns.size()), &appURL,
                                              &launched, &failure);
    kr::Ref<KRURLRef> ownedURL = kr::adopt(appURL);
    if (opened) {
      outputs_->outPSNs = std::move(psns);
      outputs_->outAppURL = ownedURL;
      outputs_->outAppWasLaunched = launched != 0;
      return true;
    }
    if (!failure) failure = statusError(kQBUnknownError, "-[_QBRemoteOpenCall openLocallyFromCaller:error:]", __LINE__);
  }
  if (options && options->allowErrorUI()) {
    KRURLRef firstURL = in.inURLs && KRArrayGetCount(in.inURLs.get()) > 0
                            ? static_cast<KRURLRef>(KRArrayGetValueAtIndex(in.inURLs.get(), 0))
                            : nullptr;
    Quaybell::Open::routingCalls().postOpenErrorIfPresentable(&caller, params ? params->applicationURL : nullptr,
                                                              firstURL, failure.get());
  }
  setError(error, failure);
  return false;
}

namespace Quaybell::Open {

// The variable must parse as a nonzero decimal number: "1" and "2x" force the agent, while "0",
// "yes" and an empty value do not.
bool launchForcedThroughAgentByEnvironment() {
  const char* value = kr::environment::value("__QBFORCELAUNCHTHRUVXUI");
  return value && std::strtoll(value, nullptr, 10) != 0;
}

// Plugs this class into the routing table, so the routing code reaches remote opens through
// function pointers. The lambda captures nothing; each request builds its own call object, which
// is gone when the lambda returns.
void installRemoteOpenCalls(RoutingCalls& calls) {
  calls.remoteOpenCanInvokeLocally = &_QBRemoteOpenCall::canInvokeLocally;
  calls.remoteOpenCanInvokeRemotely = &_QBRemoteOpenCall::canInvokeRemotely;
  calls.remoteOpenCall = [](const RoutingCalls::RemoteOpenRequest& request, QBLaunchPSN* outPSNs, KRURLRef* outAppURL,
                            uint8_t* outAppWasLaunched, kr::Ref<const RZError>* error) {
    kr::Ref<_QBRemoteOpenCall> call =
        request.connection ? _QBRemoteOpenCall::initWithDWQConnection(request.connection) : _QBRemoteOpenCall::init();
    call->setInURLs(request.items);
    call->setInRoleMask(request.roleMask);
    call->setInOVParam(request.aeParam);
    call->setInAppParams(request.appParams, request.inheritEnvironment);
    call->setInAnnotations(request.annotations);
    call->setInOptions2(request.options);
    // A negative count becomes 0 before the conversion to unsigned; -1 would otherwise turn into a
    // huge request.
    call->setInPSNCount(request.psnCount > 0 ? uint64_t(request.psnCount) : 0);
    call->setInLauncherOptions(request.launcherOptions);
    // On failure the out parameters are left as they were, and only the error is set.
    if (!call->invokeWithError(error)) return false;
    call->getOutPSNs(outPSNs);
    // The URL belongs to the call's outputs, which end with the call on return, so it is retained
    // for the caller, who must release it.
    if (outAppURL) {
      KRURLRef url = nullptr;
      call->getOutAppURL(&url);
      *outAppURL = url ? static_cast<KRURLRef>(KRRetain(url)) : nullptr;
    }
    call->getOutAppWasLaunched(outAppWasLaunched);
    return true;
  };
}

}  // namespace Quaybell::Open
