// Binding objects: the core-object type "QBBinding", the binding C API, the
// cached icon reference, variants, database freshness, and what the icon
// renderer reads (resources, decorations, components).
#include "icons/QBConcreteBinding.h"

#include "Dispatch/Locks.h"
#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRURLResources.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconResource.h"
#include "Quaybell/icons/QBIconResource.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "icons/FourCharCode.h"

namespace Quaybell::Icons {

namespace {

// One lock for the cached handles of every binding object.
dispatch::UnfairLock& iconRefMutex() {
  static dispatch::UnfairLock lock;  // guards every binding object's iconRef_; the binding manager's lock nests inside
  return lock;
}

// The preferred type identifier of an OSType tag (owned), or none.
kr::Ref<KRStringRef> typeForCode(uint32_t code) {
  // Goes from the code to its four-character string and from there to a type identifier. Both
  // results are owned and adopted; a code with no string gives null.
  kr::Ref<KRStringRef> tag = kr::adopt(JWCreateStringForOSType(code));
  return tag ? kr::adopt(JWTypeCreatePreferredIdentifierForTag(KRSTR("com.orvane.ostype"), tag.get(), nullptr))
             : nullptr;
}

}  // namespace

// Takes over the binding count the caller holds and adds none, so the destructor's release
// balances the creator's count.
_QBConcreteBinding::_QBConcreteBinding(Binding* binding) : binding_(binding) {}

_QBConcreteBinding::~_QBConcreteBinding() {
  BindingManager::Release(binding_, false);
  // The icon-reference count is a second, separate count and exists only if a handle was cached.
  // It is given back through the handle, which stays valid because this count still holds the
  // binding.
  if (iconRef_) BindingManager::FindAndRelease(iconRef_);
}

_QBConcreteBinding* _QBConcreteBinding::from(QBBindingRef object) {
  // The type ID is checked before the cast, so null and objects of other types give null. The C
  // functions rely on this to accept any object.
  if (!object || KRGetTypeID(object) != _QBBindingGetTypeID()) return nullptr;
  return static_cast<_QBConcreteBinding*>(KRObject::FromCoreObject(object));
}

// Consumes one binding count. A null binding becomes the generic "public.item" one, which is why
// the methods use binding_ without null checks.
QBBindingRef _QBConcreteBinding::allocate(Binding* binding) {
  if (!binding) binding = BindingManager::CreateWithJWX(KRSTR("public.item"), false);
  auto* object = new (kKRAllocatorDefault) _QBConcreteBinding(binding);
  return object ? object->coreObject() : nullptr;
}

// Takes one icon-reference count at the first call and returns the same handle from then on. The
// count belongs to this object, so the caller must not release it.
uint64_t _QBConcreteBinding::iconRef() {
  dispatch::UnfairLock::Guard guard(iconRefMutex());
  // Tested under the lock; otherwise two first callers could each take a count while the
  // destructor gives back just one.
  if (!iconRef_) {
    BindingManager::Retain(binding_, true);
    iconRef_ = BindingManager::GetIconRef(binding_);
  }
  return iconRef_;
}

void _QBConcreteBinding::setIconRef(uint64_t iconRef) {
  dispatch::UnfairLock::Guard guard(iconRefMutex());
  iconRef_ = iconRef;
}

// Takes a new count on each call, which the caller must give back. The cached handle is neither
// used nor set.
uint64_t _QBConcreteBinding::copyIconRef() {
  BindingManager::Retain(binding_, true);
  return BindingManager::GetIconRef(binding_);
}

uint64_t _QBConcreteBinding::variantFlags() const {
  // The class test guards the cast; a binding that is no variant has no flags and reports 0.
  return binding_->getBindingClass() == kVariantBindingClass ? static_cast<VariantBinding*>(binding_)->variantFlags()
                                                             : 0;
}

QBBindingRef _QBConcreteBinding::copyVariant(uint32_t variantType) const {
  // Starts from the present flags because CreateVariant replaces flags and does not merge them.
  // "slct" on a variant with 0x1 thus gives 0x5, and the badge is passed along for the same
  // reason.
  uint64_t flags = variantFlags();
  if (variantType == fourCC("sbfd"))
    flags |= 0x41;
  else if (variantType == fourCC("sbpp"))
    flags |= 0x3;
  else if (variantType == fourCC("sbtp"))
    flags |= 0x1;
  else if (variantType == fourCC("slct"))
    flags |= 0x4;
  // An unknown variant type adds no flag. For a plain binding with no badge that means flags 0 and
  // badge 0, so the new object shares the base binding.
  return allocate(BindingManager::CreateVariant(binding_, flags, badge(), false));
}

bool _QBConcreteBinding::equal(const KRObject& other) const noexcept {
  if (this == &other) return true;
  // The other object can be of any core-object class, so a checked cast is needed; a different
  // class is simply unequal.
  const auto* concrete = dynamic_cast<const _QBConcreteBinding*>(&other);
  return concrete && isEqualToConcreteBinding(*concrete);
}

KRStringRef _QBConcreteBinding::copyFormattingDesc(KRDictionaryRef) const {
  return binding_->copyFormattingDesc(nullptr);
}

KRStringRef _QBConcreteBinding::copyDebugDesc() const { return binding_->copyDebugDesc(); }

// The binding has one resource, which may be data or a URL. The type ID decides, so at most one of
// iconData and iconURL is non-null. The pointer is passed on without an added count.
KRDataRef _QBConcreteBinding::iconData() const {
  KRTypeRef resource = binding_->getResource();
  return resource && KRGetTypeID(resource) == KRDataGetTypeID() ? static_cast<KRDataRef>(resource) : nullptr;
}

KRURLRef _QBConcreteBinding::iconURL() const {
  KRTypeRef resource = binding_->getResource();
  return resource && KRGetTypeID(resource) == KRURLGetTypeID() ? static_cast<KRURLRef>(resource) : nullptr;
}

kr::Ref<KRStringRef> _QBConcreteBinding::topRightDecoration() const {
  // The corner methods read separate bits of one badge word, so several corners can be decorated
  // at once. Badge 0x3 gives both this one and the center.
  return (badge() & 0x1) ? typeForCode(fourCC("cbdg")) : nullptr;
}

kr::Ref<KRStringRef> _QBConcreteBinding::centerDecoration() const {
  return (badge() & 0x2) ? typeForCode(fourCC("ubdg")) : nullptr;
}

kr::Ref<KRStringRef> _QBConcreteBinding::bottomLeftDecoration() const {
  const uint64_t word = badge();
  // Tested first and therefore preferred: badge 0x300 gives "abdg", and "lbdg" appears only when
  // 0x200 is clear.
  if (word & 0x200) return typeForCode(fourCC("abdg"));
  if (word & 0x100) return typeForCode(fourCC("lbdg"));
  return nullptr;
}

kr::Ref<KRStringRef> _QBConcreteBinding::bottotRightDecoration() const {
  const uint64_t word = badge();
  if (word & 0x40000) return typeForCode(fourCC("prfb"));
  // Needs both bits and must come before the single-bit tests, which would otherwise catch it.
  // 0x30000 gives "rofb", 0x20000 alone "drfb" and 0x10000 alone "nfbg"; with 0x40000 set, none of
  // these is reached.
  if ((word & 0x30000) == 0x30000) return typeForCode(fourCC("rofb"));
  if (word & 0x20000) return typeForCode(fourCC("drfb"));
  if (word & 0x10000) return typeForCode(fourCC("nfbg"));
  return nullptr;
}

// Derives decorations from the kind of item, not from the badge word the corner methods read. The
// list can be empty but is not null, and holds at most two identifiers.
KRArrayRef _QBConcreteBinding::decorations() {
  KRMutableArrayRef list = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  if (isNoBadgeVariant()) return list;
  // All three conditions are needed: a placeholder gets no badge here even when its format is
  // unsupported. An identifier that cannot be found is left out, as null cannot go into the list.
  if (isApplication() && !applicationHasSupportedFormat() && !isApplicationPlaceholder())
    if (kr::Ref<KRStringRef> type = typeForCode(fourCC("ubdg"))) KRArrayAppendValue(list, type.get());
  if (isAliasFile() || isSymbolicLinkFile())
    if (kr::Ref<KRStringRef> type = typeForCode(fourCC("abdg"))) KRArrayAppendValue(list, type.get());
  return list;
}

// Builds a list of at most one resource in three stages: a fallback type from the item's kind,
// then the type identifier, then where the icon is taken from.
KRArrayRef _QBConcreteBinding::resources() {
  KRMutableArrayRef list = KRArrayCreateMutable(nullptr, 1, &kKRTypeArrayCallBacks);
  if (isBadgeOnlyVariant()) return list;
  const bool application = isApplication();
  const bool directory = isDirectory();
  const bool executable = isExecutable();
  const bool package = isPackage();
  const bool volume = isVolume();
  KRStringRef defaultType = nullptr;
  // Later assignments override earlier ones. A directory that is also a package and an application
  // ends as "com.orvane.application-bundle"; if it is also a volume, "public.volume" wins.
  if (directory) defaultType = KRSTR("public.folder");
  if (package) defaultType = application ? KRSTR("com.orvane.application-bundle") : KRSTR("com.orvane.package");
  else if (application) defaultType = KRSTR("public.executable");
  if (volume) defaultType = KRSTR("public.volume");

  kr::Ref<KRStringRef> typeIdentifier = type();
  bool lookUpType = false;
  // Without a known type one is worked out, from the most specific fact to the least: the "root"
  // code, the extension, the type code, the executable state and last the fallback type.
  if (!typeIdentifier) {
    lookUpType = true;
    KRStringRef extension = fileExtension();
    const uint32_t code = typeCode();
    // Tested ahead of the extension, so this code leads to the device's own type whatever the name
    // looks like.
    if (code == fourCC("root")) {
      typeIdentifier = kr::adopt(_QBCreateDeviceTypeIdentifierWithModelCode(nullptr));
    } else if (extension) {
      typeIdentifier = kr::adopt(
          JWTypeCreatePreferredIdentifierForTag(KRSTR("public.filename-extension"), extension, defaultType));
    } else if (code) {
      typeIdentifier = typeForCode(code);
    } else if (executable && !directory) {
      // A directory is excluded here so that it reaches the last branch and gets its fallback
      // type.
      typeIdentifier = kr::Ref<KRStringRef>(KRSTR("public.unix-executable"));
    } else {
      typeIdentifier = kr::Ref<KRStringRef>(defaultType ? defaultType : KRSTR("public.data"));
    }
  } else if (!application) {
    // For a known type that is no bundle, the type alone gives the icon. Applications and bundle
    // types leave lookUpType false, which lets the item's own URL be asked below.
    lookUpType = !JWTypeConformsTo(typeIdentifier.get(), KRSTR("com.orvane.bundle"));
  }

  kr::Ref<QBIconResource> resource;
  // A custom icon goes before both the type and the item's own URL.
  if (KRURLRef custom = iconURL()) {
    kr::Ref<KRURLRef> location(custom);
    // For a directory or volume the custom URL names the container, so the icon file's name is
    // appended. The directory test comes first: an item that is both uses "Icon\r". For other
    // items the URL is the icon file itself.
    if (directory)
      location = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, custom, KRSTR("Icon\r"), false));
    else if (volume)
      location = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, custom, KRSTR(".VolumeIcon.icns"), false));
    resource = QBIconResource::_resourceWithContentsOfURL(location.get());
  } else if (lookUpType) {
    // A volume whose type had to be looked up takes its icon from a kernel extension bundle, not
    // from the type.
    resource = volume ? QBIconResource::resourceForKextBundleIdentifier(kextBundleIdentifier(), kextIconName())
                      : QBIconResource::resourceForType(typeIdentifier.get());
  } else if (KRURLRef location = url()) {
    resource = QBIconResource::resourceForURL(location);
  } else {
    // Reached by an application or bundle type with no URL to ask; the type is what is left to go
    // by.
    resource = QBIconResource::resourceForType(typeIdentifier.get());
  }
  if (resource) {
    // Custom data is attached to whichever resource was chosen, and is null when the binding has
    // none. Without a resource the list stays empty.
    resource->setResourceData(iconData());
    resource->setType(typeIdentifier.get());
    KRArrayAppendValue(list, resource.get());
  }
  return list;
}

