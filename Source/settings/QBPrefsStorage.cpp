// Quaybell::PrefsStorage: the per-application preference values.
#include "settings/QBPrefsStorage.h"

#include "Dispatch/Queue.h"
#include "Dispatch/Time.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/filesystem/QBAliasMatching.h"
#include "Quaybell/settings/QBPreferences.h"
#include "Quaybell/tables/QBAlias.h"
#include "VXStore/VXString.h"
#include "base/QBImmortal.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "settings/QBPreferences.h"
#include "settings/QBPrefsStorageRequests.h"
#include "settings/QBSettingsSupport.h"

#include <algorithm>

namespace Quaybell {

using settings::asArray;
using settings::asData;
using settings::asDictionary;

namespace {

// Keeps per-application values as a tree from preference key to bundle identifier to an array of
// alternating bookmarks and values, with an index beside it for reads. GetShared compares the
// notify token's state with the last one seen and reloads through _update when they differ. A
// write is either sent to the daemon, which forces a later reload, or applied to tree and index,
// stored at once or later, and announced by raising the token's state. preferencesLock_ guards the
// tree, the index and the keys waiting to be stored; stateLock_ guards changes to the last state
// seen.
constexpr uint64_t kForcedReloadState = ~0ull;
// How long after a change the owner writes the changed keys into the file.
constexpr int64_t kStoreDelayNanoseconds = 100'000'000;

// The shared store once it is made: the insecure file's hook reaches it
// through this, never making it (its making reads the file).
constinit std::atomic<PrefsStorage*> gSharedMade{nullptr};

// The hook is installed before the constructor runs, and the constructor already reads the file.
// gSharedMade is still null then, so the hook does nothing instead of reaching for a store that is
// half made.
constinit Immortal<PrefsStorage> gShared{[] {
  // The keys kept back go into the insecure file before it is saved or read.
  _QBPreferences::SetBeforeDeferredSaveHook([] {
    if (PrefsStorage* shared = gSharedMade.load(std::memory_order_acquire)) shared->storeDeferredKeys();
  });
  return PrefsStorage(PrefsStorage::defaultSource());
}};

// The class's name for the log; "(none)" for a value without a class.
KRStringRef classNameOf(KRTypeRef value) {
  const RZClass* cls = rz::classOf(static_cast<const kr::Object*>(value));
  return cls ? cls->nameString() : KRSTR("(none)");
}

// A null expectedClass accepts a value of any class. A value of the wrong class is answered as
// null, which callers report like a missing one; the array itself is left as it is.
kr::Ref<KRTypeRef> checkedValue(KRArrayRef array, KRIndex index, const RZClass* expectedClass) {
  KRTypeRef value = KRArrayGetValueAtIndex(array, index);
  if (expectedClass && !rz::isKindOf(static_cast<const kr::Object*>(value), expectedClass)) {
    QB_LOG_DEBUG(PrefsStorage::_GetLog(),
                 "Found value in prefs array at index %llu. Value %{private}@ should have been of class %{public}@, "
                 "but was of class %{public}@. Discarding.",
                 static_cast<unsigned long long>(index), value, expectedClass->nameString(), classNameOf(value));
    return nullptr;
  }
  return kr::Ref<KRTypeRef>(value);
}

// The first even index whose element is a bookmark `matches` accepts and
// has a value after it.
// The answers kept per pairs array.
constexpr size_t kMaxKeptMatches = 64;

// Answers the index of the value, not of its bookmark. In [b0, v0, b1, v1, x] the loop tries 0 and
// 2, and a match at 2 answers 3; x at 4 has no partner and is not tried. An even element that is
// not data is skipped without shifting the pairing of those after it.
template <class Matches>
std::optional<KRIndex> indexOfValue(KRArrayRef array, Matches matches) {
  if (!array) return std::nullopt;
  const KRIndex count = KRArrayGetCount(array);
  for (KRIndex i = 0; i + 1 < count; i += 2) {
    KRDataRef bookmark = asData(KRArrayGetValueAtIndex(array, i));
    if (bookmark && matches(bookmark)) {
      QB_LOG_DEBUG(PrefsStorage::_GetLog(),
                   "Found matched pref in prefs array at index %llu. Current value is %{private}@",
                   static_cast<unsigned long long>(i + 1), KRArrayGetValueAtIndex(array, i + 1));
      return i + 1;
    }
  }
  return std::nullopt;
}

kr::Ref<const RZError> invalidInputError(const char* function, int line) {
  return settings::statusError(kQBParamErr, function, line, "invalid input parameters");
}

// A caller that passes no place for the error has it dropped.
void setError(PrefsStorage::ErrorOut out, kr::Ref<const RZError> error) {
  if (out) *out = std::move(error);
}

}  // namespace

// ---- Making and freshness --------------------------------------------------------------

PrefsStorage::Source PrefsStorage::defaultSource() {
  Source source;
  source.clientWithDaemon = [] { return __QBDefaultsGetSharedInstance()->hasServer(); };
  // The owner's branch keeps a reference to the file's cached dictionary beyond the block. That is
  // enough because the cache is replaced and never changed in place; _update makes its own mutable
  // copy.
  source.fetchTree = [](ErrorOut error) -> kr::Ref<KRDictionaryRef> {
    if (__QBDefaultsGetSharedInstance()->hasServer()) return PrefsRequests::fetchPreferences(error);
    kr::Ref<KRDictionaryRef> tree;
    _QBWithInsecurePreferences([&](KRDictionaryRef contents) { tree = kr::Ref<KRDictionaryRef>(contents); });
    return tree;
  };
  // Replaces everything the file holds under this key, so perKey must be the complete dictionary
  // for it and not just the changed bundle. It is called with preferencesLock_ held.
  source.storeKey = [](KRStringRef key, KRDictionaryRef perKey) {
    _QBWithMutableInsecurePreferences([&](KRMutableDictionaryRef contents) { KRDictionarySetValue(contents, key, perKey); });
  };
  source.storesDeferred = [] { return _QBPreferences::SavesDeferred(); };
  source.scheduleStore = [](std::function<void()> store) {
    dispatch::globalQueue(dispatch::QoS::Utility)
        .after(dispatch::time(dispatch::now(), kStoreDelayNanoseconds), [store = std::move(store)] { store(); });
  };
  source.sendChange = &PrefsRequests::sendPreferenceValue;
  source.sendChangeForCallingApplication = &PrefsRequests::sendPreferenceValueForCallingApplication;
  source.updateNotificationName = [] { return __QBDefaultsGetSharedInstance()->preferencesUpdateNotificationName(); };
  return source;
}

const Log::Handle& PrefsStorage::_GetLog() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "prefs-storage");
  return handle;
}

