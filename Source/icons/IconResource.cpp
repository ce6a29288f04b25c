// Icon resource values: the rules that find the icon of a type code, a type
// identifier, a claim and a bundle, and the resource-information dictionary
// that the icon renderer receives.
#include "Quaybell/icons/IconResource.h"

#include <cstring>
#include <string_view>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRNumber.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/registration/QBUnregisteredPersonality.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "VXStore/VXString.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingLookupFunctions.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "icons/BindingSupport.h"
#include "icons/IconResourceSupport.h"

// The resource, name and variant-flags keys are written by copyResourceInfo; the variant-flags and
// badgeable keys are read back by IconResourceOptions. One dictionary can therefore carry flags in
// both directions, so the strings must stay the same on both sides.
const KRStringRef _kQBBindingResourceInfoResourceKey = KRSTR("kQBBindingResourceInfoResourceKey");
const KRStringRef _kQBBindingResourceInfoNameKey = KRSTR("kQBBindingResourceInfoNameKey");
const KRStringRef _kQBBindingResourceInfoVariantFlagsKey = KRSTR("kQBBindingResourceInfoVariantFlagsKey");
const KRStringRef _kQBBindingResourceInfoBadgeableKey = KRSTR("kQBBindingResourceInfoBadgeableKey");

namespace Quaybell::Icons {

namespace {

constexpr uint32_t kAllRoles = 0xFFFFFFFF;
// Bits of a bundle's stored icon flags, tested after narrowing to the low byte. With this bit the
// first icon file name is a path below the bundle directory; without it, the name is looked up
// among the bundle's resources.
constexpr uint8_t kIconFlagRelativePath = 0x1;
constexpr uint8_t kIconFlagPrimaryName = 0x4;

// Compares the text after the last dot, case-sensitively: "Doc.icns" matches "icns", while
// "Doc.ICNS" and a name without a dot do not. The name must not be null, because it is read
// without a check.
bool hasExtension(KRStringRef name, std::string_view extension) {
  const std::string_view text = name->utf8();
  const size_t dot = text.rfind('.');
  return dot != std::string_view::npos && text.substr(dot + 1) == extension;
}

// A resource of the bundle by name and type; none for a name that would
// leave the bundle's resources.
kr::Ref<KRURLRef> copyResource(KRBundleRef bundle, KRStringRef name, KRStringRef type) {
  // The check comes before the lookup, so a null, empty, absolute or climbing name gives no URL
  // and the bundle is never asked.
  if (!iconPathStaysInside(name)) return nullptr;
  return kr::adopt(KRBundleCopyResourceURL(bundle, name, type, nullptr));
}

// The resource of a name among a bundle's resources: with the type "icns"
// unless the name already ends in ".icns".
kr::Ref<KRURLRef> copyIcnsResource(KRBundleRef bundle, KRStringRef name) {
  return copyResource(bundle, name, hasExtension(name, "icns") ? nullptr : KRSTR("icns"));
}

// The bundle URL in directory form: itself when it is one, else a directory
// URL of its file-system path (at most 1024 bytes); none when that fails.
kr::Ref<KRURLRef> directoryFormOf(KRURLRef url) {
  // The directory form matters when a relative path is resolved: against /A/B.app without a
  // trailing slash, "Contents/x" would replace the last component and give /A/Contents/x instead
  // of /A/B.app/Contents/x.
  if (KRURLHasDirectoryPath(url)) return kr::Ref<KRURLRef>(url);
  uint8_t buffer[1024];
  if (!KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return nullptr;
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, buffer, static_cast<KRIndex>(strlen(reinterpret_cast<char*>(buffer))), true));
}

// The icon of a bundle from its stored facts: resource and name, and false
// when the facts name an icon file that is not there.
struct FoundIcon {
  // An empty resource means that no icon was found. Otherwise it is the URL of an icon file, or
  // the bundle's own URL when name selects an icon inside it. Both are counted references, so they
  // stay valid after the database strings and dictionaries they came from are gone.
  kr::Ref<KRTypeRef> resource;
  kr::Ref<KRStringRef> name;
};

}  // namespace

KRStringRef documentBadgeKey() { return KRSTR("kQBBindingResourceInfoIsDocumentBadgeKey"); }

