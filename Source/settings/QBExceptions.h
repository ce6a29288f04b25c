// QBExceptions.h — _QBExceptions, the built-in compatibility exceptions:
// keys added to or replaced in an application's Info dictionary, fragments
// merged into its document types, and per-capability overrides (the launch
// overrides among them) that change the defaults and the changeability of
// the capabilities (QBPrefsCapabilityInfo.h).
//
// - An object is immutable once loaded and may be used from any thread.
//   Holders keep a consistent view after the shared object is dropped.
// - Loading reads up to three property-list files under the platform root
//   (later files replace an earlier file's entry of the same bundle
//   identifier, section by section); a file that cannot be read, does not
//   parse or is no dictionary contributes nothing and is logged. A value of
//   the wrong class anywhere counts as absent.
// - The shared object is loaded on first use and dropped 10 seconds after
//   its last use (each use records its time; one timer on the serial queue
//   "app exceptions timeout queue" looks at it) and whenever
//   "com.orvane.Quaybell.SystemConfigurationChange" is posted. The shared
//   object is guarded by one unfair lock; the timer is touched only on its
//   queue.
// - Override flags of a capability are found without allocating: the
//   sections are indexed by the bytes of the bundle identifier when the
//   object is loaded, with each override dictionary's platform test, version
//   bounds and flags worked out then.
// - Whether internally blocked applications are allowed is read once, and
//   only from the root-owned global preferences (never from a user's own):
//   the internal blocklist file is read unless that says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/settings/QBExceptions.h"

namespace Quaybell {
struct PrefsCapabilityInfo;
}

// The override flags of a capability, which the capability rule reads
// (QBCapability.h).
enum : uint32_t {
  kQBOverrideSoftCapableGiven = 0x1,
  kQBOverrideSoftCapable = 0x2,
  kQBOverrideHardCapableGiven = 0x4,
  kQBOverrideHardCapable = 0x8,
  kQBOverrideSoftValueGiven = 0x10,
  kQBOverrideSoftValue = 0x20,
  kQBOverrideHardValueGiven = 0x40,
  kQBOverrideHardValue = 0x80,
  kQBOverrideHardImmutable = 0x100,
};

class _QBExceptions final : public RZObject {
  RZ_DECLARE_CLASS(_QBExceptions);

  // The machine whose platform the entries are tested against.
  struct Machine {
    kr::Ref<KRStringRef> architecture;  // "arm64", "x86_64", "armv7", or null
    bool arm16KPages = false;           // then "arm64-16k" matches too
  };
  static Machine currentMachine();

  // ---- The shared object ------------------------------------------------------
  static kr::Ref<_QBExceptions> sharedInstance();
  static void invalidateSharedInstance();
  // How long after its last use the shared object is dropped (10 s; tests
  // shorten it).
  static void setTimeoutForTesting(double seconds);
  // "QBAllowInternallyBlockedApps" of the root-owned global preferences,
  // read once; false when absent or not a boolean.
  static bool allowInternallyBlockedApps();
  // The rule on one file: a regular file of root, writable by root alone,
  // whose "QBAllowInternallyBlockedApps" is a true boolean or number.
  static bool allowInternallyBlockedAppsFromFile(const std::string& path);

  // ---- Loading -------------------------------------------------------------------
  // The files under the platform root, in reading order (the internal one
  // unless internally blocked applications are allowed).
  static std::vector<std::string> exceptionsFiles(bool allowInternallyBlocked);
  // An object loaded from the current machine's files.
  static kr::Ref<_QBExceptions> _init();
  static kr::Ref<_QBExceptions> _initWithFiles(const std::vector<std::string>& files, Machine machine);

