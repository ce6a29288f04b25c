// Application translocation over the platform's facility.
#include "Quaybell/security/QBTranslocation.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "Kelvane/KRData.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURLResources.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBNameBasedUUID.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Security/WyrTranslocate.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "security/QBSecuritySupport.h"
#include "tables/QBSecurityServices.h"
#include "security/QBBodies.h"

namespace Quaybell::security {

namespace {

// Asks the platform's facility whether a node lies in a translocated place, has it make such a
// place for an application, and leads back from there to the original.
// _QBGetTranslocatedAppNodeAndSecureDirectory is the main path: a wrapper bundle gets a generic
// mount at a target derived from its folder, and other applications get a secure directory made by
// the facility. Failures come back as a false or null result, with the error in an out parameter
// that may be null. The tables reach three of these functions through hooks, which
// installTranslocation fills in.
kr::Ref<const RZError> invalidInput() {
  return kr::Ref<const RZError>(
      kr::Error::errorWithDomain(RZOSStatusErrorDomain, kQBParamErr, std::string_view("invalid input parameters")));
}

kr::Ref<const RZError> statusError(OSStatus status) {
  return kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, status));
}

// The facility's error, or a general one when it gave none.
kr::Ref<const RZError> facilityError(KRErrorRef error) {
  // Adopting takes over the caller's reference, so a caller must not release the error it passed
  // in here.
  if (error) return kr::Ref<const RZError>::adopt(error);
  return statusError(kQBUnknownError);
}

void setError(QBTranslocationErrorOut out, kr::Ref<const RZError> error) {
  if (out) *out = std::move(error);
}

std::string pathOf(KRURLRef url) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(path.get()));
}

// The return value tells whether the question could be answered, and the answer itself goes to
// outTranslocated. On failure outTranslocated keeps what it held, so callers have to test the
// result first. Success also clears any error left in the out parameter.
Boolean askFacility(KRURLRef url, Boolean* outTranslocated, QBTranslocationErrorOut error) {
  bool translocated = false;
  KRErrorRef failure = nullptr;
  if (!WyrTranslocateIsTranslocatedURL(url, &translocated, &failure)) {
    setError(error, facilityError(failure));
    return false;
  }
  *outTranslocated = translocated;
  setError(error, nullptr);
  return true;
}

kr::Ref<FSNode> nodeAt(KRURLRef url, FSNodeFlags flags, QBTranslocationErrorOut error) {
  return FSNode::nodeWithURL(url, flags, error);
}

// Cleanup after another step has failed. Its own failure is released and dropped, so that the
// caller still reports the error that led here.
void deleteSecureDirectory(KRURLRef url) {
  KRErrorRef failure = nullptr;
  if (!WyrTranslocateDeleteSecureDirectory(url, &failure) && failure) KRRelease(failure);
}

