// The operations that make and change bundle wrappers: staging, linking,
// ownership, quarantine and the atomic move into place.
#include "registration/QBBundleWrapperMutationOperation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSafePath.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "System/FileRename.h"
#include "System/FileSecurity.h"
#include "System/Quarantine.h"
#include "base/QBErrors.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "registration/QBBundleWrapperNames.h"
#include "tables/QBRegistrationServices.h"

namespace Quaybell::BundleWrappers {

namespace {

// Builds a bundle wrapper in a staging directory and then moves it into place as a whole.
// writeContainerContents comes first: it makes the staging directory and its container, lets the
// caller's writer fill it and keeps the receipt that names the wrapped bundle. finalize then adds
// the link, copies ownership and quarantine from that bundle, hands the staging directory to the
// subclass's filesystemFinalization and registers the result. The subclasses differ only in that
// move: a free name in a folder, a precise URL, or the place of an existing wrapper. An operation
// can be finalized once, and its staging directory is removed whatever the outcome.
constexpr const char* kContainerName = "Wrapper";
constexpr const char* kLinkName = "WrappedBundle";
constexpr int64_t kWrappedBundleNotContainedCode = 112;

const Log::Handle& log() { return bundleWrappersLog(); }

void fail(kr::Ref<const RZError>* error, KRStringRef domain, int64_t code, const char* function, int line) {
  if (error) *error = makeRZError(domain, code, function, line);
}
// Takes an errno value as the system calls leave it and converts it; codes that are already in the
// error domain's own numbering go through makeRZError instead.
void failPOSIX(kr::Ref<const RZError>* error, int linuxErrno, const char* function, int line) {
  if (error) *error = posixErrorFromLinuxErrno(linuxErrno, function, line);
}
// Both macros expect a variable named error in the calling function, and they record the function
// and line where they are used.
#define QB_FAIL_STATUS(status) fail(error, RZOSStatusErrorDomain, (status), __PRETTY_FUNCTION__, __LINE__)
#define QB_FAIL_ERRNO(linuxErrno) failPOSIX(error, (linuxErrno), __PRETTY_FUNCTION__, __LINE__)

// Empty components are dropped, so "/a//b/" gives "a" and "b", and paths that differ only in their
// slashes compare equal.
std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

std::string childPath(const std::string& folder, const char* name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

kr::Ref<KRURLRef> directoryURLOfPath(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

kr::Ref<KRURLRef> parentOf(KRURLRef url) {
  return url ? kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, url)) : kr::Ref<KRURLRef>();
}

// The extension is removed before the last component is taken: "/x/Foo.app" gives "Foo" with
// withoutExtension and "Foo.app" without it.
kr::Ref<KRStringRef> lastComponentOf(KRURLRef url, bool withoutExtension) {
  if (!url) return nullptr;
  kr::Ref<KRURLRef> base = withoutExtension ? kr::adopt(KRURLCreateCopyDeletingPathExtension(nullptr, url))
                                            : kr::Ref<KRURLRef>(url);
  return base ? kr::adopt(KRURLCopyLastPathComponent(base.get())) : nullptr;
}

// A missing extension becomes an empty string, so callers can take its length without a null test.
kr::Ref<KRStringRef> extensionOf(KRURLRef url) {
  kr::Ref<KRStringRef> extension = url ? kr::adopt(KRURLCopyPathExtension(url)) : nullptr;
  return extension ? extension : kr::makeString("");
}

// Registers the wrapper as QBRegisterURL(URL, update) does: the public
// node registration (the tables' entry, which registration installs) with
// the public-interface and force bits.
QB_NODISCARD bool registerWrapper(KRURLRef url, kr::Ref<const RZError>* error) {
  // When no node can be made, nodeWithURL has been given the caller's error directly; only the
  // registration below uses a local one.
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, error);
  if (!node) return false;
  kr::Ref<const RZError> failure;
  if (registrationServices()._QBRegisterBundleNode(nullptr, node.get(), kQBRegisterPublicInterface | kQBRegisterForce,
                                                   0, &failure))
    return true;
  // A registration that fails without giving an error still reports kQBUnknownError, so that a
  // caller of finalize that gets no URL also gets a reason.
  if (error) *error = failure ? failure : makeRZError(RZOSStatusErrorDomain, kQBUnknownError, __PRETTY_FUNCTION__, __LINE__);
  return false;
}

// Exchanges the two items in one step, so the destination is never missing in between. Both paths
// must exist; afterwards the item that was at "to" is at "from". On failure errno is left for the
// caller, who must read it before any other call.
bool swapAtomically(const std::string& from, const std::string& to) {
  return renamex_np(from.c_str(), to.c_str(), RENAME_SWAP) == 0;
}

}  // namespace

