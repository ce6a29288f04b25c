// An application's check-in with its session's daemon (500/505), readiness
// (520), quitting (590) and re-check-in (597, else 500).
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Once.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRRunLoop.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/registration/QBRegisterSelf.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "System/LoaderPlatform.h"
#include "System/Sandbox.h"
#include "base/QBLogging.h"
#include "session/QBApplicationCheckInInternal.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionNeighbours.h"
#include "session/QBSessionSeams.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Quaybell::rqeLog;

// Fills in an application's description, sends it to the daemon and keeps the answer for later
// calls. A check-in runs from copyCompletedCheckInDictionary through sendCheckIn, then records the
// returned ASN, adds missing file identities, applies settings for this process and registers it
// on the registration queue. Readiness later reads the ASN that check-in may have left in
// gBringForward, and re-check-in reads the kept information and the readiness flag. The kept
// dictionary is guarded by the queue, the other shared values by a mutex or an atomic, so a new
// access must use the same guard.
const Log::Handle& processManagerLog() { return Log::Handle::get("com.orvane.processmanager", "checkin"); }

// ---- Process-wide state -------------------------------------------------------

// The kept check-in information: touched only on "qb.registerq". Never
// destroyed, so a write still queued when the process exits finds it.
kr::Ref<KRDictionaryRef>& gKept = *new kr::Ref<KRDictionaryRef>;
// Becomes true when the daemon accepts a readiness signal. Quitting does not clear it, and
// re-check-in sends it as "signal" so that the daemon learns of readiness signalled before.
std::atomic<bool> gSignalledReady{false};
std::mutex gBringForwardLock;  // guards gBringForward; nothing nests inside
// Holds the ASN from the first foreground check-in that found the front application not running.
// Later check-ins leave a value that is already there alone, and _QBSignalApplicationReady
// compares it with the current application's ASN.
kr::Ref<QBASNRef>& gBringForward = *new kr::Ref<QBASNRef>;

std::mutex gSleepLock;  // guards gSleep; nothing nests inside (the sleep runs after it is let go)
// Replaces the real wait between retries; while it is empty, the calling thread sleeps.
std::function<void(double)> gSleep;

// Copies the function out under the lock and calls it afterwards, so a long sleep does not block
// setCheckInSleepForTesting.
void sleepBeforeRetry(double seconds) {
  std::function<void(double)> sleep;
  {
    std::lock_guard<std::mutex> guard(gSleepLock);
    sleep = gSleep;
  }
  if (sleep) sleep(seconds);
  else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The death port: this process keeps one end of a socket pair for its whole
// life; every check-in hands the daemon a new descriptor of the other end, so
// the daemon hears the hang-up when the process is gone.
struct DeathPort {
  // Not read or written after creation. It only has to stay open, because closing it early would
  // look to the daemon like the end of the process.
  int kept = -1;
  // The end that setDeathPort makes a new right from for each message, so it must stay open for
  // later check-ins too.
  int handed = -1;
};
DeathPort& deathPort() {
  // The static initialiser runs once even when threads race here, so every message refers to the
  // same pair. If socketpair fails, both ends stay -1 for the life of the process, as there is no
  // second attempt.
  static DeathPort port = [] {
    DeathPort p;
    int pair[2];
    // SOCK_CLOEXEC matters for the hang-up: a child program started by this process would
    // otherwise inherit the kept end and hold the connection open after this process has gone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      p.kept = pair[0];
      p.handed = pair[1];
    }
    return p;
  }();
  return port;
}

// Puts a new send right to the death port under "deathport".
void setDeathPort(dwq_object_t message) {
  const int right = addSendRight(deathPort().handed);
  // A negative result leaves the message without a "deathport" entry, and the message is still
  // sent.
  if (right >= 0) {
    dwq_dictionary_set_port(message, "deathport", right);
    ::close(right);
  }
}

// Gives the same empty string for a missing value, a value of another type and an empty string. A
// caller that must tell these apart has to look at the value itself, as settleApplicationType does
// before it logs.
std::string utf8Of(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return std::string();
  return std::string(kr::utf8(static_cast<KRStringRef>(value)));
}

// Accepts a null dictionary and then returns null. The returned value is not retained for the
// caller, so it must not be used after the dictionary has let it go.
KRTypeRef get(KRDictionaryRef dictionary, const char* key) {
  kr::Ref<KRStringRef> name = kr::adopt(KRStringCreateWithCString(nullptr, key, kKRStringEncodingUTF8));
  return dictionary ? KRDictionaryGetValue(dictionary, name.get()) : nullptr;
}

// A null value removes the key instead of storing anything. settleApplicationType relies on this
// to drop its flags, and it also means that a failed string creation passed in here erases an
// earlier entry.
void set(KRMutableDictionaryRef dictionary, const char* key, KRTypeRef value) {
  kr::Ref<KRStringRef> name = kr::adopt(KRStringCreateWithCString(nullptr, key, kKRStringEncodingUTF8));
  if (value) KRDictionarySetValue(dictionary, name.get(), value);
  else KRDictionaryRemoveValue(dictionary, name.get());
}

