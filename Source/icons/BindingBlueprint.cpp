// Blueprints: the facts of a file-system item that decide its binding, read
// from the item's resource values or from bookmark data, and the binding
// they make.
#include "Quaybell/icons/BindingBlueprint.h"

#include <cstring>
#include <string>
#include <vector>

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/VolumeBindings.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "base/QBFrameworkObjects.h"
#include "filesystem/FSNode.h"
#include "icons/BindingServices.h"
#include "icons/BlueprintServices.h"

namespace Quaybell::Icons {

BlueprintServices& blueprintServices() {
  static BlueprintServices services;
  return services;
}

namespace {

constexpr OSType kTypeUnknown = 0x3F3F3F3F;  // '????'
constexpr OSType kTypeFolder = 0x666C6472;   // 'fldr'
constexpr uint16_t kPathwickFlagHasCustomIcon = 0x0400;
constexpr size_t kPathwickMinimumLength = 16;
constexpr size_t kMaximumPathLength = 1024;
const char kOriginalPropertiesKey[] = "com.orvane.Glyphworks.originalProperties";

KRArrayRef makeKeyArray(const std::vector<KRStringRef>& keys) {
  std::vector<const void*> values(keys.begin(), keys.end());
  return KRArrayCreate(kKRAllocatorDefault, values.data(), static_cast<KRIndex>(values.size()), &kKRTypeArrayCallBacks);
}

// The 15 keys read of a URL, in their fixed order; the bookmark's 17 add the
// two flattened-binding keys after the alias key.
std::vector<KRStringRef> urlKeyList(bool bookmark) {
  std::vector<KRStringRef> keys = {kKRURLCanonicalPathKey,     kKRURLPathKey,          _kKRURLFileSizeOfResourceForkKey,
                                   _kKRURLPathwickInfoKey,     kKRURLIsDirectoryKey,   kKRURLIsSymbolicLinkKey,
                                   kKRURLIsVolumeKey,          kKRURLIsPackageKey,     kKRURLIsReadableKey,
                                   kKRURLIsWritableKey,        kKRURLIsApplicationKey, kKRURLIsExecutableKey,
                                   kKRURLIsAliasFileKey};
  if (bookmark) {
    keys.push_back(_kKRURLEffectiveIconFlattenedReferenceDataKey);
    keys.push_back(_kKRURLTypeBindingKey);
  }
  keys.push_back(kKRURLIsSystemImmutableKey);
  keys.push_back(kKRURLIsUserImmutableKey);
  return keys;
}

KRArrayRef urlKeys() {
  static const KRArrayRef keys = makeKeyArray(urlKeyList(false));
  return keys;
}

KRArrayRef bookmarkKeys() {
  static const KRArrayRef keys = makeKeyArray(urlKeyList(true));
  return keys;
}

KRStringRef originalPropertiesKey() {
  static const KRStringRef key = KRStringCreateWithCString(kKRAllocatorDefault, kOriginalPropertiesKey, kKRStringEncodingUTF8);
  return key;
}

KRTypeRef valueOfType(KRDictionaryRef properties, KRStringRef key, KRTypeID type) {
  if (!properties) return nullptr;
  KRTypeRef value = KRDictionaryGetValue(properties, key);
  return value && KRGetTypeID(value) == type ? value : nullptr;
}

// A Boolean key counts only when present, a Boolean and true.
bool isTrue(KRDictionaryRef properties, KRStringRef key) {
  auto value = static_cast<KRBooleanRef>(valueOfType(properties, key, KRBooleanGetTypeID()));
  return value && KRBooleanGetValue(value);
}

// True when absent or not a Boolean.
bool isTrueOrUnknown(KRDictionaryRef properties, KRStringRef key) {
  auto value = static_cast<KRBooleanRef>(valueOfType(properties, key, KRBooleanGetTypeID()));
  return !value || KRBooleanGetValue(value);
}

KRStringRef stringValue(KRDictionaryRef properties, KRStringRef key) {
  return static_cast<KRStringRef>(valueOfType(properties, key, KRStringGetTypeID()));
}

KRDataRef dataValue(KRDictionaryRef properties, KRStringRef key) {
  return static_cast<KRDataRef>(valueOfType(properties, key, KRDataGetTypeID()));
}

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string(); }

kr::Ref<KRStringRef> makeText(const std::string& s) { return kr::makeString(s); }

kr::Ref<KRURLRef> fileURL(const std::string& path, bool directory) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(
      kKRAllocatorDefault, reinterpret_cast<const uint8_t*>(path.data()), static_cast<KRIndex>(path.size()), directory));
}

