// The shared web credentials module: associations and per-application
// settings kept in two property-list files of the user's data folder
// (System/Tethercred.h).
#include "System/Tethercred.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"

// Callers reach this code through three exported tables of function pointers. Association queries
// read and filter the associations file anew, and the approval wait repeats such a query on its
// own thread until the state changes or time runs out. Settings are edited in memory on a Settings
// object and reach the disk in commit(), which works through a SettingsFile and compares
// generation numbers, so a writer that came in between makes the commit fail instead of being
// overwritten. Removals of keys go through SettingsFile as well and raise the same number.
#define TKJ_EXPORT extern "C" __attribute__((visibility("default")))

TKJ_EXPORT const KRStringRef _TKJServiceTypeAppLinks = kr::constantString("com.orvane.tethercred.applinks");
TKJ_EXPORT const KRStringRef _TKJServiceTypeActivityContinuation =
    kr::constantString("com.orvane.tethercred.activitycontinuation");
TKJ_EXPORT const KRStringRef _TKJErrorDomain = kr::constantString("_TKJErrorDomain");

// The classes' registrations, made when the module loads.
const RZClass* const gDetailsClass =
    rz::detail::registerClass<_TKJServiceDetails>("_TKJServiceDetails", RZObject::staticClass());
[[maybe_unused]] const RZClass* const gSettingsClass =
    rz::detail::registerClass<_TKJServiceSettings>("_TKJServiceSettings", RZObject::staticClass());

namespace {

constexpr size_t kMaxFileSize = 1 << 20;
// With a poll of 10 ms and a budget of 10 s, a wait makes at most about 1,000 checks.
constexpr auto kApprovalPoll = std::chrono::milliseconds(10);
constexpr auto kApprovalBudget = std::chrono::seconds(10);

kr::Ref<const RZError> tkjError(int64_t code, std::string_view what) {
  return kr::Error::errorWithDomain(_TKJErrorDomain, code, what);
}

// Chosen by effective user, with the temporary directory standing in when no data directory is
// known. Only the path is built here; SettingsFile creates the folder.
std::string folder() {
  std::optional<std::string> data = kr::places::userDataDirectory(::geteuid());
  return (data ? *data : kr::places::temporaryDirectory()) + "/Tethercred";
}

bool isKind(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

bool boolValue(KRTypeRef value, bool fallback) {
  if (isKind(value, KRBooleanGetTypeID())) return KRBooleanGetValue(static_cast<KRBooleanRef>(value));
  return fallback;
}

// Treats a null dictionary like a missing key, so the result of a failed read can be queried
// directly.
KRTypeRef get(KRDictionaryRef dictionary, const char* key) {
  return dictionary ? KRDictionaryGetValue(dictionary, kr::constantString(key)) : nullptr;
}

// The dictionary of a property-list file; null when missing or malformed.
kr::Ref<KRDictionaryRef> readDictionary(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (kr::readPathBounded(path, kMaxFileSize, bytes) != 0) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRTypeRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!isKind(plist.get(), KRDictionaryGetTypeID())) return nullptr;
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(plist.get()));
}

bool writeDictionary(const std::string& path, KRDictionaryRef dictionary) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, rz::object(dictionary), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) return false;
  return kr::writeFileAtomically(path,
                                 std::string_view(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())),
                                                  size_t(KRDataGetLength(data.get()))),
                                 0600) == 0;
}

