// QBURLPropertyProvider.cpp — the provider's frame: registration with the URL
// layer, the callbacks, one node per call, and error normalisation; and the
// property table that ties each key to its preparer and setter.
#include "urlproperties/QBURLPropertyProvider.h"

#include <array>
#include <atomic>
#include <mutex>

#include "Dispatch/Once.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/settings/QBCapability.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "base/QBAssertions.h"
#include "filesystem/FSMimic.h"
#include "settings/QBPrefsCapabilityInfo.h"
#include "urlproperties/QBDisplayNameFactories.h"
#include "urlproperties/QBURLPropertyPreparers.h"

// Answers a fixed set of resource keys on file URLs by filling the URL's file cache and then
// reading the results back from it. Registration builds the property table and gives the address
// of each row to the URL layer, and the callbacks get those rows back through their entries
// argument. prepareValues runs the preparers of keys the cache lacks, while copyValues only reads
// the cache, so a value has to be in the cache before it can be copied. setValues runs the setters
// on a node of its own. Within one call the rows share a database context and a State; between
// calls the table and one idle node are kept.
const KRStringRef _kQBURLBindingKey = Quaybell::urlproperties::bindingKey();
// The property table spells this key out again as a literal, as it does for the other _RZURL keys
// below, so the two spellings must stay identical or callers would ask for a key that was not
// registered.
const KRStringRef _kQBURLLocalizedTypeDescriptionWithPlatformInfoKey = KRSTR("_RZURLLocalizedTypeDescriptionWithPlatformInfoKey");
const KRStringRef _kQBURLIsHiddenBySystemKey = KRSTR("_RZURLIsHiddenBySystemKey");
const KRStringRef _kQBURLIsHiddenBySystemChangedNotificationsKey = KRSTR("_RZURLIsHiddenBySystemChangedNotificationsKey");
const KRStringRef _kQBURLApplicationPrefersGenericFullScreenCompatibilityKey = KRSTR("_RZURLApplicationPrefersGenericFullScreenCompatibilityKey");
const KRStringRef _kQBURLCanSetApplicationPrefersGenericFullScreenCompatibilityKey = KRSTR("_RZURLCanSetApplicationPrefersGenericFullScreenCompatibilityKey");
const KRStringRef _kQBURLMimicKey = Quaybell::urlproperties::mimicKey();
const KRStringRef kQBHiddenAppsEligibilityChangedNotification =
    Quaybell::urlproperties::hiddenAppsEligibilityChangedNotification();

