// QBApplicationInformationLocal.cpp — what application information answers
// without the session daemon: the page's fourteen keys, this process's own
// dictionary, the keys accepted from sandboxed clients, regional display
// names and two dictionary utilities.
#include "session/QBApplicationInformation.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "base/QBLogging.h"
#include "base/QBPlatformQueries.h"

#include <mutex>

using namespace Quaybell::SharedMemory;

// These constants must stay above kEntries, which copies their pointers: objects in one source
// file are initialised in the order they are defined.
const KRStringRef _kQBASNKey = KRSTR("QBASN");
const KRStringRef _kQBPIDKey = KRSTR("pid");
const KRStringRef _kQBApplicationHasSignalledItIsReadyKey = KRSTR("QBApplicationHasSignalledItIsReady");
const KRStringRef _kQBApplicationHasRegisteredKey = KRSTR("QBApplicationHasRegistered");
// The text ends in "Key" here, unlike the two before it. Keys that arrive as other string objects
// are matched by text, so the spelling has to stay exactly as it is.
const KRStringRef _kQBApplicationReadyToBeFrontableKey = KRSTR("QBApplicationReadyToBeFrontableKey");
const KRStringRef _kQBApplicationTypeKey = KRSTR("ApplicationType");
const KRStringRef _kQBApplicationIsHiddenKey = KRSTR("Hidden");
const KRStringRef _kQBRecordingOrvaneEventsKey = KRSTR("QBRecordingOrvaneEvents");
const KRStringRef _kQBPersistenceSuppressRelaunchAtLoginKey = KRSTR("QBPersistenceSuppressRelaunchAtLogin");
const KRStringRef _kQBApplicationWasTerminatedByTALKey = KRSTR("QBApplicationWasTerminatedByTALKey");
const KRStringRef _kQBApplicationInStoppedStateKey = KRSTR("QBStoppedState");
const KRStringRef _kQBApplicationWouldBeTerminatedByTALKey = KRSTR("QBApplicationWouldBeTerminatedByTALKey");
const KRStringRef _kQBActivePageUserVisibleOriginsKey = KRSTR("QBActivePageUserVisibleOriginsKey");
const KRStringRef _kQBPluginBundleIdentifierKey = KRSTR("QBPluginBundleIdentifierKey");
// The count stored under this key is what the local cache compares with the slot's seed to decide
// whether a dictionary is still current.
const KRStringRef _kQBApplicationInformationSeedKey = KRSTR("ChangeCount");
const KRStringRef _kQBDisplayNameKey = KRSTR("QBDisplayName");
// This and the next two are values, not keys: they are the possible answers for ApplicationType.
const KRStringRef _kQBApplicationForegroundTypeKey = KRSTR("Foreground");
const KRStringRef _kQBApplicationUIElementTypeKey = KRSTR("UIElement");
const KRStringRef _kQBApplicationBackgroundOnlyTypeKey = KRSTR("BackgroundOnly");