bool equalIgnoringCase(KRStringRef a, KRStringRef b) {
  return a && b && KRStringCompare(a, b, kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

// ---- Associations ----

kr::Ref<_TKJServiceDetails> detailsOf(KRDictionaryRef entry, KRStringRef serviceType) {
  KRTypeRef domain = get(entry, "domain"), application = get(entry, "applicationIdentifier");
  if (!isKind(domain, KRStringGetTypeID()) || !isKind(application, KRStringGetTypeID())) return nullptr;
  kr::Ref<_TKJServiceDetails> details = _TKJServiceDetails::make();
  details->serviceSpecifier = {kr::Ref<KRStringRef>(serviceType),
                               kr::Ref<KRStringRef>(static_cast<KRStringRef>(application)),
                               kr::Ref<KRStringRef>(static_cast<KRStringRef>(domain))};
  details->isApproved = boolValue(get(entry, "approved"), false);
  details->isAlwaysEnabled = boolValue(get(entry, "alwaysEnabled"), false);
  // An absent or non-boolean value leaves the field as make() set it instead of forcing it to
  // false.
  if (KRTypeRef byDefault = get(entry, "enabledByDefault"); isKind(byDefault, KRBooleanGetTypeID()))
    details->isEnabledByDefault = KRBooleanGetValue(static_cast<KRBooleanRef>(byDefault));
  KRTypeRef approval = get(entry, "approval");
  if (isKind(approval, KRStringGetTypeID())) {
    const std::string_view state = kr::utf8(static_cast<KRStringRef>(approval));
    details->isPending = state == "pending";
    details->isRefused = state == "refused";
    // The approval state outranks the approved flag: approved = true with approval = "pending"
    // ends as pending and not approved. Any other string leaves the flag alone.
    if (details->isPending || details->isRefused) details->isApproved = false;
  }
  return details;
}

// Every association that matches: the service type, and the specifier's
// domain and application when given (both ignoring case).
std::vector<kr::Ref<_TKJServiceDetails>> matching(const TKJServiceSpecifier& specifier, KRStringRef host,
                                                  uint64_t limit) {
  std::vector<kr::Ref<_TKJServiceDetails>> out;
  // Any service type but app links, or none at all, yields an empty list without touching the
  // file.
  if (!specifier.serviceType || !KREqual(specifier.serviceType.get(), _TKJServiceTypeAppLinks)) return out;
  // Nothing is cached between calls; waitForSiteApproval relies on this to see a changed state.
  kr::Ref<KRDictionaryRef> file = readDictionary(folder() + "/Associations.plist");
  KRTypeRef services = get(file.get(), "services");
  if (!isKind(services, KRArrayGetTypeID())) return out;
  KRArrayRef array = static_cast<KRArrayRef>(services);
  // The limit counts matches, not entries looked at: with limit 1 and matches at positions 2 and
  // 5, the loop stops after position 2. A limit of 0 returns nothing.
  for (KRIndex i = 0; i < KRArrayGetCount(array) && out.size() < limit; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(array, i);
    if (!isKind(entry, KRDictionaryGetTypeID())) continue;
    kr::Ref<_TKJServiceDetails> details = detailsOf(static_cast<KRDictionaryRef>(entry), specifier.serviceType.get());
    if (!details) continue;
    // A host given by the caller replaces the specifier's domain; with neither, every domain
    // matches.
    KRStringRef domain = host ? host : specifier.domain.get();
    if (domain && !equalIgnoringCase(domain, details->serviceSpecifier.domain.get())) continue;
    // The application identifier is compared exactly, case included, unlike the domain.
    if (specifier.applicationIdentifier &&
        !KREqual(specifier.applicationIdentifier.get(), details->serviceSpecifier.applicationIdentifier.get()))
      continue;
    out.push_back(std::move(details));
  }
  return out;
}

KRArrayRef copyArray(const std::vector<kr::Ref<_TKJServiceDetails>>& details) {
  std::vector<const void*> values;
  for (const auto& d : details) values.push_back(static_cast<const kr::Object*>(d.get()));
  return KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks);
}

KRArrayRef copyDetailsForURL(const TKJServiceSpecifier* specifier, KRStringRef host, uint64_t limit,
                             kr::Ref<const RZError>* error) {
  // Bad parameters give null and error 2, whereas a search without a match gives an empty array.
  if (!specifier || !host) {
    if (error) *error = tkjError(2, "no specifier or host");
    return nullptr;
  }
  return copyArray(matching(*specifier, host, limit));
}

KRArrayRef copyDetailsForURLWithAuditToken(const TKJServiceSpecifier* specifier, KRStringRef host, uint64_t limit,
                                           const audit_token_t*, kr::Ref<const RZError>* error) {
  return copyDetailsForURL(specifier, host, limit, error);
}

KRArrayRef copyDetailsForSpecifier(const TKJServiceSpecifier* specifier, kr::Ref<const RZError>* error) {
  if (!specifier) {
    if (error) *error = tkjError(2, "no specifier");
    return nullptr;
  }
  return copyArray(matching(*specifier, nullptr, UINT64_MAX));
}

// Returns at once; a handler that is set later runs exactly once, on the detached thread, with
// either details or an error. The thread keeps its own reference to the details, so the caller may
// drop them.
void waitForSiteApproval(const _TKJServiceDetails* details, TKJApprovalHandler handler) {
  if (!handler) return;
  kr::Ref<const _TKJServiceDetails> kept(details);
  std::thread([kept, handler = std::move(handler)] {
    const auto deadline = std::chrono::steady_clock::now() + kApprovalBudget;
    for (;;) {
      std::vector<kr::Ref<_TKJServiceDetails>> now = matching(kept->serviceSpecifier, nullptr, UINT64_MAX);
      if (now.empty()) return handler(nullptr, tkjError(3, "the association is gone"));
      const kr::Ref<_TKJServiceDetails>& current = now.front();
      if (current->isRefused) return handler(nullptr, tkjError(4, "the site refused the application"));
      // Whatever is neither pending nor refused ends the wait. This is checked before the
      // deadline, so an answer seen by the last poll still counts.
      if (!current->isPending) return handler(kr::Ref<const _TKJServiceDetails>(current.get()), nullptr);
      if (std::chrono::steady_clock::now() >= deadline)
        return handler(nullptr, tkjError(5, "the site did not answer in time"));
      std::this_thread::sleep_for(kApprovalPoll);
    }
  }).detach();
}

// ---- Settings ----

// The settings file, locked while it is read and written.
class SettingsFile {
 public:
  SettingsFile() {
    const std::string dir = folder();
    ::mkdir(dir.c_str(), 0700);
    // The lock sits on a file of its own, so replacing Settings.plist in write() does not disturb
    // it.
    lock_ = ::open((dir + "/Settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks while another SettingsFile holds the lock, and comes before the read so that a change
    // starts from the latest contents. Each instance opens the lock file for itself, so making a
    // second one while the first is alive on the same thread would wait forever.
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    path_ = dir + "/Settings.plist";
    kr::Ref<KRDictionaryRef> read = readDictionary(path_);
    contents_ = kr::adopt(read ? KRDictionaryCreateMutableCopy(nullptr, 0, read.get())
                               : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                           &kKRTypeDictionaryValueCallBacks));
  }
  ~SettingsFile() {
    if (lock_ >= 0) ::close(lock_);
  }
  bool locked() const { return lock_ >= 0; }

  // A missing key or a value of another type reads as 0, so settings without a file start at
  // generation 0.
  int64_t number(const char* key) const {
    int64_t value = 0;
    KRTypeRef n = get(contents_.get(), key);
    if (isKind(n, KRNumberGetTypeID())) KRNumberGetValue(static_cast<KRNumberRef>(n), kKRNumberSInt64Type, &value);
    return value;
  }
  void setNumber(const char* key, int64_t value) {
    kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
    KRDictionarySetValue(contents_.get(), kr::constantString(key), n.get());
  }
  // The applications dictionary, made mutable in place.
  KRMutableDictionaryRef applications() {
    KRTypeRef current = get(contents_.get(), "applications");
    kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(
        isKind(current, KRDictionaryGetTypeID())
            ? KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(current))
            : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(contents_.get(), KRSTR("applications"), copy.get());
    // contents_ holds the copy, so the plain pointer stays good until the next applications() call
    // puts a new copy in its place; valuesOf() makes such a call too.
    return copy.get();
  }
  kr::Ref<KRDictionaryRef> valuesOf(KRStringRef application) {
    KRTypeRef values = KRDictionaryGetValue(applications(), application);
    if (!isKind(values, KRDictionaryGetTypeID())) return nullptr;
    return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(values));
  }
  // Raises the generation in the same write as the data, so the two reach the file together;
  // commit() compares the number to notice other writers.
  bool write() {
    setNumber("generation", number("generation") + 1);
    return writeDictionary(path_, contents_.get());
  }

 private:
  int lock_ = -1;
  std::string path_;
  kr::Ref<KRMutableDictionaryRef> contents_;
};

// A private copy of one application's values, with the generation it was read at. Edits stay in
// memory until commit(), and no lock is held in between, which is why commit() has to compare
// generations.
class Settings final : public _TKJServiceSettings {
 public:
  Settings(kr::Ref<KRStringRef> application, int64_t generation, kr::Ref<KRDictionaryRef> values)
      : application_(std::move(application)), generation_(generation),
        values_(kr::adopt(values ? KRDictionaryCreateMutableCopy(nullptr, 0, values.get())
                                 : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                             &kKRTypeDictionaryValueCallBacks))) {}

  // A typeID of 0 accepts a value of any type; a mismatch looks the same as a missing key.
  kr::Ref<KRTypeRef> objectForKey(KRStringRef key, KRTypeID typeID) const override {
    KRTypeRef value = key ? KRDictionaryGetValue(values_.get(), key) : nullptr;
    if (!value || (typeID != 0 && KRGetTypeID(value) != typeID)) return nullptr;
    return kr::Ref<KRTypeRef>(value);
  }
  void setObject(KRTypeRef value, KRStringRef key) override {
    if (!key) return;
    if (value) KRDictionarySetValue(values_.get(), key, value);
    else KRDictionaryRemoveValue(values_.get(), key);
  }
  bool commit(kr::Ref<const RZError>* error) override {
    // Lives to the end of commit(), so that the comparison and the write below happen under one
    // lock.
    SettingsFile file;
    if (!file.locked()) {
      if (error) *error = tkjError(6, "the settings cannot be locked");
      return false;
    }
    // Example: read at generation 4; if a removal has since raised the file to 5, the two differ
    // and nothing is written. The caller has to fetch new settings, since this object keeps its
    // old number.
    if (file.number("generation") != generation_) {
      if (error) *error = tkjError(kTKJErrorStaleSettings, "the settings changed since they were read");
      return false;
    }
    // Replaces the application's whole dictionary; the entries of other applications stay as the
    // file has them.
    KRDictionarySetValue(file.applications(), application_.get(), values_.get());
    if (!file.write()) {
      if (error) *error = tkjError(7, "the settings cannot be written");
      return false;
    }
    // Follows the increment made in write(), so this object can commit again.
    generation_ += 1;
    return true;
  }

 private:
  kr::Ref<KRStringRef> application_;
  int64_t generation_;
  kr::Ref<KRMutableDictionaryRef> values_;
};