void _QBConcreteBinding::enumerateIconResourceInfoWithOptions(KRDictionaryRef options,
                                                              QBBindingResourceInfoFunction function,
                                                              void* context) const {
  IconResourceOptions resourceOptions(options);
  auto consumer = [&](const IconResource& resource, bool* stop) -> bool {
    // An empty resource or a missing callback reports false and leaves the stop flag untouched.
    if (resource.empty() || !function) return false;
    // The dictionary is owned here and released when the lambda returns, so a callback that wants
    // to keep it must retain it.
    kr::Ref<KRDictionaryRef> info = kr::adopt(resource.copyResourceInfo());
    return function(context, info.get(), stop);
  };
  binding_->enumerateIconResources(resourceOptions, IconResourceBlock(consumer));
}

// Both arguments go in and out: the caller passes the identity and number it last saw and gets
// those of the current mapping. They are left alone when the method returns false.
bool _QBConcreteBinding::getUpdatedDatabaseUUID(kr::Ref<KRUUIDRef>* uuid, uint64_t* sequenceNumber) const {
  if (!uuid || !sequenceNumber) return false;
  QBContext context;
  if (_QBContextInit(&context) != 0) return false;
  kr::Ref<KRUUIDRef> mapped = kr::adopt(_QBDatabaseCopyCacheGUID(context.db.get()));
  uint64_t mappedNumber = _QBDatabaseGetSequenceNumber(context.db.get());
  // Without a UUID or with number 0 the caller has nothing to compare, and the current values are
  // returned as mapped.
  if (*uuid && *sequenceNumber != 0) {
    const bool sameLineage = mapped && KREqual(uuid->get(), mapped.get());
    // A mapping of another lineage is never the caller's: it is remapped
    // whatever the numbers say.
    const bool stale = sameLineage ? mappedNumber < *sequenceNumber : true;
    if (stale) {
      kr::Ref<const RZError> error;
      if (_QBContextUpdate(&context, true, &error)) {
        kr::Ref<KRUUIDRef> remapped = kr::adopt(_QBDatabaseCopyCacheGUID(context.db.get()));
        const uint64_t remappedNumber = _QBDatabaseGetSequenceNumber(context.db.get());
        QB_LOG_ERROR(_QBDefaultLog(),
                     "QB Database force remaped due stale UUID & sequence number. In: (UUID: %@ Seq#:%llu) mapped: "
                     "(UUID: %@ Seq#:%llu) remapped: (UUID: %@ Seq#:%llu)",
                     uuid->get(), static_cast<unsigned long long>(*sequenceNumber), mapped.get(),
                     static_cast<unsigned long long>(mappedNumber), remapped.get(),
                     static_cast<unsigned long long>(remappedNumber));
        mapped = remapped;
        mappedNumber = remappedNumber;
      } else {
        // A failed update does not fail the method. The values read before it are returned, so
        // true means that a database was read, not that it is as new as the caller's.
        QB_LOG_ERROR(_QBDefaultLog(), "Failed to update the context with error: %@", error.get());
      }
    }
  }
  // The context can go before the results are handed out, because the UUID is held by its own
  // reference and the number is a copy.
  _QBContextDestroy(&context);
  *uuid = mapped;
  *sequenceNumber = mappedNumber;
  return true;
}

}  // namespace Quaybell::Icons

