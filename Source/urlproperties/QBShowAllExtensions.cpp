// QBShowAllExtensions.cpp — the user's show-all-extensions preference: read
// once per process, kept current by distributed notifications, written into
// the user's global preferences file by atomic replacement.
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "Dispatch/Once.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Ostrabase/RZNotificationCenter.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/urlproperties/QBDisplayNames.h"
#include "base/QBCallerIdentity.h"
#include "base/QBSmallFiles.h"
#include "tables/QBURLPropertyServices.h"
#include "urlproperties/QBDisplayNameConstructor.h"
#include "urlproperties/QBBodies.h"

using kr::Ref;

namespace {

// Used only in the log message. The read and write functions spell the key out as literals, so all
// of them must change together.
constexpr const char* kPreferenceKey = "OrvaneShowAllExtensions";
// The new value is carried by the choice of name, so the notification needs no payload and a
// receiver need not read the file again.
constexpr const char* kChangedToTrue = "com.orvane.Quaybell.ShowAllExtensionsChangedToTrue";
constexpr const char* kChangedToFalse = "com.orvane.Quaybell.ShowAllExtensionsChangedToFalse";
constexpr const char* kChangedLocally = "com.orvane.Quaybell.ShowAllExtensionsChanged";
// 4,194,304 bytes. Reading and rewriting pass the same limit, so both treat a given file alike.
constexpr size_t kMaxPreferencesSize = 4 * 1024 * 1024;

// The process flag: a plain byte, read by any thread.
std::atomic<bool> sShowAllExtensions{false};
dispatch::OnceFlag sObservationOnce;

std::string globalPreferencesPath() {
  // Only the first library folder is used. With none found the path is empty, which both callers
  // test for before touching the disk.
  const std::vector<std::string> libraries =
      kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
  if (libraries.empty()) return {};
  return libraries.front() + "/Preferences/.GlobalPreferences.plist";
}

// A string's Boolean reading: leading whitespace, an optional sign and zeros
// skipped, then "Y", "y", "T", "t" or a digit 1 to 9 read as true.
std::optional<bool> stringBoolValue(KRStringRef string) {
  std::string_view text = kr::utf8(string);
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // At most one sign is skipped. " +007" loses the space, the sign and two zeros and is judged by
  // '7', so it is true; "--1" stops at the second '-' and is false, as are "NO" and "0x1".
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Nothing left, as with "" or "000", is a definite false and not an absent value, so a stored
  // string always decides the preference.
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// An empty optional means that nothing usable was stored, and the caller then leaves the flag as
// it is.
std::optional<bool> readPreference() {
  const std::string path = globalPreferencesPath();
  if (path.empty()) return std::nullopt;
  Ref<KRDictionaryRef> preferences = Quaybell::readDictionaryFile(path, kMaxPreferencesSize);
  if (!preferences) return std::nullopt;
  KRTypeRef value = KRDictionaryGetValue(preferences, KRSTR("OrvaneShowAllExtensions"));
  // Strings are read by the rules above. Everything else, including a null value for a missing
  // key, goes to booleanMeaning.
  if (value && KRGetTypeID(value) == KRStringGetTypeID()) return stringBoolValue(static_cast<KRStringRef>(value));
  return Quaybell::booleanMeaning(value);
}

// Sets the key to true or removes it, keeping every other entry; the file is
// replaced whole, so readers see the old preferences or the new ones. A file
// that is not a dictionary is left alone.
bool writePreference(bool show) {
  const std::string path = globalPreferencesPath();
  if (path.empty()) return false;
  struct stat info {};
  Ref<KRMutableDictionaryRef> preferences;
  // An existing file must be readable before it is replaced. Starting afresh when the read fails
  // would wipe out the user's other global preferences.
  if (::stat(path.c_str(), &info) == 0) {
    Ref<KRDictionaryRef> existing = Quaybell::readDictionaryFile(path, kMaxPreferencesSize);
    if (!existing) return false;
    preferences = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, existing));
  } else {
    if (!show) return true;  // nothing to remove
    preferences = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  }
  if (!preferences) return false;
  if (show)
    KRDictionarySetValue(preferences, KRSTR("OrvaneShowAllExtensions"), kKRBooleanTrue);
  else
    KRDictionaryRemoveValue(preferences, KRSTR("OrvaneShowAllExtensions"));
  KRStringRef error = nullptr;
  Ref<KRDataRef> data = kr::adopt(
      KRPropertyListCreateData(nullptr, rz::object(preferences.get()), kKRPropertyListBinaryFormat_v1_0, 0, &error));
  // The error object is owned here and is released unread; missing data is what marks the failure.
  if (error) KRRelease(error);
  if (!data) return false;
  // For ".../Library/Preferences/.GlobalPreferences.plist" this is ".../Library/Preferences", and
  // its parent is ".../Library". mkdir makes one level at a time, so the parent comes first. The
  // results are ignored because the folders usually exist already, and a real failure shows up in
  // the write.
  const std::string folder = path.substr(0, path.rfind('/'));
  (void)::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0700);
  (void)::mkdir(folder.c_str(), 0700);
  // A view into data's buffer, so data has to stay alive until the write returns.
  const std::string_view bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), size_t(KRDataGetLength(data)));
  return kr::writeFileAtomically(path, bytes, 0600) == 0;
}