PrefsStorage::PrefsStorage(Source source) : source_(std::move(source)) {
  // Starts as an empty dictionary, so that reads and writes find a tree even when the first
  // _update fails.
  preferences_ = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (kr::Ref<KRStringRef> name = source_.updateNotificationName ? source_.updateNotificationName() : nullptr)
    updateToken_ = notifyd::NotifyToken::RegisterCheck(name.get());
  // The state is recorded before the tree is read. A change announced during the read then leaves
  // a different state, and the next GetShared reloads; in the other order that change would count
  // as seen without its contents.
  if (std::optional<uint64_t> state = updateToken_.getState()) {
    std::lock_guard<dispatch::UnfairLock> guard(stateLock_);
    lastState_.store(*state, std::memory_order_release);
  }
  _update();
}

PrefsStorage& PrefsStorage::GetShared() {
  PrefsStorage& shared = *gShared;
  // Published only once construction has finished. Threads that race here store the same pointer,
  // so the check can be relaxed, while the release store pairs with the acquire load in the hook.
  if (!gSharedMade.load(std::memory_order_relaxed)) gSharedMade.store(&shared, std::memory_order_release);
  if (shared._needsUpdate()) shared._update();
  return shared;
}

bool PrefsStorage::_needsUpdate() {
  std::optional<uint64_t> state = updateToken_.getState();
  // Without a readable state nothing can be compared, and the contents already held stay in use.
  if (!state) return false;
  // The common case, the contents being current, takes no lock.
  if (*state == lastState_.load(std::memory_order_acquire)) return false;
  // Checked again under the lock: of several threads that saw the same new state, only the first
  // gets true and reloads.
  std::lock_guard<dispatch::UnfairLock> guard(stateLock_);
  const uint64_t last = lastState_.load(std::memory_order_relaxed);
  if (*state == last) return false;
  QB_LOG_DEBUG(_GetLog(), "Prefs notify token value changed from %llu to %llu: needs update.",
               static_cast<unsigned long long>(last), static_cast<unsigned long long>(*state));
  lastState_.store(*state, std::memory_order_release);
  return true;
}