// ---- Links -------------------------------------------------------------------------

int readWrappedBundleLink(const std::string& wrapperPath, std::string& target) {
  const std::string link = childPath(wrapperPath, kLinkName);
  char buffer[PATH_MAX];
  // readlink cuts a long target short without an error and adds no terminating null. A result that
  // fills the buffer is therefore refused as too long, and the string is built from the returned
  // length.
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length < 0) return errno;
  if (size_t(length) >= sizeof buffer) return ENAMETOOLONG;
  target.assign(buffer, size_t(length));
  return 0;
}

// Follows the wrapper's link to the bundle inside it. A link that is missing, unreadable or not
// acceptable gives none, so callers treat all these cases as having no wrapped bundle.
kr::Ref<KRURLRef> resolvedWrappedBundleURL(KRURLRef wrapperURL) {
  const std::string wrapper = fsnode::filePath(wrapperURL);
  std::string target, resolved;
  if (wrapper.empty() || readWrappedBundleLink(wrapper, target) != 0 || !wrappedBundleLinkIsAcceptable(target))
    return nullptr;
  // Resolved inside the wrapper: a link further down that leads out of it
  // gives nothing.
  if (kr::paths::resolveInside(wrapper, target, resolved) != 0) return nullptr;
  return directoryURLOfPath(resolved);
}

// ---- The mutation ------------------------------------------------------------------

BundleWrapperMutationOperation::BundleWrapperMutationOperation(kr::Ref<KRURLRef> mutationParentDirectory)
    : mutationParentDirectory_(std::move(mutationParentDirectory)) {}

// Cleans up after an operation that was dropped before finalize; after finalize there is nothing
// left to remove.
BundleWrapperMutationOperation::~BundleWrapperMutationOperation() { removeStagingDirectory(); }

void BundleWrapperMutationOperation::removeStagingDirectory() noexcept {
  if (!stagingDirectory_) return;
  (void)RZFileManager::defaultManager()->removeItemAtURL(stagingDirectory_.get(), nullptr);
  // Forgotten once removed, so that nothing made later at its path is taken
  // for it.
  stagingDirectory_ = nullptr;
  // The container lies inside the staging directory, so its URL must go too; otherwise
  // containerMadeIfNeeded would return a folder that has been deleted.
  createdContainerURL_ = nullptr;
}

KRURLRef BundleWrapperMutationOperation::stagingDirectoryMadeIfNeeded(kr::Ref<const RZError>* error) {
  if (stagingDirectory_) return stagingDirectory_.get();
  kr::Ref<const RZError> failure;
  // The parent of the final place is passed as the reference because the later swap works only
  // within one volume.
  kr::Ref<KRURLRef> staging = RZFileManager::defaultManager()->URLForDirectory(
      kKRItemReplacementDirectory, kKRUserDomainMask, mutationParentDirectory_.get(), true, &failure);
  if (!staging) {
    if (error) *error = failure ? failure : makeRZError(RZOSStatusErrorDomain, kQBUnknownError, __PRETTY_FUNCTION__, __LINE__);
    return nullptr;
  }
  stagingDirectory_ = std::move(staging);
  const std::string path = fsnode::filePath(stagingDirectory_.get());
  // The staging directory itself becomes the wrapper, so its mode is the one the finished wrapper
  // shows. A failed chmod is not treated as an error.
  if (!path.empty()) (void)::chmod(path.c_str(), 0755);
  return stagingDirectory_.get();
}

