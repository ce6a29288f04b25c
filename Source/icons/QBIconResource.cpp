// Icon resource objects: the resource of a type, of a URL (file, bundle,
// application, volume) and of a kernel extension's icon, and their updates
// from a bundle's data, a binding-evaluation result or a type's ancestry.
#include "Quaybell/icons/QBIconResource.h"

#include <vector>

#include "Kelvane/KRURLResources.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBUnregisteredPersonality.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXString.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingRun.h"
#include "filesystem/FSNode.h"
#include "icons/BindingSupport.h"
#include "icons/FourCharCode.h"

namespace Quaybell::Icons {

// Builds an icon resource, a description of where an icon is found, for a type, a URL, a volume or
// a kernel extension's icon. A URL is sorted into application, unregistered bundle, volume or
// plain item, and volumes and unreachable URLs are turned into a type and handled as one. For
// types and plain items the binding evaluator is asked first, and the icon comes from the winning
// claim, the type itself or the bundle, in that order of preference. The public entry points open
// a database context for the duration of the call, while the underscored builders borrow the
// caller's.
RZ_REGISTER_CLASS(QBIconResource, RZObject);

namespace {

const Log::Handle* iconsLog() {
  static const Log::Handle* const handle = &Log::Handle::get("com.orvane.quaybell", "icons");
  return handle;
}

constexpr uint32_t kAllRoles = 0xFFFFFFFF;
constexpr uint32_t kEvaluatorOptions = 0x80000;
constexpr uint8_t kIconFlagRelativePath = 0x1;
constexpr uint8_t kIconFlagPrimaryName = 0x4;

// None for a zero bundle identifier, a failed lookup or a missing node, so callers can try another
// bundle. A library item of 0 is passed when the bundle is wanted without a claim's delegate.
kr::Ref<KRURLRef> nodeURL(_QBDatabase* db, QBBundleID unit, VXStringID libraryItem) {
  kr::Ref<FSNode> node;
  if (!unit || _QBBundleCopyNode(db, unit, libraryItem, false, &node) != 0 || !node) return nullptr;
  return kr::Ref<KRURLRef>(node->URL());
}

// The best binding of an evaluator for icons: all roles, option 0x80000,
// and the types bundle alone for a wildcard type, else applications too.
std::optional<QBBinding> bestIconBinding(QBContext* context, BindingEvaluator evaluator, KRStringRef type) {
  // The evaluator is taken by value, so these settings stay local to this call.
  evaluator.setRoles(kAllRoles);
  // The bit is added to the options the evaluator was created with, which stay in force.
  evaluator.setOptions(evaluator.getOptions() | kEvaluatorOptions);
  if (_JWTypeIsWildcard(type))
    evaluator.setAllowedBundleClasses({kQBBundleClassPellmark});
  else
    evaluator.setAllowedBundleClasses({kQBBundleClassApplication, kQBBundleClassPellmark});
  kr::Ref<const RZError> error;
  // The error is dropped: callers treat a failed evaluation like an empty result and fall back to
  // the type's own icon.
  return BindingEvaluation::getBestBinding(context, evaluator, &error);
}

// Runs a builder inside a context of its own. The result must not keep pointers into the context,
// which is destroyed before the return. A null item is passed through, as the builders check for
// it themselves.
kr::Ref<QBIconResource> withContext(kr::Ref<QBIconResource> (*make)(KRTypeRef, QBContext*), KRTypeRef item) {
  QBContext context;
  kr::Ref<const RZError> error;
  if (!_QBContextInitReturningError(&context, &error)) {
    QB_LOG_ERROR(iconsLog(), "Failed to initialize context with error: %{public}@", error.get());
    // A failed initialization yields an empty resource, never null, and skips the destroy call.
    return QBIconResource::make();
  }
  kr::Ref<QBIconResource> resource = make(item, &context);
  _QBContextDestroy(&context);
  return resource;
}

// A null dictionary, an absent key and a value that is not a boolean all read as false, so a
// property the file system did not report counts as not set.
bool booleanValue(KRDictionaryRef properties, KRStringRef key) {
  const void* value = properties ? KRDictionaryGetValue(properties, key) : nullptr;
  return value && KRGetTypeID(value) == KRBooleanGetTypeID() && KRBooleanGetValue(static_cast<KRBooleanRef>(value));
}

kr::Ref<KRArrayRef> arrayOf(std::initializer_list<KRStringRef> keys) {
  std::vector<const void*> values(keys.begin(), keys.end());
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}

}  // namespace

// The starting type is the same one updateFromUTType falls back to when no ancestor has an icon.
QBIconResource::QBIconResource() : type_(KRSTR("public.data")) {}

kr::Ref<QBIconResource> QBIconResource::make() { return kr::Ref<QBIconResource>::adopt(new QBIconResource()); }

// Takes the lock that setDocumentBadge takes, so reader and writer may be on different threads.
bool QBIconResource::isDocumentBadge() const {
  std::lock_guard<std::mutex> guard(lock_);
  return documentBadge_;
}
void QBIconResource::setDocumentBadge(bool documentBadge) {
  std::lock_guard<std::mutex> guard(lock_);
  documentBadge_ = documentBadge;
}
kr::Ref<KRStringRef> QBIconResource::type() const { return get(type_); }
void QBIconResource::setType(KRStringRef type) { set(type_, type); }
kr::Ref<KRURLRef> QBIconResource::resourceURL() const { return get(resourceURL_); }
void QBIconResource::setResourceURL(KRURLRef url) { set(resourceURL_, url); }
kr::Ref<KRDataRef> QBIconResource::resourceData() const { return get(resourceData_); }
void QBIconResource::setResourceData(KRDataRef data) { set(resourceData_, data); }
kr::Ref<KRStringRef> QBIconResource::resourceRelativePath() const { return get(resourceRelativePath_); }
void QBIconResource::setResourceRelativePath(KRStringRef path) { set(resourceRelativePath_, path); }
kr::Ref<KRStringRef> QBIconResource::resourceFileName() const { return get(resourceFileName_); }
void QBIconResource::setResourceFileName(KRStringRef name) { set(resourceFileName_, name); }
kr::Ref<KRStringRef> QBIconResource::resourceName() const { return get(resourceName_); }
void QBIconResource::setResourceName(KRStringRef name) { set(resourceName_, name); }

// The array is built once and leaked on purpose: it lives as long as the process and callers
// borrow it without releasing.
KRArrayRef QBIconResource::_volumeURLResourcePropertyKeys() {
  static const KRArrayRef keys =
      arrayOf({kKRURLVolumeIsLocalKey, _kKRURLVolumeIsEbbvaultKey, kKRURLVolumeIsInternalKey,
               _kKRURLVolumeIsExternalKey, _kKRURLVolumeIsMobileEbbvaultKey, _kKRURLVolumeIsNetworkOpticalKey,
               _kKRURLVolumeIsWharrowKey, _kKRURLVolumeIsCDKey, _kKRURLVolumeIsDVDKey, _kKRURLVolumeIsBDVideoKey,
               kKRURLVolumeIsRootFileSystemKey, kKRURLVolumeIsRemovableKey, kKRURLVolumeIsEjectableKey,
               _kKRURLVolumeIsDiskImageKey})
          .leak();
  return keys;
}

KRArrayRef QBIconResource::_kextInfoURLResourcePropertyKeys() {
  static const KRArrayRef keys =
      arrayOf({_kKRURLVolumeIOMediaIconBundleIdentifierKey, _kKRURLVolumeIOMediaIconFamilyNameKey}).leak();
  return keys;
}

// This platform has no network boot: the indicator reads 0.
bool QBIconResource::_isWirestart() { return false; }

kr::Ref<QBIconResource> QBIconResource::resourceForType(KRStringRef type) {
  // The lambda captures nothing, which lets it convert to the plain function pointer withContext
  // takes; the cast restores the type the item had on entry.
  return withContext([](KRTypeRef item, QBContext* context) {
    return _resourceWithType(static_cast<KRStringRef>(item), context);
  }, type);
}

kr::Ref<QBIconResource> QBIconResource::resourceForURL(KRURLRef url) {
  return withContext([](KRTypeRef item, QBContext* context) {
    return _resourceWithURL(static_cast<KRURLRef>(item), context);
  }, url);
}

// No kernel-extension manager here: the bundle URL stays none.
kr::Ref<QBIconResource> QBIconResource::resourceForKextBundleIdentifier(KRStringRef, KRStringRef iconName) {
  kr::Ref<QBIconResource> resource = make();
  if (iconName) {
    kr::Ref<KRStringRef> copy = kr::adopt(KRStringCreateCopy(nullptr, iconName));
    resource->setResourceFileName(copy.get());
  }
  return resource;
}

kr::Ref<QBIconResource> QBIconResource::_resourceWithContentsOfURL(KRURLRef url) {
  kr::Ref<QBIconResource> resource = make();
  resource->setResourceURL(url);
  return resource;
}

kr::Ref<QBIconResource> QBIconResource::_resourceWithType(KRStringRef type, QBContext* context) {
  kr::Ref<QBIconResource> resource = make();
  if (!type) return resource;
  // The evaluator may find no binding, for instance when nothing claims the type; the type's
  // ancestry then supplies the icon without a bundle.
  std::optional<QBBinding> best = bestIconBinding(context, BindingEvaluator::CreateWithJWX(type, nullptr), type);
  if (best)
    resource->updateFromType(type, *best, context);
  else
    resource->updateFromUTType(type);
  return resource;
}

kr::Ref<QBIconResource> QBIconResource::_resourceWithURL(KRURLRef url, QBContext* context) {
  if (!url) return make();
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, &error);
  if (!node || !node->checkResourceIsReachableAndReturnError(&error)) {
    // Not reachable: the type of the path extension, with no further file
    // access.
    kr::Ref<KRStringRef> extension = kr::adopt(KRURLCopyPathExtension(url));
    // The path form of the URL stands in for the file system here. A missing "notes.txt" is looked
    // up as the extension "txt" under public.item, and the same name with a directory path under
    // public.directory.
    KRStringRef conforming = KRURLHasDirectoryPath(url) ? KRSTR("public.directory") : KRSTR("public.item");
    kr::Ref<KRStringRef> type =
        extension ? kr::adopt(JWTypeCreatePreferredIdentifierForTag(KRSTR("public.filename-extension"),
                                                                    extension.get(), conforming))
                  : nullptr;
    // Without an extension, or with one that gives no type, the item is treated as public.item.
    return _resourceWithType(type ? type.get() : KRSTR("public.item"), context);
  }
  kr::Ref<KRStringRef> type;
  kr::Ref<const kr::Object> value;
  // The value must also be a string before the cast below; anything else is handled like a failed
  // read.
  if (node->getResourceValue(&value, kKRURLTypeIdentifierKey, 1, &error) && value &&
      KRGetTypeID(value.get()) == KRStringGetTypeID()) {
    type = kr::Ref<KRStringRef>(static_cast<KRStringRef>(static_cast<KRTypeRef>(value.get())));
  } else {
    QB_LOG_DEBUG(iconsLog(), "Error: %@", error.get());
    type = kr::Ref<KRStringRef>(KRSTR("public.item"));
  }
  // The tests run from application to bundle to volume and the first match wins, so a type that
  // conforms to both application and bundle takes this branch.
  if (JWTypeConformsTo(type.get(), KRSTR("com.orvane.application"))) {
    kr::Ref<QBIconResource> resource = make();
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    // When the lookup fails the resource is returned empty; there is no fallback to the type's
    // icon for applications.
    if (_QBBundleFindWithNode(context, node.get(), &unit, &data) == 0 && data) {
      // updateFromBundle sets only a name or a path, so the location it is relative to has to be
      // set here.
      resource->setResourceURL(node->URL());
      resource->updateFromBundle(unit, data, context);
    }
    return resource;
  }
  if (JWTypeConformsTo(type.get(), KRSTR("com.orvane.bundle")) &&
      _QBBundleNodeHasUnregisteredPersonality(context, node.get(), nullptr, nullptr))
    return _resourceWithContentsOfURL(node->URL());
  if (JWTypeConformsTo(type.get(), KRSTR("public.volume"))) return _resourceWithVolumeURL(url, context);
  kr::Ref<QBIconResource> resource = make();
  // The evaluator works from the URL, not just the type; the type only decides which bundle
  // classes are allowed and serves as the fallback.
  std::optional<QBBinding> best = bestIconBinding(context, BindingEvaluator::CreateWithURL(url), type.get());
  if (best)
    resource->updateFromType(type.get(), *best, context);
  else
    resource->updateFromUTType(type.get());
  return resource;
}