// Generic translocation of a wrapper bundle: its "Wrapper" folder mounted at
// the stable target, the application inside the mount. Tried tells whether
// it went as far as making a mount (the bundle has a wrapped relative path).
bool translocateGenerically(_QBDatabase* db, const QBBundleData* data, const FSNode* appNode, bool* tried,
                            kr::Ref<FSNode>* effective, kr::Ref<FSNode>* secure, kr::Ref<FSNode>* root,
                            QBTranslocationErrorOut error) {
  *tried = false;
  QB_LOG_DEBUG(securityLog(), "Attempting generic translocation of %{private}@", appNode->URL());
  kr::Ref<KRStringRef> wrapped =
      data->wrappedRelativePath ? kr::adopt(_VXStringCopyKRString(db->store(), data->wrappedRelativePath)) : nullptr;
  std::string inner;
  // inner becomes the application's path below the mount, which already stands for the "Wrapper"
  // folder. "Wrapper/Demo.app" loses its first 7 characters and then the leading slash, giving
  // "Demo.app". "Wrapper" alone, or followed by nothing but slashes, gives an empty string, and
  // the mount itself is then taken as the application.
  if (wrapped) {
    std::string text(kr::utf8(wrapped.get()));
    if (text.rfind("Wrapper", 0) == 0) {
      inner = text.substr(7);
      inner.erase(0, inner.find_first_not_of('/') == std::string::npos ? inner.size() : inner.find_first_not_of('/'));
    } else {
      QB_LOG_DEBUG(securityLog(), "wrapped relative path of bundle %{private}@ didn't have bundle container directory",
                   appNode->URL());
    }
  }
  kr::Ref<const RZError> failure;
  // Looked up before the wrapped path is tested, so a wrapper bundle without this folder fails
  // here even when it records no wrapped path.
  kr::Ref<FSNode> wrapperFolder = appNode->childNodeWithRelativePath(KRSTR("Wrapper"), 1, &failure);
  if (!wrapperFolder) {
    QB_LOG_ERROR(securityLog(), "couldn't make node-to-generically-translate: %{public}@", failure.get());
    setError(error, failure);
    return false;
  }
  // Success with tried still false sends the caller on to standard translocation. From the next
  // line on, a failure ends the whole request.
  if (!wrapped) return true;
  *tried = true;
  kr::Ref<KRURLRef> target = kr::adopt(_QBTargetGenericTranslocationURLForNode(wrapperFolder.get(), &failure));
  if (!target) {
    QB_LOG_ERROR(securityLog(), "couldn't make generic translocation target URL: %{public}@", failure.get());
    setError(error, failure);
    return false;
  }
  KRErrorRef platformFailure = nullptr;
  kr::Ref<KRURLRef> mount =
      kr::adopt(WyrTranslocateCreateGeneric(wrapperFolder->URL(), target.get(), &platformFailure));
  if (!mount) {
    kr::Ref<const RZError> e = facilityError(platformFailure);
    QB_LOG_ERROR(securityLog(), "couldn't create generic translocation mount: %{public}@", e.get());
    setError(error, e);
    return false;
  }
  kr::Ref<FSNode> mountNode = nodeAt(mount.get(), 0, &failure);
  kr::Ref<FSNode> app;
  kr::Ref<FSNode> parent;
  if (mountNode) {
    kr::Ref<KRURLRef> appURL =
        inner.empty() ? mount
                      : kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, mount.get(),
                                                                        kr::makeString(inner).get(), true));
    app = appURL ? nodeAt(appURL.get(), 1, &failure) : nullptr;
    kr::Ref<KRURLRef> parentURL = kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, mount.get()));
    // The parent is looked up only once the application's node exists. Otherwise this call could
    // overwrite the error in failure that explains why the application was not found.
    if (app) parent = parentURL ? nodeAt(parentURL.get(), 0, &failure) : nullptr;
  }
  // The mount exists by now, so it is deleted when one of the three nodes is missing. failure can
  // still be empty here, as when a URL could not be built, and the general error then takes its
  // place.
  if (!mountNode || !app || !parent) {
    QB_LOG_ERROR(securityLog(), "error creating nodes for translocation mount and/or app: %{private}@ %{private}@ %{public}@",
                 mountNode ? mountNode->URL() : nullptr, app ? app->URL() : nullptr, failure.get());
    deleteSecureDirectory(mount.get());
    setError(error, failure ? failure : statusError(kQBUnknownError));
    return false;
  }
  *effective = app;
  *secure = mountNode;
  *root = parent;
  return true;
}

}  // namespace

// Sorts a path into a number from 0 to 6. With home "/Users/demo",
// "/Users/demo/Downloads/Demo.app" gives 3, "/Users/demo/Work/Desktop/Demo.app" gives 2 because
// deeper folders are compared too, and "/Users/demo/Demo.app" gives 5. Outside home,
// "/Applications/Demo.app" gives 0 and "/opt/Demo.app" gives 6. An empty home leaves just 0 and 6.
int translocationPathBucket(const std::string& path, const std::string& home) {
  static const std::pair<const char*, int> kBuckets[] = {
      {"Applications", 1}, {"Desktop", 2}, {"Downloads", 3}, {"Library", 4}};
  // The character after the prefix must be a slash, unless home itself ends in one. This keeps
  // "/Users/demo2/Demo.app" from counting as inside "/Users/demo".
  if (!home.empty() && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
      (path[home.size()] == '/' || home.back() == '/')) {
    size_t start = home.size();
    // Components are compared from the outermost inwards and the first match wins, so
    // "Downloads/Applications/Demo.app" below home gives 3 and not 1. Runs of slashes are skipped.
    while (start < path.size()) {
      while (start < path.size() && path[start] == '/') ++start;
      const size_t end = path.find('/', start);
      const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      for (const auto& [name, bucket] : kBuckets)
        if (component == name) return bucket;
      if (end == std::string::npos) break;
      start = end;
    }
    return 5;
  }
  // The trailing slash in the prefix matters: "/Applications" by itself gives 6.
  return path.rfind("/Applications/", 0) == 0 ? 0 : 6;
}

}  // namespace Quaybell::security

using namespace Quaybell::security;