// Compares with the one shared true object, so a number 1 or a string "true" does not count.
// KRBetterGetBooleanValue is used where other forms are to be read as well.
bool isBooleanTrue(KRTypeRef value) { return value == kKRBooleanTrue; }

bool isType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

// The process's executable path, read once (a process keeps its program
// until it execs, and then it is another process image).
const std::string& executablePath() {
  static const std::string path = [] {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty path, which is then kept for the life of the process.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }();
  return path;
}

// Whether the process's own signature holds "beta-reports-active" true: its
// code does not change while it runs, so the signature is read once.
bool entitledAsBeta() {
  static const bool beta = [] {
    const audit_token_t* self = _QBGetAuditTokenForSelf();
    // Without a token for this process the answer is false, and the static keeps that answer for
    // later calls as well.
    if (!self) return false;
    kr::Ref<KRTypeRef> entitled = kr::adopt(_QBCopyEntitlementValueForAuditToken(self, KRSTR("beta-reports-active")));
    return entitled.get() == kKRBooleanTrue;
  }();
  return beta;
}

kr::Ref<KRStringRef> string(const std::string& text) {
  return kr::adopt(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()),
                                           kKRStringEncodingUTF8, false));
}

// The display name when nothing else gives one: the executable's name.
void GenerateAppropriateDisplayName(KRMutableDictionaryRef info) {
  // Leaves an existing string alone, but a display name of another type is replaced when a file
  // name can be found.
  if (isType(get(info, "QBDisplayName"), KRStringGetTypeID())) return;
  std::string path = utf8Of(get(info, "KRBundleExecutablePath"));
  if (path.empty()) path = executablePath();
  // Takes what follows the last slash: "/opt/tools/viewer" gives "viewer". With no slash, rfind
  // returns npos and adding 1 wraps to 0, so the whole text is used. A path ending in a slash
  // gives an empty name, and nothing is set.
  const std::string name = path.substr(path.rfind('/') + 1);
  if (!name.empty()) set(info, "QBDisplayName", string(name).get());
}

// "pid" of a check-in dictionary as int32; -1 when it is not a number.
int32_t pidOf(KRDictionaryRef info, bool* present) {
  KRTypeRef value = get(info, "pid");
  // Reports that the key exists even when its value is not a number, so the caller can tell a
  // missing pid from an unusable one, though both return -1.
  if (present) *present = value != nullptr;
  int32_t pid = -1;
  if (isType(value, KRNumberGetTypeID())) KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt32Type, &pid);
  return pid;
}

// A dictionary without "pid" is taken to mean this process. A pid that is not a number reads as
// -1, which never equals getpid, so such a dictionary counts as another application's.
bool describesThisProcess(KRDictionaryRef info) {
  bool present = false;
  const int32_t pid = pidOf(info, &present);
  return !present || pid == ::getpid();
}

// Device and inode of a path (no final link followed) into the fill-ins.
void fillFileIdentity(KRDictionaryRef result, KRMutableDictionaryRef fillIns, const char* pathKey, const char* deviceKey,
                      const char* inodeKey) {
  const std::string path = utf8Of(get(result, pathKey));
  // Both numbers must be present to skip the work. If just one is there, both are read again and
  // sent, so that device and inode come from the same lstat call.
  if (path.empty() || (get(result, deviceKey) && get(result, inodeKey))) return;
  QB_LOG_DEFAULT(rqeLog(), "Getting devID/iNode for execPath %{public}s to set in application info, since it wasn't initially set.",
                 path.c_str());
  struct stat status;
  // A path that can't be examined adds nothing to the fill-ins, and the check-in goes on without
  // the identity.
  if (::lstat(path.c_str(), &status) != 0) return;
  const int32_t device = int32_t(status.st_dev);
  const int64_t inode = int64_t(status.st_ino);
  kr::Ref<KRNumberRef> deviceNumber = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &device));
  kr::Ref<KRNumberRef> inodeNumber = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &inode));
  set(fillIns, deviceKey, deviceNumber.get());
  set(fillIns, inodeKey, inodeNumber.get());
}

// The accepted types, matched exactly and with case: "UIElement" is kept, while "uielement" is
// treated as unknown and replaced.
const char* const kApplicationTypes[] = {"Foreground", "UIElement", "BackgroundOnly"};