using Quaybell::Icons::_QBConcreteBinding;
using Quaybell::Icons::Binding;
using Quaybell::Icons::BindingManager;

namespace {

_QBConcreteBinding* concrete(QBBindingRef binding) { return _QBConcreteBinding::from(binding); }

}  // namespace

KRTypeID _QBBindingGetTypeID(void) { return _QBConcreteBinding::Class().typeID; }

// The allocator is ignored here and in the other create functions; allocate uses the default one.
// A null URL gives the generic item, not null.
QBBindingRef _QBBindingCreateWithURL(KRAllocatorRef, KRURLRef url) {
  return _QBConcreteBinding::allocate(url ? BindingManager::CreateWithURL(url, false) : nullptr);
}

// Needs no null check, since a zero code or missing extension is ordinary input to
// CreateWithTypeInfo.
QBBindingRef _QBBindingCreateWithTypeInfo(KRAllocatorRef, uint32_t creator, uint32_t fileType, KRStringRef extension) {
  return _QBConcreteBinding::allocate(BindingManager::CreateWithTypeInfo(creator, fileType, extension, false));
}

QBBindingRef _QBBindingCreateWithJWX(KRAllocatorRef, KRStringRef typeIdentifier) {
  return _QBConcreteBinding::allocate(typeIdentifier ? BindingManager::CreateWithJWX(typeIdentifier, false) : nullptr);
}