KRURLRef BundleWrapperMutationOperation::containerMadeIfNeeded(kr::Ref<const RZError>* error) {
  if (createdContainerURL_) return createdContainerURL_.get();
  KRURLRef staging = stagingDirectoryMadeIfNeeded(error);
  if (!staging) return nullptr;
  // The name must stay equal to kContainerName, from which ensureOwnership builds the container's
  // path.
  kr::Ref<KRURLRef> container =
      kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, staging, KRSTR("Wrapper"), true));
  const int mode = 0755;
  kr::Ref<KRNumberRef> permissions = kr::adopt(KRNumberCreate(nullptr, kKRNumberIntType, &mode));
  kr::Ref<KRDictionaryRef> attributes =
      kr::adopt(KRDictionaryCreateWithItems(RZFilePosixPermissions, permissions.get(), nullptr, nullptr));
  if (!container || !RZFileManager::defaultManager()->createDirectoryAtURL(container.get(), true, attributes.get(), error))
    return nullptr;
  // Stored only once the folder exists, so a failed attempt leaves the field null and the next
  // call tries again.
  createdContainerURL_ = std::move(container);
  return createdContainerURL_.get();
}

kr::Ref<const RZError> BundleWrapperMutationOperation::writeContainerContents(const QBBundleWrapperContentWriter& writer) {
  kr::Ref<const RZError> error;
  KRURLRef container = containerMadeIfNeeded(&error);
  if (container) {
    // A missing writer gives no receipt and ends as kQBUnknownError below, like a writer that
    // fails without an error.
    receipt_ = writer ? writer(container, &error) : nullptr;
    if (receipt_) {
      // The receipt alone decides success: an error the writer set while also returning a receipt
      // is dropped.
      error = nullptr;
      RZURLRelationship relationship = RZURLRelationship::other;
      kr::Ref<const RZError> relationshipError;
      // A receipt is accepted only if it names a bundle inside the container. No URL, or a
      // relationship that cannot be found out, is an error as well.
      if (!receipt_->wrappedBundleURL() ||
          !RZFileManager::defaultManager()->getRelationship(&relationship, container, receipt_->wrappedBundleURL(),
                                                            &relationshipError)) {
        error = relationshipError ? relationshipError
                                  : makeRZError(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__, __LINE__);
      } else if (relationship != RZURLRelationship::contains) {
        QB_LOG_ERROR(log(), "%@ is not contained within provided container URL %@", receipt_->wrappedBundleURL(),
                     container);
        error = makeRZErrorWithDebugDescription(QBApplicationWorkspaceErrorDomain, kWrappedBundleNotContainedCode,
                                                __PRETTY_FUNCTION__, __LINE__,
                                                "provided wrapped bundle URL was not contained within the provided container");
      }
    } else if (!error) {
      error = makeRZError(RZOSStatusErrorDomain, kQBUnknownError, __PRETTY_FUNCTION__, __LINE__);
    }
  }
  // Kept for finalize, which refuses to go on while it is set. A later call that succeeds clears
  // it again.
  contentError_ = error;
  return error;
}

bool BundleWrapperMutationOperation::linkMainWrappedBundle(KRURLRef staging, kr::Ref<const RZError>* error) {
  // The path is standardized first, so that dot segments do not upset the comparison by components
  // below.
  kr::Ref<KRURLRef> standardized =
      receipt_ && receipt_->wrappedBundleURL()
          ? kr::adopt(KRURLCreateCopyStandardizedPath(nullptr, receipt_->wrappedBundleURL()))
          : kr::Ref<KRURLRef>();
  const std::string stagingPath = fsnode::filePath(staging);
  const std::vector<std::string> stagingComponents = componentsOf(stagingPath);
  std::vector<std::string> components = componentsOf(fsnode::filePath(standardized.get()));
  std::vector<std::string> tail;
  // Splits the bundle's path at the depth of the staging directory. With staging /t/S and bundle
  // /t/S/Wrapper/Foo.app, the tail becomes "Wrapper", "Foo.app" and /t/S remains, giving the
  // target "Wrapper/Foo.app". The target is relative because the staging directory is moved
  // afterwards, and an absolute link would then point to its old place.
  while (components.size() > stagingComponents.size()) {
    tail.insert(tail.begin(), components.back());
    components.pop_back();
  }
  std::string target;
  for (const std::string& component : tail) target += (target.empty() ? "" : "/") + component;
  // What remains must be the staging path itself. A bundle at /t/X/Wrapper/Foo.app leaves /t/X,
  // which differs from /t/S, and a shorter path differs in length.
  if (stagingPath.empty() || components != stagingComponents || !wrappedBundleLinkIsAcceptable(target)) {
    QB_LOG_ERROR(log(), "wrapped bundle URL %@ did not appear to descend from staging area %@",
                 receipt_ ? receipt_->wrappedBundleURL() : nullptr, staging);
    QB_FAIL_STATUS(kQBParamErr);
    return false;
  }
  const std::string link = childPath(stagingPath, kLinkName);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    QB_FAIL_ERRNO(errno);
    return false;
  }
  // The mode is set on the link itself; following it would change the wrapped bundle instead.
  if (int failure = sys::files::setModeWithoutFollowing(link.c_str(), 0644)) {
    QB_FAIL_ERRNO(failure);
    return false;
  }
  return true;
}