// Makes sure "ApplicationType" ends as one of the three known types. A known value wins over the
// flags. Otherwise a UI element flag is tried first, then a background flag, and the last choice
// depends on whether the caller passed anything: {"KRBundleName": "Viewer"} becomes Foreground,
// while an empty dictionary becomes BackgroundOnly.
void settleApplicationType(KRMutableDictionaryRef info, bool callerInfoEmpty) {
  const std::string given = utf8Of(get(info, "ApplicationType"));
  bool known = false;
  for (const char* type : kApplicationTypes) known = known || given == type;
  if (!known) {
    if (get(info, "ApplicationType"))
      QB_LOG_DEFAULT(rqeLog(), "Unexpected value for _kQBApplicationTypeKey in Info.plist, %{private}s", given.c_str());
    const char* type = "BackgroundOnly";
    if (isBooleanTrue(get(info, "QBUIElement")) || isBooleanTrue(get(info, "RZUIElement"))) type = "UIElement";
    else if (isBooleanTrue(get(info, "QBBackgroundOnly")) || KRBetterGetBooleanValue(get(info, "RZBGOnly"), false))
      type = "BackgroundOnly";
    else if (!callerInfoEmpty) type = "Foreground";
    set(info, "ApplicationType", string(type).get());
  }
  // The flags are removed even when the given type was kept, so the message can't carry a flag
  // that contradicts its type.
  for (const char* key : {"QBUIElement", "RZUIElement", "QBBackgroundOnly", "RZBGOnly"}) set(info, key, nullptr);
}

// Replaces the kept information, or clears it when given null. The copy is made on the calling
// thread, before the block is queued, so the block does not depend on the caller's dictionary
// staying alive or unchanged.
void keepCheckInInformation(KRDictionaryRef result) {
  kr::Ref<KRDictionaryRef> copy = kr::adopt(result ? KRDictionaryCreateCopy(nullptr, result) : nullptr);
  // Written in order on the queue; readers wait their turn there.
  _QBGetCheckInRegistrationQueue().async([copy] { gKept = copy; });
}

// Works from the dictionary the caller passed in, not the completed one, so a type that was merely
// derived for the daemon does not count as "Foreground" here.
void applyProcessSettings(KRDictionaryRef info) {
  // Memory-pressure control does not exist on this platform: the choice is
  // logged and nothing is set.
  (void)Quaybell::Session::processControlStateForCheckIn(info);
  if (utf8Of(get(info, "ApplicationType")) == "Foreground") {
    const QBSessionID session = -1;
    kr::Ref<QBASNRef> front = kr::adopt(_QBCopyFrontUIApplication(session));
    // Needs a front ASN whose application is no longer running. If no front ASN is returned at
    // all, nothing is recorded.
    if (front && !_QBIsApplicationRunning(session, front.get())) {
      bool present = false;
      QB_LOG_DEFAULT(rqeLog(), "Requesting front for %{public}s pid=%d because no application seems frontmost.",
                     psnAsString(front.get()).c_str(), int(pidOf(info, &present)));
      KRTypeRef asn = get(info, "QBASN");
      // Taken after the calls about the front application, so that none of them runs with the lock
      // held.
      std::lock_guard<std::mutex> guard(gBringForwardLock);
      // The first recorded ASN stays, and a value of another type under "QBASN" is ignored.
      if (!gBringForward && isType(asn, _QBASNGetTypeID())) gBringForward = kr::Ref<QBASNRef>(static_cast<QBASNRef>(asn));
    }
  }
  const std::string identifier = utf8Of(get(info, "KRBundleIdentifier"));
  if (identifier == "com.orvane.portalvue") (void)_QBClientSideReconnectionPhase1(true);
  else if (identifier == "com.orvane.stratabase.uiagent") (void)_QBRegisterAsSessionLauncherClient(::geteuid());
}

dwq_object_t checkInMessage(KRDictionaryRef info) {
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(info, DWQ_TYPE_DICTIONARY);
  dwq_object_t message = createQBMessage(500, "info", converted);
  dwq_release(converted);
  setDeathPort(message);
  return message;
}