// A URL's file-system path, when it fits in the given number of bytes.
bool filePath(KRURLRef url, size_t capacity, std::string* path) {
  if (!url) return false;
  std::vector<uint8_t> buffer(capacity);
  if (!KRURLGetFileSystemRepresentation(url, true, buffer.data(), static_cast<KRIndex>(buffer.size()))) return false;
  path->assign(reinterpret_cast<const char*>(buffer.data()));
  return true;
}

// The fixed folders that special folders are named after, made once.
struct Places {
  std::string home;   // empty when the user database has no entry
  std::string cloud;  // the cloud drive folder in the home folder
  std::string root;
  std::string system;
  std::string applications;
  std::string internal;
  std::string dataVolume;
};

const Places& places() {
  static const Places shared = [] {
    Places p;
    p.home = text(GetHomeDirectoryPath());
    while (p.home.size() > 1 && p.home.back() == '/') p.home.pop_back();
    if (!p.home.empty()) p.cloud = (p.home == "/" ? "" : p.home) + "/Library/CloudStorage/Nimbrel Drive";
    const std::string prefix = kr::places::rootPrefix();
    p.root = prefix.empty() ? "/" : prefix;
    p.system = kr::places::rooted("/System");
    p.applications = kr::places::rooted("/Applications");
    p.internal = kr::places::rooted("/OrvaneInternal");
    p.dataVolume = kr::places::rooted("/System/Volumes/Data");
    return p;
  }();
  return shared;
}

bool isRootPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p == places().root;
}

// The path of the properties: the canonical path when there is one.
KRStringRef pathOf(KRDictionaryRef properties, bool* canonical) {
  if (KRStringRef path = stringValue(properties, kKRURLCanonicalPathKey)) {
    *canonical = true;
    return path;
  }
  *canonical = false;
  return stringValue(properties, kKRURLPathKey);
}