bool BundleWrapperMutationOperation::ensureOwnership(KRURLRef staging, kr::Ref<const RZError>* error) {
  // Giving files to another owner needs root, so any other user keeps the ownership the files were
  // made with.
  if (::geteuid() != 0) return true;
  const std::string stagingPath = fsnode::filePath(staging);
  sys::files::FileSecurity security;
  if (int failure = sys::files::readFileSecurity(fsnode::filePath(receipt_->wrappedBundleURL()).c_str(), security)) {
    QB_FAIL_ERRNO(failure);
    return false;
  }
  // The bundle's security goes to the wrapper folder first, then to the container, then to the
  // link, and stops at the first failure, whose code is reported.
  int result = sys::files::applyFileSecurity(stagingPath.c_str(), security);
  if (result == 0) result = sys::files::applyFileSecurity(childPath(stagingPath, kContainerName).c_str(), security);
  if (result == 0) {
    // The link takes the bundle's owner but keeps the mode linkMainWrappedBundle gave it, not the
    // bundle's directory mode.
    security.mode = 0644;
    result = sys::files::applyFileSecurity(childPath(stagingPath, kLinkName).c_str(), security);
  }
  if (result != 0) {
    QB_FAIL_ERRNO(result);
    return false;
  }
  return true;
}

bool BundleWrapperMutationOperation::propagateQuarantine(KRURLRef staging, kr::Ref<const RZError>* error) {
  if (!staging || !receipt_ || !receipt_->wrappedBundleURL()) {
    QB_LOG_FAULT(log(),
                 "Should not be able to get here without a staging directory and a shove result with a wrapped "
                 "bundle URL. This is a bug.");
    QB_FAIL_STATUS(kQBUnknownError);
    return false;
  }
  qtn_file_t quarantine = qtn_file_alloc();
  if (!quarantine) {
    QB_LOG_ERROR(log(), "Failed to allocate quarantine file info.");
    QB_FAIL_STATUS(kQBOutOfMemoryErr);
    return false;
  }
  bool succeeded = true;
  const std::string wrappedPath = fsnode::filePath(receipt_->wrappedBundleURL());
  // A bundle without quarantine, with a malformed record, or on a file system that cannot hold one
  // leaves the wrapper without quarantine and still succeeds. Other read failures stop the
  // operation.
  const int read = qtn_file_init_with_path(quarantine, wrappedPath.c_str());
  if (read == 0) {
    const int applied = qtn_file_apply_to_path(quarantine, fsnode::filePath(staging).c_str());
    if (applied != 0) {
      QB_LOG_ERROR(log(), "Failed to apply quarantine to %@: %d", staging, applied);
      // The quarantine calls return their code directly, so it goes into the error as it is,
      // without the conversion errno values get.
      if (error) *error = makeRZError(RZPOSIXErrorDomain, applied, __PRETTY_FUNCTION__, __LINE__);
      succeeded = false;
    }
  } else if (read != QTN_NOT_QUARANTINED && read != QTN_MALFORMED_RECORD && read != kRZPOSIXErrorEINVAL &&
             read != kRZPOSIXErrorENOTSUP && read != kRZPOSIXErrorENOATTR && read != kRZPOSIXErrorENODATA) {
    QB_LOG_ERROR(log(), "Failed to fetch quarantine info for %@: %d", receipt_->wrappedBundleURL(), read);
    if (error) *error = makeRZError(RZPOSIXErrorDomain, read, __PRETTY_FUNCTION__, __LINE__);
    succeeded = false;
  }
  // Every path after the allocation comes through here, which is why the branches above set
  // succeeded instead of returning.
  qtn_file_free(quarantine);
  return succeeded;
}