// Sends command 500, retrying an interrupted connection 3 times at
// half-second intervals; the result (+1) or null, annotated.
KRDictionaryRef sendCheckIn(QBClientToServerConnection& server, KRDictionaryRef completed) {
  dwq_object_t message = checkInMessage(completed);
  bool present = false;
  const int32_t pid = pidOf(completed, &present);
  QB_LOG_DEFAULT(processManagerLog(), "CHECKIN: pid=%d", int(present ? pid : ::getpid()));
  dwq_object_t reply = server.sendWithReply(message);
  // One first send and up to three retries make at most four sends and 1.5 seconds of waiting.
  // Only an interrupted connection is retried; a null reply, an invalid connection or an ordinary
  // refusal ends the loop at once.
  for (int retry = 0; retry < 3 && reply == DWQ_ERROR_CONNECTION_INTERRUPTED; ++retry) {
    QB_LOG_FAULT(rqeLog(), "REGISTER-APPLICATION: CONNECTION INTERRUPTED, retrying after delay.");
    sleepBeforeRetry(0.5);
    dwq_release(reply);
    reply = server.sendWithReply(message);
  }
  // The same message object is sent again on each retry, so it may be released only after the
  // loop.
  dwq_release(message);
  if (reply == DWQ_ERROR_CONNECTION_INVALID) {
    // The flags decide only how the failure is logged: a process set not to connect, or a system
    // shutting down, gets a default entry instead of a fault. The result is null in each case.
    const uint64_t flags = _QBGetApplicationQuaybellServerConnectionStatusFlags();
    if (flags & kQBServerConnectionStatusDoNotConnectToServerMask)
      QB_LOG_DEFAULT(rqeLog(), "REGISTER-APPLICATION: Ignoring error connecting to quaybelld because this process is set to not connect.");
    else if (flags & kQBServerConnectionStatusProhibitFutureConnectionsBecauseSystemIsShuttingDownMask)
      QB_LOG_DEFAULT(rqeLog(), "REGISTER-APPLICATION: Ignoring error connecting to quaybelld because the system is shutting down.");
    else
      QB_LOG_FAULT(rqeLog(), "REGISTER-APPLICATION: CONNECTION INVALID.");
  }
  KRDictionaryRef result = nullptr;
  if (!reply) {
    _RQESetFaultscribeAdditionalInfo("Received reply == NULL");
  } else if (!dwq_dictionary_get_bool(reply, "success")) {
    // Separates a daemon that answered with "success" false from a dictionary lacking that key and
    // from the connection errors, which are recognised below by comparing the object itself.
    if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_value(reply, "success")) {
      _RQESetFaultscribeAdditionalInfo("Received reply but success != YES, reply=%s", dwqAsString(reply).c_str());
      QB_LOG_DEFAULT(rqeLog(), "Received reply with success = NO, reply=%{public}s", dwqAsString(reply).c_str());
    } else if (reply == DWQ_ERROR_CONNECTION_INTERRUPTED) {
      _RQESetFaultscribeAdditionalInfo("received two DWQ_ERROR_CONNECTION_INTERRUPTED");
    } else if (reply == DWQ_ERROR_CONNECTION_INVALID) {
      _RQESetFaultscribeAdditionalInfo("received DWQ_ERROR_CONNECTION_INVALID");
    } else {
      _RQESetFaultscribeAdditionalInfo("Received reply but success != YES, reply=%s", dwqAsString(reply).c_str());
    }
  } else {
    KRTypeRef converted = _MyKRDWQCreateKRObjectFromDWQObject(dwq_dictionary_get_value(reply, "result"), KRDictionaryGetTypeID());
    if (!converted) {
      _RQESetFaultscribeAdditionalInfo("Couldn't instantiate appInfo from reply, when success == true.");
    } else {
      result = static_cast<KRDictionaryRef>(converted);
      // Start at zero so that the log line has defined numbers if no ASN can be read from the
      // result.
      uint32_t high = 0, low = 0;
      (void)_QBASNExtractHighAndLowParts(get(result, "QBASN"), &high, &low);
      QB_LOG_DEFAULT(processManagerLog(), "CHECKEDIN: pid=%d asn=0x%llx-0x%llx foreground=%d", int(::getpid()),
                     (unsigned long long)high, (unsigned long long)low,
                     int(utf8Of(get(result, "ApplicationType")) == "Foreground"));
    }
  }
  dwq_release(reply);
  return result;
}

}  // namespace

