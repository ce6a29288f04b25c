// QBSpecialDisplayNames.cpp — names no file system or string table gives:
// cloud containers, placeholders, data containers, unregistered bundle
// types, applications by their paths, and the test rig's suffix.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBUnregisteredPersonality.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBDataContainerPersonality.h"
#include "Quaybell/urlproperties/QBDisplayNames.h"
#include "filesystem/FSNode.h"
#include "urlproperties/QBDisplayNameConstructor.h"
#include "urlproperties/QBDisplayNameSources.h"

using kr::Ref;

namespace {

// A function of an optional library, looked up by name once per process;
// its absence is remembered too.
template <class Function>
Function lookUpOnce(std::atomic<void*>& slot, std::atomic<bool>& looked, const char* name) {
  // The acquire load pairs with the release store below: a thread that sees looked as true also
  // sees the slot's pointer. Two threads may both do the lookup at first, but they store the same
  // answer.
  if (!looked.load(std::memory_order_acquire)) {
    // The slot must be filled before looked is set. In the other order a thread could take the
    // initial null for a missing library.
    slot.store(dlsym(RTLD_DEFAULT, name), std::memory_order_relaxed);
    looked.store(true, std::memory_order_release);
  }
  return reinterpret_cast<Function>(slot.load(std::memory_order_relaxed));
}

using ContainerNameFunction = KRStringRef (*)(KRURLRef url, KRStringRef localization);
using FaultNameFunction = KRStringRef (*)(KRURLRef url);

ContainerNameFunction containerNameFunction() {
  // Each symbol needs its own pair of statics. The two functions have different types, and a
  // shared slot would return one as the other.
  static std::atomic<void*> slot{nullptr};
  static std::atomic<bool> looked{false};
  return lookUpOnce<ContainerNameFunction>(slot, looked, "KQCopyDisplayNameForContainerAtURL");
}

FaultNameFunction faultNameFunction() {
  static std::atomic<void*> slot{nullptr};
  static std::atomic<bool> looked{false};
  return lookUpOnce<FaultNameFunction>(slot, looked, "KQCopyRepresentedFileNameForFaultFileURL");
}

Ref<KRStringRef> ownedStringOrNone(KRStringRef owned) {
  // Adopted before the type check, so an object of the wrong type is released on the way out and
  // does not leak.
  Ref<KRStringRef> value = kr::adopt(owned);
  if (value && KRGetTypeID(value.get()) != KRStringGetTypeID()) return nullptr;
  return value;
}

bool equalIgnoringCase(KRStringRef a, KRStringRef b) {
  // Null on either side counts as unequal. The unregistered-bundle code relies on this when it has
  // no base name.
  return a && b && KRStringCompare(a, b, kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

bool containsSubstring(KRStringRef string, const char* text) {
  return kr::utf8(string).find(text) != std::string_view::npos;
}

}  // namespace

Ref<KRStringRef> _QBDNCDeletingPathExtension(KRStringRef name) {
  KRRange primary;
  _KRGetPathExtensionRangesFromPathComponent(name, &primary, nullptr);
  // Without an extension the name itself comes back with a new reference, so the caller owns the
  // result in both cases.
  if (primary.location == kKRNotFound || primary.length == 0) return Ref<KRStringRef>(name);
  // The range starts after the dot, so one more character is dropped. For "Report.txt" it starts
  // at 7, and the first 6 characters give "Report".
  return kr::adopt(KRStringCreateWithSubstring(nullptr, name, KRRangeMake(0, primary.location - 1)));
}

Ref<KRStringRef> _QBGetKQDisplayNameForContainerNode(const FSNodePropertyProviding* node,
                                                     KRArrayRef preferredLocalizations) {
  if (!node || !node->isDirectory()) return nullptr;
  Ref<KRStringRef> name = node->nameWithError(nullptr);
  // The name is checked before the library is consulted, so ordinary folders cost no further
  // lookup. A "~" anywhere in the name qualifies, while "Desktop" and "Documents" must match
  // whole, in any case.
  if (!name || !(containsSubstring(name.get(), "~") || equalIgnoringCase(name.get(), KRSTR("Desktop")) ||
                 equalIgnoringCase(name.get(), KRSTR("Documents"))))
    return nullptr;
  const ContainerNameFunction function = containerNameFunction();
  if (!function) return nullptr;
  // A null array counts as empty, which leads straight to the call without a localization.
  const KRIndex count = preferredLocalizations ? KRArrayGetCount(preferredLocalizations) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    auto localization = static_cast<KRStringRef>(KRArrayGetValueAtIndex(preferredLocalizations, i));
    // Preference order decides: the first localization that gives a string wins, and results of
    // another type are passed over like null.
    if (Ref<KRStringRef> found = ownedStringOrNone(function(node->URL(), localization))) return found;
  }
  return ownedStringOrNone(function(node->URL(), nullptr));
}

Ref<KRStringRef> _QBGetKQDisplayNameForSideFaultFileNode(const FSNodePropertyProviding* node) {
  // Other nodes are turned away before the optional function is looked up. Null therefore means
  // either not a side fault or no name to be had.
  if (!node || !node->isSideFault()) return nullptr;
  const FaultNameFunction function = faultNameFunction();
  return function ? ownedStringOrNone(function(node->URL())) : nullptr;
}

Ref<KRDictionaryRef> _QBDNCGetDisplayNameForDataContainerNodeCommon(QBContext* context,
                                                                   const FSNodePropertyProviding* node) {
  // The personality is read from the item itself: a live node only.
  const FSNode* live = dynamic_cast<const FSNode*>(node);
  // Both tests are needed: the cast supplies the concrete node that the call below takes, and
  // reading the personality needs IO. A null node fails the cast, so canIssueIO is not reached.
  if (!live || !node->canIssueIO()) return nullptr;
  // KRSetCreate takes an array of pointers, and the address of this variable serves as an array of
  // one. The set limits the request to the entry read below.
  const void* key = KRSTR("name");
  Ref<KRSetRef> keys = kr::adopt(KRSetCreate(nullptr, &key, 1, &kKRTypeSetCallBacks));
  Ref<KRDictionaryRef> info = kr::adopt(_QBDataContainerPersonalityGetInfoInternal(context, live, keys.get(), nullptr));
  KRTypeRef names = info ? KRDictionaryGetValue(info, KRSTR("name")) : nullptr;
  if (!names || KRGetTypeID(names) != KRDictionaryGetTypeID()) return nullptr;
  // names is borrowed from info, which is released on return. The new Ref retains it so that it
  // outlives its container.
  return Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(names));
}