kr::Ref<KRURLRef> BundleWrapperMutationOperation::finalize(kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<KRURLRef> finalURL;
  // A second call gets EEXIST and touches nothing on disk, as the first has already let go of the
  // staging directory.
  if (finalized_) {
    QB_LOG_ERROR(log(), "Attempt to finalize a wrapper operation twice; this is an error in the calling code");
    failure = posixErrorFromLinuxErrno(EEXIST, __PRETTY_FUNCTION__, __LINE__);
  } else if (contentError_) {
    QB_LOG_ERROR(log(), "writing container contents has already failed; operation cannot be finalized");
    failure = contentError_;
  } else if (KRURLRef staging = stagingDirectoryMadeIfNeeded(&failure);
             staging && linkMainWrappedBundle(staging, &failure) && ensureOwnership(staging, &failure) &&
             propagateQuarantine(staging, &failure)) {
    // The move comes after the link, ownership and quarantine are done, so the wrapper never
    // appears at its final place half made. Registration has to follow it, because it needs a node
    // at the final URL.
    finalURL = filesystemFinalization(staging, &failure);
    if (finalURL && !registerWrapper(finalURL.get(), &failure)) finalURL = nullptr;
  }
  // Set after a failed attempt too, so a retry needs a new operation.
  finalized_ = true;
  // After a swap the staging path holds what was at the destination, the old wrapper or the empty
  // file, so this also deletes the replaced item.
  removeStagingDirectory();
  if (error) *error = finalURL ? nullptr : failure;
  return finalURL;
}

// ---- Creation into a folder --------------------------------------------------------

BundleWrapperCreationOperation::BundleWrapperCreationOperation(KRURLRef targetDirectory, KRURLRef placeholderURL)
    : BundleWrapperMutationOperation(kr::Ref<KRURLRef>(targetDirectory)),
      baseName_(bestFilesystemNameForBundleAtURL(placeholderURL)),
      extension_(extensionOf(placeholderURL)),
      targetDirectory_(targetDirectory) {}

kr::Ref<KRURLRef> BundleWrapperCreationOperation::filesystemFinalization(KRURLRef stagingDirectory,
                                                                         kr::Ref<const RZError>* error) {
  // The final name is settled during the rename, so the returned URL, not the target folder and
  // base name, tells where the wrapper is.
  return attemptRenameIntoPlaceWithOrdinals(stagingDirectory, targetDirectory_.get(), baseName_.get(),
                                            extension_.get(), error);
}

// ---- Creation at a precise place ---------------------------------------------------

BundleWrapperPreciseLocationCreationOperation::BundleWrapperPreciseLocationCreationOperation(KRURLRef finalURL)
    : BundleWrapperMutationOperation(parentOf(finalURL)), finalURL_(finalURL) {}

kr::Ref<KRURLRef> BundleWrapperPreciseLocationCreationOperation::filesystemFinalization(KRURLRef stagingDirectory,
                                                                                        kr::Ref<const RZError>* error) {
  const Log::Handle& defaultLog = *_QBDefaultLog();
  const std::string target = fsnode::filePath(finalURL_.get());
  const std::string source = fsnode::filePath(stagingDirectory);
  if (target.empty() || source.empty()) {
    QB_LOG_ERROR(defaultLog, "failed to get paths for one or both of target (%s), source (%s) in %s",
                 target.empty() ? "(null)" : target.c_str(), source.empty() ? "(null)" : source.c_str(),
                 __PRETTY_FUNCTION__);
    QB_FAIL_STATUS(kQBUnknownError);
    return nullptr;
  }
  // Something to swap with: an empty file where nothing is.
  const int made = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  // O_EXCL makes open fail when something is already there, and the swap then uses that item. The
  // flag records that the empty file was made here, so that the cleanup below never unlinks an
  // item that existed before.
  const bool createdEmptyFile = made >= 0;
  if (createdEmptyFile) ::close(made);
  if (swapAtomically(source, target)) return finalURL_;
  // Saved at once, since logging and unlink may change errno.
  const int failure = errno;
  QB_LOG_ERROR(defaultLog, "renamex_np failed: %d", RZPOSIXErrorFromLinuxErrno(failure));
  QB_FAIL_ERRNO(failure);
  if (createdEmptyFile && ::unlink(target.c_str()) != 0)
    QB_LOG_ERROR(defaultLog, "%s: unable to unlink %s: %d", __PRETTY_FUNCTION__, target.c_str(),
                 RZPOSIXErrorFromLinuxErrno(errno));
  return nullptr;
}

