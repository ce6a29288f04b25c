/*
 * Talks to the session daemon, either as an application or as an observer. checkInAndWait builds
 * the check-in dictionary, installs the stop handlers, checks in, signals ready, sleeps until a
 * stop signal and then reports the quit, in that order. The signal handler and the waiting thread
 * share only gStopPipe. printRunningApplications fetches the list and the front application, then
 * asks for the details of each entry.
 */
#include "QBToolSession.h"
#include "QBToolText.h"
#include "QBToolDatabase.h"
#include "QBToolLog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Kelvane/KRBundle.h"
#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBFrontApplication.h"
#include "Quaybell/session/QBRunningApplications.h"

namespace qbtool {

namespace {

namespace fs = std::filesystem;

// The longest result is "0x", 16 digits and the terminating null, 19 bytes, so 24 are enough.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The text of a string item, else "-".
std::string text(KRTypeRef value) {
  // The type is checked before the cast because the values come from a record whose items need not
  // be strings.
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return "-";
  const std::string_view utf8 = kr::utf8(static_cast<KRStringRef>(value));
  return utf8.empty() ? "-" : std::string(utf8);
}

// The stop signals end up as a byte on this pipe, whichever thread takes
// them, so the waiting thread needs no signal mask of its own.
int gStopPipe[2] = {-1, -1};

// Runs as a signal handler, so it may call only async-signal-safe functions such as write. errno
// is restored because the interrupted code may be about to read it.
void noteStop(int) {
  const int saved = errno;
  const char byte = 1;
  // The result can be ignored: if the pipe is full the write fails, but the bytes already in it
  // wake the waiting thread just as well.
  [[maybe_unused]] const ssize_t written = ::write(gStopPipe[1], &byte, 1);
  errno = saved;
}

bool installStopHandlers() {
  // The pipe must exist before either handler is installed, since noteStop writes to it.
  // Non-blocking mode keeps the handler from hanging on a full pipe.
  if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = noteStop;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

void waitForStop() {
  pollfd stop{gStopPipe[0], POLLIN, 0};
  // A handler that runs on this thread makes poll return -1 with EINTR; the next round then finds
  // the byte. The byte is not read, so a stop that came before the wait ends it at once.
  while (::poll(&stop, 1, -1) != 1) {
  }
}

// The application's check-in dictionary: the Info dictionary's identifier
// and names, a foreground type and this process; null with a line in err
// when the folder is no bundle with an identifier.
kr::Ref<KRDictionaryRef> checkInInformation(const std::string& bundle, std::string& err) {
  std::error_code error;
  const std::string path = fs::absolute(bundle, error).lexically_normal().string();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), true));
  kr::Ref<KRBundleRef> object = kr::adopt(url ? KRBundleCreate(nullptr, url.get()) : nullptr);
  // Borrowed from the bundle and not adopted, so `object` has to stay alive while the dictionary
  // is filled.
  KRStringRef identifier = object ? KRBundleGetIdentifier(object.get()) : nullptr;
  if (!identifier) {
    err += "cannot check in " + shown(bundle) + ": no application bundle with an identifier\n";
    return {};
  }
  KRMutableDictionaryRef info =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  KRDictionarySetValue(info, KRSTR("KRBundleIdentifier"), identifier);
  // The names are optional: a key missing from the Info dictionary is simply left out.
  for (KRStringRef key : {KRSTR("KRBundleName"), KRSTR("KRBundleDisplayName")})
    if (KRTypeRef name = KRBundleGetValueForInfoDictionaryKey(object.get(), key)) KRDictionarySetValue(info, key, name);
  KRDictionarySetValue(info, _kQBApplicationTypeKey, _kQBApplicationForegroundTypeKey);
  const int64_t pid = ::getpid();
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &pid));
  KRDictionarySetValue(info, _kQBPIDKey, number.get());
  // `info` is a raw reference until it is adopted here; a return added between its creation and
  // this line would leak it.
  return kr::adopt(static_cast<KRDictionaryRef>(info));
}

}  // namespace

