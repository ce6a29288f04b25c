// QBPrefsStorage.h — Quaybell::PrefsStorage, the user's per-application
// preference values: per preference key, per bundle identifier ("" for an
// application without one), a flat array of (bookmark, value) pairs, one pair
// per copy of the application.
//
// - One shared store per process (GetShared), made on first use and never
//   destroyed. The daemon, and a process without one, owns the values and
//   keeps them in the insecure preferences file (QBPreferences.h); a client
//   holds a copy fetched from the daemon's read service and sends every
//   change to its modify service (QBPrefsStorageRequests.h).
// - Freshness: every GetShared compares the per-user update notification's
//   64-bit state with the state the contents stand for and reloads the whole
//   tree when they differ. The owner advances the state after each change; a
//   client that sent a change forces its own next reload.
// - Readers get copies made under the preferences lock, never the live
//   containers; a changed pairs array is stored as an immutable copy. The
//   first pair whose bookmark matches wins; an odd last element never
//   matches, and a bookmark that is not data (or does not decode) matches
//   nothing.
// - Locks: the preferences lock guards the tree and its index; the state
//   lock guards the last state. Order in the owner's set: preferences lock,
//   then the insecure file's queue, then the state lock; nothing else nests
//   inside either. Any thread may call any operation.
// - A GetShared with no state change takes no lock and allocates nothing; a
//   value read by bundle identifier bytes (the capability layer) allocates
//   nothing when no pair is stored for that identifier. Which pair a unit's
//   bookmark matched is kept with its array, so only a unit's first read
//   compares bookmarks.
// Errors are of the OSStatus domain: -50 "invalid input parameters" for
// missing arguments, -10813 for no stored value (or one of another class).
#pragma once

#include <atomic>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Dispatch/Locks.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/tables/QBBundleData.h"
#include "base/NotifyToken.h"

class FSNode;
class _QBDatabase;

namespace Quaybell {

struct PrefsCapabilityInfo;

class PrefsStorage {
 public:
  using ErrorOut = kr::Ref<const RZError>*;

  // What the store reads and writes outside itself; the shared store's
  // source asks _QBDefaults and the services, tests give their own.
  struct Source {
    // Whether changes go to a daemon: a client that has one.
    std::function<bool()> clientWithDaemon;
    // The whole tree: the insecure file's (owner) or the daemon's (client);
    // null, with the reason, when none came.
    std::function<kr::Ref<KRDictionaryRef>(ErrorOut error)> fetchTree;
    // The owner's write of one key's per-bundle dictionary into the file.
    std::function<void(KRStringRef key, KRDictionaryRef perKey)> storeKey;
    // Whether the file's saves are deferred now (null: never). While they
    // are, a changed key is written through storeKey once, by
    // storeDeferredKeys (which the file runs before its deferred save),
    // rather than at every change: a seeding then copies each key's
    // dictionary once, not once per application.
    std::function<bool()> storesDeferred;
    // Runs `store` a little later, on another thread (null: every change is
    // written through storeKey before it returns). The owner's changes made
    // with Write::soon outside a deferral are then written together: each
    // key's dictionary is copied and the file written once per burst of
    // changes, not at every change (a registration through the daemon
    // answers without writing the whole file).
    std::function<void(std::function<void()> store)> scheduleStore;
    // A client's change for the application at the URL, sent to the daemon.
    std::function<bool(KRTypeRef value, KRStringRef key, KRURLRef application, ErrorOut error)> sendChange;
    // A client's change for its own application (the modify service finds
    // the application from the caller's audit token).
    std::function<bool(KRTypeRef value, KRStringRef key, ErrorOut error)> sendChangeForCallingApplication;
    // The per-user update notification (null: none).
    std::function<kr::Ref<KRStringRef>()> updateNotificationName;
  };
  static Source defaultSource();

  static PrefsStorage& GetShared();
  explicit PrefsStorage(Source source);
  PrefsStorage(const PrefsStorage&) = delete;
  PrefsStorage& operator=(const PrefsStorage&) = delete;