void PrefsStorage::_update() {
  // The owner's tree comes from the file's cache, which must hold every
  // change first.
  storeDeferredKeys();
  // preferencesLock_ must not be held during the fetch: reading the insecure file runs the hook,
  // which takes that lock in storeDeferredKeys, so the thread would wait for itself.
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> tree = source_.fetchTree ? source_.fetchTree(&error) : nullptr;
  // The containers have to be mutable, since setValueForNode later writes straight into the
  // dictionaries of this copy.
  kr::Ref<KRPropertyListRef> copy;
  if (tree)
    copy = kr::adopt(KRPropertyListCreateDeepCopy(nullptr, settings::asPropertyList(tree.get()),
                                                  kKRPropertyListMutableContainers));
  // A failed fetch or copy returns before anything is replaced, so the tree and index of the last
  // good read go on serving. An error from the fetch itself is kept in preference to the general
  // one.
  if (!settings::asDictionary(copy.get())) {
    if (!error) error = settings::statusError(kQBDataErr, __PRETTY_FUNCTION__, __LINE__, "no preferences tree");
    QB_LOG_ERROR(_GetLog(), "Failed to read preferences from qbd. They will be unavailable. %{public}@", error);
    return;
  }
  std::lock_guard<dispatch::UnfairLock> guard(preferencesLock_);
  preferences_ = kr::Ref<KRMutableDictionaryRef>(
      const_cast<KRMutableDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(copy.get()))));
  // Done under the same lock as the replacement, so no reader finds index entries of the old tree
  // beside the new one.
  rebuildIndexLocked();
}

// With the token and lastState_ both at 7, both become 8, and _needsUpdate sees no difference. If
// another process had moved the token from 6 to 7 and lastState_ is still 6, the token becomes 8,
// lastState_ stays 6, and the next read reloads.
void PrefsStorage::_updateOtherProcesses() {
  std::lock_guard<dispatch::UnfairLock> guard(stateLock_);
  std::optional<uint64_t> state = updateToken_.getState();
  if (!state) return;
  // A state that cannot be set leaves every reader as it is.
  if (updateToken_.setState(*state + 1) != 0) return;
  // Contents that were current hold the change already and stand for the new
  // state, so the owner does not read its own change back; after another
  // process's change the next read reloads as before.
  if (lastState_.load(std::memory_order_relaxed) == *state) lastState_.store(*state + 1, std::memory_order_release);
  QB_LOG_DEBUG(_GetLog(), "Incremented prefs notify token value. New value is %llu",
               static_cast<unsigned long long>(*state + 1));
}

// Called after a change was sent to the daemon, when this process's tree lacks the new value. The
// forced state differs from the token's ordinary states, so the next GetShared fetches the tree
// again.
void PrefsStorage::_setNeedsUpdate() {
  std::lock_guard<dispatch::UnfairLock> guard(stateLock_);
  lastState_.store(kForcedReloadState, std::memory_order_release);
  QB_LOG_DEBUG(_GetLog(), "Cleared prefs notify token value to a nonsensical state to force an update on next call.");
}

// ---- The index of the tree -------------------------------------------------------------

void PrefsStorage::rebuildIndexLocked() {
  // Clearing also drops the match answers kept with each array; they are positions in the old
  // arrays and would be wrong for new ones.
  index_.clear();
  KRDictionaryApplyBlock(preferences_.get(), [&](const void* key, const void* perKey) {
    KRStringRef keyText = settings::asString(key);
    KRDictionaryRef byBundle = asDictionary(perKey);
    if (!keyText || !byBundle) return true;  // a wrong class is absent
    ArraysByBundle& arrays = index_[std::string(kr::utf8(keyText))];
    KRDictionaryApplyBlock(byBundle, [&](const void* bundle, const void* pairs) {
      KRStringRef bundleText = settings::asString(bundle);
      if (bundleText && asArray(pairs)) arrays[std::string(kr::utf8(bundleText))] = Pairs{kr::Ref<KRArrayRef>(asArray(pairs))};
      return true;
    });
    return true;
  });
}

