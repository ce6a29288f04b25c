// _QBExceptions: the built-in compatibility exceptions and the two exported
// functions over the launch overrides.
#include "settings/QBExceptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "Dispatch/Source.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/NotifyToken.h"
#include "base/QBCallerIdentity.h"
#include "base/QBImmortal.h"
#include "Quaybell/tables/QBBundleArchitectures.h"
#include "settings/QBPrefsCapabilityInfo.h"
#include "settings/QBSettingsSupport.h"

RZ_REGISTER_CLASS(_QBExceptions, RZObject);

using namespace Quaybell;
using settings::asArray;
using settings::asDictionary;
using settings::asString;

namespace {

// The bound given to both bounded reads in these functions: 32 << 20 is 33,554,432 bytes, or 32
// MiB.
constexpr size_t kMaxFileSize = 32u << 20;
// The order carries meaning: a later file's entry replaces an earlier one's, and exceptionsFiles
// picks by index, taking entries 0 and 1 unconditionally and entry 2 by condition.
const char* const kFiles[] = {
    "/System/Library/Stratabase/Pellmark.bundle/Contents/Resources/Exceptions.plist",
    "/System/Library/Stratabase/Pellmark.bundle/Contents/Library/AppExceptions.bundle/Exceptions.plist",
    "/System/Library/Stratabase/Pellmark.bundle/Contents/Library/InternalAppExceptions.bundle/Contents/Resources/Exceptions.plist",
};
// The merge keys of a document type, in the order they are applied.
const char* const kMergeKeys[] = {"QBItemContentTypes",   "QBHandlerRank",          "KRBundleTypeName",
                                  "KRBundleTypeRole",     "KRBundleTypeIconFile",   "QBIsOrvaneDefaultForType",
                                  "QBIsOrvaneDefaultNoOverrideForType", "QBTypeIsPackage"};

const Log::Handle& log() { return *_QBDefaultLog(); }

// Answers null for a null dictionary, so callers can chain a lookup onto a failed load or a value
// of the wrong class without testing in between. The result is borrowed from the dictionary.
KRTypeRef valueOf(KRDictionaryRef dict, const char* key) {
  return dict ? KRDictionaryGetValue(dict, kr::constantString(key)) : nullptr;
}

// The first of the keys whose value is a number.
KRTypeRef firstNumber(KRDictionaryRef dict, std::initializer_list<const char*> keys) {
  // The order of the list is the precedence. A key whose value is not a number does not end the
  // search: with "SoftValue" a string and "SoftDisabled" the number 1, the 1 is returned.
  for (const char* key : keys)
    if (KRTypeRef value = valueOf(dict, key); settings::isNumber(value)) return value;
  return nullptr;
}

QBVersionNumber versionOf(KRTypeRef text) {
  QBVersionNumber version{};
  _QBVersionNumberMakeWithString(&version, asString(text));
  return version;
}

// OverrideEntry::matches uses this to keep an unknown version out of a low/high range, where an
// ordinary comparison would still give an answer.
bool isNullVersion(QBVersionNumber version) {
  return _QBVersionNumberCompare(version, _kQBVersionNumberNull) == kKRCompareEqualTo;
}

// The property list of a file, or null with the reason logged.
kr::Ref<KRDictionaryRef> readExceptionsFile(const std::string& path, bool first) {
  // O_NONBLOCK keeps the open from hanging when the path names something like a FIFO with no
  // writer.
  kr::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::vector<uint8_t> bytes;
  // One variable carries both kinds of failure, the errno of the open or the code returned by the
  // bounded read; 0 means that the bytes are there.
  int failure = fd.get() < 0 ? errno : kr::readDescriptorBounded(fd.get(), kMaxFileSize, bytes);
  if (failure) {
    // Only the first file of the list logs a failed open or read; for the others it just gives
    // null. The parse and class failures further down are logged for whichever file has them.
    if (first) {
      kr::Ref<const RZError> error =
          makeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(failure), __PRETTY_FUNCTION__, __LINE__);
      QB_LOG_ERROR(log(), "Can't read exceptions file data error %{public}@, path %{public}s", error, path.c_str());
    }
    return nullptr;
  }
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRStringRef> why;
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, why.outParam()));
  if (!list) {
    QB_LOG_ERROR(log(), "Can't parse exceptions data, path %{public}s: %{public}@", path.c_str(), why);
    return nullptr;
  }
  KRDictionaryRef dict = asDictionary(list.get());
  if (!dict) {
    const RZClass* cls = rz::classOf(list.get());
    QB_LOG_ERROR(log(), "Exceptions plist not a dictionary, is a %{public}@, path %{public}s",
                 cls ? cls->nameString() : KRSTR("(unknown)"), path.c_str());
    return nullptr;
  }
  // dict is the same object as list, whose reference ends at this return, so the result has to
  // hold a reference of its own.
  return kr::Ref<KRDictionaryRef>(dict);
}