_TKJServiceSettings* copySettingsForSpecifier(const TKJServiceSpecifier* specifier, kr::Ref<const RZError>* error) {
  if (!specifier || !specifier->applicationIdentifier) {
    if (error) *error = tkjError(2, "no application identifier");
    return nullptr;
  }
  SettingsFile file;
  if (!file.locked()) {
    if (error) *error = tkjError(6, "the settings cannot be locked");
    return nullptr;
  }
  int64_t generation = file.number("generation");
  // Another writer the test stands for: this read sees an older generation.
  if (const int64_t stale = file.number("staleReads"); stale > 0) {
    // With staleReads 1 and generation 7, the object gets 6 while the file's number goes to 6 and
    // back to 7 in write(), so a later commit finds 7 against 6 and fails as stale. staleReads
    // drops to 0, and the next read is a normal one.
    file.setNumber("staleReads", stale - 1);
    generation -= 1;
    file.setNumber("generation", file.number("generation") - 1);  // write() adds it back
    (void)file.write();
  }
  // Returned with its first reference for the caller to own. An application the file does not know
  // gets null values, and so an empty settings object.
  return new Settings(specifier->applicationIdentifier, generation, file.valuesOf(specifier->applicationIdentifier.get()));
}

// Shared by both removals: applies picks the applications, and keys names what to take out of
// each. The generation rises even when no application matched, so settings read earlier can no
// longer be committed.
bool removeKeys(KRSetRef keys, const std::function<bool(KRStringRef application)>& applies,
                kr::Ref<const RZError>* error) {
  SettingsFile file;
  if (!file.locked()) {
    if (error) *error = tkjError(6, "the settings cannot be locked");
    return false;
  }
  KRMutableDictionaryRef applications = file.applications();
  KRDictionaryApplyBlock(applications, [&](const void* key, const void* value) {
    KRStringRef application = static_cast<KRStringRef>(key);
    if (!isKind(application, KRStringGetTypeID()) || !applies(application) ||
        !isKind(static_cast<KRTypeRef>(value), KRDictionaryGetTypeID()))
      return true;
    kr::Ref<KRMutableDictionaryRef> values =
        kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(value)));
    if (keys) {
      std::vector<const void*> names(size_t(KRSetGetCount(keys)));
      KRSetGetValues(keys, names.data());
      for (const void* name : names) KRDictionaryRemoveValue(values.get(), name);
    }
    KRDictionarySetValue(applications, application, values.get());
    return true;
  });
  if (!file.write()) {
    if (error) *error = tkjError(7, "the settings cannot be written");
    return false;
  }
  return true;
}