uint32_t QBIconResource::volumeTypeCodeForProperties(KRDictionaryRef properties) {
  if (!properties) return fourCC("????");
  auto is = [&](KRStringRef key) { return booleanValue(properties, key); };
  if (is(_kKRURLVolumeIsEbbvaultKey) || is(_kKRURLVolumeIsMobileEbbvaultKey)) return fourCC("gebi");
  if (is(_kKRURLVolumeIsNetworkOpticalKey)) return fourCC("cddr");
  if (is(kKRURLVolumeIsRootFileSystemKey) && _isWirestart()) return fourCC("wrst");
  // The kind of medium is tested before the connection: a local CD that is not internal gives
  // "cddr", not "edsk". A local volume with none of these media gives "edsk" when not internal,
  // "rmov" when internal and removable or ejectable, and "hdsk" otherwise.
  if (is(kKRURLVolumeIsLocalKey)) {
    if (is(_kKRURLVolumeIsDiskImageKey)) return fourCC("dcpy");
    if (is(_kKRURLVolumeIsCDKey)) return fourCC("cddr");
    if (is(_kKRURLVolumeIsDVDKey)) return fourCC("dvdr");
    if (is(_kKRURLVolumeIsBDVideoKey)) return fourCC("bd  ");
    if (!is(kKRURLVolumeIsInternalKey)) return fourCC("edsk");
    return is(kKRURLVolumeIsRemovableKey) || is(kKRURLVolumeIsEjectableKey) ? fourCC("rmov") : fourCC("hdsk");
  }
  return is(_kKRURLVolumeIsWharrowKey) ? fourCC("whrd") : fourCC("srvr");
}