namespace {

// Each getter decides from the slot whether the page answers and with what.
using Getter = bool (*)(const SlotValues& slot, uint32_t low, uint32_t mask, KRTypeRef& value);

// The ASN is rebuilt from the low half with a high half of 0; nothing but the dying state is taken
// from the slot. Returning false for a dying slot leaves the question to the caller's other
// sources.
bool _QBAppInfoGetASNFunc(const SlotValues& slot, uint32_t low, uint32_t, KRTypeRef& value) {
  if (slot.dying()) return false;
  value = _QBASNCreate(nullptr, 0, low);
  return true;
}
bool _QBAppInfoGetPIDFunc(const SlotValues& slot, uint32_t, uint32_t, KRTypeRef& value) {
  // The dying state is not tested here, unlike in the other getters, so the pid can still be read
  // while an application quits. Zero or a negative pid counts as not known.
  if (slot.pid <= 0) return false;
  const int32_t pid = slot.pid;
  value = KRNumberCreate(nullptr, kKRNumberSInt32Type, &pid);
  return true;
}
// Serves every key that mirrors one flag; the table row supplies the mask. The shared boolean
// constants are retained so that the caller can release any answer the same way.
bool _QBAppInfoGetApplicationFlagMaskAsBoolean(const SlotValues& slot, uint32_t, uint32_t mask, KRTypeRef& value) {
  if (slot.dying()) return false;
  value = KRRetain((slot.flags & mask) ? kKRBooleanTrue : kKRBooleanFalse);
  return true;
}
bool _QBAppInfoGetApplicationTypeFunc(const SlotValues& slot, uint32_t, uint32_t, KRTypeRef& value) {
  if (slot.dying()) return false;
  // The order of the tests decides when several flags are set: background-only wins over UI
  // element, and with neither flag the type is Foreground.
  KRStringRef type = (slot.flags & kFlagBackgroundOnly) ? _kQBApplicationBackgroundOnlyTypeKey
                     : (slot.flags & kFlagUIElement)    ? _kQBApplicationUIElementTypeKey
                                                        : _kQBApplicationForegroundTypeKey;
  value = KRRetain(type);
  return true;
}
bool _QBAppInfoGetApplicationHiddenFunc(const SlotValues& slot, uint32_t, uint32_t, KRTypeRef& value) {
  if (slot.dying()) return false;
  if (slot.flags & kFlagBackgroundOnly) return true;  // answered, with no value
  // A UI element is reported as not hidden even when its hidden flag is set. With both flags the
  // answer is false; with the hidden flag alone it is true.
  const bool hidden = !(slot.flags & kFlagUIElement) && (slot.flags & kFlagHidden);
  value = KRRetain(hidden ? kKRBooleanTrue : kKRBooleanFalse);
  return true;
}
// True with no value means the key is known to be unset, which spares a request to the daemon. The
// dying flag is folded into the same test, so either bit makes the page decline.
bool _QBAppInfoNullKeyIfMaskClear(const SlotValues& slot, uint32_t, uint32_t mask, KRTypeRef&) {
  // Only the session daemon has the value when the flag is set.
  return (slot.flags & (mask | kFlagDying)) == 0;
}

struct Entry {
  KRStringRef key;
  Getter getter;
  // Handed to the getter on each lookup; 0 in the rows whose getter ignores it.
  uint32_t mask;
};

// One row for each key the page can answer. A key without a row is declined, so supporting another
// key takes a row here and a getter that fits. The last two rows share a flag, so when it is set
// both keys go to the daemon.
const Entry kEntries[] = {
    {_kQBASNKey, _QBAppInfoGetASNFunc, 0},
    {_kQBPIDKey, _QBAppInfoGetPIDFunc, 0},
    {_kQBApplicationHasSignalledItIsReadyKey, _QBAppInfoGetApplicationFlagMaskAsBoolean, kFlagSignalledReady},
    {_kQBApplicationHasRegisteredKey, _QBAppInfoGetApplicationFlagMaskAsBoolean, kFlagRegistered},
    {_kQBApplicationReadyToBeFrontableKey, _QBAppInfoGetApplicationFlagMaskAsBoolean, kFlagReadyToBeFrontable},
    {_kQBApplicationTypeKey, _QBAppInfoGetApplicationTypeFunc, 0},
    {_kQBApplicationIsHiddenKey, _QBAppInfoGetApplicationHiddenFunc, 0},
    {_kQBRecordingOrvaneEventsKey, _QBAppInfoGetApplicationFlagMaskAsBoolean, kFlagRecordingEvents},
    {_kQBPersistenceSuppressRelaunchAtLoginKey, _QBAppInfoGetApplicationFlagMaskAsBoolean, kFlagSuppressRelaunch},
    {_kQBApplicationWasTerminatedByTALKey, _QBAppInfoGetApplicationFlagMaskAsBoolean, kFlagTerminatedByTAL},
    {_kQBApplicationInStoppedStateKey, _QBAppInfoGetApplicationFlagMaskAsBoolean, kFlagStopped},
    {_kQBApplicationWouldBeTerminatedByTALKey, _QBAppInfoGetApplicationFlagMaskAsBoolean,
     kFlagWouldBeTerminatedByTAL},
    {_kQBActivePageUserVisibleOriginsKey, _QBAppInfoNullKeyIfMaskClear, kFlagHasDaemonOnlyValues},
    {_kQBPluginBundleIdentifierKey, _QBAppInfoNullKeyIfMaskClear, kFlagHasDaemonOnlyValues},
};

const Entry* entryFor(KRStringRef key) noexcept {
  // The constants themselves are what callers pass almost always: compare
  // their addresses first, the text only when none is the same object.
  for (const Entry& e : kEntries)
    if (e.key == key) return &e;
  // Comes after the address pass so that the usual case costs no type check. It has to precede the
  // text pass, which is meant for strings.
  if (!key || KRGetTypeID(key) != KRStringGetTypeID()) return nullptr;
  for (const Entry& e : kEntries)
    if (KREqual(e.key, key)) return &e;
  return nullptr;
}

std::mutex gOwnInformationLock;  // guards gOwnInformation; nothing nests inside (the old one is released after)
// Holds one reference of its own while not null.
KRDictionaryRef gOwnInformation = nullptr;

}  // namespace