// ---- The shared object ------------------------------------------------------------

struct Shared {
  // Guards object. The first use reads the exceptions files under it
  // (_init reads the exceptions files and the machine's architecture).
  dispatch::UnfairLock lock;
  kr::Ref<_QBExceptions> object QB_GUARDED_BY(lock);
  std::atomic<dispatch::Time> lastUse{0};
  std::atomic<uint64_t> timeout{10 * dispatch::kNSecPerSec};
  dispatch::Queue timeoutQueue = dispatch::Queue::serial("app exceptions timeout queue", dispatch::QoS::Background);
  dispatch::Source timer;  // touched only on timeoutQueue
  notifyd::NotifyToken configurationChange;

  Shared() {
    configurationChange =
        notifyd::NotifyToken::RegisterDispatch(KRSTR("com.orvane.Quaybell.SystemConfigurationChange"), timeoutQueue, [] {
          QB_LOG_DEFAULT(log(), "QBExceptions shared instance invalidated for change notification.");
          _QBExceptions::invalidateSharedInstance();
        });
  }

  // On timeoutQueue: a timer for the drop, 10 s after the last use (1 s of
  // leeway).
  void armTimer(dispatch::Time deadline) {
    if (timer) timer.cancel();
    timer = dispatch::Source::timer(timeoutQueue);
    timer.setTimer(deadline, dispatch::kTimeForever, dispatch::kNSecPerSec);
    timer.setEventHandler([this] { timerFired(); });
    timer.activate();
  }
  void timerFired() {
    const dispatch::Time deadline = lastUse.load(std::memory_order_relaxed) + timeout.load(std::memory_order_relaxed);
    if (dispatch::now() < deadline) return armTimer(deadline);  // used since the timer was set
    timer.cancel();
    timer = dispatch::Source();
    {
      dispatch::UnfairLock::Guard guard(lock);
      if (!object) return;
    }
    QB_LOG_DEFAULT(log(), "QBExceptions shared instance invalidated for timeout.");
    _QBExceptions::invalidateSharedInstance();
  }
};
// constinit makes the wrapper constant-initialised, so it can be used even from code that runs
// during the dynamic initialisation of other globals.
constinit Immortal<Shared> gShared;

}  // namespace

// ---- The shared object ------------------------------------------------------------

namespace {

// The monotonic clock's coarse reading, in dispatch's time.
dispatch::Time coarseNow() noexcept {
  struct timespec now {};
  // Falls back to the precise clock, so that a failed reading never records time 0, which would
  // make the object look long unused.
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return dispatch::now();
  // Seconds and the remainder are joined into nanoseconds: 5 s and 250,000,000 ns give
  // 5,250,000,000.
  return dispatch::Time(now.tv_sec) * dispatch::kNSecPerSec + dispatch::Time(now.tv_nsec);
}

}  // namespace

kr::Ref<_QBExceptions> _QBExceptions::sharedInstance() {
  Shared& shared = *gShared;
  kr::Ref<_QBExceptions> result;
  bool loaded = false;
  {
    dispatch::UnfairLock::Guard guard(shared.lock);
    if (!shared.object) {
      shared.object = _init();
      loaded = true;
    }
    result = shared.object;
  }
  // Each use only records its time; the timer reads it when it fires. The
  // coarse reading of the same clock is a few milliseconds behind at most,
  // which a ten-second timeout does not notice, and costs a fraction of the
  // precise one on this hot path.
  shared.lastUse.store(coarseNow(), std::memory_order_relaxed);
  if (loaded)
    shared.timeoutQueue.barrierAsync(
        [&shared] { shared.armTimer(dispatch::now() + shared.timeout.load(std::memory_order_relaxed)); });
  return result;
}