// The caller holds preferencesLock_. The reference returned keeps the array alive after unlocking,
// and arrays in the index are not changed in place, since setValueForNode edits a copy, so callers
// may search the array without the lock.
kr::Ref<KRArrayRef> PrefsStorage::arrayLocked(std::string_view key, std::string_view bundleIdentifier,
                                              std::shared_ptr<Matches>* matches) const {
  auto byKey = index_.find(key);
  if (byKey == index_.end()) return nullptr;
  auto pairs = byKey->second.find(bundleIdentifier);
  if (pairs == byKey->second.end()) return nullptr;
  if (matches) *matches = pairs->second.matches;
  return pairs->second.array;
}

// ---- Arrays of pairs --------------------------------------------------------------------

kr::Ref<KRStringRef> PrefsStorage::_GetBundleIdentifierWithAppNode(const FSNode* node, ErrorOut error) {
  kr::Ref<const RZError> failure;
  if (kr::Ref<KRStringRef> identifier = node->bundleIdentifierWithError(&failure)) return identifier;
  // A node without an identifier is not a failure: such nodes share one fixed key, and their
  // bookmarks tell them apart within its array. Any other status is passed on as an error with a
  // null result.
  if (_QBGetOSStatusFromRZError(failure.get()) == kQBDataUnavailableErr) {
    QB_LOG_DEBUG(_GetLog(), "Node %{private}@ has no bundle ID.", node);
    return kr::Ref<KRStringRef>(KRSTR(""));
  }
  setError(error, std::move(failure));
  return nullptr;
}

std::optional<KRIndex> PrefsStorage::_GetIndexOfValueForNodeInPrefsArray(KRArrayRef array, const FSNode* node) {
  return indexOfValue(array, [node](KRDataRef bookmark) { return _QBAliasMatchesNode(bookmark, node); });
}

kr::Ref<KRTypeRef> PrefsStorage::_GetValueForNodeInPrefsArray(KRArrayRef array, const FSNode* node,
                                                              const RZClass* expectedClass) {
  std::optional<KRIndex> index = _GetIndexOfValueForNodeInPrefsArray(array, node);
  return index ? checkedValue(array, *index, expectedClass) : nullptr;
}

kr::Ref<KRTypeRef> PrefsStorage::_GetValueForAliasInPrefsArray(KRArrayRef array, KRDataRef bookmark,
                                                               const RZClass* expectedClass) {
  if (!bookmark) return nullptr;
  std::optional<KRIndex> index =
      indexOfValue(array, [bookmark](KRDataRef stored) { return _QBAliasMatchesAlias_NoIO(bookmark, stored); });
  return index ? checkedValue(array, *index, expectedClass) : nullptr;
}

// A null value deletes the pair, and deleting a pair that is not there succeeds. On failure the
// array is unchanged, because the only step that can fail, making the bookmark, comes before any
// insertion.
bool PrefsStorage::_SetValueForNodeInPrefsArray(KRMutableArrayRef array, const FSNode* node, KRTypeRef value,
                                                ErrorOut error) {
  if (std::optional<KRIndex> index = _GetIndexOfValueForNodeInPrefsArray(array, node)) {
    if (value) {
      QB_LOG_DEBUG(_GetLog(), "Replacing value %{private}@ for app node %{private}@ with value %{private}@.",
                   KRArrayGetValueAtIndex(array, *index), node, value);
      KRArraySetValueAtIndex(array, *index, value);
    } else {
      QB_LOG_DEBUG(_GetLog(), "Deleting app node %{private}@ from prefs.", node);
      // The value goes first, so the bookmark's index still holds: for index 3, element 3 is
      // removed and then 2. Removing 2 first would move the value down to 2 and leave 3 naming the
      // next pair's bookmark.
      KRArrayRemoveValueAtIndex(array, *index);
      KRArrayRemoveValueAtIndex(array, *index - 1);
    }
    return true;
  }
  if (!value) {
    QB_LOG_DEBUG(_GetLog(), "Deleting app node %{private}@ from prefs, but not present. Ignoring.", node);
    return true;
  }
  QB_LOG_DEBUG(_GetLog(), "Inserting app node %{private}@ with value %{private}@ into prefs.", node, value);
  kr::Ref<KRDataRef> bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*node, nullptr, error);
  if (!bookmark) return false;
  // An odd last element belongs to no pair: the new pair goes before it, so
  // that it is read back and the stray element stays where it was.
  const KRIndex count = KRArrayGetCount(array);
  // For [b0, v0, x] the count is 3: the bookmark goes in at 2, which moves x to 3, and the value
  // goes in at 3, giving [b0, v0, bookmark, value, x].
  if (count % 2) {
    KRArrayInsertValueAtIndex(array, count - 1, bookmark.get());
    KRArrayInsertValueAtIndex(array, count, value);
    return true;
  }
  KRArrayAppendValue(array, bookmark.get());
  KRArrayAppendValue(array, value);
  return true;
}