bool removeKeysForSpecifier(KRSetRef keys, const TKJServiceSpecifier* specifier, kr::Ref<const RZError>* error) {
  if (!specifier || !specifier->applicationIdentifier) {
    if (error) *error = tkjError(2, "no application identifier");
    return false;
  }
  return removeKeys(keys, [&](KRStringRef application) {
    return KREqual(application, specifier->applicationIdentifier.get());
  }, error);
}

bool removeKeysForServiceType(KRSetRef keys, KRStringRef serviceType, kr::Ref<const RZError>* error) {
  // Reported as success, with the settings file and its generation left as they were.
  if (!serviceType || !KREqual(serviceType, _TKJServiceTypeAppLinks)) return true;  // nothing of that type
  return removeKeys(keys, [](KRStringRef) { return true; }, error);
}

TKJServiceSpecifier makeSpecifier(KRStringRef serviceType, KRStringRef applicationIdentifier, KRStringRef domain) {
  return {kr::Ref<KRStringRef>(serviceType), kr::Ref<KRStringRef>(applicationIdentifier), kr::Ref<KRStringRef>(domain)};
}

}  // namespace

// ---- Details objects ----

kr::Ref<_TKJServiceDetails> _TKJServiceDetails::make() {
  return kr::Ref<_TKJServiceDetails>::adopt(new _TKJServiceDetails);
}