namespace Quaybell::Session {

// Returns a new mutable dictionary that the caller must release, or null when the input is not a
// dictionary. The caller's dictionary is left unchanged. The order of the steps matters: the
// executable path is filled in before the display name that may be cut from it, and the extension
// check comes before the type is settled.
KRMutableDictionaryRef copyCompletedCheckInDictionary(KRDictionaryRef info, const audit_token_t* daemonToken) {
  if (!isType(info, KRDictionaryGetTypeID())) return nullptr;
  KRMutableDictionaryRef completed = KRDictionaryCreateMutableCopy(nullptr, 0, info);
  if (!get(completed, "KRBundleExecutablePath")) set(completed, "KRBundleExecutablePath", string(executablePath()).get());
  // A check-in time given by the caller is kept, so the current time is only a default.
  if (!get(completed, "QBCheckInTime*")) {
    kr::Ref<KRDateRef> now = kr::adopt(KRDateCreate(nullptr, KRAbsoluteTimeGetCurrent()));
    set(completed, "QBCheckInTime*", now.get());
  }
  // Tries the bundle's display name, then its bundle name, then the executable's file name. With
  // "KRBundleName" set to "Viewer" and no bundle display name, the result is "Viewer".
  if (!get(completed, "QBDisplayName")) {
    if (KRTypeRef name = get(completed, "KRBundleDisplayName")) set(completed, "QBDisplayName", name);
    else if (KRTypeRef bundleName = get(completed, "KRBundleName")) set(completed, "QBDisplayName", bundleName);
    else GenerateAppropriateDisplayName(completed);
  }
  // Runs after the defaults and may replace even a display name that the caller gave. The revised
  // bundle display name is preferred, and the bundle name is tried only when that gives nothing.
  if (QBInfoDictionaryHasRegionalDisplayNameKey(completed)) {
    kr::Ref<KRStringRef> revised =
        kr::adopt(copyRevisedBundleDisplayNameStringForLocalizedContent(completed, KRSTR("KRBundleDisplayName")));
    if (!revised) revised = kr::adopt(copyRevisedBundleDisplayNameStringForLocalizedContent(completed, KRSTR("KRBundleName")));
    if (revised) {
      QB_LOG_DEFAULT(rqeLog(), "Changing display name to %{public}s (language)", std::string(kr::utf8(revised.get())).c_str());
      set(completed, "QBDisplayName", revised.get());
    }
  }
  if (!get(completed, "QBArchitecture")) set(completed, "QBArchitecture", KRSTR("x86_64"));
  // An extension is forced to BackgroundOnly here, before settleApplicationType, which then sees a
  // known type and keeps it. In the other order, the type would first be derived from the flags.
  if (isType(get(completed, "UQAppExtensionAttributes"), KRDictionaryGetTypeID()) ||
      isType(get(completed, "RZExtension"), KRDictionaryGetTypeID())) {
    set(completed, "ApplicationType", KRSTR("BackgroundOnly"));
    set(completed, "QBApplicationOverriddenBackgroundDomainName", KRSTR(""));
  }
  // Emptiness is asked of the caller's dictionary, because the completed copy already holds the
  // executable path and other defaults and would not count as empty.
  settleApplicationType(completed, KRDictionaryGetCount(info) == 0);
  bool beta = isBooleanTrue(get(completed, "QBApplicationIsBeta"));
  // strtol with base 0 accepts decimal, hexadecimal and octal: "1" and "0x1" turn the mark on,
  // while "0" and "yes" both give 0. The variable can only turn the mark on, not off.
  if (const char* value = kr::environment::value("__QBAPPLICATIONISBETA"); value && std::strtol(value, nullptr, 0) != 0)
    beta = true;
  beta = beta || entitledAsBeta();
  if (beta) {
    QB_LOG_DEFAULT(rqeLog(), "CHECKIN: Setting _kQBApplicationIsBetaKey to true");
    set(completed, "QBApplicationIsBetaKey", kKRBooleanTrue);
  }
  // A value that reads as true in another form is rewritten as the shared true object; a value
  // that reads as false stays as it was given.
  if (KRTypeRef relaunch = get(completed, "QBApplicationShouldNotBeRelaunchedByTAL");
      relaunch && KRBetterGetBooleanValue(relaunch, false))
    set(completed, "QBApplicationShouldNotBeRelaunchedByTAL", kKRBooleanTrue);
  const std::string bundlePath = utf8Of(get(completed, "QBBundlePath"));
  if (!daemonToken) {
    // The extension is issued to the process behind daemonToken, so without that token none can be
    // made and the check-in goes on. A path of exactly 1024 bytes still gets one; a longer one is
    // skipped without a log entry.
    QB_LOG_DEFAULT(rqeLog(), "REGISTER: Unable to determine server audit token, so unable to create sandbox extension for the application.");
  } else if (!bundlePath.empty() && bundlePath.size() <= 1024) {
    if (char* token = sandbox_extension_issue_file_to_process(APP_SANDBOX_READ, bundlePath.c_str(), SANDBOX_EXTENSION_CANONICAL,
                                                              *daemonToken)) {
      set(completed, "QBBundlePathSandboxExtensionKey", string(token).get());
      // Freed only after string() has read the text. The token belongs to this code once the issue
      // call has returned it.
      std::free(token);
    }
  }
  const uint32_t platform = dyld_get_active_platform();
  if (platform != 0) {
    const int64_t value = platform;
    kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
    set(completed, "QBDYLDPlatformKey", number.get());
  }
  // Executables of this platform carry no build-version records, so no SDK
  // version is added.
  return completed;
}

// Returns the chosen state, or nothing when none applies; it sets nothing itself. An explicit
// value decides first: "terminate" gives 3 whatever its case, and "none" gives 0. An unknown word,
// or a value that is not a string, keeps the starting 2.
std::optional<int> processControlStateForCheckIn(KRDictionaryRef info) {
  KRTypeRef value = get(info, "QBProcessControlValue");
  if (value) {
    int state = 2;
    if (isType(value, KRStringGetTypeID())) {
      auto text = static_cast<KRStringRef>(value);
      const std::pair<KRStringRef, int> choices[] = {
          {KRSTR("ThrottleMemory"), 1}, {KRSTR("Suspend"), 2}, {KRSTR("Terminate"), 3}, {KRSTR("None"), 0}};
      for (const auto& [name, number] : choices)
        if (KRStringCompare(text, name, kKRCompareCaseInsensitive) == kKRCompareEqualTo) state = number;
    }
    QB_LOG_DEFAULT(rqeLog(), "Setting processControlState to %d because application has QBProcessControlValue key = %{public}s",
                   state, utf8Of(value).c_str());
    return state;
  }
  KRTypeRef type = get(info, "ApplicationType");
  // A missing type passes this test and goes on to the user check; only a type that is present and
  // not "Foreground" ends here.
  if (type && utf8Of(type) != "Foreground") {
    QB_LOG_DEFAULT(rqeLog(), "Not setting processControlState because current application is not a foreground application.");
    return std::nullopt;
  }
  // Both the effective and the real user must be other than root for the default of 2. If either
  // is root, no state is returned.
  if (::geteuid() != 0 && ::getuid() != 0) {
    QB_LOG_DEFAULT(rqeLog(), "Setting processControlState to default PROC_SETPC_SUSPEND because application does not have QBProcessControlValue key");
    return 2;
  }
  return std::nullopt;
}

// Passing an empty function brings back the real sleep. A wait that has already copied the earlier
// function finishes with that one.
void setCheckInSleepForTesting(std::function<void(double seconds)> sleep) {
  std::lock_guard<std::mutex> guard(gSleepLock);
  gSleep = std::move(sleep);
}

// Waits on the queue, so it sees writes queued before the call. It must not be called from a block
// on that queue, which would then wait for itself. The caller releases the result. Despite its
// name, _QBReCheckinApplication depends on it too.
KRDictionaryRef copyKeptCheckInInformationForTesting() {
  KRDictionaryRef kept = nullptr;
  _QBGetCheckInRegistrationQueue().sync([&] { kept = gKept ? static_cast<KRDictionaryRef>(KRRetain(gKept.get())) : nullptr; });
  return kept;
}

// The kept information is cleared by a queued write, which may still be pending on return;
// copyKeptCheckInInformationForTesting waits its turn behind it.
void resetCheckInStateForTesting() {
  keepCheckInInformation(nullptr);
  gSignalledReady.store(false);
  std::lock_guard<std::mutex> guard(gBringForwardLock);
  gBringForward = nullptr;
}

// Retains while the lock is held, so a reset on another thread can't free the ASN before the
// caller owns it.
QBASNRef copyBringForwardASNForTesting() {
  std::lock_guard<std::mutex> guard(gBringForwardLock);
  return gBringForward ? static_cast<QBASNRef>(KRRetain(gBringForward.get())) : nullptr;
}

}  // namespace Quaybell::Session