void _QBExceptions::invalidateSharedInstance() {
  Shared& shared = *gShared;
  kr::Ref<_QBExceptions> dropped;
  dispatch::UnfairLock::Guard guard(shared.lock);
  QB_LOG_DEBUG(log(), "QBExceptions [%p] unloaded", static_cast<const void*>(shared.object.get()));
  dropped = std::move(shared.object);
}

// Turns seconds into nanoseconds, so 0.5 is stored as 500,000,000. A timer that is already armed
// keeps its old deadline; the new value counts when a timer is next armed or fires.
void _QBExceptions::setTimeoutForTesting(double seconds) {
  gShared->timeout.store(static_cast<uint64_t>(seconds * double(dispatch::kNSecPerSec)), std::memory_order_relaxed);
}

bool _QBExceptions::allowInternallyBlockedAppsFromFile(const std::string& path) {
  kr::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // The checks use fstat on the open descriptor, not stat on the path, so they describe the very
  // file that is read below even if the path is replaced meanwhile. O_NOFOLLOW makes the open fail
  // when the last path component is a symbolic link.
  struct stat st {};
  // For a regular file owned by uid 0, mode 0644 passes, while 0664 is refused for its group write
  // bit and 0646 for its write bit for others. Every failure answers false, which keeps the
  // internal blocklist in the list of files.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)))
    return false;
  std::vector<uint8_t> bytes;
  if (kr::readDescriptorBounded(fd.get(), kMaxFileSize, bytes)) return false;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  return booleanMeaning(valueOf(asDictionary(list.get()), "QBAllowInternallyBlockedApps")).value_or(false);
}

bool _QBExceptions::allowInternallyBlockedApps() {
  // A function-local static: the first call reads the file, concurrent first calls wait for it,
  // and a later change to the file is not seen by this process. Reloading the shared object does
  // not read it again.
  static const bool allowed =
      allowInternallyBlockedAppsFromFile(kr::places::rooted("/Library/Preferences/.GlobalPreferences.plist"));
  return allowed;
}

// ---- Loading ----------------------------------------------------------------------

_QBExceptions::Machine _QBExceptions::currentMachine() {
  Machine machine;
  machine.architecture = kr::Ref<KRStringRef>(_QBGetCPUArchitecture());
  // The 16K-page test reads the hardware's CPU family, which this platform
  // does not report: no machine here is one.
  machine.arm16KPages = false;
  return machine;
}

std::vector<std::string> _QBExceptions::exceptionsFiles(bool allowInternallyBlocked) {
  std::vector<std::string> files = {kr::places::rooted(kFiles[0]), kr::places::rooted(kFiles[1])};
  // The third file is appended last, so its entries win over those of the other two for the same
  // bundle identifier.
  if (!allowInternallyBlocked) files.push_back(kr::places::rooted(kFiles[2]));
  return files;
}

kr::Ref<_QBExceptions> _QBExceptions::_init() {
  return _initWithFiles(exceptionsFiles(allowInternallyBlockedApps()), currentMachine());
}

kr::Ref<_QBExceptions> _QBExceptions::_initWithFiles(const std::vector<std::string>& files, Machine machine) {
  kr::Ref<_QBExceptions> object = kr::Ref<_QBExceptions>::adopt(new _QBExceptions(std::move(machine)));
  // Collects the capability sections across all files, keyed by each row's overridesKey, before
  // they are frozen into capabilityOverrides_.
  kr::Ref<KRMutableDictionaryRef> capabilities = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (size_t i = 0; i < files.size(); ++i) {
    kr::Ref<KRDictionaryRef> file = readExceptionsFile(files[i], i == 0);
    // A file that gave nothing leaves what earlier files contributed untouched.
    if (!file) continue;
    // With Additions {A: 1, B: 2} in the first file and {B: 3} in the second, the result is {A: 1,
    // B: 3}. The same folding serves the other sections below.
    object->additions_ = replaceMasterDictionary(object->additions_.get(), asDictionary(valueOf(file.get(), "Additions")));
    object->overrides_ = replaceMasterDictionary(object->overrides_.get(), asDictionary(valueOf(file.get(), "Overrides")));
    object->mergeDocumentTypes_ =
        replaceMasterDictionary(object->mergeDocumentTypes_.get(), asDictionary(valueOf(file.get(), "MergeDocumentTypes")));
    for (const PrefsCapabilityInfo& row : PrefsCapabilityInfo::rows()) {
      if (!row.overridesKey) continue;
      kr::Ref<KRDictionaryRef> merged =
          replaceMasterDictionary(asDictionary(KRDictionaryGetValue(capabilities, row.overridesKey)),
                                  asDictionary(KRDictionaryGetValue(file.get(), row.overridesKey)));
      // Stored only when some file had the section, so a missing key in the finished dictionary
      // means that no file supplied it; the log loop below relies on this.
      if (merged) KRDictionarySetValue(capabilities, row.overridesKey, merged.get());
    }
  }
  object->capabilityOverrides_ = kr::adopt(KRDictionaryCreateCopy(nullptr, capabilities.get()));
  if (!object->additions_) QB_LOG_INFO(log(), "Unable to load Info.plist exceptions (Additions)");
  if (!object->overrides_) QB_LOG_INFO(log(), "Unable to load Info.plist exceptions (Overrides)");
  if (!object->mergeDocumentTypes_) QB_LOG_INFO(log(), "Unable to load Info.plist exceptions (MergeDocumentTypes)");
  for (const PrefsCapabilityInfo& row : PrefsCapabilityInfo::rows())
    if (row.overridesKey && !KRDictionaryContainsKey(object->capabilityOverrides_.get(), row.overridesKey))
      QB_LOG_INFO(log(), "Unable to load Info.plist exceptions (%{public}@)", row.overridesKey);
  // Has to come after capabilityOverrides_ is set, because it parses that dictionary. It is the
  // last change to the object before it is handed out.
  object->indexCapabilityOverrides();
  QB_LOG_DEBUG(log(), "QBExceptions [%p] loaded", static_cast<const void*>(object.get()));
  return object;
}