kr::Ref<QBIconResource> QBIconResource::_resourceWithVolumeURL(KRURLRef url, QBContext* context) {
  kr::Ref<KRDictionaryRef> properties =
      kr::adopt(KRURLCopyResourcePropertiesForKeys(url, _volumeURLResourcePropertyKeys(), nullptr));
  const uint32_t code = volumeTypeCodeForProperties(properties.get());
  kr::Ref<KRDictionaryRef> kext =
      kr::adopt(KRURLCopyResourcePropertiesForKeys(url, _kextInfoURLResourcePropertyKeys(), nullptr));
  // Returns a string borrowed from the dictionary, valid only while kext is alive.
  auto stringValue = [&](KRStringRef key) -> KRStringRef {
    const void* value = kext ? KRDictionaryGetValue(kext.get(), key) : nullptr;
    return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
  };
  KRStringRef identifier = stringValue(_kKRURLVolumeIOMediaIconBundleIdentifierKey);
  KRStringRef family = stringValue(_kKRURLVolumeIOMediaIconFamilyNameKey);
  // Both values are required; with just one of them the volume falls through to the icon of its
  // type code.
  if (identifier && family) return resourceForKextBundleIdentifier(identifier, family);
  kr::Ref<KRStringRef> tag = kr::adopt(JWCreateStringForOSType(code));
  // The code becomes a tag string and then a type, for example "hdsk" to the type declared for
  // that tag under public.volume. If either step fails, public.volume itself is used.
  kr::Ref<KRStringRef> type =
      tag ? kr::adopt(JWTypeCreatePreferredIdentifierForTag(KRSTR("com.orvane.ostype"), tag.get(),
                                                            KRSTR("public.volume")))
          : nullptr;
  return _resourceWithType(type ? type.get() : KRSTR("public.volume"), context);
}

