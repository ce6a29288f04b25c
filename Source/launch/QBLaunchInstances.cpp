// Running-instance checks and the record of locally launched applications.
#include "launch/QBLaunchInstances.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "launch/QBLaunchSessionReads.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace Quaybell::Launch {
namespace {

// Finds out before a launch whether the application is already running, and waits for a copy that
// is about to exit. Session lookups go through sessionReads() for the caller's session. Beside
// them gRecord maps the ASN of each application launched locally to its identifier and paths; it
// is touched only on the serial queue below, and searching it also prunes it.
// copyExistingApplicationWithSameExecutablePath tries that record, then the bundle path, then the
// executable path. It can take the list that waitWhileACopyIsExiting returns instead of reading it
// again. ASNs and arrays handed back are owned by the caller.
constexpr QBSessionID kSession = kQBSessionCallerWithGraphicAccess;
// Seconds, counted separately for each copy: two copies that both ask for a delay can hold a
// launch for about ten seconds in all. At 0.1 seconds a poll, one copy is looked at about fifty
// times.
constexpr double kExitingCopyWait = 5.0;
constexpr double kExitingCopyPoll = 0.1;

const KRStringRef kBundleIdentifierKey = KRSTR("KRBundleIdentifier");
const KRStringRef kMultiplyProhibitedKey = KRSTR("QBMetaMultiplyProhibitedApplicationBundleIDsArray");
const KRStringRef kDelayLaunchUntilTimeKey = KRSTR("QBApplicationDelayLaunchUntilTime");

// False for null, so lookup results can be tested without a null check first.
bool isType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }
bool isASN(KRTypeRef value) { return isType(value, _QBASNGetTypeID()); }

// The record: created on the first addition, never released.
KRMutableDictionaryRef gRecord = nullptr;

struct WaitClock {
  // Has to use the same time scale as KRDateGetAbsoluteTime, because deadlineOf returns either a
  // date's absolute time or a value computed from this clock, and both are compared with it.
  std::function<double()> now;
  std::function<void(double)> sleep;
};