_QBExceptions::~_QBExceptions() = default;

kr::Ref<KRDictionaryRef> _QBExceptions::replaceMasterDictionary(KRDictionaryRef master, KRDictionaryRef newValues) {
  // With one side null the other is shared, not copied; both may be null, and then so is the
  // result.
  if (!master) return kr::Ref<KRDictionaryRef>(newValues);
  if (!newValues) return kr::Ref<KRDictionaryRef>(master);
  // The merge works on a copy because the master may also be held elsewhere, for instance as a
  // section of a file just read.
  kr::Ref<KRMutableDictionaryRef> merged = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, master));
  // The block's result says whether to go on: true continues to the next element, false stops, as
  // other blocks here do to end at a first match. Values are set whole, so nested dictionaries are
  // not merged.
  KRDictionaryApplyBlock(newValues, [&](const void* key, const void* value) {
    KRDictionarySetValue(merged, key, value);
    return true;
  });
  return kr::adopt(KRDictionaryCreateCopy(nullptr, merged.get()));
}

// ---- Platform and version tests ---------------------------------------------------

bool _QBExceptions::matchStringOrStringInArrayValue(KRTypeRef value, KRStringRef name) {
  if (!value || !name) return false;
  // A string must equal the name exactly; an array matches when one of its elements equals it; a
  // value of another class matches nothing.
  if (KRStringRef text = asString(value)) return KREqual(text, name);
  if (KRArrayRef list = asArray(value))
    return KRArrayContainsValue(list, KRRangeMake(0, KRArrayGetCount(list)), name);
  return false;
}

bool _QBExceptions::matchEitherStringOrStringInArrayValue(KRTypeRef value) const {
  if (matchStringOrStringInArrayValue(value, machine_.architecture.get())) return true;
  // The second name is tried only for a machine marked with 16K pages. currentMachine never sets
  // that mark, but a Machine passed to _initWithFiles can.
  return machine_.arm16KPages && matchStringOrStringInArrayValue(value, KRSTR("arm64-16k"));
}

bool _QBExceptions::platformMatchesExceptionsDictionary(KRDictionaryRef dictionary) const {
  KRTypeRef platform = valueOf(dictionary, "Platform");
  // A missing "Platform" admits every machine, and "PlatformExcept" then takes machines away. With
  // Platform ["arm64", "x86_64"] and PlatformExcept "x86_64", an x86_64 machine is refused and an
  // arm64 one passes.
  if (platform && !matchEitherStringOrStringInArrayValue(platform)) return false;
  KRTypeRef except = valueOf(dictionary, "PlatformExcept");
  return !(except && matchEitherStringOrStringInArrayValue(except));
}