// ---- Check-in -------------------------------------------------------------------

KRDictionaryRef _QBApplicationCheckIn(QBSessionID s, KRDictionaryRef info) {
  _RQESetFaultscribeAdditionalInfo(nullptr);
  const QBSessionID session = NormalizeQBSessionID(s);
  if (session == 0 || !isType(info, KRDictionaryGetTypeID())) return nullptr;
  QB_LOG_DEBUG(_QBAppCheckInLog(), "_LApplicationCheckIn(%{public}d %{private}s %{private}s bt=%{public}s", int(session),
               utf8Of(get(info, "KRBundleIdentifier")).c_str(), utf8Of(get(info, "QBBundlePath")).c_str(),
               Quaybell::backtraceString().c_str());
  static std::once_flag optc;
  std::call_once(optc, [] { (void)Quaybell::Session::installSystemLevelOPTCHandler(); });

  // A dictionary holding "pid" and nothing else is a query, not a registration. It returns the
  // daemon's answer directly and leaves the kept information, the ASN and the process settings as
  // they were.
  if (KRDictionaryGetCount(info) == 1 && get(info, "pid")) {
    if (!IsQBServerConnected(kQBSessionAll, false)) return nullptr;
    QBClientToServerConnection server(session);
    dwq_object_t message = createQBMessage(505);
    dwq_object_t reply = server.sendWithReply(message);
    dwq_release(message);
    KRDictionaryRef result = nullptr;
    if (dwq_dictionary_get_bool(reply, "success"))
      result = static_cast<KRDictionaryRef>(
          _MyKRDWQCreateKRObjectFromDWQObject(dwq_dictionary_get_value(reply, "result"), KRDictionaryGetTypeID()));
    dwq_release(reply);
    return result;
  }

  kr::Ref<KRDictionaryRef> result;
  if (!IsQBServerConnected(kQBSessionAll, false)) {
    _RQESetFaultscribeAdditionalInfo("Couldn't connect to quaybelld.");
  } else {
    QBClientToServerConnection server(session);
    audit_token_t token{};
    // Fetched before the dictionary is completed, because the sandbox extension inside it has to
    // name the daemon's process. A failure passes null, and only the extension is left out.
    const bool haveToken = server.getServerAuditToken(&token);
    kr::Ref<KRMutableDictionaryRef> completed =
        kr::adopt(Quaybell::Session::copyCompletedCheckInDictionary(info, haveToken ? &token : nullptr));
    if (server.connection) result = kr::adopt(sendCheckIn(server, completed.get()));
    else _RQESetFaultscribeAdditionalInfo("Received reply == NULL");
    if (result) {
      KRTypeRef asn = get(result.get(), "QBASN");
      // Must come before the fill-ins are sent: the check below asks for a canonical ASN, and the
      // update is addressed with its low half.
      if (isType(asn, _QBASNGetTypeID())) (void)QBSetCanonicalASNFromCheckIn(asn);
      kr::Ref<KRMutableDictionaryRef> fillIns = kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      fillFileIdentity(result.get(), fillIns.get(), "KRBundleExecutablePath", "KRBundleExecutablePathDeviceID",
                       "KRBundleExecutablePathINode");
      fillFileIdentity(result.get(), fillIns.get(), "QBBundlePath", "QBBundlePathDeviceID", "QBBundlePathINode");
      if (KRDictionaryGetCount(fillIns.get()) > 0 && DoWeHaveACanonicalPSNForOurProcess()) {
        kr::Ref<QBASNRef> canonical = kr::adopt(_QBASNCreate(nullptr, 0, GetOurCanonicalPSNLowHalf()));
        kr::Ref<KRDictionaryRef> updated;
        // The updated dictionary replaces the result only when the call returns 0 and gives one.
        // Otherwise the result from the check-in stays in use, without the file identities.
        if (_QBSetApplicationInformation(session, canonical.get(), fillIns.get(), updated.outParam()) == 0 && updated)
          result = updated;
      }
      QBSetCurrentApplicationInformation(result.get());
    }
  }

  // Fewer than two entries never count as a description of this process, so an empty dictionary
  // changes no process settings although it is still checked in.
  const bool forThisProcess = KRDictionaryGetCount(info) >= 2 && describesThisProcess(info);
  if (KRDictionaryGetCount(info) >= 2 && !forThisProcess)
    QB_LOG_DEFAULT(rqeLog(), "Not setting information for our pid because another application ( not the current process ) is being registered.");
  if (forThisProcess) applyProcessSettings(info);

  if (result) {
    if (get(result.get(), "DontReRegister") != kKRBooleanFalse) keepCheckInInformation(result.get());
    // An application that Quaybell launched is not registered again here unless a quarantine mark
    // or the translocation key is present. With "QBLaunchedByQuaybell" true and the other three
    // absent, the block is skipped; without that key, it runs.
    if (!KRBetterGetBooleanValue(get(result.get(), "QBLaunchedByQuaybell"), false) ||
        KRBetterGetBooleanValue(get(result.get(), "QBLaunchedInQuarantine"), false) ||
        KRBetterGetBooleanValue(get(result.get(), "QBFileQuarantineEnabled"), false) ||
        get(result.get(), "QBLaunchBeforeTranslocationLaunchBundlePathKey")) {
      _QBGetCheckInRegistrationQueue().sync([&] { (void)_QBRegisterSelf(result.get()); });
    }
  } else {
    _QBGetCheckInRegistrationQueue().sync([&] { (void)_QBRegisterSelf(info); });
  }
  if (forThisProcess) __KRRunLoopSetOptions(1);
  // Hands the reference over to the caller; returning get() would leave a pointer that is released
  // as this function ends.
  return result.leak();
}

