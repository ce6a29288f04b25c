// The preferred architecture and the pointer-authentication key state of an
// application: two preferences of Quaybell::PrefsStorage, and their exported
// functions.
#include "Quaybell/settings/QBArchitecturePreference.h"

#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBImmortal.h"
#include "base/QBPlatformQueries.h"
#include "filesystem/FSNode.h"
#include "Quaybell/tables/QBBundleArchitectures.h"
#include "settings/QBPrefsStorage.h"
#include "settings/QBSettingsSupport.h"

namespace Quaybell {

namespace {

// The read, the write and the set of self-settable keys below all take their key from here, so
// they cannot drift apart.
KRStringRef keyStateKey() { return KRSTR("_QBKeyStatePreference"); }

// The keys an application may set for itself, made once.
constinit Immortal<kr::Ref<KRSetRef>> gSelfSettableKeys{[] {
  // The type callbacks make the set compare keys by equality rather than by pointer, so an equal
  // string built elsewhere still matches.
  const void* keys[] = {keyStateKey()};
  return kr::adopt(KRSetCreate(nullptr, keys, 1, &kKRTypeSetCallBacks));
}};

// The comparison is exact and case-sensitive: "ppc64" is obsolete, while "x86_64" or any unlisted
// name is not.
bool isObsoleteArchitecture(KRStringRef name) {
  const std::string_view text = kr::utf8(name);
  return text == "i386" || text == "ppc" || text == "ppc64";
}

// "QBForceTovarin" of the user's global domain, read at every request.
bool forcedToX86_64() { return platform::preferenceBool(".GlobalPreferences", KRSTR("QBForceTovarin")).value_or(false); }

}  // namespace

// Builds one key per architecture, so choices made for different processors are stored side by
// side: "arm64" gives "Architectures for arm64", and a null name gives "Architectures for
// UNKNOWN".
kr::Ref<KRStringRef> PrefsStorage::architectureKeyFor(KRStringRef architecture) {
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("Architectures for %@"),
                                            architecture ? architecture : KRSTR("UNKNOWN")));
}

// The key is built on the first call and kept by the function's static, whose initialization is
// thread-safe. Callers borrow the result and must not release it. If the architecture is unknown
// at that first call, the fault is logged once and the UNKNOWN key serves for the rest of the
// process.
KRStringRef PrefsStorage::_GetCurrentArchitectureKey() {
  static const kr::Ref<KRStringRef> key = [] {
    KRStringRef architecture = _QBGetCPUArchitecture();
    if (!architecture) QB_LOG_FAULT(_GetLog(), "Unknown architecture for current system!");
    return architectureKeyFor(architecture);
  }();
  return key.get();
}

// Reads the string stored under this machine's architecture key, drops it if it names an obsolete
// architecture, and lets the forced x86_64 setting win over either outcome. A result can therefore
// come back together with a filled error, so callers must test the result first.
kr::Ref<KRStringRef> PrefsStorage::getPreferredArchitecture(const FSNode* node, ErrorOut error) {
  kr::Ref<KRTypeRef> value = getValueForNode(_GetCurrentArchitectureKey(), node, RZClass::string(), error);
  kr::Ref<KRStringRef> architecture(settings::asString(value.get()));
  if (architecture && isObsoleteArchitecture(architecture.get())) {
    QB_LOG_DEBUG(_GetLog(), "Obsolete architecture preference %{public}@ detected for %{private}@. Ignoring.",
                 architecture, node);
    // The read itself succeeded, so without this status the caller would get null and no reason
    // for it.
    if (error) *error = settings::statusError(kQBDataUnavailableErr, __PRETTY_FUNCTION__, __LINE__);
    architecture = nullptr;
  }
  // The override answers whatever was stored; an error set above stays.
  if (forcedToX86_64()) return kr::Ref<KRStringRef>(KRSTR("x86_64"));
  return architecture;
}

// The name is stored as given. Obsolete names are filtered when getPreferredArchitecture reads
// them back, not here.
bool PrefsStorage::setPreferredArchitecture(const FSNode* node, KRStringRef architecture, ErrorOut error) {
  return setValueForNode(_GetCurrentArchitectureKey(), node, architecture, error);
}