// ---- Update ------------------------------------------------------------------------

BundleWrapperUpdateOperation::BundleWrapperUpdateOperation(KRURLRef existingWrapperURL)
    : BundleWrapperMutationOperation(parentOf(existingWrapperURL)), existingWrapperURL_(existingWrapperURL) {}

kr::Ref<KRURLRef> BundleWrapperUpdateOperation::filesystemFinalization(KRURLRef stagingDirectory,
                                                                       kr::Ref<const RZError>* error) {
  KRURLRef existing = existingWrapperURL_.get();
  // The old bundle's name must be read before any swap, because afterwards the existing path leads
  // to the new content.
  kr::Ref<KRURLRef> oldBundle = resolvedWrappedBundleURL(existing);
  kr::Ref<KRStringRef> oldName = oldBundle ? bestFilesystemNameForBundleAtURL(oldBundle.get()) : nullptr;
  kr::Ref<KRStringRef> existingStem = lastComponentOf(existing, true);
  // True when the wrapper is named after its bundle, such as Foo.app around a bundle whose best
  // name is "Foo". A wrapper with another name keeps it through the update.
  const bool followsBundleName = oldName && existingStem && kr::utf8(oldName.get()) == kr::utf8(existingStem.get());

  // Resolved through the link in the staging directory, so linkMainWrappedBundle must have run
  // before this.
  kr::Ref<KRURLRef> newBundle = resolvedWrappedBundleURL(stagingDirectory);
  kr::Ref<KRStringRef> newBest = newBundle ? bestFilesystemNameForBundleAtURL(newBundle.get()) : nullptr;
  kr::Ref<KRStringRef> extension = extensionOf(existing);
  std::string newName = newBest ? std::string(kr::utf8(newBest.get())) : std::string();
  // "Bar" with the extension "app" gives "Bar.app"; with an empty extension no dot is added.
  if (!newName.empty() && KRStringGetLength(extension.get()) > 0) newName += "." + std::string(kr::utf8(extension.get()));
  kr::Ref<KRStringRef> existingName = lastComponentOf(existing, false);

  const std::string existingPath = fsnode::filePath(existing);
  const std::string stagingPath = fsnode::filePath(stagingDirectory);
  if (existingPath.empty() || stagingPath.empty()) {
    QB_FAIL_STATUS(kQBUnknownError);
    return nullptr;
  }
  // Foo.app is renamed only if it followed the old bundle's name and the new one differs, say
  // "Bar". An unchanged name, or a new bundle whose name cannot be found, takes the plain swap at
  // the end.
  if (followsBundleName && newBest && newName != kr::utf8(existingName.get())) {
    if (!swapAtomically(stagingPath, existingPath)) {
      const int failure = errno;
      kr::Ref<const RZError> swapError = posixErrorFromLinuxErrno(failure, __PRETTY_FUNCTION__, __LINE__);
      QB_LOG_ERROR(log(), "Bundle wrapper update: could not move URL to obsolete aside: %@, %@", existing,
                   swapError.get());
      if (error) *error = swapError;
      return nullptr;
    }
    kr::Ref<KRURLRef> parent = parentOf(existing);
    kr::Ref<const RZError> moveError;
    // After the swap the existing path holds the new wrapper, so that path, not the staging one,
    // is renamed within the same parent folder.
    finalizedURL_ =
        attemptRenameIntoPlaceWithOrdinals(existing, parent.get(), newBest.get(), extension.get(), &moveError);
    if (!finalizedURL_) {
      QB_LOG_ERROR(log(), "Bundle wrapper update: could not move update into final position: %@", moveError.get());
      if (error) *error = moveError;
      return nullptr;
    }
    return finalizedURL_;
  }
  if (!swapAtomically(stagingPath, existingPath)) {
    QB_FAIL_ERRNO(errno);
    return nullptr;
  }
  // With a plain swap the wrapper's URL stays the same; only what it holds is new.
  finalizedURL_ = existingWrapperURL_;
  return finalizedURL_;
}

}  // namespace Quaybell::BundleWrappers