namespace Quaybell {

using kr::Ref;
using namespace urlproperties;

// The library's own keys as the provider uses them: made on first use, so
// that they are there whenever the provider runs, even before this file's
// globals are initialised.
KRStringRef urlproperties::bindingKey() { return KRSTR("_RZURLBindingKey"); }
KRStringRef urlproperties::mimicKey() { return KRSTR("_QBMimicKey"); }
KRStringRef urlproperties::hiddenAppsEligibilityChangedNotification() {
  return KRSTR("kQBHiddenAppsEligibilityChangedNotification");
}

namespace {

// The one idle node kept between calls; the lock is only ever try-locked.
std::mutex gReusableNodeLock;  // guards gReusableNode; nothing nests inside
// A raw pointer that carries one reference: leak() puts the reference in and adopt() takes it out.
// Null means that the slot is empty, either before the first call ends or while a call is using
// the node.
FSNode* gReusableNode = nullptr;  // owned while idle

// The slots are filled by position, so the order here decides which function the URL layer calls
// for copy, prepare, copy-and-cache and set.
const _KRURLFilePropertyProviderCallbacks kQBPropertyProviderCallbacks = {
    URLPropertyProvider::copyValues,
    URLPropertyProvider::prepareValues,
    URLPropertyProvider::copyValues,  // copyAndCacheValues behaves exactly as copyValues
    URLPropertyProvider::setValues,
};

// The cast holds because _QBRegisterFilePropertyProvider registers the address of a FileProperty
// with each key. Registering any other pointer there would break all three callbacks.
const URLPropertyProvider::FileProperty* entryAt(const void* const* entries, KRIndex i) {
  return static_cast<const URLPropertyProvider::FileProperty*>(entries[i]);
}

// Passes the reference to the caller, who then has to release it. With a null out the error is
// released when the parameter goes away.
void handOver(KRErrorRef* out, Ref<const RZError> error) {
  if (out) *out = error.leak();
}

// A node for the call: the reusable one when it is free, else a new one.
Ref<FSNode> takeNode(KRURLRef url, bool wantError, Ref<const RZError>* error) {
  // Does not block: if another thread holds the lock or the slot is empty, the call goes on to
  // make a fresh node.
  Ref<FSNode> node;
  std::unique_lock<std::mutex> lock(gReusableNodeLock, std::try_to_lock);
  if (lock.owns_lock()) {
    if (gReusableNode) {
      // Taking the node and clearing the slot happen under one lock, so two threads cannot end up
      // with the same node.
      node = kr::adopt(gReusableNode);
      gReusableNode = nullptr;
    }
    // Unlocked before initWithURL, so the lock covers just the pointer swap and other threads
    // rarely fail their try-lock.
    lock.unlock();
    // The error is not asked for here, because a failure leaves node null and the next step tries
    // again with a new node, which reports its own error. The old node is then dropped and the
    // slot stays empty until a later call gives one back.
    if (node) node = node->initWithURL(url, kFSNodeFlagUseFileCache, nullptr);
  }
  if (!node) node = FSNode::nodeWithURL(url, kFSNodeFlagUseFileCache, wantError ? error : nullptr);
  return node;
}

// Takes the node by value, so the caller has none left afterwards. If the slot is busy or full,
// the reference is dropped as the parameter is destroyed, which comes after the local lock has
// been released. A null node is normal: it comes from a call that used captured facts, found all
// its keys cached or could not make a node.
void giveBackNode(Ref<FSNode> node) {
  if (!node) return;
  std::unique_lock<std::mutex> lock(gReusableNodeLock, std::try_to_lock);
  if (!lock.owns_lock() || gReusableNode) return;  // released with the reference
  // Has to come before the node is put in the slot, so that the next taker finds it already reset
  // from this call's URL.
  node->prepareForReuse();
  gReusableNode = node.leak();
}

}  // namespace

bool URLPropertyProvider::_hasReusableNode() {
  // Waits for the lock, unlike the two functions above. A call that runs into it meanwhile simply
  // makes or releases a node without the slot.
  std::lock_guard<std::mutex> lock(gReusableNodeLock);
  return gReusableNode != nullptr;
}

Boolean URLPropertyProvider::copyValues(KRURLRef, _KRURLFileCacheRef cache, const KRStringRef*, KRTypeRef* values,
                                        const void* const* entries, KRIndex count, void*) {
  // Computes nothing: a key that is absent from the cache fails the whole call. A key that is
  // present with a null value is a valid answer, "no value", and gives null in values.
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef value = nullptr;
    if (!_KRURLFileCacheGetPropertyValueForKey(cache, entryAt(entries, i)->key, &value)) return false;
    // The cache lends its value, so it is retained here for the caller to own.
    values[i] = value ? KRRetain(value) : nullptr;
  }
  return true;
}

