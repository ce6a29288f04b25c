// QBDisplayNameFactories.cpp — the fixed order of name sources, for one
// localization and for all.
#include "urlproperties/QBDisplayNameFactories.h"

#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRBundleLocalizations.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/registration/QBUnregisteredPersonality.h"
#include "Quaybell/security/QBAppTranslocationResult.h"
#include "Quaybell/tables/QBBundleNames.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "binding/QBKindStringServices.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSNode.h"
#include "urlproperties/QBDisplayNameSources.h"
#include "urlproperties/QBBodies.h"

using kr::Ref;

namespace Quaybell::displaynames {

namespace {

constexpr uint32_t kFindOrRegisterOption = 0x2000000;
// The value of EIO. It reports the cases below where a name could be had only by reading files and
// the node is not allowed to do I/O.
constexpr int kPOSIXInputOutputError = 5;
// Compared with the whole node name, extension included and case-sensitively, and used only for
// nodes of the canned-search class.
constexpr const char* kRecentDocumentsBundleName = "myDocuments.cannedSearch";

// The error slot is optional, so callers may pass null and still rely on the null result to see
// the failure. Any cause already in the slot is replaced.
void fail(ErrorOut error, Ref<const RZError> cause) {
  if (error) *error = std::move(cause);
}

void failForIO(ErrorOut error, const char* description) {
  if (error) *error = RZError::errorWithDomain(RZPOSIXErrorDomain, kPOSIXInputOutputError, description);
}

// Meant for use right after the lazy context yielded no QBContext. If the context recorded no
// cause of its own, a general data-unavailable status stands in, so the caller does not get a null
// result with an empty error.
void failWithContextError(ErrorOut error, LazyContext& context) {
  const RZError* cause = context.error();
  fail(error, cause ? Ref<const RZError>(cause) : _QBMakeRZError(RZOSStatusErrorDomain, kQBDataUnavailableErr, nullptr));
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// The type check must come before the static cast, because dictionary and resource values arrive
// untyped. Null and values of other types both give null, so callers need one test for both.
Ref<KRStringRef> stringValue(KRTypeRef value) {
  return isString(value) ? Ref<KRStringRef>(static_cast<KRStringRef>(value)) : nullptr;
}

// The request may cause I/O. A value that is there but is not a string counts as a failure too,
// with its own error, because the node's call reported success and set none.
Ref<KRStringRef> volumeName(const FSNodePropertyProviding* node, ErrorOut error) {
  Ref<const kr::Object> value;
  if (!node->getResourceValue(&value, RZURLVolumeNameKey, kFSNodeResourceValueAllowIO, error)) return nullptr;
  Ref<KRStringRef> name = stringValue(value.get());
  if (!name) fail(error, _QBMakeRZError(RZOSStatusErrorDomain, kQBDataUnavailableErr, nullptr));
  return name;
}

// The node's extension as its name has it: the node's own answer is
// lower-cased, while names are built with the extension they show.
Ref<KRStringRef> extensionAsNamed(const FSNodePropertyProviding* node, ErrorOut error) {
  Ref<KRStringRef> extension = node->extensionWithError(error);
  if (!extension || KRStringGetLength(extension.get()) == 0) return extension;
  Ref<KRStringRef> name = node->nameWithError(nullptr);
  KRRange primary = KRRangeMake(kKRNotFound, 0);
  if (name) _KRGetPathExtensionRangesFromPathComponent(name.get(), &primary, nullptr);
  // The range in the name is used only if it has the same length as the node's extension and,
  // below, the same letters apart from case. For "Photo.APP" the node answers "app", the range
  // covers three units, "APP" compares equal and is returned. On any mismatch, or when the name
  // cannot be read, the node's own answer stands.
  if (primary.location == kKRNotFound || primary.length != KRStringGetLength(extension.get())) return extension;
  Ref<KRStringRef> named = kr::adopt(KRStringCreateWithSubstring(nullptr, name.get(), primary));
  return named && KRStringCompare(named.get(), extension.get(), kKRCompareCaseInsensitive) == kKRCompareEqualTo
             ? named
             : extension;
}

bool equalsIgnoringCase(KRStringRef a, const char* b) {
  return a && KRStringCompare(a, kr::makeString(b).get(), kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

// The preferred localizations of one call: the caller's, else the node
// URL's, computed once and only when asked.
class PreferredLocalizations {
 public:
  // A given list fills the cache at once, so the node is then not asked. The node is held as a
  // bare pointer and must outlive this object, which lives on the stack of one factory call.
  PreferredLocalizations(const FSNodePropertyProviding* node, KRArrayRef given) : node_(node) {
    if (given) computed_ = Ref<KRArrayRef>(given);
  }
  KRArrayRef get() {
    // The optional tells "not asked yet" from "asked and got null". Testing the inner reference
    // instead would repeat the lookup each time the node has no preferences.
    if (!computed_) computed_ = kr::adopt(displayNameLocalizer().preferredLocalizationsForNode(node_));
    return computed_->get();
  }

 private:
  const FSNodePropertyProviding* node_;
  std::optional<Ref<KRArrayRef>> computed_;
};

// The bundle unit for a node of a bundle class: the given one, else found
// or registered; 0 when neither works.
QBBundleID bundleUnitFor(QBContext* context, QBBundleID given, const FSNodePropertyProviding* node,
                         const QBBundleClass* bundleClass) {
  // A unit from the caller is taken without a lookup. Failure of the lookup yields 0 and no error,
  // since the callers go on to other name sources or to the default name.
  if (given) return given;
  QBBundleID unit = 0;
  if (_QBFindOrFindOrRegisterBundleNode(context, node, bundleClass, kFindOrRegisterOption, nullptr, &unit, nullptr) != 0)
    return 0;
  return unit;
}

// The first value of the localization-keyed dictionary that serves the
// preferences (the process's when there are none).
Ref<KRStringRef> bestLocalizedValue(KRDictionaryRef names, KRArrayRef preferred) {
  const KRIndex count = KRDictionaryGetCount(names);
  std::vector<const void*> keys(static_cast<size_t>(count));
  // For an empty dictionary the vector is empty too, so there is nothing to fill. The keys are
  // borrowed from the dictionary, which has to stay alive while the array is built from them.
  if (count) KRDictionaryGetKeysAndValues(names, keys.data(), nullptr);
  Ref<KRArrayRef> localizations = kr::adopt(KRArrayCreate(nullptr, keys.data(), count, &kKRTypeArrayCallBacks));
  Ref<KRArrayRef> processPreferred;
  if (!preferred) {
    processPreferred = __QBDefaultsGetSharedInstance()->preferredLocalizations();
    preferred = processPreferred.get();
  }
  Ref<KRArrayRef> chosen = kr::adopt(KRBundleCopyLocalizationsForPreferences(localizations.get(), preferred));
  if (!chosen || KRArrayGetCount(chosen) == 0) return nullptr;
  // Only the best match is tried. If its value is not a string the result is null, and the next
  // preferred localization is not consulted.
  return stringValue(KRDictionaryGetValue(names, KRArrayGetValueAtIndex(chosen, 0)));
}

// Where a directory's names in every localization come from, and how they
// are made into display names.
struct LocalizedNamesSource {
  Ref<KRDictionaryRef> source;     // localization -> name
  Ref<KRStringRef> extension;      // appended to each name when appendExtension
  Ref<KRStringRef> lookupBase;     // the name the localized tables are looked up by
  bool appendExtension = true;
};

// The names of a directory that is not busy in every localization: its
// registered bundle's, a data container's (when all are strings), a
// ".localized" folder's (without the extension), those of an unregistered
// bundle type or the recent-documents search, or a system folder's. False
// with the error when the database cannot be had or the names need I/O the
// node cannot do.
bool localizedNamesOfDirectory(LazyContext& context, QBBundleID bundle, const FSNodePropertyProviding* node,
                               bool isVolume, KRStringRef fallback, QBBundleClass& nodeClass,
                               LocalizedNamesSource& names, ErrorOut error) {
  const DisplayNameLocalizer& localizer = displayNameLocalizer();
  QBContext* opened = context;
  if (!opened) {
    failWithContextError(error, context);
    return false;
  }
  // "localized" is compared exactly here.
  names.extension = extensionAsNamed(node, nullptr);
  const bool hasExtension = names.extension && KRStringGetLength(names.extension.get()) > 0;
  // A node of no bundle class has no unit to find.
  const QBBundleID unit = (bundle || nodeClass != kQBBundleClassNull) ? bundleUnitFor(opened, bundle, node, &nodeClass) : 0;
  const FSNode* live = dynamic_cast<const FSNode*>(node);
  if (unit) {
    if (live) names.source = kr::adopt(_QBBundleGetLocalizedNameDictionary(opened->db.get(), unit, live, names.lookupBase.get()));
  } else if (Ref<KRDictionaryRef> containerNames = _QBDNCGetDisplayNameForDataContainerNodeCommon(opened, node)) {
    bool allStrings = true;
    KRDictionaryApplyFunction(
        containerNames.get(),
        [](const void* key, const void* value, void* context) {
          if (!isString(key) || !isString(value)) *static_cast<bool*>(context) = false;
        },
        &allStrings);
    if (allStrings) names.source = containerNames;
  } else if (names.extension && kr::utf8(names.extension.get()) == "localized") {
    if (!node->canIssueIO()) {
      failForIO(error, "node had \"localized\" extension but cannot do IO to localize its name");
      return false;
    }
    names.lookupBase = _QBDNCDeletingPathExtension(names.lookupBase.get());
    if (Ref<KRDictionaryRef> all = kr::adopt(localizer.dotLocalizedNameDictionaries(node))) {
      KRTypeRef entry = KRDictionaryGetValue(all, names.lookupBase.get());
      if (entry && KRGetTypeID(entry) == KRDictionaryGetTypeID())
        names.source = Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(entry));
    }
    names.appendExtension = false;
  } else if (hasExtension) {
    if (!isVolume && _QBBundleNodeHasUnregisteredPersonality(opened, node, nullptr, &nodeClass)) {
      if (!node->canIssueIO()) {
        failForIO(error, "node had unregistered personality but cannot do IO to localize its name");
        return false;
      }
      if (nodeClass == kQBBundleClassCannedSearch && kr::utf8(fallback) == kRecentDocumentsBundleName)
        names.source = kr::adopt(localizer.canonicalStringLocalizations(opened, fallback));
      if (!names.source && live) {
        Ref<KRDictionaryRef> info = live->bundleInfoDictionaryWithError(nullptr);
        Ref<KRStringRef> displayName = info ? stringValue(KRDictionaryGetValue(info, KRSTR("KRBundleDisplayName"))) : nullptr;
        Ref<KRStringRef> base = _QBDNCDeletingPathExtension(names.lookupBase.get());
        if (displayName && base &&
            KRStringCompare(displayName.get(), base.get(), kKRCompareCaseInsensitive) == kKRCompareEqualTo)
          names.source = kr::adopt(localizer.nodeBundleLocalizedStringDictionary(node, KRSTR("KRBundleDisplayName")));
      }
    }
  } else if (!isVolume) {
    names.source = kr::adopt(localizer.localizedSystemFolderNames(node, opened));
  }
  return true;
}

// A display-name constructor for each non-empty localized name (with the
// extension when asked), and one of the fallback name under the default
// key when the names give none.
Ref<KRDictionaryRef> constructorsForNames(LazyContext& context, const FSNodePropertyProviding* node,
                                          bool directoryLike, const QBBundleClass& nodeClass,
                                          const LocalizedNamesSource& names, KRStringRef fallback) {
  Ref<KRMutableDictionaryRef> constructors = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const bool withExtension = names.appendExtension && names.extension && KRStringGetLength(names.extension.get()) > 0;
  const KRIndex count = names.source ? KRDictionaryGetCount(names.source.get()) : 0;
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  if (count) KRDictionaryGetKeysAndValues(names.source.get(), keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i) {
    Ref<KRStringRef> entry = stringValue(values[size_t(i)]);
    if (!entry || KRStringGetLength(entry.get()) == 0) continue;
    if (withExtension) entry = _QBDisplayNameConstructor::concatenateBaseName(entry.get(), names.extension.get());
    const bool isDefault = KREqual(keys[size_t(i)], kQBDefaultLocalizedValueKey);
    Ref<_QBDisplayNameConstructor> constructor = _QBDisplayNameConstructor::initWithContextIfNeeded(
        context, node, directoryLike, &nodeClass, entry.get(), isDefault);
    KRDictionarySetValue(constructors, keys[size_t(i)], static_cast<const kr::Object*>(constructor.get()));
  }
  if (!KRDictionaryContainsKey(constructors, kQBDefaultLocalizedValueKey)) {
    Ref<_QBDisplayNameConstructor> constructor = _QBDisplayNameConstructor::initWithContextIfNeeded(
        context, node, directoryLike, &nodeClass, fallback, true);
    KRDictionarySetValue(constructors, kQBDefaultLocalizedValueKey, static_cast<const kr::Object*>(constructor.get()));
  }
  return kr::adopt(KRDictionaryCreateCopy(nullptr, constructors.get()));
}

}  // namespace

Ref<_QBDisplayNameConstructor> displayNameConstructorWithContextIfNeeded(LazyContext& context, QBBundleID bundle,
                                                                         const QBBundleClass* bundleClass,
                                                                         const FSNodePropertyProviding* node,
                                                                         KRArrayRef preferredLocalizations,
                                                                         ErrorOut error) {
  // A null node gives null without touching the error, so callers cannot count on an error being
  // set for every null result.
  if (!node) return nullptr;
  const DisplayNameLocalizer& localizer = displayNameLocalizer();
  PreferredLocalizations preferred(node, preferredLocalizations);
  // A given bundle takes precedence: the node is then named as that bundle even if it is a volume.
  // A volume is also treated as a directory from here on, whatever isDirectory would answer.
  const bool isVolume = !bundle && node->isVolume();
  const bool isDirectory = isVolume || node->isDirectory();
  // The node whose flags and class the constructor will record. It starts as the caller's node and
  // is swapped for the wrapper below when a translocated bundle is named after it.
  Ref<const FSNodePropertyProviding> describedNode(node);
  std::optional<QBBundleClass> nodeClass;
  if (bundleClass) nodeClass = *bundleClass;
  Ref<KRStringRef> name;
  bool treatAsFSName = false;
  // A busy directory skips both blocks of name sources below and reaches the last fallback, so it
  // shows its plain file-system name. No localization or bundle lookup is made for it.
  bool busy = isDirectory && node->isBusyDirectory();

  if (!busy && !isVolume) {
    // The sources run from most to least specific, and the first name found ends the search.
    // Preferences are fetched only for a directory here, which spares the lookup for plain files.
    name = _QBGetKQDisplayNameForContainerNode(node, isDirectory ? preferred.get() : nullptr);
    if (!name) name = _QBGetKQDisplayNameForSideFaultFileNode(node);
    if (!name) {
      if (!nodeClass) {
        QBBundleClass computed = kQBBundleClassNull;
        Ref<const RZError> classError;
        if (!_QBDNCGetBundleClass(context, node, &computed, &classError)) {
          fail(error, classError);
          return nullptr;
        }
        // Set even when the class is null, so the constructor does not have to compute it again.
        // If a name was found before this point and the caller gave no class, it stays empty and
        // the constructor gets a null class pointer.
        nodeClass = computed;
      }
      if (*nodeClass != kQBBundleClassNull) {
        // The conversion is what opens the database when it is not open yet, so it waits until a
        // bundle class makes it necessary. Plain files of no bundle class get through this block
        // without it.
        QBContext* opened = context;
        if (!opened) {
          failWithContextError(error, context);
          return nullptr;
        }
        // A unit of 0 is not an error. The name stays empty and a directory goes on to the sources
        // below, while a file falls back to its own name.
        QBBundleID unit = bundleUnitFor(opened, bundle, node, &*nodeClass);
        if (unit) {
          // A translocated wrapped bundle is named after its wrapper outside
          // the translocation, which is also the node described.
          if (const FSNode* live = dynamic_cast<const FSNode*>(node)) {
            QBBundleID wrapper = 0;
            Ref<FSNode> wrapperNode;
            // Unit and described node must change together. With only one of them replaced, the
            // name would come from the wrapper but the hidden-extension flag from the inner
            // bundle, or the reverse.
            if (_QBGetOriginalWrapperForTranslocatedWrappedBundle(opened, unit, nullptr, live, &wrapper, &wrapperNode,
                                                                  nullptr) &&
                wrapper && wrapperNode) {
              unit = wrapper;
              describedNode = Ref<const FSNodePropertyProviding>(wrapperNode.get());
            }
          }
          name = kr::adopt(localizer.bundleLocalizedName(opened, unit, describedNode.get(), preferred.get()));
        }
      }
    }
  }

  // Reached by volumes, and by directories that none of the sources above could name. Everything
  // in here may need the database, so it is opened first and failure to open it ends the call.
  if (!name && !busy && isDirectory) {
    QBContext* opened = context;
    if (!opened) {
      failWithContextError(error, context);
      return nullptr;
    }
    if (node->isDataContainer()) {
      // Fails instead of falling through to the file-system name, so a caller without I/O learns
      // that the localized name could not be had and does not receive a lesser one as if it were
      // final.
      if (!node->canIssueIO()) {
        failForIO(error, "node was data container but can't issue IO to localize its name");
        return nullptr;
      }
      if (Ref<KRDictionaryRef> names = _QBDNCGetDisplayNameForDataContainerNodeCommon(opened, node))
        name = bestLocalizedValue(names.get(), preferredLocalizations ? preferredLocalizations : preferred.get());
    }
    Ref<const RZError> extensionError;
    // The extension is fetched only while a name is still missing. If it cannot be read, the
    // extension cases are skipped and the error is not passed on, because a volume name or the
    // node's own name can still serve.
    Ref<KRStringRef> extension = name ? nullptr : extensionAsNamed(node, &extensionError);
    if (!name && extension) {
      const bool emptyExtension = KRStringGetLength(extension.get()) == 0;
      // The extension selects the source: a directory without one may be a system folder, and one
      // with an extension may be a bundle of a type that is not registered. Volumes take neither
      // path but can still match "localized" below.
      if (emptyExtension && !isVolume) {
        name = kr::adopt(localizer.localizedSystemFolderName(node, preferred.get(), opened));
      } else if (!emptyExtension && !isVolume) {
        Ref<KRStringRef> nodeName = node->nameWithError(nullptr);
        if (nodeClass && *nodeClass == kQBBundleClassCannedSearch && nodeName &&
            kr::utf8(nodeName.get()) == kRecentDocumentsBundleName) {
          name = kr::adopt(localizer.canonicalStringLocalized(opened, nodeName.get(), preferred.get()));
        } else if (node->canIssueIO()) {
          // With I/O allowed the name may come from the bundle itself, and a null answer just
          // leaves the choice to the later fallbacks. Without I/O the next branch asks whether
          // such a name would exist, and fails only if so.
          name = _QBBundleGetDisplayNameForNodeWithUnregisteredBundleType(opened, node, extension.get(), nullptr);
        } else if (_QBBundleNodeHasUnregisteredPersonality(opened, node, extension.get(),
                                                           nodeClass ? &*nodeClass : nullptr)) {
          // Captured facts never cause I/O: only a node whose name would come
          // from the bundle's own files fails.
          failForIO(error, "node had unregistered bundle type but can't issue IO to localize its name");
          return nullptr;
        }
      }
      // Compared without regard to case here, and tried only if the steps above gave no name.
      // Reading the localized names needs I/O, so a node without it fails here too.
      if (!name && equalsIgnoringCase(extension.get(), "localized")) {
        if (!node->canIssueIO()) {
          failForIO(error, "node had \"localized\" extension but can't issue IO to localize its name");
          return nullptr;
        }
        KRArrayRef list = preferred.get();
        const KRIndex count = list ? KRArrayGetCount(list) : 0;
        for (KRIndex i = 0; i < count && !name; ++i)
          name = kr::adopt(localizer.dotLocalizedName(node, static_cast<KRStringRef>(KRArrayGetValueAtIndex(list, i))));
        // The preferred languages are tried in order first, and the null language is the last
        // request. If that fails as well, the extension is dropped from the file-system name, so
        // "Reports.localized" shows as "Reports".
        if (!name) name = kr::adopt(localizer.dotLocalizedName(node, nullptr));
        if (!name) {
          if (Ref<KRStringRef> fsName = node->nameWithError(nullptr)) {
            name = _QBDNCDeletingPathExtension(fsName.get());
            // The text now comes from the file system, so ":" in it must show as "/". Names from
            // localized sources leave the flag false and keep their characters as given.
            treatAsFSName = true;
          }
        }
      }
    }
    if (!name && isVolume) {
      // The error is not kept, since a volume whose name cannot be read is still named by its node
      // below. The flag follows the result so that it is set only for a name that was found.
      name = volumeName(node, nullptr);
      treatAsFSName = name != nullptr;
    }
  }

  if (!name) {
    Ref<const RZError> nameError;
    // Last resort for files, busy directories and whatever the sources above could not name.
    // Without this name there is nothing to build from, so here the node's error does reach the
    // caller.
    name = node->nameWithError(&nameError);
    if (!name) {
      fail(error, nameError);
      return nullptr;
    }
    treatAsFSName = true;
  }
  // The described node may be the wrapper, while isDirectory and the class were worked out from
  // the caller's node.
  return _QBDisplayNameConstructor::initWithContextIfNeeded(context, describedNode.get(), isDirectory,
                                                            nodeClass ? &*nodeClass : nullptr, name.get(),
                                                            treatAsFSName);
}

Ref<_QBDisplayNameConstructor> displayNameConstructorWithContextIfNeeded(LazyContext& context,
                                                                         const FSNodePropertyProviding* node,
                                                                         ErrorOut error) {
  return displayNameConstructorWithContextIfNeeded(context, 0, nullptr, node, nullptr, error);
}

Ref<_QBDisplayNameConstructor> displayNameConstructorWithContext(QBContext* context, QBBundleID bundle,
                                                                 const QBBundleClass* bundleClass,
                                                                 const FSNodePropertyProviding* node,
                                                                 KRArrayRef preferredLocalizations, ErrorOut error) {
  // A context this wrapper opens itself is closed when it goes.
  LazyContext lazy = context ? LazyContext(context) : LazyContext();
  // The lazy context is a local, so the constructor returned from here must not depend on it
  // afterwards.
  return displayNameConstructorWithContextIfNeeded(lazy, bundle, bundleClass, node, preferredLocalizations, error);
}

Ref<_QBDisplayNameConstructor> displayNameConstructorWithContext(QBContext* context,
                                                                 const FSNodePropertyProviding* node,
                                                                 ErrorOut error) {
  return displayNameConstructorWithContext(context, 0, nullptr, node, nullptr, error);
}

// ---- All localizations -------------------------------------------------------------

Ref<KRDictionaryRef> displayNameConstructorsWithContextIfNeeded(LazyContext& context, QBBundleID bundle,
                                                                const QBBundleClass* bundleClass,
                                                                const FSNodePropertyProviding* node,
                                                                ErrorOut error) {
  if (!node) return nullptr;
  const bool isVolume = node->isVolume();
  const bool directoryLike = isVolume || node->isDirectory();

  Ref<KRStringRef> fallback = _QBGetKQDisplayNameForSideFaultFileNode(node);
  if (!fallback) {
    Ref<const RZError> nameError;
    fallback = isVolume ? volumeName(node, &nameError) : node->nameWithError(&nameError);
    if (!fallback) {
      fail(error, nameError);
      return nullptr;
    }
  }

  QBBundleClass nodeClass = kQBBundleClassNull;
  if (bundleClass) {
    nodeClass = *bundleClass;
  } else {
    Ref<const RZError> classError;
    if (!_QBDNCGetBundleClass(context, node, &nodeClass, &classError)) {
      fail(error, classError);
      return nullptr;
    }
  }

  LocalizedNamesSource names;
  names.lookupBase = isVolume ? fallback : _QBDNCDeletingPathExtension(fallback.get());
  if (directoryLike && !node->isBusyDirectory() &&
      !localizedNamesOfDirectory(context, bundle, node, isVolume, fallback.get(), nodeClass, names, error))
    return nullptr;
  return constructorsForNames(context, node, directoryLike, nodeClass, names, fallback.get());
}

Ref<KRDictionaryRef> displayNameConstructorsWithContextIfNeeded(LazyContext& context,
                                                                const FSNodePropertyProviding* node, ErrorOut error) {
  return displayNameConstructorsWithContextIfNeeded(context, 0, nullptr, node, error);
}

Ref<KRDictionaryRef> displayNameConstructorsWithContext(QBContext* context, QBBundleID bundle,
                                                        const QBBundleClass* bundleClass,
                                                        const FSNodePropertyProviding* node, ErrorOut error) {
  LazyContext lazy = context ? LazyContext(context) : LazyContext();
  return displayNameConstructorsWithContextIfNeeded(lazy, bundle, bundleClass, node, error);
}

Ref<KRDictionaryRef> displayNameConstructorsWithContext(QBContext* context, const FSNodePropertyProviding* node,
                                                        ErrorOut error) {
  return displayNameConstructorsWithContext(context, 0, nullptr, node, error);
}

// Captures ahead of time what the factories ask of a node. The first step that fails ends the work
// with its error, and values captured before it stay in the populator.
bool prepareMimicWithPopulator(FSMimicPopulator* populator, ErrorOut error) {
  if (!populator) return false;
  if (!_QBPrepareMimicForBundleLookup(populator, error)) return false;
  for (FSNodeSelector selector : {FSNodeSelector::isBusyDirectory, FSNodeSelector::hasHiddenExtension,
                                  FSNodeSelector::isSideFault, FSNodeSelector::isTrashFolder})
    if (!populator->populateSimpleSelector(selector, error)) return false;
  return populator->populateValueForKey(RZURLVolumeNameKey, error);
}

}  // namespace Quaybell::displaynames

// Kind strings (binding) name bundles through the factories; the other
// bodies of lower layers are installed with them.
namespace {

void installBodies() {
  (void)_QBDisplayNameInstallLowerLayerHooks();
  using Quaybell::KindStringServices;
  KindStringServices bodies = Quaybell::kindStringServices();
  bodies._QBDisplayNameConstructor_unlocalizedNameForBundle =
      [](QBContext* context, QBBundleID bundle, QBBundleClass bundleClass, const FSNode* node,
         KRArrayRef preferredLocalizations) -> KRStringRef {
    Ref<_QBDisplayNameConstructor> constructor = Quaybell::displaynames::displayNameConstructorWithContext(
        context, bundle, &bundleClass, node, preferredLocalizations, nullptr);
    return constructor ? constructor->unlocalizedNameWithContext(context).leak() : nullptr;
  };
  bodies._QBDisplayNameConstructor_unlocalizedNamesForBundle =
      [](QBContext* context, QBBundleID bundle, QBBundleClass bundleClass, const FSNode* node) -> KRDictionaryRef {
    Ref<KRDictionaryRef> constructors =
        Quaybell::displaynames::displayNameConstructorsWithContext(context, bundle, &bundleClass, node, nullptr);
    if (!constructors) return nullptr;
    const KRIndex count = KRDictionaryGetCount(constructors.get());
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(constructors.get(), keys.data(), values.data());
    Ref<KRMutableDictionaryRef> names = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (KRIndex i = 0; i < count; ++i) {
      const _QBDisplayNameConstructor* constructor = Quaybell::displaynames::constructorFromValue(values[size_t(i)]);
      if (Ref<KRStringRef> name = constructor ? constructor->unlocalizedNameWithContext(context) : nullptr)
        KRDictionarySetValue(names.get(), keys[size_t(i)], name.get());
    }
    return KRDictionaryCreateCopy(nullptr, names.get());
  };
  Quaybell::Hooks<KindStringServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installDisplayNameFactories() {
  ::installBodies();
}