// ---- Reading and writing ------------------------------------------------------------------

kr::Ref<KRStringRef> PrefsStorage::identifierForValues(const FSNode* node,
                                                       std::optional<std::string_view> recorded, ErrorOut error) {
  // An identifier the caller already has is used as given, without asking the node.
  if (recorded) return kr::makeString(*recorded);
  return _GetBundleIdentifierWithAppNode(node, error);
}

kr::Ref<KRTypeRef> PrefsStorage::getValueForNode(KRStringRef key, const FSNode* node, const RZClass* expectedClass,
                                                 ErrorOut error, std::optional<std::string_view> recordedIdentifier) {
  if (!key || !node) {
    setError(error, invalidInputError(__PRETTY_FUNCTION__, __LINE__));
    return nullptr;
  }
  kr::Ref<KRStringRef> bundleIdentifier = identifierForValues(node, recordedIdentifier, error);
  if (!bundleIdentifier) return nullptr;
  kr::Ref<KRArrayRef> pairs;
  {
    std::lock_guard<dispatch::UnfairLock> guard(preferencesLock_);
    pairs = arrayLocked(kr::utf8(key), kr::utf8(bundleIdentifier.get()));
  }
  // An unknown key, an unknown bundle, no matching bookmark and a value of the wrong class all end
  // in the same data-unavailable error.
  kr::Ref<KRTypeRef> value = pairs ? _GetValueForNodeInPrefsArray(pairs.get(), node, expectedClass) : nullptr;
  if (!value) {
    setError(error, settings::statusError(kQBDataUnavailableErr, __PRETTY_FUNCTION__, __LINE__));
    return nullptr;
  }
  QB_LOG_DEBUG(_GetLog(), "GET prefs[%{public}@][%{private}@] = %{private}@", key, bundleIdentifier, value);
  return value;
}

// Finds the value by comparing bookmarks and remembers the answer per bookmark, so a repeated
// question needs no search. The bookmark function is called only when an array exists for the key
// and bundle, and outside the lock.
kr::Ref<KRTypeRef> PrefsStorage::valueForBundleIdentifier(KRStringRef key, std::string_view bundleIdentifier,
                                                          const std::function<kr::Ref<KRDataRef>()>& bookmark,
                                                          const RZClass* expectedClass, ErrorOut error) {
  kr::Ref<KRArrayRef> pairs;
  std::shared_ptr<Matches> matches;
  {
    std::lock_guard<dispatch::UnfairLock> guard(preferencesLock_);
    pairs = arrayLocked(kr::utf8(key), bundleIdentifier, &matches);
  }
  kr::Ref<KRTypeRef> value;
  kr::Ref<KRDataRef> stored = pairs ? bookmark() : nullptr;
  if (stored) {
    // The view points into stored, which lives to the end of the method; the map gets its own copy
    // of the bytes.
    const std::string_view bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(stored.get())),
                                 size_t(KRDataGetLength(stored.get())));
    std::optional<KRIndex> found;
    {
      // The lock guards the map of answers as well. The map belongs to the array fetched with it:
      // a write installs a new pair of both, so an answer worked out for the old array cannot be
      // applied to the new one.
      std::lock_guard<dispatch::UnfairLock> guard(preferencesLock_);
      if (auto known = matches->find(bytes); known != matches->end()) found = known->second;
    }
    if (!found) {
      // Compared outside the lock; a bounded number of answers is kept.
      found = indexOfValue(pairs.get(), [&stored](KRDataRef other) {
                return _QBAliasMatchesAlias_NoIO(stored.get(), other);
              }).value_or(-1);
      std::lock_guard<dispatch::UnfairLock> guard(preferencesLock_);
      // At 64 answers the whole map is emptied, so the 65th distinct bookmark leaves one entry. If
      // another thread has added the same bookmark meanwhile, emplace leaves that entry in place.
      if (matches->size() >= kMaxKeptMatches) matches->clear();
      matches->emplace(std::string(bytes), *found);
    }
    if (*found >= 0) value = checkedValue(pairs.get(), *found, expectedClass);
  }
  // No error is made for a caller that does not ask for one.
  if (!value && error) *error = settings::statusError(kQBDataUnavailableErr, __PRETTY_FUNCTION__, __LINE__);
  return value;
}