int checkInAndWait(const std::string& bundle, std::string& err) {
  kr::Ref<KRDictionaryRef> info = checkInInformation(bundle, err);
  if (!info) return 1;
  // Before the check-in, so that a stop that comes as soon as the serial
  // number is printed still ends in a quit.
  if (!installStopHandlers()) {
    err += "cannot check in " + shown(bundle) + ": cannot wait for a signal\n";
    return 1;
  }
  kr::Ref<KRDictionaryRef> record;
  {
    // Without a daemon the library's lines say what the one line says.
    HeldLog held;
    record = kr::adopt(_QBApplicationCheckIn(kQBSessionCaller, info.get()));
    if (!record) held.discard();
  }
  if (!record) {
    err += "cannot check in " + shown(bundle) + ": the session daemon does not answer at " + shown(sessionSocket()) + "\n";
    return 1;
  }
  QBASNRef asn = _QBGetCurrentApplicationASN();
  std::printf("checked in as %s\n", hex(_QBASNToUInt64(KRDictionaryGetValue(record.get(), _kQBASNKey))).c_str());
  // The process now stays for an unknown time, and output to a pipe or file is buffered; without
  // the flush a reader would not see the serial number until exit.
  std::fflush(stdout);
  // The check-in already took place, so a failure here still reports the quit before returning;
  // that call's own status is dropped because an error is being reported anyway.
  if (const OSStatus status = _QBSignalApplicationReady(kQBSessionCaller, asn)) {
    err += "cannot signal that " + shown(bundle) + " is ready: " + Quaybell::statusInWords(status) + "\n";
    (void)_QBApplicationQuitting(kQBSessionCaller, asn, 0);
    return 1;
  }
  waitForStop();
  if (const OSStatus status = _QBApplicationQuitting(kQBSessionCaller, asn, 0)) {
    err += "cannot tell the session daemon that " + shown(bundle) + " quits: " + Quaybell::statusInWords(status) + "\n";
    return 1;
  }
  return 0;
}

int printRunningApplications(std::string& out, std::string& err) {
  kr::Ref<KRArrayRef> running;
  {
    HeldLog held;
    running = kr::adopt(_QBCopyRunningApplicationArray(kQBSessionCaller));
    if (!running) held.discard();
  }
  if (!running) {
    err += "no running applications: the session daemon does not answer at " + shown(sessionSocket()) + "\n";
    return 1;
  }
  kr::Ref<QBASNRef> front = kr::adopt(_QBCopyFrontApplication(kQBSessionCaller));
  // 0 stands for no front application, which is why the mark below also requires a nonzero packed
  // number.
  const uint64_t frontPacked = front ? _QBASNToUInt64(front.get()) : 0;
  // Limits each query to the three items printed below.
  const void* names[] = {_kQBPIDKey, KRSTR("KRBundleIdentifier"), _kQBDisplayNameKey};
  kr::Ref<KRArrayRef> keys = kr::adopt(KRArrayCreate(nullptr, names, 3, &kKRTypeArrayCallBacks));
  for (KRIndex i = 0, count = KRArrayGetCount(running.get()); i < count; ++i) {
    KRTypeRef asn = KRArrayGetValueAtIndex(running.get(), i);
    const uint64_t packed = _QBASNToUInt64(asn);
    // A null answer does not drop the application: its line keeps the serial number and shows "-"
    // for pid, identifier and name.
    kr::Ref<KRDictionaryRef> info =
        kr::adopt(_QBCopyApplicationInformation(kQBSessionCaller, static_cast<QBASNRef>(asn), keys.get()));
    int64_t pid = 0;
    KRTypeRef pidValue = info ? KRDictionaryGetValue(info.get(), _kQBPIDKey) : nullptr;
    // `pid` is printed only when the value is a number and its conversion succeeds, so the initial
    // 0 does not appear as a pid.
    const bool hasPid = pidValue && KRGetTypeID(pidValue) == KRNumberGetTypeID() &&
                        KRNumberGetValue(static_cast<KRNumberRef>(pidValue), kKRNumberSInt64Type, &pid);
    out += std::string(packed == frontPacked && packed != 0 ? "* " : "  ") + hex(packed) + " " +
           (hasPid ? std::to_string(pid) : std::string("-")) + " " +
           shown(text(info ? KRDictionaryGetValue(info.get(), KRSTR("KRBundleIdentifier")) : nullptr)) + " " +
           shown(text(info ? KRDictionaryGetValue(info.get(), _kQBDisplayNameKey) : nullptr)) + "\n";
  }
  return 0;
}

}  // namespace qbtool