uint32_t _QBExceptions::overrideFlagsOfDictionary(KRDictionaryRef dictionary) {
  uint32_t flags = 0;
  // Two bits per setting keep "given as false" apart from "not given". SoftCapable 0 yields 0x1
  // alone and HardValue 1 yields 0x40 | 0x80, so together they make 0xC1.
  auto given = [&](KRTypeRef value, uint32_t givenBit, uint32_t valueBit) {
    if (!settings::isNumber(value)) return;
    flags |= givenBit;
    if (_QBGetBooleanFromKRType(value)) flags |= valueBit;
  };
  given(valueOf(dictionary, "SoftCapable"), kQBOverrideSoftCapableGiven, kQBOverrideSoftCapable);
  given(valueOf(dictionary, "HardCapable"), kQBOverrideHardCapableGiven, kQBOverrideHardCapable);
  // The three spellings share one pair of bits, and the first that holds a number decides:
  // SoftValue 0 beside SoftDisabled 1 counts as given and false.
  given(firstNumber(dictionary, {"SoftValue", "SoftDisabled", "SoftMagnified"}), kQBOverrideSoftValueGiven,
        kQBOverrideSoftValue);
  given(firstNumber(dictionary, {"HardValue", "HardDisabled", "HardMagnified"}), kQBOverrideHardValueGiven,
        kQBOverrideHardValue);
  KRTypeRef immutable = valueOf(dictionary, "HardImmutable");
  // This flag has no "given" bit, so a false value and a missing key come out the same.
  if (settings::isNumber(immutable) && _QBGetBooleanFromKRType(immutable)) flags |= kQBOverrideHardImmutable;
  return flags;
}

_QBExceptions::OverrideEntry _QBExceptions::makeEntry(KRDictionaryRef dictionary) const {
  OverrideEntry entry;
  entry.dictionary = kr::Ref<KRDictionaryRef>(dictionary);
  entry.platformPasses = platformMatchesExceptionsDictionary(dictionary);
  if (KRArrayRef versions = asArray(valueOf(dictionary, "Versions"))) {
    // Set for an empty array too. Such an entry without bounds matches no version, whereas one
    // without "Versions" and without bounds matches every version.
    entry.hasVersions = true;
    KRArrayApplyBlock(versions, KRStringGetTypeID(), [&](const void* text) {
      entry.versions.push_back(versionOf(text));
      return true;
    });
  }
  // Each bound is independent; a missing one leaves that side of the range open.
  if (KRTypeRef low = asString(valueOf(dictionary, "LowVersion"))) entry.hasLow = true, entry.low = versionOf(low);
  if (KRTypeRef high = asString(valueOf(dictionary, "HighVersion"))) entry.hasHigh = true, entry.high = versionOf(high);
  entry.flags = overrideFlagsOfDictionary(dictionary);
  return entry;
}

bool _QBExceptions::OverrideEntry::matches(QBVersionNumber version) const noexcept {
  if (!platformPasses) return false;
  // A listed version matches whatever the bounds say. With Versions [3.0], low 1.0 and high 2.0,
  // version 3.0 matches here, 1.5 and 2.0 match through the range below, and 2.5 does not match.
  for (const QBVersionNumber& listed : versions)
    if (_QBVersionNumberCompare(listed, version) == kKRCompareEqualTo) return true;
  if (!hasLow && !hasHigh) return !hasVersions;
  // An unknown version cannot be placed in a range. It can still have matched above, through the
  // list or through an entry without any version condition.
  if (isNullVersion(version)) return false;
  // Both bounds are inclusive: only a version strictly below low or strictly above high is
  // refused.
  if (hasLow && _QBVersionNumberCompare(version, low) == kKRCompareLessThan) return false;
  if (hasHigh && _QBVersionNumberCompare(version, high) == kKRCompareGreaterThan) return false;
  return true;
}

bool _QBExceptions::versionMatchesOverrideVersion(QBVersionNumber version, KRDictionaryRef overrideDictionary) const {
  // Parses the dictionary on each call, unlike the capability lookups, which use the entries
  // prepared by indexCapabilityOverrides.
  return overrideDictionary && makeEntry(overrideDictionary).matches(version);
}

// ---- Capability overrides -----------------------------------------------------------