namespace Quaybell::Session {

bool answerApplicationInformationFromPage(const QBSharedMemoryPage* page, uint32_t low, KRStringRef key,
                                          KRTypeRef& value) {
  // Cleared first, so a false return always leaves null and a getter may answer true without
  // touching it. Callers need both results: false means ask elsewhere, true with null means there
  // is no value.
  value = nullptr;
  if (!page || low == 0 || !page->applicationInformationUsable()) return false;
  const Entry* entry = entryFor(key);
  if (!entry) return false;
  // The slot is copied out and the getter decides on that copy, so its flag tests all see the same
  // values even if the page changes meanwhile.
  SlotValues slot;
  if (!page->findSlotByASNLow(low, slot) || !slot.valid()) return false;
  return entry->getter(slot, low, entry->mask, value);
}

KRStringRef copyRevisedBundleDisplayNameString(KRDictionaryRef info, KRStringRef key,
                                               const std::optional<std::string>& country) {
  // No country means no regional name can be chosen, so the result is null, the same as when the
  // dictionary has no matching entry.
  if (!key || !info || !country) return nullptr;
  const std::string code = *country == "CN" ? "CH" : *country;
  // The regional entry is the plain key, a # and the country code: KRBundleDisplayName with JP is
  // looked up as KRBundleDisplayName#JP.
  kr::Ref<KRStringRef> regional =
      kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@#%s"), key, code.c_str()));
  KRTypeRef value = regional ? KRDictionaryGetValue(info, regional.get()) : nullptr;
  // An entry of another type is treated as absent, since the result is handed out as a string.
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return nullptr;
  QB_LOG_DEBUG(rqeLog(),
               "Since %{public}s is present, matching the current region, changing application dipslay name to "
               "%{public}s",
               std::string(kr::utf8(regional.get())).c_str(),
               std::string(kr::utf8(static_cast<KRStringRef>(value))).c_str());
  return static_cast<KRStringRef>(KRRetain(value));
}

}  // namespace Quaybell::Session

Boolean _QBCopyApplicationInformationItemFromSharedMemory(QBSharedMemoryRef ref, QBASNRef asn, KRStringRef key,
                                                          KRTypeRef* value) {
  const QBSharedMemoryPage* page = QBSharedMemoryPage::FromRef(ref);
  KRTypeRef answer = nullptr;
  const bool answered =
      Quaybell::Session::answerApplicationInformationFromPage(page, ConvertToCanonicalASNLow(page, asn), key, answer);
  // The caller may pass no place for the value and just learn whether the page answers; the
  // reference must then be dropped here. With a place given, null is stored whenever there is no
  // answer.
  if (value) {
    *value = answer;
  } else if (answer) {
    KRRelease(answer);
  }
  return answered;
}