  // ---- Asking ---------------------------------------------------------------------
  void applyToInfoDictionary(KRMutableDictionaryRef info) const;
  uint32_t overrideFlagsForCapability(const Quaybell::PrefsCapabilityInfo* row, KRStringRef bundleIdentifier,
                                      QBVersionNumber bundleVersion) const;
  // The same, handing out the override dictionary that gave the flags (null
  // when none did).
  uint32_t overrideFlagsForCapability(const Quaybell::PrefsCapabilityInfo* row, KRStringRef bundleIdentifier,
                                      QBVersionNumber bundleVersion, kr::Ref<KRDictionaryRef>* overrideDictionary) const;
  // The same for an identifier's bytes; allocates nothing.
  uint32_t overrideFlagsForCapability(const Quaybell::PrefsCapabilityInfo* row, std::string_view bundleIdentifier,
                                      QBVersionNumber bundleVersion) const noexcept;
  uint32_t launchOverrideFlagsWithBundleIdentifier(KRStringRef bundleIdentifier, QBVersionNumber bundleVersion,
                                                   kr::Ref<KRDictionaryRef>* overrideDictionary) const;

  // ---- The rules (public for their tests) -------------------------------------------
  // The master with the new values' entries added, an entry of the new
  // dictionary replacing the master's entry whole; either alone when the
  // other is null.
  static kr::Ref<KRDictionaryRef> replaceMasterDictionary(KRDictionaryRef master, KRDictionaryRef newValues);
  // The additions or overrides entry of the identifier: a dictionary as it
  // is, else the first dictionary of an array that passes the platform test.
  KRDictionaryRef exceptionsDictionary(KRDictionaryRef section, KRStringRef bundleIdentifier) const;
  static kr::Ref<KRDictionaryRef> validateJavaRequirementInAdditions(KRDictionaryRef additions, KRDictionaryRef info);
  static bool claimIntersectsClaim(KRDictionaryRef documentType, KRDictionaryRef mergeEntry);
  bool platformMatchesExceptionsDictionary(KRDictionaryRef dictionary) const;
  bool versionMatchesOverrideVersion(QBVersionNumber version, KRDictionaryRef overrideDictionary) const;
  static bool matchStringOrStringInArrayValue(KRTypeRef value, KRStringRef name);
  bool matchEitherStringOrStringInArrayValue(KRTypeRef value) const;
  // The flags an override dictionary gives.
  static uint32_t overrideFlagsOfDictionary(KRDictionaryRef overrideDictionary);

  KRDictionaryRef additions() const noexcept { return additions_.get(); }
  KRDictionaryRef overrides() const noexcept { return overrides_.get(); }
  KRDictionaryRef mergeDocumentTypes() const noexcept { return mergeDocumentTypes_.get(); }
  KRDictionaryRef capabilityOverrides() const noexcept { return capabilityOverrides_.get(); }

  // One override dictionary, read when the object is loaded.
  struct OverrideEntry {
    kr::Ref<KRDictionaryRef> dictionary;
    bool platformPasses = false;
    bool hasVersions = false;              // "Versions" is an array
    std::vector<QBVersionNumber> versions;  // its string elements
    bool hasLow = false, hasHigh = false;
    QBVersionNumber low{}, high{};
    uint32_t flags = 0;
    bool matches(QBVersionNumber version) const noexcept;
  };

  ~_QBExceptions() override;

 private:
  explicit _QBExceptions(Machine machine) : machine_(std::move(machine)) {}
  OverrideEntry makeEntry(KRDictionaryRef dictionary) const;
  void indexCapabilityOverrides();
  const OverrideEntry* chosenEntry(const Quaybell::PrefsCapabilityInfo* row, std::string_view bundleIdentifier,
                                   QBVersionNumber version) const noexcept;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  using Section = std::unordered_map<std::string, std::vector<OverrideEntry>, Hash, std::equal_to<>>;

  Machine machine_;
  kr::Ref<KRDictionaryRef> additions_;
  kr::Ref<KRDictionaryRef> overrides_;
  kr::Ref<KRDictionaryRef> mergeDocumentTypes_;
  kr::Ref<KRDictionaryRef> capabilityOverrides_;
  std::vector<Section> sections_;  // one per capability row, in table order
};