// The text after the last "/" of a path ("/" for paths shorter than 2).
std::string lastComponentOfPath(const std::string& path) {
  if (path.size() < 2) return "/";
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

kr::Ref<KRStringRef> extensionOfName(const std::string& name) {
  if (name.empty()) return nullptr;
  kr::Ref<KRStringRef> component = makeText(name);
  KRRange primary{kKRNotFound, 0};
  _KRGetPathExtensionRangesFromPathComponent(component, &primary, nullptr);
  if (primary.location == kKRNotFound || primary.length <= 0) return nullptr;
  return kr::adopt(KRStringCreateWithSubstring(kKRAllocatorDefault, component, primary));
}

bool equalIgnoringCase(KRStringRef a, const char* b) {
  return a && KRStringCompare(a, makeText(b), kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

}  // namespace

// ---- Reading the values ---------------------------------------------------------------------

KRDictionaryRef BindingBlueprint::copyURLProperties(KRURLRef url) {
  if (!url) return nullptr;
  if (const auto fake = blueprintServices().copyResourceValues) return fake(url, urlKeys());
  KRErrorRef error = nullptr;
  KRDictionaryRef properties = KRURLCopyResourcePropertiesForKeys(url, urlKeys(), &error);
  if (!properties) {
    QB_LOG_DEBUG(_QBBindingLog(), "Could not get requested properties and flags for URL: %@ with error: %@", url,
                 error);
  }
  if (error) KRRelease(error);
  return properties;
}

bool BindingBlueprint::copySubstitutedURLAndProperties(KRDictionaryRef properties, KRURLRef* outURL,
                                                       KRDictionaryRef* outProperties) {
  KRStringRef path = stringValue(properties, kKRURLPathKey);
  if (!path || !isRootPath(text(path))) return false;
  kr::Ref<KRURLRef> dataURL = fileURL(places().dataVolume, true);
  if (!dataURL) return false;
  kr::Ref<KRDictionaryRef> dataProperties = kr::adopt(copyURLProperties(dataURL));
  if (!dataProperties) return false;
  kr::Ref<KRMutableDictionaryRef> merged =
      kr::adopt(KRDictionaryCreateMutableCopy(kKRAllocatorDefault, 0, dataProperties));
  if (!merged) return false;
  KRDictionarySetValue(merged, originalPropertiesKey(), properties);
  if (outURL) *outURL = static_cast<KRURLRef>(KRRetain(dataURL.get()));
  if (outProperties) *outProperties = static_cast<KRDictionaryRef>(KRRetain(merged.get()));
  return true;
}

// ---- Construction ---------------------------------------------------------------------------

BindingBlueprint::BindingBlueprint(KRURLRef url) : url_(url) {
  kr::Ref<KRDictionaryRef> properties = kr::adopt(copyURLProperties(url));
  if (!properties) return;
  KRURLRef substitutedURL = nullptr;
  KRDictionaryRef substituted = nullptr;
  if (copySubstitutedURLAndProperties(properties, &substitutedURL, &substituted)) {
    url_ = kr::adopt(substitutedURL);
    properties = kr::adopt(substituted);
  }
  initialize(properties);
}

BindingBlueprint::BindingBlueprint(KRDataRef bookmarkData) : bookmarkData_(bookmarkData) {
  if (!bookmarkData) return;
  kr::Ref<KRDictionaryRef> properties =
      kr::adopt(KRURLCreateResourcePropertiesForKeysFromBookmarkData(kKRAllocatorDefault, bookmarkKeys(), bookmarkData));
  if (!properties) return;
  KRURLRef substitutedURL = nullptr;
  KRDictionaryRef substituted = nullptr;
  // Only the values are taken: the URL is made from the substituted path.
  if (copySubstitutedURLAndProperties(properties, &substitutedURL, &substituted)) {
    KRRelease(substitutedURL);
    properties = kr::adopt(substituted);
  }
  initialize(properties);
  if (flags_ & kBindingFlagVolume) {
    volumeProperties_ = kr::adopt(
        KRURLCreateResourcePropertiesForKeysFromBookmarkData(kKRAllocatorDefault, GetVolumePropertyFlagKeys(), bookmarkData));
  }
  if (KRDataRef data = dataValue(properties, _kKRURLTypeBindingKey))
    flattenedBindingData_ = kr::Ref<KRDataRef>(data);
  else if (KRDataRef icon = dataValue(properties, _kKRURLEffectiveIconFlattenedReferenceDataKey))
    flattenedBindingData_ = kr::Ref<KRDataRef>(icon);
}

BindingBlueprint::~BindingBlueprint() = default;

// ---- Initialization -------------------------------------------------------------------------

void BindingBlueprint::initialize(KRDictionaryRef properties) {
  // The kind of the item.
  uint64_t flags = 0;
  if (isTrue(properties, kKRURLIsDirectoryKey)) flags |= kBindingFlagDirectory;
  if (isTrue(properties, kKRURLIsSymbolicLinkKey)) flags |= kBindingFlagSymbolicLink;
  else if (isTrue(properties, kKRURLIsAliasFileKey)) flags |= kBindingFlagAliasFile;
  if (isTrue(properties, kKRURLIsApplicationKey)) flags |= kBindingFlagApplication;
  if (isTrue(properties, kKRURLIsPackageKey)) flags |= kBindingFlagPackage;
  if (isTrue(properties, kKRURLIsVolumeKey)) flags |= kBindingFlagVolume;
  if (isTrue(properties, kKRURLIsSystemImmutableKey) || isTrue(properties, kKRURLIsUserImmutableKey))
    flags |= kBindingFlagLocked;
  if (!(flags & 0x104E) && isTrue(properties, kKRURLIsExecutableKey)) flags |= kBindingFlagExecutable;
  flags_ = flags;

  // The path, and the URL made from it when there is none.
  bool canonical = false;
  KRStringRef path = pathOf(properties, &canonical);
  if (!url_ && path) url_ = fileURL(text(path), (flags_ & kBindingFlagDirectory) != 0);

  // Access to a folder.
  if (flags_ & kBindingFlagDirectory) {
    uint32_t access = (isTrueOrUnknown(properties, kKRURLIsReadableKey) ? 4u : 0u) |
                      (isTrueOrUnknown(properties, kKRURLIsWritableKey) ? 2u : 0u);
    if (access != 6) {
      uint32_t checked = access;
      checkUserAccessFlags(&checked);
      access = checked & 6u;
    }
    if (access == 0) flags_ |= kBindingFlagPrivateFolder;
    else if (access == 4) flags_ |= kBindingFlagReadOnlyFolder;
    else if (access == 2) flags_ |= kBindingFlagDropBox;
  }

  // The extension and special bundles.
  std::string lastComponent;
  if (canonical) {
    lastComponent = lastComponentOfPath(text(path));
    extension_ = extensionOfName(lastComponent);
  } else if (url_) {
    extension_ = kr::adopt(KRURLCopyPathExtension(url_));
    lastComponent = text(kr::adopt(KRURLCopyLastPathComponent(url_)));
  }
  if (extension_ && text(extension_) == "app") flags_ |= kBindingFlagApplication;
  if ((flags_ & kBindingFlagPackage) && (flags_ & kBindingFlagDirectory)) {
    if (equalIgnoringCase(extension_, "dwq") || equalIgnoringCase(extension_, "dext") ||
        equalIgnoringCase(extension_, "appex") || equalIgnoringCase(extension_, "prefpane"))
      flags_ |= kBindingFlagSpecialBundle;
    else if (lastComponent == "myDocuments.cannedSearch")
      flags_ |= kBindingFlagSpecialBundle;
  }

  // The special folder and the file type.
  initializeSpecialFolderType(url_, properties);
  KRDataRef pathwick = dataValue(properties, _kKRURLPathwickInfoKey);
  const uint8_t* information =
      pathwick && static_cast<size_t>(KRDataGetLength(pathwick)) >= kPathwickMinimumLength ? KRDataGetBytePtr(pathwick)
                                                                                         : nullptr;
  initialzeFileType(information);

  // Custom icons.
  if (information) {
    uint16_t itemFlags = 0;
    std::memcpy(&itemFlags, information + 8, sizeof itemFlags);
    if (itemFlags & kPathwickFlagHasCustomIcon) {
      bool counts = true;
      if (!(flags_ & kBindingFlagDirectory)) {
        auto size = static_cast<KRNumberRef>(valueOfType(properties, _kKRURLFileSizeOfResourceForkKey, KRNumberGetTypeID()));
        int64_t bytes = 0;
        counts = !size || !KRNumberGetValue(size, kKRNumberSInt64Type, &bytes) || bytes != 0;
      }
      if (counts) flags_ |= kBindingFlagCustomIcon;
    }
  }
  if ((flags_ & 0x1010) == kBindingFlagVolume && properties && KRDictionaryGetValue(properties, originalPropertiesKey()))
    flags_ |= kBindingFlagCustomIcon;

  // Cloud placeholder files.
  initializeSideFaultFile();
}

void BindingBlueprint::initializeSpecialFolderType(KRURLRef url, KRDictionaryRef properties) {
  if (!url || !properties || specialFolderType_ != kSpecialFolderNotComputed) return;
  const Places& p = places();
  bool canonical = false;
  KRStringRef pathString = pathOf(properties, &canonical);
  const std::string path = text(pathString);
  if (pathString && !p.home.empty() && path == p.home) {
    specialFolderType_ = kSpecialFolderHome;
    return;
  }
  specialFolderType_ = kSpecialFolderNone;

  std::string parent;
  std::string name;
  if (canonical) {
    const size_t slash = path.rfind('/');
    if (path.size() < 2 || slash == std::string::npos) return;
    parent = slash == 0 ? "/" : path.substr(0, slash);
    name = lastComponentOfPath(path);
  } else {
    kr::Ref<KRURLRef> parentURL = kr::adopt(KRURLCreateCopyDeletingLastPathComponent(kKRAllocatorDefault, url));
    if (!filePath(parentURL, kMaximumPathLength, &parent)) return;
    name = text(kr::adopt(KRURLCopyLastPathComponent(url)));
  }
  if (name.empty()) return;

  enum : unsigned { kHome = 1, kRoot = 2, kSystem = 4, kApplications = 8, kInternal = 16, kCloud = 32 };
  unsigned kind = 0;
  if (!p.home.empty() && parent == p.home) kind |= kHome;
  if (parent == p.root) kind |= kRoot;
  if (parent == p.system) kind |= kSystem;
  if (parent == p.applications) kind |= kApplications;
  if (parent == p.internal) kind |= kInternal;
  if (!p.cloud.empty() && parent == p.cloud) kind |= kCloud;
  if (!kind) return;

  uint64_t type = kSpecialFolderNone;
  if ((kind & (kSystem | kHome | kRoot | kInternal)) && name == "Library") type = kSpecialFolderLibrary;
  if (kind & (kHome | kRoot | kInternal)) {
    if (name == "Applications") type = kSpecialFolderApplications;
    else if (name == "Developer") type = kSpecialFolderDeveloper;
  }
  if (kind & kHome) {
    static const struct {
      const char* name;
      uint64_t type;
    } kHomeFolders[] = {{"Desktop", kSpecialFolderDesktop},   {"Downloads", kSpecialFolderDownloads},
                        {"Documents", kSpecialFolderDocuments}, {"Pictures", kSpecialFolderPictures},
                        {"Music", kSpecialFolderMusic},       {"Movies", kSpecialFolderMovies},
                        {"Sites", kSpecialFolderSites},       {"Public", kSpecialFolderPublic}};
    for (const auto& folder : kHomeFolders)
      if (name == folder.name) {
        type = folder.type;
        break;
      }
  }
  if (kind & kCloud) {
    if (name == "Documents") type = kSpecialFolderDocuments;
    else if (name == "Desktop") type = kSpecialFolderDesktop;
  }
  if (kind & kRoot) {
    if (name == "System") type = kSpecialFolderSystem;
    else if (name == "Users") type = kSpecialFolderUsers;
  }
  if ((kind & kApplications) && name == "Utilities") type = kSpecialFolderUtilities;
  specialFolderType_ = type;
}

void BindingBlueprint::initialzeFileType(const uint8_t* fileInformation) {
  if (fileType_ != 0) return;
  switch (specialFolderType_) {
    case kSpecialFolderHome: fileType_ = 0x75666C64; return;          // 'ufld'
    case kSpecialFolderPublic: fileType_ = 0x70756266; return;        // 'pubf'
    case kSpecialFolderSites: fileType_ = 0x69737366; return;         // 'issf'
    case kSpecialFolderMovies: fileType_ = 0x66766F63; return;
    case kSpecialFolderMusic: fileType_ = 0x73706B69; return;
    case kSpecialFolderPictures: fileType_ = 0x6D6F72C4; return;
    case kSpecialFolderDocuments: fileType_ = 0x646F6373; return;     // 'docs'
    case kSpecialFolderDownloads: fileType_ = 0x64776E66; return;     // 'dwnf'
    case kSpecialFolderApplications: fileType_ = 0x61707073; return;  // 'apps'
    case kSpecialFolderDesktop: fileType_ = 0x6465736B; return;       // 'desk'
    case kSpecialFolderLibrary: fileType_ = 0x6578746E; return;       // 'extn'
    case kSpecialFolderSystem: fileType_ = 0x686C6473; return;        // 'hlds'
    case kSpecialFolderUsers: fileType_ = 0x77666C64; return;
    case kSpecialFolderDeveloper: fileType_ = 0x64657666; return;     // 'devf'
    case kSpecialFolderUtilities: fileType_ = 0x757469C4; return;
    case kSpecialFolderNone: break;
    default:
      QB_LOG_DEBUG(_QBBindingLog(), "Unknown specialfolder type: %llu.",
                   static_cast<unsigned long long>(specialFolderType_));
      fileType_ = kTypeUnknown;
      return;
  }
  OSType type = 0;
  if (fileInformation) std::memcpy(&type, fileInformation, sizeof type);
  if ((flags_ & kBindingFlagPackage) && url_) {
    kr::Ref<const RZError> error;
    if (kr::Ref<FSNode> node = FSNode::nodeWithURL(url_, 0, &error)) {
      uint32_t packageType = 0;
      if (node->getHFSType(&packageType, nullptr, nullptr)) type = packageType;
      if (_QBNodeIsAVCHDCollection(node.get())) typeIdentifier_ = makeText("public.avchd-collection");
    }
  }
  if (type == 0) type = extension_ ? kTypeUnknown : (flags_ & kBindingFlagDirectory) ? kTypeFolder : 0;
  fileType_ = type;
}

void BindingBlueprint::initializeSideFaultFile() {
  if (specialFolderType_ != kSpecialFolderNone || fileType_ != kTypeUnknown || (flags_ & 0x100E)) return;
  kr::Ref<KRStringRef> type = typeIdentifier_;
  if (!type && extension_)
    type = kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, extension_, nullptr));
  if (!type) return;
  if (JWTypeConformsTo(type, makeText("com.orvane.nimbrel-file-fault"))) {
    if (!typeIdentifier_) typeIdentifier_ = type;
    flags_ |= kBindingFlagSideFault;
  }
}