WaitClock realClock() {
  return {[] { return double(KRAbsoluteTimeGetCurrent()); },
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

WaitClock& waitClock() {
  // Allocated once and never freed, so no destructor runs at exit. Tests assign a new clock to
  // this same object, and a wait holds a reference to it for its whole run, so the clock must not
  // be replaced during a wait.
  static auto* clock = new WaitClock(realClock());
  return *clock;
}

QBASNRef copyFirstASN(KRArrayRef list) {
  if (!isType(list, KRArrayGetTypeID())) return nullptr;
  for (KRIndex i = 0, n = KRArrayGetCount(list); i < n; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(list, i);
    // Retained because the caller usually releases the list before it is done with the ASN.
    // Elements of other types are passed over, and a list without an ASN gives null.
    if (isASN(value)) return static_cast<QBASNRef>(KRRetain(value));
  }
  return nullptr;
}

bool equalStrings(KRTypeRef a, KRTypeRef b) {
  // Two missing values do not count as equal, so a record entry without a path never matches.
  return isType(a, KRStringGetTypeID()) && isType(b, KRStringGetTypeID()) && KREqual(a, b);
}

// The first application of the caller's session with this bundle identifier.
QBASNRef copyFirstRunningWithBundleIdentifier(KRStringRef bundleIdentifier) {
  kr::Ref<KRDictionaryRef> criteria = kr::adopt(KRDictionaryCreateWithItem(kBundleIdentifierKey, bundleIdentifier));
  kr::Ref<KRArrayRef> matches = kr::adopt(sessionReads().copyMatching(kSession, criteria));
  return copyFirstASN(matches);
}

}  // namespace

const dispatch::Queue& getLocallyLaunchedApplicationsDispatchQ() {
  // A serial queue runs one block at a time, which is the only lock gRecord has. A block on it
  // must not call a function here that uses sync on the same queue, as that would deadlock.
  static const auto* queue = new dispatch::Queue(dispatch::Queue::serial("getLocallyLaunchedApplicationsDispatchQ_block_invoke"));
  return *queue;
}

const Log::Handle* processManagerFront() {
  static const Log::Handle* const handle = &Log::Handle::get("com.orvane.processmanager", "launch");
  return handle;
}

KRStringRef KRTypeCopyAsString(KRTypeRef value) {
  // The caller owns the returned string; a value of any other type gives null.
  return isType(value, KRStringGetTypeID()) ? static_cast<KRStringRef>(KRRetain(value)) : nullptr;
}

void addToLocallyLaunchedApplications(QBASNRef asn, KRDictionaryRef information) {
  // Anything but an ASN is ignored, since it could not serve as a key. Adding an ASN that is
  // already recorded replaces its entry.
  if (!isASN(asn)) return;
  getLocallyLaunchedApplicationsDispatchQ().sync([&] {
    // Created inside the block so that two first additions cannot each make a dictionary.
    if (!gRecord)
      gRecord = KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
    if (!gRecord) return;
    // Sized for the four add calls below; a fifth would need larger arrays.
    const void* keys[4];
    const void* values[4];
    KRIndex count = 0;
    const auto add = [&](KRStringRef key, KRTypeRef value) {
      // Skipping missing values keeps the arrays packed. With just an executable path known, count
      // ends at 2: the ASN and that path.
      if (!value) return;
      keys[count] = key;
      values[count++] = value;
    };
    // Information that is null or not a dictionary still records the application, but with its ASN
    // alone, which no path search can match.
    const bool dictionary = isType(information, KRDictionaryGetTypeID());
    const auto stringOf = [&](KRStringRef key) -> KRTypeRef {
      KRTypeRef value = dictionary ? KRDictionaryGetValue(information, key) : nullptr;
      return isType(value, KRStringGetTypeID()) ? value : nullptr;
    };
    add(_kQBASNKey, asn);
    add(kBundleIdentifierKey, stringOf(kBundleIdentifierKey));
    add(_kQBBundlePathKey, stringOf(_kQBBundlePathKey));
    add(_kQBExecutablePathKey, stringOf(_kQBExecutablePathKey));
    kr::Ref<KRDictionaryRef> entry = kr::adopt(
        KRDictionaryCreate(nullptr, keys, values, count, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    if (entry) KRDictionarySetValue(gRecord, asn, entry);
  });
}

KRArrayRef copyASNsOfLocallyLaunchedApplications(KRStringRef bundlePath, KRStringRef executablePath) {
  return getLocallyLaunchedApplicationsDispatchQ().sync([&]() -> KRArrayRef {
    if (!gRecord) return nullptr;
    const SessionReads& reads = sessionReads();
    // Read once and used for all entries, so that each is judged against the same list.
    kr::Ref<KRArrayRef> running = kr::adopt(reads.copyRunning(kSession));
    if (!isType(running, KRArrayGetTypeID())) running.reset();
    // The walk goes over a copy because the block removes entries from gRecord, and a dictionary
    // must not change while it is being walked.
    kr::Ref<KRDictionaryRef> snapshot = kr::adopt(KRDictionaryCreateCopy(nullptr, gRecord));
    kr::Ref<KRMutableArrayRef> found = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    KRDictionaryApplyBlock(snapshot, [&](const void* key, const void* value) {
      if (!isASN(key)) return true;
      // An application the session no longer lists has exited, so its entry is dropped. If no list
      // could be read, every entry is dropped in the same way.
      if (!running || !KRArrayContainsValue(running, KRRangeMake(0, KRArrayGetCount(running)), key)) {
        KRDictionaryRemoveValue(gRecord, key);
        return true;
      }
      kr::Ref<KRTypeRef> registered =
          kr::adopt(reads.copyItem(kSession, static_cast<QBASNRef>(key), _kQBApplicationHasRegisteredKey));
      // The record covers only the time between launch and registration. The comparison is with
      // the boolean object itself, so a missing item or a value of another type leaves the entry
      // in place.
      if (registered.get() == kKRBooleanTrue) {
        KRDictionaryRemoveValue(gRecord, key);
        return true;
      }
      KRDictionaryRef entry = static_cast<KRDictionaryRef>(value);
      if (!isType(entry, KRDictionaryGetTypeID())) return true;
      KRTypeRef asn = KRDictionaryGetValue(entry, _kQBASNKey);
      // One matching path is enough, and a null argument matches nothing. With both null the
      // result is null, but the pruning above has still been done.
      if ((bundlePath && equalStrings(KRDictionaryGetValue(entry, _kQBBundlePathKey), bundlePath)) ||
          (executablePath && equalStrings(KRDictionaryGetValue(entry, _kQBExecutablePathKey), executablePath))) {
        if (isASN(asn)) KRArrayAppendValue(found, asn);
      }
      return true;
    });
    // No match is reported as null, never as an empty array.
    if (KRArrayGetCount(found) == 0) return nullptr;
    return KRArrayCreateCopy(nullptr, found);
  });
}

// True means the launch is prohibited. outASN is written only when a copy runs in this session,
// and the caller then owns it. On true without a copy here it is left untouched, so the caller has
// to set it to null beforehand to tell the two cases apart.
bool checkForMultipleLaunchProhibitedApplication(KRStringRef bundleIdentifier, QBASNRef* outASN) {
  if (!bundleIdentifier) return false;
  const SessionReads& reads = sessionReads();
  kr::Ref<KRTypeRef> listed = kr::adopt(reads.copyMetaItem(kSession, kMultiplyProhibitedKey));
  if (!isType(listed, KRArrayGetTypeID())) return false;
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreateCopy(nullptr, static_cast<KRArrayRef>(listed.get())));
  for (KRIndex i = 0, n = KRArrayGetCount(list); i < n; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(list, i);
    if (!isType(element, KRStringGetTypeID())) continue;
    // Case is ignored here, so a listed "com.example.Editor" also covers "com.example.editor". The
    // search for a running copy then uses the caller's spelling.
    if (KRStringCompare(static_cast<KRStringRef>(element), bundleIdentifier, kKRCompareCaseInsensitive) != kKRCompareEqualTo)
      continue;
    kr::Ref<QBASNRef> first = kr::adopt(copyFirstRunningWithBundleIdentifier(bundleIdentifier));
    if (first) {
      uint32_t high, low;
      // Taken before leak gives the reference away, because the log line after it still needs the
      // numbers.
      parts(first, high, low);
      QB_LOG_INFO(_QBOpenLog(),
                  "LAUNCH:App %{public}@ is already running  as 0x%{public}x-0x%{public}x in this session, and kQBMultipleInstancesProhibitedKey=true, so additional launches are prohibited.",
                  bundleIdentifier, high, low);
      if (outASN) *outASN = first.leak();
      QB_LOG_DEFAULT(processManagerFront(), "LAUNCHING:0x%{public}x-0x%{public}x name=%{public}@ is already running",
                     high, low, bundleIdentifier);
    } else {
      QB_LOG_INFO(_QBOpenLog(),
                  "LAUNCH:App %{public}@ is already running in another session, and kQBMultipleInstancesProhibitedKey=true, so launching in this session is prohibited.",
                  bundleIdentifier);
    }
    return true;
  }
  return false;
}

// Does the same search without the list of prohibited applications. On false outASN is not
// written; on true it holds an ASN the caller has to release.
bool isBundleIdentifierAlreadyRunning(KRStringRef bundleIdentifier, QBASNRef* outASN) {
  if (!bundleIdentifier) return false;
  kr::Ref<QBASNRef> first = kr::adopt(copyFirstRunningWithBundleIdentifier(bundleIdentifier));
  if (!first) return false;
  uint32_t high, low;
  parts(first, high, low);
  QB_LOG_INFO(_QBOpenLog(),
              "LAUNCH: Found at least one application with bundle identifier %{public}@ running, as 0x%{public}x-0x%{public}x",
              bundleIdentifier, high, low);
  if (outASN) *outASN = first.leak();
  return true;
}

QBASNRef copyExistingApplicationWithSameExecutablePath(KRStringRef bundlePath, KRStringRef executablePath) {
  return copyExistingApplicationWithSameExecutablePath(bundlePath, executablePath, nullptr);
}

QBASNRef copyExistingApplicationWithSameExecutablePath(KRStringRef bundlePath, KRStringRef executablePath,
                                                       const RunningAtPath* atBundlePath) {
  const SessionReads& reads = sessionReads();
  // The local record comes first because it holds applications that have not registered with the
  // session yet.
  kr::Ref<KRArrayRef> local = kr::adopt(copyASNsOfLocallyLaunchedApplications(bundlePath, executablePath));
  kr::Ref<QBASNRef> found = kr::adopt(copyFirstASN(local));
  if (!found && bundlePath) {
    // A supplied list replaces the session read even when it holds nothing. Its current flag is
    // not examined here, so the caller has to check it before passing the list.
    kr::Ref<KRArrayRef> atPath =
        atBundlePath ? atBundlePath->applications : kr::adopt(reads.copyWithPath(kSession, bundlePath));
    // Without an executable path to compare, the first ASN at the bundle path is accepted.
    if (!executablePath) {
      found = kr::adopt(copyFirstASN(atPath));
    } else if (isType(atPath, KRArrayGetTypeID())) {
      for (KRIndex i = 0, n = KRArrayGetCount(atPath); i < n && !found; ++i) {
        KRTypeRef candidate = KRArrayGetValueAtIndex(atPath, i);
        if (!isASN(candidate)) continue;
        QBASNRef asn = static_cast<QBASNRef>(candidate);
        kr::Ref<KRTypeRef> ready = kr::adopt(reads.copyItem(kSession, asn, _kQBApplicationHasSignalledItIsReadyKey));
        // A copy that has signalled it is ready matches on the bundle path alone; one that has not
        // must also have the same executable. When launching executable X, a ready copy running Y
        // is returned, while an unready copy running Y is passed over.
        if (ready.get() == kKRBooleanTrue) {
          QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Matched bundle path %{private}@ to signalled app %{public}@", bundlePath, asn);
          // The list owns this ASN, so the reference is constructed rather than adopted; adopting
          // would release one that was never taken. Setting found also ends the loop.
          found = kr::Ref<QBASNRef>(asn);
          continue;
        }
        kr::Ref<KRTypeRef> executable = kr::adopt(reads.copyItem(kSession, asn, _kQBExecutablePathKey));
        if (equalStrings(executable, executablePath)) {
          QB_LOG_DEBUG(_QBOpenLog(),
                       "LAUNCH: Matched executable path %{private}@ which has not signalled against launching executable path",
                       executablePath);
          found = kr::Ref<QBASNRef>(asn);
        } else {
          QB_LOG_DEBUG(_QBOpenLog(),
                       "LAUNCH: Ignoring non-matching executable path %{private}@, for bundle path which has not signalled, against launching executable path",
                       executable.get());
        }
      }
    }
  }
  // The last resort, which also serves launches that have no bundle path.
  if (!found && executablePath) found = kr::adopt(copyFirstASN(kr::adopt(reads.copyWithPath(kSession, executablePath))));
  if (found) {
    uint32_t high, low;
    parts(found, high, low);
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Found existing application 0x%{public}x-0x%{public}x with path %{private}@/%{private}@",
                 high, low, bundlePath, executablePath);
  }
  return found.leak();
}

namespace {

// The deadline a copy's delay item asks for, or none.
std::optional<double> deadlineOf(KRTypeRef item, double now) {
  // A date is taken as given, true means five seconds from now, and anything else, including false
  // and a missing item, asks for no wait.
  if (isType(item, KRDateGetTypeID())) return double(KRDateGetAbsoluteTime(static_cast<KRDateRef>(item)));
  if (item == kKRBooleanTrue) return now + kExitingCopyWait;
  return std::nullopt;
}

// Looser than deadlineOf: once a wait has begun, any value except null and false keeps it going. A
// copy that changes its date keeps the launch waiting, but the deadline stays as first computed.
bool stillAsksToWait(KRTypeRef item) { return item && item != kKRBooleanFalse; }

}  // namespace

// For callers that need only the delay; it blocks the calling thread just as long as the function
// below.
void delayLaunchOfTresselApplicationWhichMayBeExitingForABit(KRStringRef bundlePath) {
  (void)waitWhileACopyIsExiting(bundlePath);
}

RunningAtPath waitWhileACopyIsExiting(KRStringRef bundlePath) {
  RunningAtPath result;
  if (!bundlePath) return result;
  const SessionReads& reads = sessionReads();
  const WaitClock& clock = waitClock();
  kr::Ref<KRArrayRef> copies = kr::adopt(reads.copyWithPath(kSession, bundlePath));
  result.applications = copies;
  // Stays true only if no copy asks for a delay. A null path returns before this, with the
  // defaults of the struct.
  result.current = true;
  if (!isType(copies, KRArrayGetTypeID())) return result;
  for (KRIndex i = 0, n = KRArrayGetCount(copies); i < n; ++i) {
    KRTypeRef candidate = KRArrayGetValueAtIndex(copies, i);
    if (!isASN(candidate)) continue;
    QBASNRef asn = static_cast<QBASNRef>(candidate);
    kr::Ref<KRTypeRef> item = kr::adopt(reads.copyItem(kSession, asn, kDelayLaunchUntilTimeKey));
    const double start = clock.now();
    // With the clock at 100, true gives a deadline of 105, a date of 103 gives 103, and a date of
    // 500 is cut to 105. A date of 90 is already past, so the loop below ends on its first test,
    // though the list is still marked as out of date.
    std::optional<double> asked = deadlineOf(item, start);
    if (!asked) continue;
    // The table may change while the launch waits: the list read before is
    // no longer the session's.
    result.current = false;
    // A copy may name any date; none holds a launch longer than the wait a
    // flag gives.
    const double deadline = std::min(*asked, start + kExitingCopyWait);
    kr::Ref<KRDateRef> shown = kr::adopt(KRDateCreate(nullptr, deadline));
    QB_LOG_INFO(_QBOpenLog(), "LAUNCH: app=%{private}@, delaying launch until %{public}@, because a copy is still running as %{public}@",
                bundlePath, shown.get(), asn);
    // Ends when the deadline has passed, the copy has gone or it withdraws its request. The sleep
    // comes last, so a copy that has already exited costs no delay, and the wait can run past the
    // deadline by about one poll.
    for (;;) {
      if (deadline < clock.now()) break;
      if (!reads.isRunning(kSession, asn)) break;
      QB_LOG_INFO(_QBOpenLog(),
                  "LAUNCH: app=%{private}@, delaying launch a bit, until %{public}@ at the latest, because a copy is still running as %{public}@",
                  bundlePath, shown.get(), asn);
      // Read again on each pass, because a copy can decide to stay and clear the item while the
      // launch waits.
      kr::Ref<KRTypeRef> now = kr::adopt(reads.copyItem(kSession, asn, kDelayLaunchUntilTimeKey));
      if (!stillAsksToWait(now)) {
        QB_LOG_INFO(_QBOpenLog(),
                    "LAUNCH: app=%{private}@, exiting wait because key changed from %{public}@ to %{public}@, running as %{public}@",
                    bundlePath, item.get(), now.get(), asn);
        break;
      }
      clock.sleep(kExitingCopyPoll);
    }
  }
  return result;
}

void setExitingWaitClockForTesting(std::function<double()> now, std::function<void(double)> sleep) {
  // An empty function takes the real one, so passing two empty functions restores the normal
  // clock.
  WaitClock real = realClock();
  waitClock() = {now ? std::move(now) : real.now, sleep ? std::move(sleep) : real.sleep};
}

void clearLocallyLaunchedApplicationsForTesting() {
  getLocallyLaunchedApplicationsDispatchQ().sync([] {
    // Empties the dictionary but keeps it, so later additions reuse the same object.
    if (gRecord) KRDictionaryRemoveAllValues(gRecord);
  });
}

}  // namespace Quaybell::Launch