bool iconPathStaysInside(KRStringRef path) {
  if (!path) return false;
  const std::string_view text = path->utf8();
  // The path comes from the bundle's author: it must name a file inside the
  // bundle, so an absolute path or one whose ".." climb above it is refused.
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos) return false;
  // Depth below the starting directory, which must not go negative at any component. "a/../b" runs
  // 1, 0, 1 and passes; "a/../../b" runs 1, 0, -1 and is refused at the second "..", whatever
  // follows it.
  int depth = 0;
  // The bound includes text.size(), so a path ending in "/" yields one last empty part. Empty
  // parts and "." leave the depth alone, so "a//b" and "a/./b" both count as two levels.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

kr::Ref<KRURLRef> copyRelativeIconURL(KRURLRef base, KRStringRef path) {
  // The path is vetted before any URL is built, so callers can pass a stored name directly and
  // need only test the result for null. A null base, such as a failed directoryFormOf, also ends
  // here.
  if (!base || !iconPathStaysInside(path)) return nullptr;
  const std::string_view text = path->utf8();
  return kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(
      nullptr, reinterpret_cast<const uint8_t*>(text.data()), static_cast<KRIndex>(text.size()), false, base));
}

IconResourceOptions::IconResourceOptions(KRDictionaryRef options) {
  // Without a dictionary both options keep their defaults.
  if (!options) return;
  auto read = [&](KRStringRef key, uint64_t* out) {
    const void* value = KRDictionaryGetValue(options, key);
    // A missing key or a value that is not a number leaves the option at its default instead of
    // setting it to zero.
    if (!value || KRGetTypeID(value) != KRNumberGetTypeID()) return;
    int64_t number = 0;
    // The number is read as signed and then reinterpreted as unsigned, so -1 turns into a mask
    // with all 64 bits set.
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &number);
    *out = static_cast<uint64_t>(number);
  };
  read(_kQBBindingResourceInfoVariantFlagsKey, &variantFlags);
  read(_kQBBindingResourceInfoBadgeableKey, &badgeable);
}

// Finds a binding for the type code that has an icon and builds the value from it. If the context
// does not open or no binding is found, the value stays empty and copyResourceInfo returns null.
IconResource::IconResource(uint32_t typeCode, uint64_t variantFlags) {
  QBContext context;
  if (!openValidationContext(&context)) return;
  QBBinding binding;
  // The binding's claim and strings are read through this context's database, so the value is
  // built before the context is closed. The assignment retains what it takes from the temporary,
  // which then releases its own references.
  if (_QBGetBindingForTypeInfo(&context, typeCode, nullptr, kAllRoles, 0, nullptr, kQBBindRequireIcon, &binding) ==
      0)
    *this = IconResource(&context, binding, variantFlags);
  closeValidationContext(&context);
}

// Tries the type itself if it is declared, else the fallback type, and last a generic icon. The
// fallback stands in only for an undeclared type: a declared type without an icon file goes
// straight to the generic one.
IconResource::IconResource(KRStringRef type, KRStringRef fallbackType, uint64_t variantFlags) {
  if (!type) return;
  kr::Ref<KRURLRef> url;
  if (JWTypeIsDeclared(type))
    url = kr::adopt(_JWTypeCopyIconFileURL(type));
  else if (fallbackType)
    url = kr::adopt(_JWTypeCopyIconFileURL(fallbackType));
  if (!url) {
    KRStringRef generic = KRSTR("public.data");
    // The generic icon follows the requested type, not the fallback. A plain directory type gets
    // the folder icon, while a package, although it may also conform to public.directory, is shown
    // as a data file.
    if (!JWTypeConformsTo(type, KRSTR("com.orvane.package")) && JWTypeConformsTo(type, KRSTR("public.directory")))
      generic = KRSTR("public.folder");
    url = kr::adopt(_JWTypeCopyIconFileURL(generic));
  }
  if (url) initialize(url.get(), nullptr, variantFlags, 0);
}