QBBindingRef _QBBindingCreateVariant(KRAllocatorRef, QBBindingRef base, uint64_t variantFlags, uint64_t badge) {
  _QBConcreteBinding* object = concrete(base);
  // A base that is null or no binding object also ends as the generic item, and the flags and
  // badge are then dropped.
  return _QBConcreteBinding::allocate(
      object ? BindingManager::CreateVariant(object->binding(), variantFlags, badge, false) : nullptr);
}

QBBindingRef _QBBindingCreateWithResourceData(KRAllocatorRef, KRDataRef data) {
  return _QBConcreteBinding::allocate(data ? BindingManager::CreateWithResourceData(data, false) : nullptr);
}

QBBindingRef _QBBindingCreateWithResourceURL(KRAllocatorRef, KRURLRef url) {
  return _QBConcreteBinding::allocate(url ? BindingManager::CreateWithResourceURL(url, false) : nullptr);
}

QBBindingRef _QBBindingCreateWithData(KRAllocatorRef, KRDataRef data) {
  return _QBConcreteBinding::allocate(BindingManager::CreateWithData(data, false));
}

QBBindingRef _QBBindingCreateWithURLAndBundleData(KRAllocatorRef, KRURLRef url, QBContext* context,
                                                  const QBBundleData* bundleData) {
  return _QBConcreteBinding::allocate(
      url ? BindingManager::CreateWithURLAndBundleData(url, context, bundleData, false) : nullptr);
}