  // The value under key for the application at the node; a value not of
  // expectedClass (when given) counts as absent. The values of an
  // application live under the identifier the database records for it (the
  // daemon stores them so): a caller that knows it passes it as
  // `bundleIdentifier`; without it, the node's own identifier counts.
  kr::Ref<KRTypeRef> getValueForNode(KRStringRef key, const FSNode* node, const RZClass* expectedClass,
                                     ErrorOut error, std::optional<std::string_view> bundleIdentifier = std::nullopt);
  // The same for a bundle unit, matched by its stored bookmark without file
  // access; no exact identifier answers null without an error.
  kr::Ref<KRTypeRef> getValueForBundle(_QBDatabase* db, KRStringRef key, const QBBundleData* bundle,
                                       const RZClass* expectedClass, ErrorOut error);
  // When the owner's change reaches the file: before the call returns, or
  // with the next scheduled store (Source::scheduleStore; a value that
  // registration derives, which the database itself saves later too).
  enum class Write { now, soon };
  // Stores the value (null removes the pair); in a client the daemon does,
  // under the identifier it records for the application; elsewhere under
  // `bundleIdentifier` when given, else the node's own.
  QB_NODISCARD bool setValueForNode(KRStringRef key, const FSNode* node, KRTypeRef value, ErrorOut error,
                                    std::optional<std::string_view> bundleIdentifier = std::nullopt,
                                    Write write = Write::now);
  // A deep, immutable copy of the whole tree.
  kr::Ref<KRDictionaryRef> getAllPreferences();
  // Writes the keys kept back (changed while the file's saves were
  // deferred, or since the last scheduled store) through storeKey, each
  // once (nothing when none waits).
  void storeDeferredKeys();

  // The value stored under key for the bundle identifier's bytes, matched by
  // the bookmark through `bookmark` (called only when pairs are stored, so
  // that no bookmark need be made otherwise); absent without an error.
  kr::Ref<KRTypeRef> valueForBundleIdentifier(KRStringRef key, std::string_view bundleIdentifier,
                                              const std::function<kr::Ref<KRDataRef>()>& bookmark,
                                              const RZClass* expectedClass, ErrorOut error);

  // ---- Capabilities (QBCapability.cpp) ------------------------------------------
  // The node forms first take the application's place before app
  // translocation (the given node when that cannot be found, logged).
  // Whether a choice is stored for the application at the node (its value
  // and whether it was made while the application did not declare the
  // capability explicitly), under `recordedIdentifier` when given (as for
  // getValueForNode).
  QB_NODISCARD bool getCapability(const PrefsCapabilityInfo& row, const FSNode* node, bool* value, bool* notExplicit,
                                  ErrorOut error, std::optional<std::string_view> recordedIdentifier = std::nullopt);
  // The same for a bundle unit, matched by its stored bookmark.
  QB_NODISCARD bool getCapabilityForBundle(_QBDatabase* db, const QBBundleData* bundle, const PrefsCapabilityInfo& row,
                                           bool* value, bool* notExplicit, ErrorOut error);
  // Stores value + 2 × notExplicit as an unsigned number.
  QB_NODISCARD bool setCapability(const PrefsCapabilityInfo& row, const FSNode* node, bool value, bool notExplicit,
                                  ErrorOut error, std::optional<std::string_view> recordedIdentifier = std::nullopt);
  QB_NODISCARD bool clearCapability(const PrefsCapabilityInfo& row, const FSNode* node, ErrorOut error);
  static kr::Ref<const FSNode> untranslocatedNodeForNode(const FSNode* node);

  // ---- Preferred architecture and key state (QBArchitecturePreference.cpp) ----
  kr::Ref<KRStringRef> getPreferredArchitecture(const FSNode* node, ErrorOut error);
  QB_NODISCARD bool setPreferredArchitecture(const FSNode* node, KRStringRef architecture, ErrorOut error);
  // "Architectures for <the machine's architecture>" ("UNKNOWN" without one,
  // with a fault logged), made once per process.
  static KRStringRef _GetCurrentArchitectureKey();
  // The key for an architecture name (null: "UNKNOWN").
  static kr::Ref<KRStringRef> architectureKeyFor(KRStringRef architecture);
  // Present when a value is stored.
  std::optional<bool> getPointerKeysEnabledPreferenceForNode(const FSNode* node, ErrorOut error);
  std::optional<bool> getPointerKeysEnabledPreferenceForCurrentApplication(ErrorOut error);
  QB_NODISCARD bool setPointerKeysEnabledPreferenceForCurrentApplication(bool enabled, ErrorOut error);
  // Whether an application may set the key for itself: the key-state key
  // "_QBKeyStatePreference" only.
  static bool preferenceKeyMayBeSelfSet(KRStringRef key);