void _QBExceptions::indexCapabilityOverrides() {
  // Every row gets a slot, also one without an overridesKey, so that row.index() can be used
  // directly as the position; the slots of such rows stay empty.
  sections_.assign(PrefsCapabilityInfo::rows().size(), Section());
  for (const PrefsCapabilityInfo& row : PrefsCapabilityInfo::rows()) {
    KRDictionaryRef section =
        row.overridesKey ? asDictionary(KRDictionaryGetValue(capabilityOverrides_.get(), row.overridesKey)) : nullptr;
    Section& index = sections_[row.index()];
    KRDictionaryApplyBlock(section, [&](const void* identifier, const void* list) {
      KRStringRef text = asString(identifier);
      KRArrayRef entries = asArray(list);
      if (!text || !entries) return true;  // not an array: no overrides for it
      // The key is the identifier's UTF-8 bytes, the form in which chosenEntry looks it up.
      std::vector<OverrideEntry>& parsed = index[std::string(kr::utf8(text))];
      // The order of the array is kept, because chosenEntry takes the first entry that matches.
      // Elements that are not dictionaries are left out by the type filter.
      KRArrayApplyBlock(entries, KRDictionaryGetTypeID(), [&](const void* dictionary) {
        parsed.push_back(makeEntry(static_cast<KRDictionaryRef>(dictionary)));
        return true;
      });
      return true;
    });
  }
}

const _QBExceptions::OverrideEntry* _QBExceptions::chosenEntry(const PrefsCapabilityInfo* row,
                                                               std::string_view bundleIdentifier,
                                                               QBVersionNumber version) const noexcept {
  if (!row || row->index() >= sections_.size()) return nullptr;
  const Section& section = sections_[row->index()];
  // Looks up by string_view without building a std::string, which works because Hash and
  // std::equal_to<> are both transparent. Removing either would bring an allocation into a
  // noexcept path.
  auto found = section.find(bundleIdentifier);
  if (found == section.end()) return nullptr;
  // The first match wins, so an entry without version conditions hides those listed after it. The
  // pointer returned points into sections_ and is good only while this object lives.
  for (const OverrideEntry& entry : found->second)
    if (entry.matches(version)) return &entry;
  return nullptr;
}

uint32_t _QBExceptions::overrideFlagsForCapability(const PrefsCapabilityInfo* row, std::string_view bundleIdentifier,
                                                   QBVersionNumber bundleVersion) const noexcept {
  const OverrideEntry* entry = chosenEntry(row, bundleIdentifier, bundleVersion);
  // 0 means that no entry matched or that the matching entry sets nothing; the overload that hands
  // out the dictionary tells the two apart.
  return entry ? entry->flags : 0;
}

uint32_t _QBExceptions::overrideFlagsForCapability(const PrefsCapabilityInfo* row, KRStringRef bundleIdentifier,
                                                   QBVersionNumber bundleVersion,
                                                   kr::Ref<KRDictionaryRef>* overrideDictionary) const {
  // Cleared before any early return, so the caller never sees a dictionary left from an earlier
  // call when no entry is found.
  if (overrideDictionary) *overrideDictionary = nullptr;
  if (!bundleIdentifier) return 0;
  const OverrideEntry* entry = chosenEntry(row, kr::utf8(bundleIdentifier), bundleVersion);
  if (!entry) return 0;
  if (overrideDictionary) *overrideDictionary = kr::adopt(KRDictionaryCreateCopy(nullptr, entry->dictionary.get()));
  return entry->flags;
}

uint32_t _QBExceptions::overrideFlagsForCapability(const PrefsCapabilityInfo* row, KRStringRef bundleIdentifier,
                                                   QBVersionNumber bundleVersion) const {
  return overrideFlagsForCapability(row, bundleIdentifier, bundleVersion, nullptr);
}

uint32_t _QBExceptions::launchOverrideFlagsWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                QBVersionNumber bundleVersion,
                                                                kr::Ref<KRDictionaryRef>* overrideDictionary) const {
  return overrideFlagsForCapability(&launchOverridesCapability(), bundleIdentifier, bundleVersion, overrideDictionary);
}

// ---- Info dictionaries ------------------------------------------------------------------

KRDictionaryRef _QBExceptions::exceptionsDictionary(KRDictionaryRef section, KRStringRef bundleIdentifier) const {
  KRTypeRef entry = section && bundleIdentifier ? KRDictionaryGetValue(section, bundleIdentifier) : nullptr;
  // A plain dictionary is taken without a platform test; "Platform" and "PlatformExcept" are
  // looked at only for the candidates of an array.
  if (KRDictionaryRef dict = asDictionary(entry)) return dict;
  KRDictionaryRef chosen = nullptr;
  KRArrayApplyBlock(asArray(entry), KRDictionaryGetTypeID(), [&](const void* candidate) {
    if (!platformMatchesExceptionsDictionary(static_cast<KRDictionaryRef>(candidate))) return true;
    chosen = static_cast<KRDictionaryRef>(candidate);
    // Stops at the first candidate that passes, so the order within the array decides. The pointer
    // is borrowed from the section.
    return false;
  });
  return chosen;
}