// ---- Readiness and quitting ---------------------------------------------------------

OSStatus _QBSignalApplicationReady(QBSessionID s, QBASNRef asn) {
  _RQESetFaultscribeAdditionalInfo(nullptr);
  const QBSessionID session = NormalizeQBSessionID(s);
  OSStatus status;
  if (session == 0) status = kQBSessionIsZeroErr;
  else if (!asn) status = kQBParamErr;
  else if (!IsQBServerConnected(session, false)) status = kQBSessionNoConnectionErr;
  else {
    QBClientToServerConnection server(session);
    if (!server.connection) {
      status = kQBSessionNoConnectionErr;
    } else {
      dwq_object_t message = createQBMessage(520);
      dwq_dictionary_set_uint64(message, "asn", normalizedASN(session, asn));
      dwq_object_t reply = server.sendWithReply(message);
      dwq_release(message);
      status = dwq_dictionary_get_bool(reply, "success") ? 0 : kQBSessionNoReplyErr;
      dwq_release(reply);
      if (status == 0) {
        QB_LOG_DEFAULT(processManagerLog(), "READY: asn=%{public}s", psnAsString(asn).c_str());
        gSignalledReady.store(true);
      }
    }
  }
  // Takes its own reference under the lock, so the comparison and the notification run without it.
  // This part runs whatever the status above is, and the notification's own result does not change
  // what is returned.
  kr::Ref<QBASNRef> bringForward;
  {
    std::lock_guard<std::mutex> guard(gBringForwardLock);
    bringForward = gBringForward;
  }
  if (bringForward && KREqual(bringForward.get(), _QBGetCurrentApplicationASN())) {
    QB_LOG_DEFAULT(rqeLog(), "Sending kQBNotifyBringForwardRequest to ourselves because we didn't think there was a menu bar owner at checkin time.");
    (void)_QBSendNotification(session, 515, nullptr, bringForward.get(), KRAbsoluteTimeGetCurrent());
  }
  return status;
}