void noteChanged(bool show) {
  // The flag is stored before the post, so an observer that reads it on being notified finds the
  // new value. Relaxed order is enough because no other data is published through the flag.
  sShowAllExtensions.store(show, std::memory_order_relaxed);
  RZNotificationCenter::defaultCenter()->postNotificationName(kr::makeString(kChangedLocally).get());
}

}  // namespace

// These two take a change made elsewhere into memory and tell local observers. They do not write
// the file, which is the business of the process that made the change.
void _QBNoteShowAllExtensionsPreferenceChangedToTrue() { noteChanged(true); }
void _QBNoteShowAllExtensionsPreferenceChangedToFalse() { noteChanged(false); }

bool _QBDisplayNameConstructor::showAllExtensions() {
  // The first caller registers the observers and reads the file while other callers wait; later
  // calls only load the flag.
  dispatch::once(sObservationOnce, [] {
    RZDistributedNotificationCenter* center = RZDistributedNotificationCenter::defaultCenter();
    // The observers run on a global queue, so they may store the flag while any other thread reads
    // it, which is why it is atomic.
    const dispatch::Queue queue = dispatch::globalQueue(0L);
    // The observers live for the process: their tokens are kept where a
    // static reaches them, and never destroyed (notifications may arrive
    // while the process exits).
    static auto* const observers = new kr::Ref<const RZObject>[2]{
        center->addObserverForName(kr::makeString(kChangedToTrue).get(), queue,
                                   [](const RZNotification*) { _QBNoteShowAllExtensionsPreferenceChangedToTrue(); }),
        center->addObserverForName(kr::makeString(kChangedToFalse).get(), queue,
                                   [](const RZNotification*) { _QBNoteShowAllExtensionsPreferenceChangedToFalse(); })};
    (void)observers;
    // The read follows the registration, so a change made after it still arrives as a
    // notification. Without a stored value the flag keeps its initial false.
    if (std::optional<bool> stored = readPreference()) sShowAllExtensions.store(*stored, std::memory_order_relaxed);
  });
  return sShowAllExtensions.load(std::memory_order_relaxed);
}

void _QBDisplayNameConstructor::setShowAllExtensions(bool show) {
  // Asking first also forces the one-time read. Otherwise a later first query could load the
  // file's value over the one set here. An unchanged value causes neither a write nor a
  // notification.
  if (showAllExtensions() == show) return;
  sShowAllExtensions.store(show, std::memory_order_relaxed);
  // A failed write is only logged. The flag stays set and the change is still announced, so
  // running processes follow it even though the file does not hold it.
  if (!writePreference(show))
    QB_LOG_ERROR(_QBDefaultLog(), "Could not write the %{public}s preference", kPreferenceKey);
  // No local notification is posted here; that happens in noteChanged, when the distributed one
  // reaches an observer.
  const uint32_t status = RZDistributedNotificationCenter::defaultCenter()->postNotificationName(
      kr::makeString(show ? kChangedToTrue : kChangedToFalse).get(), nullptr, nullptr,
      RZDistributedNotificationDeliverImmediately);
  if (status != 0) QB_LOG_ERROR(_QBDefaultLog(), "Could not post the show-all-extensions change (%u)", status);
}

Boolean _QBGetShowAllExtensionsPreference(void) { return _QBDisplayNameConstructor::showAllExtensions(); }

namespace {

void installBodies() {
  Quaybell::URLPropertyServices bodies = Quaybell::urlPropertyServices();
  bodies._QBDisplayNameConstructor_setShowAllExtensions = [](Boolean show) {
    _QBDisplayNameConstructor::setShowAllExtensions(show);
  };
  Quaybell::Hooks<Quaybell::URLPropertyServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installShowAllExtensions() {
  ::installBodies();
}