// ---- The UI agent's answer for folders -----------------------------------------------------------

namespace {

bool currentProcessIsSandboxed() {
  if (const auto fake = blueprintServices().isSandboxed) return fake();
  return _QBIsCurrentProcessSandboxed(nullptr);
}

dwq_object_t sendToAgent(dwq_object_t request) {
  if (const auto fake = blueprintServices().sendAgentRequest) return fake(request);
  dwq_connection_t agent = _QBAgentGetConnection();
  if (!agent) return nullptr;
  return dwq_connection_send_message_with_reply_sync(agent, request);
}

}  // namespace

void BindingBlueprint::checkUserAccessFlags(uint32_t* accessBits) const {
  if (!accessBits || !currentProcessIsSandboxed()) return;
  std::string path;
  if (!filePath(url_, kMaximumPathLength + 1, &path)) return;
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  if (!request) return;
  dwq_dictionary_set_int64(request, "cmd", kQBAgentCommandUserAccessFlags);
  dwq_dictionary_set_string(request, "path", path.c_str());
  dwq_object_t reply = sendToAgent(request);
  dwq_release(request);
  if (!reply) return;
  if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY)
    *accessBits = static_cast<uint32_t>(dwq_dictionary_get_uint64(reply, "flags") & 0xFF);
  dwq_release(reply);
}