KRArrayRef CopyQBApplicationInformationKeysAcceptedFromSandboxedClients(void) {
  // Built on the first call and kept; a function-local static is initialised once even when
  // several threads arrive together.
  static const KRArrayRef keys = [] {
    const char* names[] = {"QBDisplayName",
                           "ApplicationType",
                           "Hidden",
                           "QBUIElement",
                           "RZUIElement",
                           "QBBackgroundOnly",
                           "RZBGOnly",
                           "QBLaunchTime",
                           "QBLaunchEventRecordTime",
                           "Flavor",
                           "UIPresentationMode",
                           "UIPresentationOptions",
                           "QBArchitecture",
                           "QBExecutableFormat",
                           "QBRecordingOrvaneEvents",
                           "QBPersistenceSuppressRelaunchAtLogin",
                           "QBDoNotSetTaskPolicyAutomatically",
                           "QBModifierLaunchedForPersistence",
                           "QBLaunchModifiersLaunchedBecauseOfPersistence",
                           "QBApplicationTypeToRestore",
                           "QBApplicationWasTerminatedByTALKey",
                           "QBApplicationReadyToBeFrontableKey",
                           "QBIsProxiedForTAL",
                           "QBApplicationInThrottledStateAfterLaunchKey",
                           "QBApplicationDelayLaunchUntilTime",
                           "QBDYLDPlatformKey",
                           "QBExecutableSDKVersion",
                           "PanespanService"};
    // Both the array size and the count follow from names, so adding or removing a name needs no
    // other change.
    const void* values[sizeof names / sizeof names[0]];
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) values[i] = kr::constantString(names[i]);
    return KRArrayCreate(nullptr, values, sizeof names / sizeof names[0], &kKRTypeArrayCallBacks);
  }();
  // The extra reference is the caller's to release; the static keeps its own, so the shared array
  // stays alive.
  return static_cast<KRArrayRef>(KRRetain(keys));
}

void QBSetCurrentApplicationInformation(KRDictionaryRef info) {
  KRDictionaryRef old = nullptr;
  {
    std::lock_guard<std::mutex> hold(gOwnInformationLock);
    // Setting the same object again changes nothing and leaves the reference count alone.
    if (info == gOwnInformation) return;
    old = gOwnInformation;
    gOwnInformation = info ? static_cast<KRDictionaryRef>(KRRetain(info)) : nullptr;
  }
  // Released once the lock is gone, because dropping the last reference can run clean-up code, and
  // the mutex is not recursive.
  if (old) KRRelease(old);
}

KRDictionaryRef QBCopyCurrentApplicationInformation(void) {
  // The reference has to be taken under the lock. Otherwise another thread could replace the
  // dictionary and release it between the read and the retain.
  std::lock_guard<std::mutex> hold(gOwnInformationLock);
  return gOwnInformation ? static_cast<KRDictionaryRef>(KRRetain(gOwnInformation)) : nullptr;
}

KRStringRef copyRevisedBundleDisplayNameStringForLocalizedContent(KRDictionaryRef info, KRStringRef key) {
  if (!key) return nullptr;
  return Quaybell::Session::copyRevisedBundleDisplayNameString(info, key, Quaybell::platform::localeCountryCode());
}

Boolean QBInfoDictionaryHasRegionalDisplayNameKey(KRDictionaryRef info) {
  bool found = false;
  if (!info) return false;
  KRDictionaryApplyBlock(info, [&](const void* key, const void*) {
    // Returning true goes on to the next entry, so keys that are not strings are passed over.
    if (!key || KRGetTypeID(key) != KRStringGetTypeID()) return true;
    const std::string_view text = kr::utf8(static_cast<KRStringRef>(key));
    // rfind with position 0 tests for a prefix, so text between the name and the # does not
    // matter.
    const bool named = text.rfind("KRBundleDisplayName", 0) == 0 || text.rfind("KRBundleName", 0) == 0;
    const size_t hash = text.find('#');
    // At least one character must follow the #. KRBundleName#JP has its # at 12 and a length of
    // 15, so 13 < 15 holds; KRBundleName# has length 13 and fails.
    found = named && hash != std::string_view::npos && hash + 1 < text.size();
    // Stops at the first match; going on would let a later key overwrite found with false.
    return !found;
  });
  return found;
}

KRDictionaryRef KRDictionaryCreateWithItem(KRTypeRef key, KRTypeRef value) {
  // Null for a missing key or value, not an empty dictionary; callers that want an empty one
  // create it themselves.
  if (!key || !value) return nullptr;
  const void* keys[] = {key};
  const void* values[] = {value};
  return KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
}

Boolean KRDictionaryGetBooleanValue(KRDictionaryRef dictionary, KRTypeRef key, Boolean fallback) {
  if (!dictionary || !key) return fallback;
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  // A value of another type gives the fallback and is not converted: a stored number 1 does not
  // count as true.
  if (!value || KRGetTypeID(value) != KRBooleanGetTypeID()) return fallback;
  return KRBooleanGetValue(static_cast<KRBooleanRef>(value));
}