Ref<KRStringRef> _QBBundleGetDisplayNameForNodeWithUnregisteredBundleType(QBContext* context,
                                                                          const FSNodePropertyProviding* node,
                                                                          KRStringRef extension,
                                                                          Ref<const RZError>* outError) {
  // Collects the error of whichever step fails, and is handed out only if no name results.
  Ref<const RZError> error;
  Ref<KRStringRef> result;
  const FSNode* live = dynamic_cast<const FSNode*>(node);
  // A null node, or one that is not an FSNode, gives a null live pointer and skips the whole
  // block.
  if (live && _QBBundleNodeHasUnregisteredPersonality(context, node, nullptr, nullptr)) {
    Ref<KRDictionaryRef> info = live->bundleInfoDictionaryWithError(&error);
    KRTypeRef displayName = info ? KRDictionaryGetValue(info, KRSTR("KRBundleDisplayName")) : nullptr;
    if (displayName && KRGetTypeID(displayName) == KRStringGetTypeID()) {
      Ref<KRStringRef> name = node->nameWithError(&error);
      // With the display name "Foo", a file called "foo.bundle" has the base "foo" and goes on to
      // localization. Renamed to "Bar.bundle" it no longer matches, and the function gives no
      // name.
      Ref<KRStringRef> base = name ? _QBDNCDeletingPathExtension(name.get()) : nullptr;
      // A bundle whose file name the user changed keeps its file-system name.
      if (equalIgnoringCase(base.get(), static_cast<KRStringRef>(displayName))) {
        const Quaybell::DisplayNameLocalizer& localizer = Quaybell::displayNameLocalizer();
        // The hook entries return owned objects, hence the adopt on both results.
        Ref<KRArrayRef> preferred = kr::adopt(localizer.preferredLocalizationsForNode(node));
        Ref<KRStringRef> localized =
            kr::adopt(localizer.nodeBundleLocalizedString(node, KRSTR("KRBundleDisplayName"), preferred.get()));
        // The base name was compared without its extension, so a caller that wants one shown
        // passes it in and it is joined to the localized name. With a null extension the localized
        // name stands alone.
        if (localized && extension)
          result = _QBDisplayNameConstructor::concatenateBaseName(localized.get(), extension);
        else
          result = localized;
      }
    }
  }
  // outError is left untouched on success. On failure an error from an earlier step is preferred;
  // cases that raise none, such as a renamed bundle, report kQBDataUnavailableErr.
  if (!result && outError)
    *outError = error ? error : _QBMakeRZError(RZOSStatusErrorDomain, kQBDataUnavailableErr, nullptr);
  return result;
}