// Reports the exit status and returns 0 only if the daemon confirms. Unlike readiness, a reply
// without success gives kQBParamErr here.
OSStatus _QBApplicationQuitting(QBSessionID s, QBASNRef asn, int32_t exitStatus) {
  _RQESetFaultscribeAdditionalInfo(nullptr);
  const QBSessionID session = NormalizeQBSessionID(s);
  if (session == 0) return kQBSessionIsZeroErr;
  if (!asn) return kQBParamErr;
  OSStatus status = kQBSessionNoConnectionErr;
  if (IsQBServerConnected(session, false)) {
    QBClientToServerConnection server(session);
    if (server.connection) {
      dwq_object_t message = createQBMessage(590);
      dwq_dictionary_set_uint64(message, "asn", normalizedASN(session, asn));
      dwq_dictionary_set_int64(message, "exitstatus", int64_t(exitStatus));
      dwq_object_t reply = server.sendWithReply(message);
      dwq_release(message);
      status = dwq_dictionary_get_bool(reply, "success") ? 0 : kQBParamErr;
      dwq_release(reply);
      if (status == 0) {
        uint32_t high = 0, low = 0;
        (void)QBGetRealPSNHighAndLow(asn, &high, &low);
        QB_LOG_DEFAULT(processManagerLog(), "QUIT:asn=0x%llx-0x%llx exitStatus=%d", (unsigned long long)high,
                       (unsigned long long)low, int(exitStatus));
      }
    }
  }
  // Clears the kept information even when the daemon could not be reached, so a later re-check-in
  // does not send the details of an application that has quit. The two early returns above leave
  // it in place.
  keepCheckInInformation(nullptr);
  return status;
}

// ---- Re-check-in ------------------------------------------------------------------------

void _QBReCheckinApplication(void) {
  kr::Ref<KRDictionaryRef> current = kr::adopt(QBCopyCurrentApplicationInformation());
  if (!current) return;
  QB_LOG_DEFAULT(rqeLog(), "QBApplicationCheckIn(), app being re-registered is:%{public}s",
                 utf8Of(get(current.get(), "KRBundleExecutablePath")).c_str());
  kr::Ref<KRDictionaryRef> kept = kr::adopt(Quaybell::Session::copyKeptCheckInInformationForTesting());
  QBClientToServerConnection server(-2);
  dwq_object_t message = createQBMessage(597);
  setDeathPort(message);
  dwq_dictionary_set_bool(message, "signal", gSignalledReady.load());
  // Without kept information, the message goes out with no "info" entry, just the death port and
  // the readiness flag.
  if (kept) {
    kr::Ref<KRArrayRef> accepted = kr::adopt(CopyQBApplicationInformationKeysAcceptedFromSandboxedClients());
    kr::Ref<KRMutableDictionaryRef> filtered = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // Copies only the keys on the accepted list. If the kept dictionary has three keys and two of
    // them are listed, two are sent. With no list, the count is 0 and "info" is sent empty.
    for (KRIndex i = 0, n = accepted ? KRArrayGetCount(accepted.get()) : 0; i < n; ++i) {
      const void* key = KRArrayGetValueAtIndex(accepted.get(), i);
      if (const void* value = KRDictionaryGetValue(kept.get(), key)) KRDictionarySetValue(filtered.get(), key, value);
    }
    dwq_object_t info = _MyKRDWQCreateDWQObjectFromKRObject(filtered.get(), DWQ_TYPE_DICTIONARY);
    dwq_dictionary_set_value(message, "info", info);
    dwq_release(info);
  }
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const bool done = dwq_dictionary_get_bool(reply, "success");
  dwq_release(reply);
  if (done) {
    QB_LOG_DEFAULT(rqeLog(), "Application successfully re-checked in with quaybelld.");
    return;
  }
  // The fallback sends the whole kept dictionary, not the filtered one used above.
  dwq_object_t info = kept ? _MyKRDWQCreateDWQObjectFromKRObject(kept.get(), DWQ_TYPE_DICTIONARY) : nullptr;
  dwq_object_t again = createQBMessage(500, "info", info);
  dwq_release(info);
  // This is a new message, so it needs its own right to the death port; without it the daemon
  // could not hear this process end through this check-in.
  setDeathPort(again);
  dwq_dictionary_set_bool(again, "signal", gSignalledReady.load());
  dwq_object_t second = server.sendWithReply(again);
  dwq_release(again);
  if (dwq_dictionary_get_bool(second, "success"))
    QB_LOG_DEFAULT(rqeLog(), "Application successfully re-checked in with quaybelld, result = %{public}s",
                   dwqAsString(dwq_dictionary_get_value(second, "result")).c_str());
  dwq_release(second);
}