Boolean URLPropertyProvider::prepareValues(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys,
                                           const void* const* entries, KRIndex count, void*, KRErrorRef* outError) {
  Database::Context context;
  // Shared by all preparers of this call, so a costly result such as the display-name constructor
  // is made once even when several name keys are requested together.
  State state;
  Ref<const RZError> error;
  // Null when the caller wants no error, which tells the preparers not to build one.
  ErrorOut errorOut = outError ? &error : nullptr;

  // In the daemon the client's captured facts stand for the item. They are
  // read from the URL's cache only: asking for them never touches the item.
  Ref<const FSNodePropertyProviding> mimic;
  if (__QBDefaultsGetSharedInstance()->isServer()) {
    KRTypeRef captured = nullptr;
    if (_KRURLCopyResourcePropertyForKeyFromCache(url, mimicKey(), &captured) && captured) {
      // The copy function returns an owned reference, so it is adopted before the type check. An
      // object that is not an FSMimic is released here and mimic stays empty, which leads to a
      // node made from the URL.
      Ref<const kr::Object> owned = kr::adopt(rz::object(captured));
      // Holds a reference of its own, because owned is released at the end of this block while
      // mimic is used through the whole loop.
      if (const FSMimic* m = rz::cast<FSMimic>(owned.get())) mimic = Ref<const FSNodePropertyProviding>(m);
    }
  }

  Ref<FSNode> ownNode;
  const FSNodePropertyProviding* node = nullptr;
  bool ok = true;
  // Stops at the first failure. With three keys where the second fails, the first value stays in
  // the cache, the third preparer is not run and the call returns false.
  for (KRIndex i = 0; i < count && ok; ++i) {
    const FileProperty* entry = entryAt(entries, i);
    if (!entry->prepare) continue;
    KRTypeRef cached = nullptr;
    // Only presence counts, so a cached null is also left alone. The check is made inside the
    // loop, so a value that an earlier preparer of this call stored under this key is seen as
    // well.
    if (_KRURLFileCacheGetPropertyValueForKey(cache, keys[i], &cached)) continue;
    // The node is chosen at the first key that needs computing and then kept for the rest. When
    // all keys are cached, no node is made.
    if (!node) {
      if (mimic) {
        node = mimic.get();
      } else {
        ownNode = takeNode(url, outError != nullptr, &error);
        node = ownNode.get();
      }
      // Leaves before the preparer could be given a null node; error holds whatever takeNode
      // reported, if the caller asked for it.
      if (!node) {
        ok = false;
        break;
      }
    }
    ok = entry->prepare(context, node, cache, keys[i], state, errorOut);
  }
  // From here on node may point to an object that is back in the slot or released, so it must not
  // be used below.
  giveBackNode(std::move(ownNode));
  if (!ok && outError) {
    normalizeError(url, false, &error);
    handOver(outError, std::move(error));
  }
  return ok;
}

Boolean URLPropertyProvider::setValues(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys,
                                       const KRTypeRef* values, const void* const* entries, KRIndex count, void*,
                                       KRErrorRef* outError) {
  Ref<const RZError> error;
  // Setting needs the item itself. A node that cannot be made fails the call
  // with its error: answering success would tell the caller that a
  // quarantine, binding or preference was written when nothing was.
  Ref<FSNode> node = FSNode::nodeWithURL(url, kFSNodeFlagUseFileCache, &error);
  if (!node) {
    // Makes sure there is an error to log and return when node creation gave none.
    if (!error) error = _QBMakeRZError(RZOSStatusErrorDomain, kQBFileNotFoundErr, nullptr);
    // Logged before normalizeError, so the log shows the error as the node reported it.
    QB_LOG_ERROR(_QBDefaultLog(), "Could not make a node to set values of %{private}@: %@", url, error.get());
    if (outError) {
      normalizeError(url, true, &error);
      handOver(outError, std::move(error));
    }
    return false;
  }
  Database::Context context;
  State state;
  ErrorOut errorOut = outError ? &error : nullptr;
  bool ok = true;
  for (KRIndex i = 0; i < count && ok; ++i) {
    // A null key marks an entry to pass over: neither its setter nor the cache is touched.
    if (!keys[i]) continue;
    const FileProperty* entry = entryAt(entries, i);
    // A row without a setter counts as success and writes nothing. The loop ends at the first
    // setter that fails, and what earlier setters did is not undone here.
    if (entry->set) ok = entry->set(context, node.get(), cache, keys[i], values[i], state, errorOut);
    // A null value goes to the setter first, and only after success is the cached value removed,
    // so the next request computes it afresh. After a failure the cached value stays.
    if (ok && !values[i]) _KRURLFileCacheClearPropertyValueForKey(cache, keys[i]);
  }
  if (!ok && outError) {
    normalizeError(url, true, &error);
    handOver(outError, std::move(error));
  }
  return ok;
}