kr::Ref<KRDictionaryRef> _QBExceptions::validateJavaRequirementInAdditions(KRDictionaryRef additions,
                                                                           KRDictionaryRef info) {
  kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, additions));
  KRTypeRef maximum = valueOf(additions, "QBMaximumVersionRequiringJava");
  KRTypeRef bundleVersion = valueOf(info, "KRBundleVersion");
  // Java is dropped only when the bundle is newer than the maximum. With a maximum of 1.5, bundle
  // version 1.6 loses both keys, while 1.5 keeps them. If one of the three values is missing, the
  // additions stay as they are.
  if (maximum && valueOf(additions, "Java") && bundleVersion &&
      _QBVersionNumberCompare(versionOf(maximum), versionOf(bundleVersion)) == kKRCompareLessThan) {
    KRDictionaryRemoveValue(copy, KRSTR("Java"));
    KRDictionaryRemoveValue(copy, KRSTR("QBMaximumVersionRequiringJava"));
  }
  return kr::Ref<KRDictionaryRef>(copy.get());
}

bool _QBExceptions::claimIntersectsClaim(KRDictionaryRef documentType, KRDictionaryRef mergeEntry) {
  auto shareAnElement = [](KRArrayRef mine, KRArrayRef theirs, KRTypeID onlyOf) {
    if (!mine || !theirs) return false;
    bool shared = false;
    KRArrayApplyBlock(theirs, onlyOf, [&](const void* value) {
      shared = KRArrayContainsValue(mine, KRRangeMake(0, KRArrayGetCount(mine)), value);
      // Going on only while nothing is shared keeps a later, different element from overwriting a
      // hit with false.
      return !shared;
    });
    return shared;
  };
  // Content types decide alone when the document type has them: if none is shared the answer is
  // false, even where the extensions would overlap. Extensions are compared only for a document
  // type without a content type array.
  if (KRArrayRef types = asArray(valueOf(documentType, "QBItemContentTypes")))
    return shareAnElement(types, asArray(valueOf(mergeEntry, "QBItemContentTypes")), KRStringGetTypeID());
  if (KRArrayRef extensions = asArray(valueOf(documentType, "KRBundleTypeExtensions")))
    return shareAnElement(extensions, asArray(valueOf(mergeEntry, "KRBundleTypeExtensions")), 0);
  return false;
}

void _QBExceptions::applyToInfoDictionary(KRMutableDictionaryRef info) const {
  KRStringRef identifier = asString(valueOf(info, "KRBundleIdentifier"));
  if (!identifier) return;
  kr::Ref<KRStringRef> held(identifier);  // the dictionary may change under it

  if (KRDictionaryRef additions = exceptionsDictionary(additions_.get(), held.get())) {
    // Checked against info before any addition is written, so the bundle's own version decides
    // about Java.
    kr::Ref<KRDictionaryRef> checked = validateJavaRequirementInAdditions(additions, info);
    KRDictionaryApplyBlock(checked.get(), [&](const void* key, const void* value) {
      // Additions only fill gaps: a key that the application already has keeps its value.
      if (!KRDictionaryContainsKey(info, key)) KRDictionarySetValue(info, key, value);
      return true;
    });
  }
  // Runs after the additions, so an override also replaces a value that was just added for the
  // same key.
  if (KRDictionaryRef overrides = exceptionsDictionary(overrides_.get(), held.get()))
    KRDictionaryApplyBlock(overrides, [&](const void* key, const void* value) {
      KRDictionarySetValue(info, key, value);
      return true;
    });

  KRArrayRef merges = asArray(mergeDocumentTypes_ ? KRDictionaryGetValue(mergeDocumentTypes_.get(), held.get()) : nullptr);
  // Read only now, so that document types supplied or replaced by the additions and overrides
  // above are the ones merged into.
  KRArrayRef documentTypes = asArray(valueOf(info, "KRBundleDocumentTypes"));
  if (!merges || !documentTypes) return;
  kr::Ref<KRMutableArrayRef> merged = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, documentTypes));
  for (KRIndex i = 0; i < KRArrayGetCount(merged); ++i) {
    KRDictionaryRef documentType = asDictionary(KRArrayGetValueAtIndex(merged, i));
    if (!documentType) continue;
    // Each document type is edited as a copy, leaving the dictionaries that the caller's array
    // refers to unchanged.
    kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, documentType));
    KRArrayApplyBlock(merges, KRDictionaryGetTypeID(), [&](const void* value) {
      KRDictionaryRef entry = static_cast<KRDictionaryRef>(value);
      // Compares with the copy as merged so far, so the order of entries matters: if one entry
      // replaces QBItemContentTypes, the next is matched against the new types.
      if (!claimIntersectsClaim(copy.get(), entry)) return true;
      const bool override = _QBGetBooleanFromDict(entry, KRSTR("QBOverride"));
      for (const char* key : kMergeKeys) {
        KRTypeRef newValue = valueOf(entry, key);
        // With QBOverride the entry's value replaces an existing one; otherwise it is set only
        // where the key is missing. Keys outside kMergeKeys are never carried over.
        if (newValue && (override || !KRDictionaryContainsKey(copy, kr::constantString(key))))
          KRDictionarySetValue(copy, kr::constantString(key), newValue);
      }
      return true;
    });
    KRArraySetValueAtIndex(merged, i, copy.get());
  }
  kr::Ref<KRArrayRef> result = kr::adopt(KRArrayCreateCopy(nullptr, merged.get()));
  KRDictionarySetValue(info, KRSTR("KRBundleDocumentTypes"), result.get());
}