// Prefers the icon named by the claim and otherwise uses the icon of the claiming application as a
// document badge. Each early return leaves the value empty.
IconResource::IconResource(QBContext* context, const QBBinding& binding, uint64_t variantFlags) {
  const QBClaimData* claim = binding.claimData;
  if (!claim) {
    QB_LOG_INFO(_QBBindingLog(), "Unrecognized type, binding->claimData is NULL, so returning kQBApplicationNotFoundErr.");
    return;
  }
  if (!context || !context->db) return;
  _QBDatabase* db = context->db.get();
  kr::Ref<FSNode> node;
  if (_QBBundleCopyNode(db, claim->bundle, claim->delegate, false, &node) != 0 || !node) return;
  KRURLRef bundleURL = node->URL();
  if (!bundleURL) return;

  if (kr::Ref<KRStringRef> iconFile = storeString(db, claim->iconFiles)) {
    // A relative claim path is final: if it is refused or the bundle has no directory form, the
    // value stays empty and neither the asset catalog nor the application's icon is tried.
    if (claim->flags & kQBClaimFlagIconPathIsRelative) {
      kr::Ref<KRURLRef> base = directoryFormOf(bundleURL);
      if (kr::Ref<KRURLRef> url = copyRelativeIconURL(base.get(), iconFile.get()))
        initialize(url.get(), nullptr, variantFlags, 0);
      return;
    }
    kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateUnique(nullptr, bundleURL));
    if (!bundle) return;
    if (kr::Ref<KRURLRef> url = copyResource(bundle.get(), iconFile.get(), nullptr)) {
      initialize(url.get(), nullptr, variantFlags, 0);
      return;
    }
    // An icon of the bundle's asset catalog: the file name without its
    // directory and extension.
    kr::Ref<KRURLRef> fileURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, iconFile.get(), kKRURLPOSIXPathStyle,
                                                                       false));
    // For example, "Icons/Doc.icns" becomes the name "Doc", with the bundle itself as the
    // resource. No check is made here that the catalog holds such an icon.
    kr::Ref<KRURLRef> bare = fileURL ? kr::adopt(KRURLCreateCopyDeletingPathExtension(nullptr, fileURL.get())) : nullptr;
    kr::Ref<KRStringRef> name = bare ? kr::adopt(KRURLCopyLastPathComponent(bare.get())) : nullptr;
    initialize(bundleURL, name.get(), variantFlags, 0);
    return;
  }

  const QBBundleData* data = binding.bundleData;
  // Only applications lend their icon to a document type; a claim from another class of bundle
  // gives an empty value.
  if (!data || data->_clas != kQBBundleClassApplication) return;
  // A claimed document type without an icon of its own shows the
  // application's icon as a badge on a generic document.
  const uint8_t iconFlags = static_cast<uint8_t>(data->_iconFlags);
  // The string is loaded only when its flag is set. If it is then missing, primaryName is null and
  // the choice below moves on to the icon file.
  kr::Ref<KRStringRef> primaryName =
      (iconFlags & kIconFlagPrimaryName) ? storeString(db, data->primaryIconName) : nullptr;
  kr::Ref<KRStringRef> iconFile =
      data->iconFileNames ? kr::adopt(_QBDatabaseGetRZStringFromArray(db, data->iconFileNames, 0))
                          : nullptr;
  // The last argument, 1, marks the icon as a document badge on every path from here on. The order
  // is primary name, relative path, named resource, then the bare bundle URL.
  if (primaryName) {
    initialize(bundleURL, primaryName.get(), variantFlags, 1);
  } else if (iconFile && (iconFlags & kIconFlagRelativePath)) {
    kr::Ref<KRURLRef> base = directoryFormOf(bundleURL);
    // Without a directory form the bundle URL itself becomes the badge, but a path that
    // copyRelativeIconURL refuses leaves the value empty.
    if (!base) {
      initialize(bundleURL, nullptr, variantFlags, 1);
    } else if (kr::Ref<KRURLRef> url = copyRelativeIconURL(base.get(), iconFile.get())) {
      initialize(url.get(), nullptr, variantFlags, 1);
    }
  } else if (iconFile) {
    kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateUnique(nullptr, bundleURL));
    if (!bundle) {
      initialize(bundleURL, nullptr, variantFlags, 1);
    } else if (kr::Ref<KRURLRef> url = copyIcnsResource(bundle.get(), iconFile.get())) {
      // Reached only with an existing resource; if the bundle opens but lacks the file, the value
      // stays empty.
      initialize(url.get(), nullptr, variantFlags, 1);
    }
  } else {
    initialize(bundleURL, nullptr, variantFlags, 1);
  }
}