QBBindingRef _QBBindingCreateWithBookmarkData(KRAllocatorRef, KRDataRef bookmarkData) {
  if (bookmarkData) {
    // The property can be missing or of another type, so its type is checked before it is used as
    // data. In both cases the bookmark itself is resolved at the end.
    kr::Ref<KRTypeRef> stored =
        kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, _kKRURLTypeBindingKey, bookmarkData));
    // A flattened binding in the bookmark decides, even one that does not
    // decode (which gives the generic item).
    if (stored && KRGetTypeID(stored.get()) == KRDataGetTypeID())
      return _QBConcreteBinding::allocate(
          BindingManager::CreateWithData(static_cast<KRDataRef>(stored.get()), false));
  }
  return _QBConcreteBinding::allocate(bookmarkData ? BindingManager::CreateWithBookmarkData(bookmarkData, false)
                                                   : nullptr);
}

QBBindingRef _QBBindingCreateWithIconRef(KRAllocatorRef, IconRef iconRef) {
  // The lookup holds an icon-reference count while the binding count for
  // the object is taken, so the binding cannot go in between.
  Binding* binding = BindingManager::FindAndRetain(iconRef);
  if (binding) {
    // From one icon reference, the counts go to two, then a binding count is added, then the
    // temporary reference is given back. An unknown handle skips this and gives the generic item.
    BindingManager::Retain(binding, false);
    BindingManager::FindAndRelease(iconRef);
  }
  return _QBConcreteBinding::allocate(binding);
}