// ---- The binding of a blueprint ---------------------------------------------------------------------

namespace {

Binding* newBindingWithBluePrint(const BindingBlueprint& blueprint) {
  const uint64_t flags = blueprint.flags();
  if (flags & kBindingFlagSideFault) return new SideFaultFileBinding(blueprint.url());
  if (flags & kBindingFlagVolume)
    return new VolumeBinding(blueprint.url(), blueprint.bookmarkData() ? blueprint.volumeProperties() : nullptr);
  if (flags & (kBindingFlagApplication | kBindingFlagSpecialBundle)) return new BundleBinding(blueprint.url());
  if (blueprint.typeIdentifier()) return new JWXBinding(blueprint.typeIdentifier());
  return new FileInfoBinding(blueprint.extension(), blueprint.fileType(), flags);
}

}  // namespace

Binding* BindingManager::CreateWithBlueprint(const BindingBlueprint& blueprint, bool legacy) {
  const uint64_t flags = blueprint.flags();
  const bool link = (flags & (kBindingFlagSymbolicLink | kBindingFlagAliasFile)) != 0;
  if (KRDataRef data = blueprint.flattenedBindingData()) {
    if (Binding* decoded = CreateWithData(data, legacy)) {
      if (!link) return decoded;
      Release(decoded, legacy);
    }
  }
  // A link stays a link whatever its recorded binding data held, damaged
  // data included: its icon is its target's.
  if (link)
    return FindOrRegister(new LinkBinding(blueprint.url(), blueprint.extension(), blueprint.fileType(), flags), legacy);
  Binding* binding = newBindingWithBluePrint(blueprint);
  if (!(flags & kBindingFlagCustomIcon)) return FindOrRegister(binding, legacy);
  Binding* registered = FindOrRegister(binding, false);
  Binding* custom = new CustomBinding(blueprint.url(), registered);
  Release(registered, false);
  return FindOrRegister(custom, legacy);
}

Binding* BindingManager::CreateWithURL(KRURLRef url, bool legacy) {
  if (const auto maker = bindingServices().createWithURL) return url ? maker(url, legacy) : nullptr;
  if (!url) return nullptr;
  BindingBlueprint blueprint(url);
  return CreateWithBlueprint(blueprint, legacy);
}

Binding* BindingManager::CreateWithBookmarkData(KRDataRef data, bool) {
  // The result always carries a binding count.
  if (const auto maker = bindingServices().createWithBookmarkData) return data ? maker(data, false) : nullptr;
  if (!data) return nullptr;
  BindingBlueprint blueprint(data);
  return CreateWithBlueprint(blueprint, false);
}

}  // namespace Quaybell::Icons