namespace {

// For a bundle that the bundle table keeps out, the icon its Info
// dictionary names.
FoundIcon unregisteredBundleIcon(KRURLRef url) {
  FoundIcon found;
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, &error);
  if (!node) return found;
  const QBBundleClass bundleClass = _QBGetBundleClassForNode(nullptr, node.get());
  // Classes without an unregistered personality give no icon, even if their Info dictionary names
  // one.
  if (!_QBBundleClassHasUnregisteredPersonality(bundleClass)) return found;
  kr::Ref<KRDictionaryRef> info = node->bundleInfoDictionaryWithError(&error);
  auto stringValue = [&](KRStringRef key) -> KRStringRef {
    const void* value = info ? KRDictionaryGetValue(info.get(), key) : nullptr;
    return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
  };
  // The presence of the key decides, not its type: a KRBundleIconFile that is not a string still
  // keeps RZPrefPaneIconFile from being read, and iconFile is then null.
  const bool hasIconFileKey = info && KRDictionaryGetValue(info.get(), KRSTR("KRBundleIconFile"));
  KRStringRef iconFile = stringValue(hasIconFileKey ? KRSTR("KRBundleIconFile") : KRSTR("RZPrefPaneIconFile"));
  KRStringRef iconName = stringValue(KRSTR("KRBundleIconName"));
  kr::Ref<KRURLRef> candidate;
  // An icon name wins over an icon file and points at the bundle itself, so no resource lookup is
  // needed.
  if (iconName) {
    candidate = kr::Ref<KRURLRef>(url);
  } else if (iconFile) {
    kr::Ref<KRTypeRef> bundle = node->copyKRBundleWithError(&error);
    if (bundle && KRGetTypeID(bundle.get()) == KRBundleGetTypeID()) {
      KRBundleRef b = static_cast<KRBundleRef>(bundle.get());
      // The name is tried as written first and with the type "icns" second, so both "App.icns" and
      // "App" can find App.icns.
      candidate = copyResource(b, iconFile, nullptr);
      if (!candidate) candidate = copyResource(b, iconFile, KRSTR("icns"));
    }
  }
  if (candidate) {
    // The URL is rebuilt from its absolute path, so the result no longer depends on a base URL.
    kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(candidate.get()));
    if (!absolute) {
      QB_LOG_ERROR(_QBBindingLog(), "Failed to get absolute URL from URL: %@", candidate.get());
    } else if (kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(absolute.get(), kKRURLPOSIXPathStyle))) {
      found.resource = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, false));
      found.name = kr::Ref<KRStringRef>(iconName);
    }
  }
  if (!found.resource && (bundleClass == kQBBundleClassApplication || bundleClass == 6 ||
                          bundleClass == kQBBundleClassPrefPane || bundleClass == kQBBundleClassSystemPlaceholder))
    QB_LOG_DEBUG(_QBBindingLog(), "Icon filename entry missing from bundle info dictionary for bundle at URL: %@", url);
  return found;
}

// The bundle registered at the URL.
FoundIcon bundleIconByURL(KRURLRef url) {
  FoundIcon found;
  BundleInfo info(url);
  // Only an unregistered bundle is read from its Info dictionary. A registered one without a
  // usable icon returns empty, and the caller then searches by identifier.
  if (!info.registered) return unregisteredBundleIcon(url);
  if (info.primaryIconName) {
    found.resource = kr::Ref<KRTypeRef>(url);
    found.name = info.primaryIconName;
  } else if (info.firstIconFileName && info.relativeIconPath) {
    kr::Ref<KRURLRef> base = directoryFormOf(url);
    if (base) found.resource = copyRelativeIconURL(base.get(), info.firstIconFileName.get());
  } else if (info.firstIconFileName) {
    if (kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateUnique(nullptr, url)))
      found.resource = copyIcnsResource(bundle.get(), info.firstIconFileName.get());
  }
  return found;
}