bool _QBDNCGetBundleClass(Quaybell::Database::Context& context, const FSNodePropertyProviding* node,
                          QBBundleClass* outClass, Ref<const RZError>* outError) {
  // The conversion gives the context pointer, or null when there is none to be had, and the reason
  // is then in context.error().
  QBContext* opened = context;
  if (!opened) {
    if (outError) *outError = Ref<const RZError>(context.error());
    return false;
  }
  // The class is optional. True means that the context was available, whether or not the class was
  // asked for.
  if (outClass) *outClass = _QBGetBundleClassForNode(opened, node);
  return true;
}

// ---- Names from paths ------------------------------------------------------------

Ref<KRStringRef> copyLastPathComponentRemovingSuffix(KRStringRef path, KRStringRef suffix) {
  if (!path) return nullptr;
  const std::string_view text = kr::utf8(path);
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  // In "/Applications/Foo.app/" the trailing slash is dropped, so end is 21. The search back from
  // 20 finds the slash at 13, and the component starts at 14: "Foo.app". For "/" end becomes 0 and
  // the slash found is not below it, so the component is empty and the result null.
  const size_t slash = text.rfind('/', end == 0 ? 0 : end - 1);
  const size_t start = (slash == std::string_view::npos || slash >= end) ? 0 : slash + 1;
  std::string_view component = text.substr(start, end - start);
  if (suffix) {
    const std::string_view cut = kr::utf8(suffix);
    // Strictly longer, so a component that is nothing but the suffix, such as ".app", is kept and
    // does not become empty.
    if (component.size() > cut.size()) {
      Ref<KRStringRef> tail = kr::makeString(component.substr(component.size() - cut.size()));
      // Case is ignored, so "Foo.APP" also becomes "Foo".
      if (equalIgnoringCase(tail.get(), suffix)) component.remove_suffix(cut.size());
    }
  }
  if (component.empty()) return nullptr;
  return kr::makeString(component);
}

KRStringRef CopyAndConstructAppropriateDisplayName(KRStringRef bundlePath, KRStringRef executablePath) {
  Ref<KRStringRef> name;
  if (bundlePath) name = copyLastPathComponentRemovingSuffix(bundlePath, KRSTR(".app"));
  // The executable's path serves when there is no bundle path or when it has no last component, as
  // with "/". Nothing is cut from its name.
  if (!name && executablePath) name = copyLastPathComponentRemovingSuffix(executablePath, nullptr);
  // The caller owns the returned string, as GenerateAppropriateDisplayName shows by adopting it.
  return name.leak();
}

Boolean GenerateAppropriateDisplayName(KRMutableDictionaryRef info) {
  if (!info) return false;
  auto stringAt = [&](KRStringRef key) -> KRStringRef {
    KRTypeRef value = KRDictionaryGetValue(info, key);
    return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
  };
  // An existing string is kept. A value of another type counts as missing and is replaced once a
  // name can be formed from the paths.
  if (stringAt(KRSTR("QBDisplayName"))) return true;
  Ref<KRStringRef> name = kr::adopt(
      CopyAndConstructAppropriateDisplayName(stringAt(KRSTR("QBBundlePath")), stringAt(KRSTR("KRBundleExecutablePath"))));
  if (name) KRDictionarySetValue(info, KRSTR("QBDisplayName"), name.get());
  // Read back from the dictionary, so true means that a string is really there, and false that
  // neither path gave a name.
  return stringAt(KRSTR("QBDisplayName")) != nullptr;
}

// ---- The test rig's suffix -----------------------------------------------------------

Ref<KRStringRef> _QBDisplayNameConstructor::suffixForRemoteVettrigs() {
  // Outside the test rig the variable is not even read, so a stray setting cannot alter displayed
  // names.
  if (!__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure()) return nullptr;
  const char* value = kr::environment::value("QB_SUFFIX_FOR_REMOTE_VETTRIGS");
  return value ? kr::makeString(value) : nullptr;
}

void _QBDisplayNameConstructor::setSuffixForRemoteVettrigs(KRStringRef suffix) {
  // Outside the rig the call has no effect. Inside it, a suffix overwrites any earlier one, and
  // null removes the variable.
  if (!__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure()) return;
  // The rig calls this before other threads read the environment.
  if (suffix)
    setenv("QB_SUFFIX_FOR_REMOTE_VETTRIGS", std::string(kr::utf8(suffix)).c_str(), 1);
  else
    unsetenv("QB_SUFFIX_FOR_REMOTE_VETTRIGS");
}