void _QBStartTranslocationServer() {
  _QBAssertRunningInServer("_QBStartTranslocationServer");
  kr::Ref<KRDictionaryRef> options = kr::adopt(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRErrorRef failure = nullptr;
  // A failure is logged and goes no further, so the server carries on without the service.
  if (!WyrTranslocateStartListeningWithOptions(options.get(), &failure)) {
    kr::Ref<const RZError> error = facilityError(failure);
    QB_LOG_ERROR(securityLog(), "Failed to start translocation service. Apps will not be translocated. Error: %@",
                 error.get());
  }
}

void _QBTranslocateAppLaunchCheckIn(pid_t pid) { WyrTranslocateAppLaunchCheckin(pid); }

Boolean _QBIsNodeTranslocated(const FSNode* node, Boolean* outTranslocated, QBTranslocationErrorOut error) {
  if (!node || !outTranslocated) {
    setError(error, invalidInput());
    return false;
  }
  return askFacility(node->URL(), outTranslocated, error);
}

Boolean _QBIsNodeTranslocatedMountPoint(const FSNode* volumeNode, Boolean* outTranslocated,
                                        QBTranslocationErrorOut error) {
  if (!volumeNode || !outTranslocated || !volumeNode->isVolume()) {
    setError(error, invalidInput());
    return false;
  }
  kr::Ref<const kr::Object> value;
  kr::Ref<const RZError> failure;
  // Nil is allowed, so a volume without a mount point string passes this test. It is turned away
  // further down with kQBBadNameErr, as is a value that is not a string.
  if (!volumeNode->getResourceValue(&value, _kKRURLVolumeMountPointStringKey,
                                    kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, &failure)) {
    setError(error, failure);
    return false;
  }
  KRStringRef path = value ? asString(rz::handle<KRTypeRef>(value.get())) : nullptr;
  kr::Ref<KRURLRef> url =
      path ? kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, true)) : nullptr;
  if (!url) {
    setError(error, statusError(kQBBadNameErr));
    return false;
  }
  return askFacility(url.get(), outTranslocated, error);
}

// Builds the runtime directory's path plus a UUID derived from the node's path, its inode number
// and the effective user. A node at "/Apps/Demo.app/Wrapper" with inode 42 and user 501 is
// digested as "/Apps/Demo.app/Wrapper42501". The same three inputs give the same target again,
// while a folder replaced under the same path gets another target through its new inode. The
// caller owns the returned URL.
KRURLRef _QBTargetGenericTranslocationURLForNode(const FSNode* node, QBTranslocationErrorOut error) {
  if (!node) {
    setError(error, invalidInput());
    return nullptr;
  }
  std::optional<std::string> runtime = kr::places::runtimeDirectory(::geteuid());
  char resolved[PATH_MAX];
  // Symbolic links in the runtime directory are resolved first, so the target is spelled with the
  // real path.
  if (!runtime || !::realpath(runtime->c_str(), resolved)) {
    setError(error, statusError(_QBGetOSStatusFromPOSIXErrorCode(runtime ? -1 : ENOENT)));
    return nullptr;
  }
  uint64_t inode = 0;
  kr::Ref<const RZError> failure;
  if (!node->getInodeNumber(&inode, &failure)) {
    setError(error, failure);
    return nullptr;
  }
  std::string bytes = pathOf(node->URL());
  bytes += std::to_string(static_cast<unsigned long long>(inode));
  bytes += std::to_string(static_cast<unsigned long>(::geteuid()));
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  kr::Ref<KRUUIDRef> uuid = kr::adopt(_QB_UUIDWithData(data.get(), QBUUIDDigestType(0)));
  kr::Ref<KRStringRef> name = uuid ? kr::adopt(KRUUIDCreateString(nullptr, uuid.get())) : nullptr;
  if (!name) {
    setError(error, statusError(kQBUnknownError));
    return nullptr;
  }
  std::string text(kr::utf8(name.get()));
  // Upper case fixes one spelling of the folder name, whichever case the UUID string came in.
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string target = std::string(resolved) + "/" + text;
  return KRURLCreateWithFileSystemPath(nullptr, kr::makeString(target).get(), kKRURLPOSIXPathStyle, true);
}