kr::Ref<KRTypeRef> PrefsStorage::getValueForBundle(_QBDatabase* db, KRStringRef key, const QBBundleData* bundle,
                                                   const RZClass* expectedClass, ErrorOut error) {
  if (!db || !key || !bundle) {
    setError(error, invalidInputError(__PRETTY_FUNCTION__, __LINE__));
    return nullptr;
  }
  uint32_t length = 0;
  const char* bytes = _VXStringGetCharacters(db->store(), bundle->base.exactIdentifier, &length);
  if (!bytes) return nullptr;
  const std::string_view bundleIdentifier(bytes, length);
  const QBAliasID alias = bundle->base.bookmark;
  kr::Ref<KRTypeRef> value = valueForBundleIdentifier(
      key, bundleIdentifier, [db, alias] { return kr::adopt(_QBAliasGet(db, alias)); }, expectedClass, error);
  if (value)
    QB_LOG_DEBUG(_GetLog(), "GET prefs[%{public}@][%{private}@] (from bundle) = %{private}@", key,
                 kr::makeString(bundleIdentifier), value);
  return value;
}

bool PrefsStorage::setValueForNode(KRStringRef key, const FSNode* node, KRTypeRef value, ErrorOut error,
                                   std::optional<std::string_view> recordedIdentifier, Write write) {
  // A client does not touch its own tree: the daemon makes the change, and only a successful send
  // marks the local contents as out of date.
  if (source_.clientWithDaemon()) {
    if (!key || !node) {
      setError(error, invalidInputError(__PRETTY_FUNCTION__, __LINE__));
      return false;
    }
    if (!source_.sendChange(value, key, node->URL(), error)) return false;
    _setNeedsUpdate();
    return true;
  }
  if (!key || !node) {
    setError(error, invalidInputError(__PRETTY_FUNCTION__, __LINE__));
    return false;
  }
  kr::Ref<KRStringRef> bundleIdentifier = identifierForValues(node, recordedIdentifier, error);
  if (!bundleIdentifier) return false;

  // Held from reading the array to storing the result, so two writers cannot both start from the
  // same array and lose one of the changes.
  std::lock_guard<dispatch::UnfairLock> guard(preferencesLock_);
  kr::Ref<KRArrayRef> current = arrayLocked(kr::utf8(key), kr::utf8(bundleIdentifier.get()));
  kr::Ref<KRMutableArrayRef> pairs =
      current ? kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, current.get()))
              : kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // Nothing in the tree or the index has changed yet, so a failure here leaves both as they were.
  if (!_SetValueForNodeInPrefsArray(pairs.get(), node, value, error)) return false;

  // Casting const away is valid because these dictionaries are mutable: they come from the mutable
  // copy in _update or were added just below.
  KRMutableDictionaryRef perKey = const_cast<KRMutableDictionaryRef>(asDictionary(KRDictionaryGetValue(preferences_, key)));
  kr::Ref<KRMutableDictionaryRef> added;
  if (!perKey) {
    QB_LOG_DEBUG(_GetLog(), "Adding prefs[%{public}@] for the first time.", key);
    added = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(preferences_, key, added.get());
    perKey = added.get();
  }
  // Tree and index share this immutable copy. Deleting the last pair leaves an empty array under
  // the identifier, not a missing entry.
  kr::Ref<KRArrayRef> stored = kr::adopt(KRArrayCreateCopy(nullptr, pairs.get()));
  KRDictionarySetValue(perKey, bundleIdentifier.get(), stored.get());
  // A fresh Pairs drops the remembered matches. After the first pair is deleted, a value once at
  // index 3 sits at 1, and an old answer would point past it.
  index_[std::string(kr::utf8(key))][std::string(kr::utf8(bundleIdentifier.get()))] = Pairs{stored};
  const bool deferred = source_.storesDeferred && source_.storesDeferred();
  // A deferral takes precedence over the write mode, and no store is scheduled then. Only the key
  // is noted: its value is taken from the tree when it is stored, so ten quick changes to one key
  // cost one store with the last value.
  if (deferred || (write == Write::soon && source_.scheduleStore)) {
    // Copied and handed over once: before the deferred save, or by the
    // scheduled store.
    const bool kept = std::any_of(deferredKeys_.begin(), deferredKeys_.end(),
                                  [key](const kr::Ref<KRStringRef>& k) { return KREqual(k.get(), key); });
    if (!kept) deferredKeys_.push_back(kr::Ref<KRStringRef>(key));
    // One scheduled store serves all keys noted until it runs. Its closure holds a bare this, so
    // the object must outlive the delay.
    if (!deferred && !storeScheduled_) {
      storeScheduled_ = true;
      source_.scheduleStore([this] { storeDeferredKeys(); });
    }
  } else {
    // Keys kept back earlier are stored first, so the file does not get this change ahead of older
    // ones.
    storeDeferredKeysLocked();
    storeKeyLocked(key);
  }
  // Runs with preferencesLock_ held and takes stateLock_ inside it. No method here takes the two
  // in the opposite order, and new code must keep to that.
  _updateOtherProcesses();
  QB_LOG_DEBUG(_GetLog(), "SET prefs[%{public}@][%{private}@] = %{private}@", key, bundleIdentifier, value);
  return true;
}