// Rebuilds details from an archive. The pending and refused states are not decoded and keep the
// values of a new object.
kr::Ref<const _TKJServiceDetails> _TKJServiceDetails::initWithCoder(RZCoder& coder) {
  auto string = [&](const char* key) -> kr::Ref<KRStringRef> {
    kr::Ref<const kr::Object> value = coder.decodeObjectOfClass(RZClass::string(), kr::constantString(key));
    return kr::Ref<KRStringRef>(kr::as<kr::String>(value.get()));
  };
  kr::Ref<_TKJServiceDetails> details = make();
  details->serviceSpecifier = {string("serviceType"), string("applicationIdentifier"), string("domain")};
  details->isApproved = coder.decodeBoolForKey(KRSTR("approved"));
  details->isAlwaysEnabled = coder.decodeBoolForKey(KRSTR("alwaysEnabled"));
  // Asked first, because the decoded boolean alone could not tell an absent key from false.
  if (coder.containsValueForKey(KRSTR("enabledByDefault")))
    details->isEnabledByDefault = coder.decodeBoolForKey(KRSTR("enabledByDefault"));
  // The coder's error is looked at once, after all the reads. The domain may be missing; the
  // service type and application identifier may not.
  if (coder.error() || !details->serviceSpecifier.serviceType || !details->serviceSpecifier.applicationIdentifier)
    return nullptr;
  return kr::Ref<const _TKJServiceDetails>(details.get());
}

// ---- The class tables ----

TKJ_EXPORT const TKJServiceSpecifierClass _TKJServiceSpecifier = {&makeSpecifier};
// The entries are set by position, so their order must match the fields of the table type.
TKJ_EXPORT const TKJServiceDetailsClass _TKJServiceDetailsTable = {
    &copyDetailsForURL, &copyDetailsForURLWithAuditToken, &copyDetailsForSpecifier, &waitForSiteApproval,
    [] { return gDetailsClass; }};
TKJ_EXPORT const TKJServiceSettingsClass _TKJServiceSettingsTable = {&copySettingsForSpecifier, &removeKeysForSpecifier,
                                                                     &removeKeysForServiceType};