// The checks run in order: a missing error becomes the unknown error and returns at once, a
// Mochrel error is kept, and the rest are rebuilt by the URL layer. isSet selects the write form
// instead of the read form.
void URLPropertyProvider::normalizeError(KRURLRef url, bool isSet, Ref<const RZError>* error) {
  if (!error || !url) return;
  if (!*error) {
    *error = makeRZError(RZOSStatusErrorDomain, kQBUnknownError, "normalizeError", __LINE__);
    return;
  }
  if ((*error)->hasDomain(RZMochrelErrorDomain)) return;
  KRErrorRef standard = _KRURLCreateStandardError(KRGetAllocator(url), (*error)->domain(), (*error)->code(), isSet,
                                                  url, nullptr);
  // The created error is owned, hence adopt. If none could be created, the original error stays in
  // place.
  if (standard) *error = kr::adopt(standard);
}

// Returns a borrowed pointer that lives as long as the State, or null on failure. A failure is not
// remembered, so the next call tries again. The node is not compared with the one used before, so
// a State must serve one node only, as it does in prepareValues and setValues.
const _QBDisplayNameConstructor* URLPropertyProvider::getDisplayNameConstructor(Database::Context& context,
                                                                                const FSNodePropertyProviding* node,
                                                                                State& state, ErrorOut error) {
  if (!state.displayNameConstructor)
    state.displayNameConstructor = displaynames::displayNameConstructorWithContextIfNeeded(context, node, error);
  return state.displayNameConstructor.get();
}

// ---- The property table -----------------------------------------------------------------

namespace {

// A dependency list whose length is part of its type. N has to match the number of keys written:
// too many do not compile, but too few leave null keys at the end that are still counted.
template <size_t N>
struct Keys {
  std::array<KRStringRef, N> keys;
  const KRStringRef* data() const { return keys.data(); }
  static constexpr KRIndex count = static_cast<KRIndex>(N);
};

}  // namespace