// The bundle found by identifier and version, at its stored place.
FoundIcon bundleIconByIdentifier(QBContext* context, KRStringRef identifier, const QBVersionNumber& version) {
  FoundIcon found;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  // An identifier is required, and the lookup must both succeed and deliver data before the record
  // is read.
  if (!identifier || _QBBundleFindWithInfo(context, 0, identifier, false, 0, 0, version, &unit, &data) != 0 || !data)
    return found;
  _QBDatabase* db = context->db.get();
  KRDataRef bookmark = _QBAliasGet(db, data->base.bookmark);
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> path = bookmark ? FSNodeBookmarks::pathForBookmarkData(bookmark, &error) : nullptr;
  if (!path) return found;
  kr::Ref<KRURLRef> directory = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle,
                                                                        true));
  if (!directory) return found;
  const uint8_t iconFlags = static_cast<uint8_t>(data->_iconFlags);
  kr::Ref<KRStringRef> iconFile =
      data->iconFileNames ? kr::adopt(_QBDatabaseGetRZStringFromArray(db, data->iconFileNames, 0))
                          : nullptr;
  // Here the flag alone decides: the directory becomes the resource even if the stored name turns
  // out to be null.
  if (iconFlags & kIconFlagPrimaryName) {
    found.resource = directory;
    found.name = storeString(db, data->primaryIconName);
  } else if (iconFile && (iconFlags & kIconFlagRelativePath)) {
    found.resource = copyRelativeIconURL(directory.get(), iconFile.get());
  } else if (iconFile) {
    if (kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateUnique(nullptr, directory.get())))
      found.resource = copyResource(bundle.get(), iconFile.get(), nullptr);
  }
  return found;
}

}  // namespace

// The URL is tried first and the identifier with its version only if that finds nothing. The
// second result replaces the first as a whole, so a resource and a name from different searches
// never mix.
IconResource::IconResource(KRURLRef bundleURL, KRStringRef bundleIdentifier, const QBVersionNumber& version,
                           uint64_t variantFlags) {
  if (!bundleURL && !bundleIdentifier) return;
  QBContext context;
  if (!openValidationContext(&context)) return;
  FoundIcon found;
  if (bundleURL) found = bundleIconByURL(bundleURL);
  if (!found.resource) found = bundleIconByIdentifier(&context, bundleIdentifier, version);
  if (found.resource) initialize(found.resource.get(), found.name.get(), variantFlags, 0);
  closeValidationContext(&context);
}

IconResource::IconResource(KRTypeRef resource, uint64_t variantFlags) {
  if (resource) initialize(resource, nullptr, variantFlags, 0);
}

// Relies on resource_ and name_ starting out null, because initialize releases whatever they hold.
IconResource::IconResource(const IconResource& other) {
  initialize(other.resource_, other.name_, other.variantFlags_, other.isDocumentBadge_);
}

IconResource& IconResource::operator=(const IconResource& other) {
  if (this != &other) initialize(other.resource_, other.name_, other.variantFlags_, other.isDocumentBadge_);
  return *this;
}

IconResource::~IconResource() {
  if (resource_) KRRelease(resource_);
  if (name_) KRRelease(name_);
}

void IconResource::initialize(KRTypeRef resource, KRStringRef name, uint64_t variantFlags, int8_t isDocumentBadge) {
  // The new objects are retained before the old ones are released, since they may be the same
  // objects, and releasing first could destroy them. Null is accepted for either and leaves that
  // member empty.
  if (resource) KRRetain(resource);
  if (name) KRRetain(name);
  if (resource_) KRRelease(resource_);
  if (name_) KRRelease(name_);
  resource_ = resource;
  name_ = name;
  variantFlags_ = variantFlags;
  isDocumentBadge_ = isDocumentBadge;
}

// The caller owns the returned dictionary, or gets null for an empty value. The dictionary retains
// its entries, so it may outlive this object.
KRDictionaryRef IconResource::copyResourceInfo() const {
  if (!resource_) return nullptr;
  KRMutableDictionaryRef info =
      KRDictionaryCreateMutable(nullptr, 4, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  KRDictionarySetValue(info, _kQBBindingResourceInfoResourceKey, resource_);
  // The name is left out when there is none, so a reader must treat the key as optional; the other
  // three entries are always set.
  if (name_) KRDictionarySetValue(info, _kQBBindingResourceInfoNameKey, name_);
  kr::Ref<KRNumberRef> flags = kr::adopt(_KRNumberCreateWithUInt64(nullptr, variantFlags_));
  KRDictionarySetValue(info, _kQBBindingResourceInfoVariantFlagsKey, flags.get());
  KRDictionarySetValue(info, documentBadgeKey(), isDocumentBadge_ ? kKRBooleanTrue : kKRBooleanFalse);
  return info;
}

}  // namespace Quaybell::Icons