// Sets the name or path of the icon but not the bundle's URL, which the caller sets. Null data or
// a context without a database leaves the resource unchanged.
void QBIconResource::updateFromBundle(uint32_t, const QBBundleData* data, QBContext* context) {
  if (!data || !context || !context->db) return;
  _QBDatabase* db = context->db.get();
  const uint8_t iconFlags = static_cast<uint8_t>(data->_iconFlags);
  // A primary icon name takes precedence: with flags 0x5 the name is stored and the file names are
  // not read, so the relative-path bit has no effect.
  if (iconFlags & kIconFlagPrimaryName) {
    kr::Ref<KRStringRef> name = storeString(db, data->primaryIconName);
    setResourceName(name.get());
    return;
  }
  // Only the first file name is used. With no list, null is handed to the setter below.
  kr::Ref<KRStringRef> first =
      data->iconFileNames ? kr::adopt(_QBDatabaseGetRZStringFromArray(db, data->iconFileNames, 0)) : nullptr;
  if (iconFlags & kIconFlagRelativePath)
    setResourceRelativePath(first.get());
  else
    setResourceFileName(first.get());
}

void QBIconResource::updateFromType(KRStringRef type, const QBBinding& binding, QBContext* context) {
  if (!context || !context->db) return;
  _QBDatabase* db = context->db.get();
  kr::Ref<KRURLRef> location;
  // The bundle that declares the claim is preferred, as the claim's icon file belongs to it; the
  // binding's own bundle is used when that gives no URL.
  if (binding.claimData) location = nodeURL(db, binding.claimData->bundle, binding.claimData->delegate);
  if (!location && binding.bundleData) location = nodeURL(db, binding.bundle, 0);
  if (location) setResourceURL(location.get());
  if (binding.claimData) {
    // An icon file named by the claim ends the search, so neither the type's icon nor the bundle's
    // is considered.
    if (kr::Ref<KRStringRef> iconFile = storeString(db, binding.claimData->iconFiles)) {
      if (binding.claimData->flags & kQBClaimFlagIconPathIsRelative)
        setResourceRelativePath(iconFile.get());
      else
        setResourceFileName(iconFile.get());
      return;
    }
  }
  // A type with an icon of its own wins over the bundle's icon, unless that type is a wildcard,
  // which says nothing specific about the item.
  const _JWTypeData* withIcon = type ? _JWGetActiveTypeWithIconForRZStringIdentifier(db, type, nullptr) : nullptr;
  if (!withIcon || (withIcon->flags & kJWTypeFlagWildcard)) {
    // The mark is set only when an application's own icon is about to stand for an item that has
    // neither a claim icon nor a type icon. The class and the icon are both checked, so other
    // bundles and applications without an icon do not set it.
    if (binding.bundleData && binding.bundleData->_clas == kQBBundleClassApplication &&
        _QBBundleDataHasIcon(db, binding.bundle, binding.bundleData))
      setDocumentBadge(true);
    updateFromBundle(binding.bundle, binding.bundleData, context);
    return;
  }
  // If an icon URL is found here, it replaces the location set above from the claim or bundle.
  updateFromUTType(type);
}