// The handle rests on the object's own count and must not be released by the caller;
// _QBBindingCopyIconRef returns one that must be.
IconRef _QBBindingGetIconRef(QBBindingRef binding) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? static_cast<IconRef>(object->iconRef()) : 0;
}

IconRef _QBBindingCopyIconRef(QBBindingRef binding) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? static_cast<IconRef>(object->copyIconRef()) : 0;
}

void* _QBBindingGetLegacyIconRef(QBBindingRef binding) {
  if (binding) QB_LOG_DEBUG(_QBDefaultLog(), "Getting LegacyIconRef for binding: %@", binding);
  // There is no such reference to give, so the answer is null for any binding and the call leaves
  // just a debug message.
  return nullptr;
}

KRDataRef _QBBindingGetDataRepresentation(QBBindingRef binding, uint64_t options) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? object->dataRepresentationWithOptions(options) : nullptr;
}

KRStringRef _QBBindingCopyJWX(QBBindingRef binding) {
  _QBConcreteBinding* object = concrete(binding);
  // leak() hands the reference's count to the caller, who must release the string. Without it the
  // string would be released as the temporary ends.
  return object ? object->type().leak() : nullptr;
}

uint32_t _QBBindingGetType(QBBindingRef binding) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? object->typeCode() : 0;
}

uint64_t _QBBindingGetBadge(QBBindingRef binding) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? object->badge() : 0;
}

uint64_t _QBBindingGetVariantFlags(QBBindingRef binding) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? object->variantFlags() : 0;
}

uint32_t _QBBindingGetCachingProfile(QBBindingRef binding) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? object->cacheingProfile() : 0;
}

Quaybell::Icons::QBBindingValidationToken _QBBindingGetValidationToken(QBBindingRef binding) {
  _QBConcreteBinding* object = concrete(binding);
  // For anything but a binding object the token is value-initialized; the matching state query
  // below answers "invalid" for such an object whatever the token.
  return object ? object->validationToken() : Quaybell::Icons::QBBindingValidationToken{};
}

Quaybell::Icons::QBBindingValidationState _QBBindingGetValidationState(
    QBBindingRef binding, Quaybell::Icons::QBBindingValidationToken token) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? object->validationStateWithToken(token) : Quaybell::Icons::kQBBindingValidationStateInvalid;
}

// Any state but 0 is valid, which includes the stale state 2. A caller who needs fresh data must
// also ask _QBBindingValidationStateIsStale.
Boolean _QBBindingValidationStateIsValid(Quaybell::Icons::QBBindingValidationState state) { return state != 0; }

Boolean _QBBindingValidationStateIsStale(Quaybell::Icons::QBBindingValidationState state) { return state == 2; }

// The last argument is ignored. An object that is no binding gives the generic item, so the result
// can be used like any other.
QBBindingRef QBBindingCopyVariant(QBBindingRef binding, uint32_t variantType, uint32_t) {
  _QBConcreteBinding* object = concrete(binding);
  return object ? object->copyVariant(variantType) : _QBConcreteBinding::allocate(nullptr);
}

QBBindingRef _QBBindingCopyVariant(QBBindingRef binding, uint32_t variantType, uint32_t options) {
  return QBBindingCopyVariant(binding, variantType, options);
}

void _QBBindingEnumerateIconResourceInfo(QBBindingRef binding, KRDictionaryRef options,
                                         QBBindingResourceInfoFunction function, void* context) {
  // With null or an object of another type the callback is not called, and the caller gets no sign
  // of it.
  if (_QBConcreteBinding* object = concrete(binding))
    object->enumerateIconResourceInfoWithOptions(options, function, context);
}