// ---- The exported functions -----------------------------------------------------------

namespace {

// The launch override dictionary of the version, when it marks it with a
// hard value of true.
kr::Ref<KRDictionaryRef> launchOverrideDictionary(KRStringRef bundleIdentifier, QBVersionNumber version) {
  if (!bundleIdentifier) return nullptr;
  kr::Ref<KRDictionaryRef> dictionary;
  // The shared object is held only for this expression. The dictionary handed out has its own
  // reference, so it outlives a drop of the shared object.
  const uint32_t flags =
      _QBExceptions::sharedInstance()->launchOverrideFlagsWithBundleIdentifier(bundleIdentifier, version, &dictionary);
  // A hard value given as false sets 0x40 without 0x80 and so yields null, just as if no entry had
  // matched.
  return (flags & kQBOverrideHardValue) ? dictionary : nullptr;
}

}  // namespace

Boolean _QBExceptionsGetWickmartInfoForBundleIdentifier(KRStringRef bundleIdentifier, KRStringRef* outStoreIdentifier,
                                                        Boolean* outUpdateIsFree, QBVersionNumber bundleVersion) {
  // Both results are cleared first, so they hold defined values on every path that returns false.
  if (outStoreIdentifier) *outStoreIdentifier = nullptr;
  if (outUpdateIsFree) *outUpdateIsFree = false;
  kr::Ref<KRDictionaryRef> dictionary = launchOverrideDictionary(bundleIdentifier, bundleVersion);
  KRStringRef storeIdentifier = asString(valueOf(dictionary.get(), "WickmartIdentifier"));
  if (!storeIdentifier) return false;
  // Retained because the dictionary that owns the string is released on return; the caller gets a
  // reference that it must release.
  if (outStoreIdentifier) *outStoreIdentifier = static_cast<KRStringRef>(KRRetain(storeIdentifier));
  KRTypeRef free = valueOf(dictionary.get(), "WickmartUpdateIsFree");
  // A missing value, or one that is not a number, leaves the answer at false while the function
  // still returns true for the identifier.
  if (outUpdateIsFree && settings::isNumber(free)) *outUpdateIsFree = _QBGetBooleanFromKRType(free);
  return true;
}

Boolean _QBExceptionsIsBundleIdentifierInternallyBlocked(KRStringRef bundleIdentifier, QBVersionNumber bundleVersion) {
  kr::Ref<KRDictionaryRef> dictionary = launchOverrideDictionary(bundleIdentifier, bundleVersion);
  // The key counts only in an entry whose hard value is true: without that,
  // launchOverrideDictionary gives null and the answer is false.
  KRTypeRef blocked = valueOf(dictionary.get(), "IsInternallyBlocked");
  return settings::isNumber(blocked) && _QBGetBooleanFromKRType(blocked);
}