// Finds the nearest icon URL among the type and its ancestors, then splits it into location,
// relative path and name. The resource is left as it was when even public.data has none.
void QBIconResource::updateFromUTType(KRStringRef type) {
  if (!type) return;
  std::vector<kr::Ref<KRStringRef>> pending{kr::Ref<KRStringRef>(type)};
  std::vector<kr::Ref<KRStringRef>> visited;
  kr::Ref<KRURLRef> url;
  // Level by level through the ancestry; bounded, since bundles declare
  // types and their declarations may form a loop.
  size_t asked = 0;
  // Counts requests, not distinct types: a type reached through two parents is asked twice, and a
  // loop of declarations ends after 4096 requests.
  constexpr size_t kMaximumTypesAsked = 4096;
  while (!pending.empty() && asked++ < kMaximumTypesAsked) {
    // The reference is moved out before pop_back destroys the slot it came from.
    kr::Ref<KRStringRef> next = std::move(pending.back());
    pending.pop_back();
    url = kr::adopt(_JWTypeCopyIconFileURL(next.get()));
    if (url) break;
    visited.push_back(std::move(next));
    // Parents are added only once the whole level has been asked, so a nearer ancestor wins over a
    // more distant one. For a type with parents B and C, C is asked first, then B, and only then
    // the parents of both.
    if (pending.empty()) {
      for (const kr::Ref<KRStringRef>& seen : visited) {
        kr::Ref<KRArrayRef> parents = kr::adopt(JWTypeCopyParentIdentifiers(seen.get()));
        const KRIndex count = parents ? KRArrayGetCount(parents.get()) : 0;
        // Each parent gets its own reference, because the array holding it is released at the end
        // of this round.
        for (KRIndex i = 0; i < count; ++i)
          pending.emplace_back(static_cast<KRStringRef>(KRArrayGetValueAtIndex(parents.get(), i)));
      }
      // Without this the next level would add the same parents again.
      visited.clear();
    }
  }
  // Reached both when the ancestry is exhausted and when the request limit stops the walk.
  if (!url) url = kr::adopt(_JWTypeCopyIconFileURL(KRSTR("public.data")));
  if (!url) return;
  kr::Ref<KRStringRef> fragment = kr::adopt(KRURLCopyFragment(url.get(), nullptr));
  // A URL with a base is kept in parts: base "/B/" with "icons/a.icns#dark" gives the location
  // "/B/", the path "icons/a.icns" and the name "dark". The base is borrowed from url, which must
  // stay alive until it is stored.
  if (KRURLRef base = KRURLGetBaseURL(url.get())) {
    // The URL's own path, relative to its base.
    uint8_t buffer[1024];
    // Passing false keeps the path unresolved against the base. A path that does not fit the
    // buffer yields null, and the relative path is then set to none.
    kr::Ref<KRStringRef> path =
        KRURLGetFileSystemRepresentation(url.get(), false, buffer, sizeof buffer)
            ? kr::adopt(KRStringCreateWithCString(nullptr, reinterpret_cast<const char*>(buffer), kKRStringEncodingUTF8))
            : nullptr;
    setResourceURL(base);
    setResourceRelativePath(path.get());
    setResourceName(fragment.get());
    return;
  }
  setResourceName(fragment.get());
  if (fragment) {
    // The URL up to its fragment.
    std::string_view text = KRURLGetString(url.get())->utf8();
    // The fragment is already stored as the resource name, so the location keeps only what
    // precedes the first "#": "a.icns#dark" becomes "a.icns".
    text = text.substr(0, text.find('#'));
    kr::Ref<KRURLRef> bare = kr::adopt(KRURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                                            KRIndex(text.size()), kKRStringEncodingUTF8, nullptr));
    setResourceURL(bare.get());
  } else {
    setResourceURL(url.get());
  }
}

}  // namespace Quaybell::Icons