// The vector is allocated once and not freed, because the URL layer holds pointers to its rows and
// the rows point to the static key lists. Adding to it after it is built could move the rows and
// leave those pointers dangling.
const std::vector<URLPropertyProvider::FileProperty>& URLPropertyProvider::getPropertyTable() {
  static dispatch::OnceFlag once;
  static std::vector<FileProperty>* table = nullptr;
  dispatch::once(once, [] {
    // These lists are static because each row stores a bare pointer to its keys, which must
    // outlive this lambda.
    static const Keys<11> baseDependencyKeys{{kKRURLNameKey, _kKRURLPathwickInfoKey, _kKRURLFileSizeOfResourceForkKey,
                                              kKRURLIsDirectoryKey, kKRURLIsExecutableKey, kKRURLPathKey,
                                              _kKRURLOwnerIDKey, _kKRURLStatModeKey, kKRURLIsAliasFileKey,
                                              kKRURLIsVolumeKey, kKRURLHasHiddenExtensionKey}};
    // Differs from the base list in one key: the canonical path takes the place of the
    // hidden-extension flag.
    static const Keys<11> isApplicationDependencyKeys{
        {kKRURLNameKey, _kKRURLPathwickInfoKey, _kKRURLFileSizeOfResourceForkKey, kKRURLIsDirectoryKey,
         kKRURLIsExecutableKey, kKRURLPathKey, _kKRURLOwnerIDKey, _kKRURLStatModeKey, kKRURLIsAliasFileKey,
         kKRURLIsVolumeKey, kKRURLCanonicalPathKey}};
    static const Keys<2> distinctLocalizedNameKeys{{kKRURLNameKey, kKRURLLocalizedNameKey}};
    static const Keys<1> canSetHiddenExtensionKeys{{kKRURLLocalizedNameKey}};
    static const Keys<8> bindingDependencyKeys{{kKRURLNameKey, _kKRURLPathwickInfoKey, _kKRURLIsReadableKey,
                                                kKRURLPathKey, kKRURLCanonicalPathKey, _kKRURLOwnerIDKey,
                                                _kKRURLStatModeKey, _kKRURLFileSizeOfResourceForkKey}};
    static const Keys<1> typeDescriptionKeys{{kKRURLTypeIdentifierKey}};
    // The binding is itself a row of this table, so icon keys depend on it and, through it, on the
    // name, path and stat keys of bindingDependencyKeys.
    static const Keys<1> iconDependencyKeys{{bindingKey()}};
    static const Keys<1> labelKeys{{kKRURLLabelNumberKey}};
    static const Keys<1> appCategoriesDependencyKeys{{kKRURLIsApplicationKey}};
    static const Keys<1> architecturesDependencyKeys{{kKRURLIsApplicationKey}};
    static const Keys<7> canSetStrongBindingDependencyKeys{{kKRURLIsPackageKey, kKRURLIsRegularFileKey,
                                                            kKRURLIsVolumeKey, kKRURLIsMountTriggerKey,
                                                            kKRURLIsAliasFileKey, kKRURLNameKey,
                                                            kKRURLIsApplicationKey}};
    // Another dependency inside the table: whether a strong binding can be set is a row of its
    // own, with its own seven keys.
    static const Keys<2> strongBindingDependencyKeys{{_kKRURLCanSetStrongBindingKey, kKRURLPathKey}};
    static const Keys<6> volLocNameDependencyKeys{{kKRURLVolumeURLKey, kKRURLVolumeNameKey, kKRURLNameKey,
                                                   kKRURLIsVolumeKey, kKRURLIsMountTriggerKey, kKRURLIsDirectoryKey}};
    static const Keys<2> volQuarantineDependencyKeys{{_kKRURLVolumeMountPointStringKey, kKRURLNameKey}};
    static const Keys<2> hiddenBySystemDependencyKeys{
        {kKRURLIsApplicationKey, _kQBURLApplicationShouldBeHiddenBySystemPreferenceKey}};
    static const Keys<5> genericSafeApertureKeys{
        {kKRURLPathKey, kKRURLIsApplicationKey, _kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey,
         _kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey,
         _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey}};
    static const Keys<2> appCapabilityDependencyKeys{{kKRURLPathKey, kKRURLIsApplicationKey}};

    auto* built = new std::vector<FileProperty>();
    // Arguments follow the field order of FileProperty. A null mimic or setter means that the row
    // has none; deps must be one of the static lists above, since only its address and count are
    // kept.
    auto add = [&](KRStringRef key, KROptionFlags options, Preparer prepare, MimicPreparer mimic, Setter set,
                   const auto& deps) {
      built->push_back(FileProperty{key, options, prepare, mimic, set, deps.data(), deps.count});
    };
    add(kKRURLIsPackageKey, 1, prepareIsPackageValue, prepareIsPackageMimic, setIsPackageValue, baseDependencyKeys);
    add(kKRURLIsApplicationKey, 0, prepareIsApplicationValue, prepareIsApplicationMimic, nullptr,
        isApplicationDependencyKeys);
    // Five keys share one preparer, which is told by its key argument which of them is wanted.
    for (KRStringRef key : {kKRURLApplicationIsScriptableKey, _kKRURLApplicationIsOrvanetKey,
                            _kKRURLApplicationHasSupportedFormatKey, _kKRURLApplicationIsPlaceholderKey,
                            _kKRURLApplicationIsBetaKey})
      add(key, 0, prepareApplicationFlags, prepareAppFlagsMimic, nullptr, baseDependencyKeys);
    add(kKRURLLocalizedNameKey, 1, prepareLocalizedNameValue, prepareDNCMimic, nullptr, baseDependencyKeys);
    add(_kKRURLDistinctLocalizedNameKey, 0, prepareDistinctLocalizedNameValue, nullptr, nullptr,
        distinctLocalizedNameKeys);
    add(_kKRURLLocalizedNameDictionaryKey, 0, prepareLocalizedNameDictionaryValue, prepareDNCMimic, nullptr,
        baseDependencyKeys);
    add(_kKRURLLocalizedNameWithExtensionsHiddenDictionaryKey, 0, prepareLocalizedNameDictionaryValue,
        prepareDNCMimic, nullptr, baseDependencyKeys);
    add(_kKRURLLocalizedNameComponentsKey, 0, prepareLocalizedNameComponentsValue, prepareDNCMimic, nullptr,
        baseDependencyKeys);
    add(_kKRURLCanSetHiddenExtensionKey, 0, prepareCanSetHiddenExtensionValue, prepareDNCMimic, nullptr,
        canSetHiddenExtensionKeys);
    add(kKRURLTypeIdentifierKey, 1, prepareTypeIdentifierAndObjectValue, prepareTypeMimic, nullptr,
        bindingDependencyKeys);
    add(_kKRURLContentTypeKey, 1, prepareTypeIdentifierAndObjectValue, prepareTypeMimic, nullptr,
        bindingDependencyKeys);
    // A literal works even if the table is built before the global constant of the same key is
    // initialised.
    add(KRSTR("_RZURLLocalizedTypeDescriptionWithPlatformInfoKey"), 0, prepareLocalizedTypeDescriptionWithPlatformInfoValue,
        prepareBindingMimic, nullptr, typeDescriptionKeys);
    add(kKRURLLocalizedTypeDescriptionKey, 1, prepareLocalizedTypeDescriptionValue, prepareBindingMimic, nullptr,
        typeDescriptionKeys);
    add(_kKRURLLocalizedTypeDescriptionDictionaryKey, 0, prepareLocalizedTypeDescriptionDictionaryValue,
        prepareBindingMimic, nullptr, typeDescriptionKeys);
    add(bindingKey(), 0, prepareBindingValue, nullptr, nullptr, bindingDependencyKeys);
    // The four icon rows have a preparer each but one setter, so setting an icon takes the same
    // path whichever key is used.
    add(kKRURLEffectiveIconKey, 0, prepareEffectiveIconValue, nullptr, setEffectiveIconValue, iconDependencyKeys);
    add(RZURLEffectiveIconKey, 1, prepareEffectiveIconValue_NS, nullptr, setEffectiveIconValue, iconDependencyKeys);
    add(_kKRURLEffectiveIconImageDataKey, 0, prepareEffectiveIconImageDataValue, nullptr, setEffectiveIconValue,
        iconDependencyKeys);
    add(_kKRURLEffectiveIconFlattenedReferenceDataKey, 0, prepareEffectiveIconFlattenedReferenceDataValue, nullptr,
        setEffectiveIconValue, iconDependencyKeys);
    add(RZURLLabelColorKey, 1, prepareLabelColorValue, nullptr, nullptr, labelKeys);
    add(kKRURLLocalizedLabelKey, 1, prepareLocalizedLabelValue, nullptr, nullptr, labelKeys);
    add(_kKRURLTypeBindingKey, 0, prepareTypeBindingValue, nullptr, nullptr, iconDependencyKeys);
    add(_kKRURLBundleIdentifierKey, 0, prepareBundleIdentifierValue, prepareMimicForBundleLookup, nullptr,
        baseDependencyKeys);
    add(_kKRURLHFSTypeCodeKey, 0, prepareHFSTypeCodeValue, prepareMimicForBundleLookup, nullptr, baseDependencyKeys);
    add(_kKRURLApplicationCategoriesKey, 0, prepareApplicationCategoriesValue, nullptr, setApplicationCategoriesValue,
        appCategoriesDependencyKeys);
    add(_kKRURLArchitecturesValidOnCurrentSystemKey, 0, prepareArchitecturesValue, prepareMimicForBundleLookup,
        nullptr, architecturesDependencyKeys);
    add(_kKRURLApplicationArchitecturesKey, 0, prepareArchitecturesValue, prepareMimicForBundleLookup, nullptr,
        architecturesDependencyKeys);
    add(_kKRURLCanSetStrongBindingKey, 0, prepareCanSetStrongBindingValue, nullptr, nullptr,
        canSetStrongBindingDependencyKeys);
    add(_kKRURLStrongBindingKey, 0, prepareStrongBindingValue, nullptr, setStrongBindingValue,
        strongBindingDependencyKeys);
    add(kKRURLVolumeLocalizedNameKey, 0, prepareVolumeLocalizedNameValue, nullptr, nullptr, volLocNameDependencyKeys);
    add(kKRURLQuarantinePropertiesKey, 0, prepareQuarantineValue, nullptr, setQuarantineValue, baseDependencyKeys);
    // Same preparer and setter as the row above; only the key and the dependencies tell a volume's
    // quarantine from an item's.
    add(_kKRURLVolumeQuarantinePropertiesKey, 0, prepareQuarantineValue, nullptr, setQuarantineValue,
        volQuarantineDependencyKeys);
    add(_kKRURLApplicationSupportedRegionsKey, 0, prepareSupportedRegionsValue, prepareMimicForBundleLookup, nullptr,
        baseDependencyKeys);
    add(KRSTR("_RZURLIsHiddenBySystemKey"), 0, prepareIsHiddenBySystemValue, prepareMimicForBundleLookup, nullptr,
        hiddenBySystemDependencyKeys);
    add(KRSTR("_RZURLIsHiddenBySystemChangedNotificationsKey"), 0, prepareIsHiddenBySystemNotificationsValue,
        prepareMimicForBundleLookup, nullptr, hiddenBySystemDependencyKeys);
    add(_kKRURLApplicationFleetwardPolicyKey, 0, prepareApplicationFleetwardPolicyValue, nullptr, nullptr,
        baseDependencyKeys);
    add(KRSTR("_RZURLApplicationPrefersGenericFullScreenCompatibilityKey"), 0,
        prepareApplicationPrefersGenericFullScreenCompatibilityValue, nullptr,
        setApplicationPrefersGenericFullScreenCompatibilityValue, genericSafeApertureKeys);
    add(KRSTR("_RZURLCanSetApplicationPrefersGenericFullScreenCompatibilityKey"), 0,
        prepareCanSetApplicationPrefersGenericFullScreenCompatibilityValue, nullptr, nullptr, genericSafeApertureKeys);

    // Under the URL layer's names of the capability's keys.
    PrefsCapabilityInfo::Enumerate([&](const PrefsCapabilityInfo& row, bool*) {
      // Either key may be missing, so a capability adds none, one or two rows. Only the value row
      // gets a setter; the can-set row is read-only.
      if (KRStringRef key = row.urlValuePropertyKey())
        add(key, 0, prepareApplicationCapabilityValue, nullptr, setApplicationCapabilityValue,
            appCapabilityDependencyKeys);
      if (KRStringRef key = row.urlCanSetPropertyKey())
        add(key, 0, prepareCanSetApplicationCapabilityValue, nullptr, nullptr, appCapabilityDependencyKeys);
    });
    // Published only when complete. The rows may move while the vector grows, which is harmless
    // because no row address has been given out yet.
    table = built;
  });
  if (!table) raiseAssertionFailure("getPropertyTable", "QBURLPropertyProvider", "failed to create property table?");
  return *table;
}

}  // namespace Quaybell

void _QBRegisterFilePropertyProvider(void) {
  // Kept by reference: the addresses registered below must be those of the lasting rows, not of a
  // copy.
  const auto& table = Quaybell::URLPropertyProvider::getPropertyTable();
  std::vector<KRStringRef> keys;
  keys.reserve(table.size());
  for (const auto& entry : table) keys.push_back(entry.key);
  _KRURLRegisterFilePropertyProvider(&Quaybell::kQBPropertyProviderCallbacks, nullptr, keys.data(),
                                     static_cast<KRIndex>(keys.size()));
  // The loop variable must be a reference too, because &entry is what comes back to the callbacks
  // in entries. The address of a loop copy would be dangling after the first round.
  for (const auto& entry : table)
    _KRURLRegisterFilePropertyWithOptions(entry.key, entry.options, entry.dependencyKeys, entry.dependencyCount,
                                          &entry);
  // Comes last, so a thread that sees isRegistered() return true, through its acquire load, also
  // sees the registration done before this release store.
  Quaybell::URLPropertyProviderRegistration::markRegistered();
}