Boolean _QBGetTranslocatedAppNodeAndSecureDirectory(QBContext* context, QBBundleID bundle, const FSNode* appNode,
                                                   kr::Ref<FSNode>* outEffective, kr::Ref<FSNode>* outSecureDirectory,
                                                   kr::Ref<FSNode>* outRelativeRoot, Boolean* outTranslocated,
                                                   QBTranslocationErrorOut error) {
  if (!appNode) {
    setError(error, invalidInput());
    return false;
  }
  kr::Ref<FSNode> effective, secure, root;
  bool standard = true;
  // Without a bundle ID or a database the wrapper flag cannot be looked up, and the application
  // goes straight to standard translocation.
  if (bundle != 0 && context && context->db) {
    QB_LOG_DEBUG(securityLog(), "Examining bundle %llx to determine eligibility for generic translocation",
                 static_cast<unsigned long long>(bundle));
    const QBBundleData* data = _QBBundleGet(context->db.get(), bundle);
    if (data && (data->moreFlags & kQBBundleMoreFlagIsWrapper)) {
      bool tried = false;
      if (!translocateGenerically(context->db.get(), data, appNode, &tried, &effective, &secure, &root, error))
        return false;  // no standard translocation instead
      standard = !tried;
    }
  }
  if (standard) {
    KRErrorRef platformFailure = nullptr;
    kr::Ref<KRURLRef> url =
        kr::adopt(WyrTranslocateCreateSecureDirectoryForURL(appNode->URL(), nullptr, &platformFailure));
    if (!url) {
      setError(error, facilityError(platformFailure));
      return false;
    }
    kr::Ref<const RZError> failure;
    kr::Ref<FSNode> node = nodeAt(url.get(), 0, &failure);
    if (!node) {
      QB_LOG_ERROR(securityLog(), "Failed to create node for translocated app: %{public}@", failure.get());
      // The directory was made a moment ago and is of no use without a node, so it is removed
      // before the error is returned.
      deleteSecureDirectory(url.get());
      setError(error, failure);
      return false;
    }
    // Standard translocation yields a single place, which serves as all three results. The generic
    // way gives the application, the mount and the mount's parent separately.
    effective = secure = root = node;
  }
  kr::Ref<FSNode> self(const_cast<FSNode*>(appNode));
  if (!effective) effective = self;
  if (!secure) secure = self;
  if (!root) root = self;
  // Judged by comparing nodes, not by which way was taken: when the facility hands back the
  // application's own location, the call succeeds and reports false.
  const bool translocated = !effective->equals(*appNode);
  if (translocated)
    QB_LOG_DEBUG(securityLog(), "Application should be translocated, to %{private}@ from %{private}@", effective->URL(),
                 appNode->URL());
  else
    QB_LOG_DEBUG(securityLog(), "Application %{private}@ should not be translocated.", appNode->URL());
  if (outEffective) *outEffective = effective;
  if (outSecureDirectory) *outSecureDirectory = secure;
  if (outRelativeRoot) *outRelativeRoot = root;
  if (outTranslocated) *outTranslocated = translocated;
  setError(error, nullptr);
  return true;
}

// A node that is not translocated is returned as it is. A null node is caught by
// _QBIsNodeTranslocated, which sets the error, so a null result here means failure and not "no
// original".
kr::Ref<const FSNode> _QBGetUntranslocatedNodeForNode(const FSNode* node, QBTranslocationErrorOut error) {
  Boolean translocated = false;
  if (!_QBIsNodeTranslocated(node, &translocated, error)) return nullptr;
  if (!translocated) return kr::Ref<const FSNode>(node);
  KRErrorRef platformFailure = nullptr;
  kr::Ref<KRURLRef> original = kr::adopt(WyrTranslocateCreateOriginalPathForURL(node->URL(), &platformFailure));
  if (!original) {
    setError(error, facilityError(platformFailure));
    return nullptr;
  }
  kr::Ref<FSNode> result = FSNode::nodeWithURL(original.get(), 0, error);
  return kr::Ref<const FSNode>(result.get());
}

namespace {

// The tables ask translocation through their hooks.
void installTranslocationHooks() {
  using Quaybell::Hooks;
  using Quaybell::SecurityServices;
  // Starts from the services installed so far and replaces three entries, so that hooks set by
  // others survive the install.
  SecurityServices bodies = Hooks<SecurityServices>::get();
  bodies._QBIsNodeTranslocatedMountPoint = &_QBIsNodeTranslocatedMountPoint;
  bodies._QBGetUntranslocatedNodeForNode = &_QBGetUntranslocatedNodeForNode;
  bodies._QBTargetGenericTranslocationURLForNode = &_QBTargetGenericTranslocationURLForNode;
  Hooks<SecurityServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installTranslocation() {
  ::installTranslocationHooks();
}