// A null key is answered false before it can reach the set lookup.
bool PrefsStorage::preferenceKeyMayBeSelfSet(KRStringRef key) {
  return key && KRSetContainsValue(gSelfSettableKeys->get(), key);
}

// The result has three states: nullopt when no number could be read for the node, otherwise the
// stored true or false. Callers must not treat nullopt as false.
std::optional<bool> PrefsStorage::getPointerKeysEnabledPreferenceForNode(const FSNode* node, ErrorOut error) {
  kr::Ref<KRTypeRef> value = getValueForNode(keyStateKey(), node, RZClass::number(), error);
  if (!value) return std::nullopt;
  return _QBGetBooleanFromKRType(value.get()) != 0;
}

// Goes from this process's own audit token to its bundle URL, then to a node, then to the per-node
// read. Each step that fails ends in nullopt.
std::optional<bool> PrefsStorage::getPointerKeysEnabledPreferenceForCurrentApplication(ErrorOut error) {
  kr::Ref<KRURLRef> application = kr::adopt(_QBCopyBundleURLForAuditToken(_QBGetAuditTokenForSelf(), true));
  if (!application) {
    if (error) *error = settings::statusError(kQBProcessNotFoundErr, __PRETTY_FUNCTION__, __LINE__);
    return std::nullopt;
  }
  kr::Ref<FSNode> node = FSNode::nodeWithURL(application.get(), 0, error);
  if (!node) return std::nullopt;
  return getPointerKeysEnabledPreferenceForNode(node.get(), error);
}

// Unlike setPreferredArchitecture, this does not write through setValueForNode. It sends the
// change through source_, and no node is passed along.
bool PrefsStorage::setPointerKeysEnabledPreferenceForCurrentApplication(bool enabled, ErrorOut error) {
  if (!source_.clientWithDaemon()) {
    QB_LOG_ERROR(_GetLog(), "We must be not qbd, but have qbd available, to set key state preferences for the current app!");
    if (error) *error = settings::statusError(kQBParamErr, __PRETTY_FUNCTION__, __LINE__, "invalid input parameters");
    return false;
  }
  if (!source_.sendChangeForCallingApplication(settings::booleanObject(enabled), keyStateKey(), error)) return false;
  // Reached only after the change was sent; a failed send returns earlier and leaves this store
  // unmarked.
  _setNeedsUpdate();
  return true;
}

}  // namespace Quaybell

using Quaybell::PrefsStorage;

// The error is collected locally and handed out only when there is no architecture. An error left
// behind by an ignored obsolete value thus stays hidden when x86_64 is forced.
KRStringRef _QBCopyArchitecturePreferenceForApplicationURL(KRURLRef applicationURL, kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> architecture;
  if (kr::Ref<FSNode> node = FSNode::nodeWithURL(applicationURL, 0, &error))
    architecture = PrefsStorage::GetShared().getPreferredArchitecture(node.get(), &error);
  if (!architecture && outError) *outError = error;
  // Gives up the reference without releasing it, so the caller owns the returned string.
  return architecture.leak();
}

// If the URL yields no node, the store is not touched and the error from the node lookup is the
// one reported.
Boolean _QBSetArchitecturePreferenceForApplicationURL(KRURLRef applicationURL, KRStringRef architecture,
                                                      kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(applicationURL, 0, &error);
  const bool succeeded = node && PrefsStorage::GetShared().setPreferredArchitecture(node.get(), architecture, &error);
  if (!succeeded && outError) *outError = error;
  return succeeded;
}

// Any nonzero Boolean counts as enabled.
Boolean _QBSetPointerAuthKeyStatePreferenceForCurrentApplication(Boolean enabled, kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  const bool succeeded = PrefsStorage::GetShared().setPointerKeysEnabledPreferenceForCurrentApplication(enabled != 0, &error);
  if (!succeeded && outError) *outError = error;
  return succeeded;
}

// The return value tells whether a preference was found, not what it is. On false, outEnabled is
// left untouched, so a caller must check the result before using it.
Boolean _QBGetPointerAuthKeyStatePreferenceForCurrentApplication(Boolean* outEnabled, kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  std::optional<bool> enabled = PrefsStorage::GetShared().getPointerKeysEnabledPreferenceForCurrentApplication(&error);
  if (!enabled) {
    if (outError) *outError = error;
    return false;
  }
  if (outEnabled) *outEnabled = *enabled;
  return true;
}