void PrefsStorage::storeKeyLocked(KRStringRef key) {
  if (!source_.storeKey) return;
  KRDictionaryRef perKey = asDictionary(KRDictionaryGetValue(preferences_, key));
  if (!perKey) return;
  // The snapshot is needed because later writes change perKey in place while the file's cache may
  // still hold what it was given. A shallow copy is enough, as the arrays inside are replaced, not
  // edited.
  kr::Ref<KRDictionaryRef> snapshot = kr::adopt(KRDictionaryCreateCopy(nullptr, perKey));
  source_.storeKey(key, snapshot.get());
}

void PrefsStorage::storeDeferredKeysLocked() {
  // Cleared on every path that empties the list, so the next change can schedule again. A
  // scheduled store that fires after the keys were already handed over finds an empty list and
  // writes nothing.
  storeScheduled_ = false;
  std::vector<kr::Ref<KRStringRef>> keys;
  keys.swap(deferredKeys_);
  for (const kr::Ref<KRStringRef>& key : keys) storeKeyLocked(key.get());
}

// Entry for the hook, the scheduled store and _update. It takes preferencesLock_ itself, so code
// that already holds the lock calls storeDeferredKeysLocked instead.
void PrefsStorage::storeDeferredKeys() {
  std::lock_guard<dispatch::UnfairLock> guard(preferencesLock_);
  storeDeferredKeysLocked();
}

kr::Ref<KRDictionaryRef> PrefsStorage::getAllPreferences() {
  std::lock_guard<dispatch::UnfairLock> guard(preferencesLock_);
  // A deep immutable copy, so the caller can read it without the lock and later writes do not show
  // in it.
  kr::Ref<KRPropertyListRef> copy = kr::adopt(
      KRPropertyListCreateDeepCopy(nullptr, settings::asPropertyList(preferences_.get()), kKRPropertyListImmutable));
  return kr::Ref<KRDictionaryRef>(asDictionary(copy.get()));
}

}  // namespace Quaybell