  // The log handle "com.orvane.quaybell" / "prefs-storage", made once.
  static const Log::Handle& _GetLog();

  // ---- Private steps (public for the tests of their rules) -------------------
  bool _needsUpdate();
  void _update();
  void _updateOtherProcesses();
  void _setNeedsUpdate();
  static kr::Ref<KRStringRef> _GetBundleIdentifierWithAppNode(const FSNode* node, ErrorOut error);
  // The identifier an application's values live under: the recorded one
  // when given, else the node's own.
  static kr::Ref<KRStringRef> identifierForValues(const FSNode* node, std::optional<std::string_view> recorded,
                                                  ErrorOut error);
  // The value's index, or none.
  static std::optional<KRIndex> _GetIndexOfValueForNodeInPrefsArray(KRArrayRef array, const FSNode* node);
  static kr::Ref<KRTypeRef> _GetValueForNodeInPrefsArray(KRArrayRef array, const FSNode* node,
                                                         const RZClass* expectedClass);
  static kr::Ref<KRTypeRef> _GetValueForAliasInPrefsArray(KRArrayRef array, KRDataRef bookmark,
                                                          const RZClass* expectedClass);
  QB_NODISCARD static bool _SetValueForNodeInPrefsArray(KRMutableArrayRef array, const FSNode* node, KRTypeRef value,
                                           ErrorOut error);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  // A pairs array of the tree, and which of its values each bundle unit's
  // bookmark matched (its index, -1 for none), by the bookmark's bytes. A
  // comparison without file access reads only the two bookmarks and the
  // array never changes (a change stores a new one with no answers), so an
  // answer holds as long as its array.
  using Matches = std::unordered_map<std::string, KRIndex, Hash, std::equal_to<>>;
  struct Pairs {
    kr::Ref<KRArrayRef> array;
    std::shared_ptr<Matches> matches = std::make_shared<Matches>();
  };
  // key → bundle identifier → pairs array: the tree's arrays, found by the
  // bytes of a bundle identifier without making a string.
  using ArraysByBundle = std::unordered_map<std::string, Pairs, Hash, std::equal_to<>>;
  using Index = std::unordered_map<std::string, ArraysByBundle, Hash, std::equal_to<>>;

  // The pairs array under key and bundle identifier (retained), or null.
  // Called with the preferences lock held.
  kr::Ref<KRArrayRef> arrayLocked(std::string_view key, std::string_view bundleIdentifier,
                                  std::shared_ptr<Matches>* matches = nullptr) const;
  void rebuildIndexLocked();
  // Hands an immutable copy of the key's dictionary to storeKey; and the same
  // for every key kept back while saves were deferred. With the
  // preferences lock held.
  void storeKeyLocked(KRStringRef key);
  void storeDeferredKeysLocked();

  Source source_;
  dispatch::UnfairLock stateLock_;  // guards the token's bookkeeping and lastState_; nothing nests inside
  notifyd::NotifyToken updateToken_;
  std::atomic<uint64_t> lastState_{0};
  dispatch::UnfairLock preferencesLock_;  // guards preferences_, index_ and the answers it holds; the file's queue and the state lock nest inside
  kr::Ref<KRMutableDictionaryRef> preferences_;
  Index index_;
  // Keys changed while the file's saves were deferred, or since the last
  // scheduled store, not yet handed to storeKey; and whether a store is
  // scheduled.
  std::vector<kr::Ref<KRStringRef>> deferredKeys_;
  bool storeScheduled_ = false;
};

}  // namespace Quaybell
