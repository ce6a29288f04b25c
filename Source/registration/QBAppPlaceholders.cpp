// Placeholders of applications and their plug-ins: assembled in a private
// folder on the destination's volume, moved into place with one rename and
// registered.
#include "Quaybell/registration/QBAppPlaceholders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBPluginData.h"
#include "System/FileSecurity.h"
#include "VXStore/VXArray.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"
#include "base/ZKRFileHelpers.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "tables/QBRegistrationServices.h"

namespace {

using namespace Quaybell;

constexpr OSStatus kNotADirectoryErr = kQBNotADirectoryErr;

// Owns a node made by a plain-function creator.
kr::Ref<FSNode> adoptNode(FSNode* node) { return kr::Ref<FSNode>::adopt(node); }

// A failure that came without an error object still yields a nonzero status, so it cannot be taken
// for success.
OSStatus statusOf(const RZError* error) { return error ? _QBGetOSStatusFromRZError(error) : kQBUnknownError; }

// Icons/App.png gives App.png and App.png gives itself. A name ending in a slash gives an empty
// string, which the caller has to refuse.
std::string lastComponent(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Copies the regular file at the path (never through a link) to a new file
// in the folder; a partial copy is removed.
void copyRegularFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return;
  struct stat st;
  // The test is made on the open descriptor rather than on the path, so the file tested is the
  // very file that is read.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return;
  }
  // O_EXCL leaves an existing file alone, so when two names end in the same last component the
  // first one copied stays. It also keeps an icon named Info.plist from replacing the one written
  // earlier. The mode given here lasts until copyFileSecurity applies the source's.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return;
  }
  bool copied = true;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal has moved no data and is simply repeated.
      if (errno == EINTR) continue;
      copied = false;
      break;
    }
    // A write may take fewer bytes than asked for, so the loop goes on from the part already
    // written. Of 65536 bytes with 4096 taken, the next write starts at offset 4096 and asks for
    // 61440.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out, buffer + written, size_t(got - written));
      if (put < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as failure too, since repeating it could keep the loop from
      // ending.
      if (put <= 0) {
        copied = false;
        break;
      }
      written += put;
    }
    // The break above leaves only the inner loop; this one stops the reading.
    if (!copied) break;
  }
  ::close(in);
  // Closing can report a write error that was held back until then, so the copy is kept only if
  // this succeeds as well.
  if (::close(out) != 0) copied = false;
  if (!copied) ::unlink(destination.c_str());
}

bool isRegularFileNoFollow(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link is not a regular file here, even when it
  // points to one.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether an icon name from the bundle unit may name a file of the bundle:
// not absolute and without "..".
bool iconNameIsAcceptable(std::string_view name) {
  // The dots are looked for anywhere in the name, so a harmless a..b.png is refused along with
  // ../b.png. An embedded NUL is refused because it would cut the path short once it is passed on
  // as a C string.
  return !name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The placeholder subfolder a plug-in goes into: the one it lives in at the
// source.
KRStringRef pluginSubfolderName(KRURLRef pluginURL) {
  // Demo.app/Extensions/Share.appex gives Extensions. Any other parent name, or none, gives
  // PlugIns; the comparison heeds case.
  kr::Ref<KRURLRef> parent = kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, pluginURL));
  kr::Ref<KRStringRef> name = parent ? kr::adopt(KRURLCopyLastPathComponent(parent.get())) : nullptr;
  return kr::utf8(name.get()) == "Extensions" ? KRSTR("Extensions") : KRSTR("PlugIns");
}

const Log::Handle& log() { return *_QBRegistrationLog(); }

// Writes the Info dictionary, marked as a placeholder and without its own
// locations, as the temporary folder's binary "Info.plist".
QB_NODISCARD OSStatus writePlaceholderInfo(const FSNode& source, const FSNode& temporary) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> info = source.bundleInfoDictionaryWithError(&error);
  if (!info) return statusOf(error.get());
  kr::Ref<KRMutableDictionaryRef> marked = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, info.get()));
  if (!marked) return kQBOutOfMemoryErr;
  KRDictionarySetValue(marked.get(), KRSTR("IsPlaceholder"), kKRBooleanTrue);
  KRDictionaryRemoveValue(marked.get(), KRSTR("KRBundleInfoPlistURL"));
  KRDictionaryRemoveValue(marked.get(), KRSTR("KRBundleRawInfoPlistURL"));
  kr::Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, rz::object(marked.get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  // A placeholder without its Info dictionary stands for nothing: failing to
  // make either part fails the write.
  if (!data) return kQBUnknownError;
  kr::Ref<FSNode> child = temporary.childNodeWithRelativePath(KRSTR("Info.plist"), 0, &error);
  if (!child) return statusOf(error.get());
  KRErrorRef writeError = nullptr;
  if (!_KRDataWriteToURLAtomically(data.get(), child->URL(), 0644, &writeError)) {
    kr::Ref<const RZError> failure;
    fsnode::passError(&failure, writeError);
    return statusOf(failure.get());
  }
  return 0;
}

// Gives every item of the placeholder, and its folder, the source's owner,
// group, mode and access list (errors ignored).
void copyFileSecurity(const FSNode& source, const FSNode& temporary) {
  // The source folder's security is read once and given to files and folders alike. If it can't be
  // read, the items keep the modes they were created with, such as 0700 for subfolders. This has
  // to run after everything is written, because the source's mode may not allow further writing.
  const std::string sourcePath = fsnode::filePath(source.URL());
  sys::files::FileSecurity security;
  if (sourcePath.empty() || sys::files::readFileSecurity(sourcePath.c_str(), security) != 0) return;
  ZKRURLEnumerate(temporary.URL(), kKRURLEnumeratorDescendRecursively, nullptr,
                  [&](KRURLEnumeratorRef, KRURLRef url, KRErrorRef, bool*) {
                    const std::string path = fsnode::filePath(url);
                    if (!path.empty()) (void)sys::files::applyFileSecurity(path.c_str(), security);
                  });
  (void)sys::files::applyFileSecurity(fsnode::filePath(temporary.URL()).c_str(), security);
}

// The source's class, its unit and bundle data for an
// application.
QB_NODISCARD OSStatus classifySource(QBContext* context, FSNode* source, const QBBundleData** data, bool* lookupFailed) {
  switch (_QBGetBundleClassForNode(context, source)) {
    case kQBBundleClassApplication: {
      QBBundleID unit = 0;
      const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(
          context, source, 0, kQBRegisterReinitializeContext, nullptr, &unit, data);
      if (status == kQBStoreMissingErr) {
        QB_LOG_INFO(log(),
                    "Unable to find or register bundle for node %{private}@, so returning kQBApplicationNotFoundErr.",
                    source->URL());
        *data = nullptr;
        return kQBApplicationNotFoundErr;
      }
      if (status != 0) *data = nullptr;
      return status;
    }
    case kQBBundleClassDWQService: {
      kr::Ref<const RZError> error;
      kr::Ref<KRStringRef> extension = source->extensionWithError(&error);
      if (!extension) return statusOf(error.get());
      if (KRStringCompare(extension.get(), KRSTR("appex"), kKRCompareCaseInsensitive) != kKRCompareEqualTo)
        return kQBBundleClassNotRegisteredErr;
      QBPluginID plugin = 0;
      error = nullptr;
      // A plug-in that is not registered ends the write with the lookup's
      // status, even when that is the status an application continues with.
      if (!_QBPluginFindWithInfo(context->db.get(), nullptr, nullptr, 0, source, &plugin, &error)) {
        *lookupFailed = true;
        return error ? statusOf(error.get()) : kQBStoreMissingErr;
      }
      return 0;
    }
    default:
      return kQBBundleClassNotRegisteredErr;
  }
}

// The localized strings files and, with bundle data, the icon files.
void copyResources(QBContext* context, const FSNode& source, const FSNode& temporary, const QBBundleData* data) {
  kr::Ref<KRTypeRef> object = source.copyKRBundleWithError(nullptr);
  // The type is checked before the cast, because the node hands back an untyped object. Without a
  // bundle the resources are left out and the write goes on.
  KRBundleRef bundle =
      object && KRGetTypeID(object.get()) == KRBundleGetTypeID() ? static_cast<KRBundleRef>(object.get()) : nullptr;
  if (!bundle) return;
  kr::Ref<KRArrayRef> localizations = kr::adopt(KRBundleCopyBundleLocalizations(bundle));
  // A null array counts as zero items, so the loop body is not entered.
  for (KRIndex i = 0, n = localizations ? KRArrayGetCount(localizations.get()) : 0; i < n; ++i) {
    KRStringRef localization = static_cast<KRStringRef>(KRArrayGetValueAtIndex(localizations.get(), i));
    kr::Ref<KRStringRef> folderName = kr::makeString(std::string(kr::utf8(localization)) + ".lproj");
    // The folder is made before the strings file is looked for, so a localization such as fr
    // leaves an fr.lproj folder even when it has no InfoPlist.strings.
    kr::Ref<FSNode> folder = _QBCreatePlaceholderSubfolder(&temporary, folderName.get());
    if (folder) _QBCopyResourceFileToPlaceholder(bundle, folder.get(), localization, KRSTR("InfoPlist.strings"));
  }
  // Icon names come only from the database record. The localizations above need just the bundle,
  // so they are copied for plug-ins and unregistered applications too.
  if (!data || !data->iconFileNames || !context || !context->db) return;
  kr::Ref<KRArrayRef> icons = kr::adopt(_QBDatabaseGetStringArray(context->db.get(), data->iconFileNames));
  for (KRIndex i = 0, n = icons ? KRArrayGetCount(icons.get()) : 0; i < n; ++i) {
    KRTypeRef name = KRArrayGetValueAtIndex(icons.get(), i);
    if (name && KRGetTypeID(name) == KRStringGetTypeID())
      _QBCopyResourceFileToPlaceholder(bundle, &temporary, nullptr, static_cast<KRStringRef>(name));
  }
}

// Placeholders of the plug-ins, each in the subfolder it lives in
// at the source.
void writePluginPlaceholders(Database::Context& context, QBContext* c, const FSNode& temporary,
                             const QBBundleData* data) {
  if (!data || !data->plugins || !c || !c->db) return;
  _QBDatabase* db = c->db.get();
  std::vector<uint32_t> plugins;
  // The units are collected first, so the nested writes below, which register bundles, run only
  // after the enumeration has ended.
  _VXArrayEnumerateAllValues(db->store(), data->plugins, [&](uint32_t, uint32_t unit, bool*) { plugins.push_back(unit); });
  kr::Ref<FSNode> pluginsFolder, extensionsFolder;
  for (uint32_t unit : plugins) {
    const QBPluginData* plugin = _QBGetPlugin(db, unit);
    // A unit without a record, and below it one whose bookmark doesn't resolve to a node, is
    // skipped without stopping the others.
    if (!plugin) continue;
    kr::Ref<FSNode> node = adoptNode(_QBAliasCopyResolvedNode(db, plugin->base.bookmark, nullptr, nullptr, nullptr));
    if (!node) continue;
    KRStringRef subfolderName = pluginSubfolderName(node->URL());
    // This is a reference to one of the two holders, so the assignment below is kept for later
    // rounds. The first plug-in of a kind creates the subfolder and the next ones reuse it; with
    // no plug-ins no subfolder is made here.
    kr::Ref<FSNode>& subfolder = kr::utf8(subfolderName) == "Extensions" ? extensionsFolder : pluginsFolder;
    if (!subfolder) subfolder = _QBCreatePlaceholderSubfolder(&temporary, subfolderName);
    if (!subfolder) continue;
    kr::Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(node->URL()));
    kr::Ref<FSNode> destination = name ? subfolder->childNodeWithRelativePath(name.get(), 0, nullptr) : nullptr;
    // The status is dropped on purpose of the loop: a plug-in that fails is missing from the
    // placeholder, and the application's own write continues. The nested call makes its own
    // temporary folder and renames it into this subfolder.
    if (destination) (void)_QBWriteBundlePlaceholderToURLInternal(context, node->URL(), destination->URL());
  }
}

}  // namespace

void _QBCopyResourceFileToPlaceholder(KRBundleRef bundle, const FSNode* folder, KRStringRef localization,
                                      KRStringRef fileName) {
  // Nothing is reported from here on: each early return means only that the placeholder lacks this
  // file.
  if (!bundle || !folder || !fileName) return;
  const std::string_view name = kr::utf8(fileName);
  std::string source;
  // With a localization the bundle's resource lookup finds the file; without one the name must
  // first pass the icon test and is then tried directly below the bundle's path.
  if (localization) {
    kr::Ref<KRURLRef> url =
        kr::adopt(KRBundleCopyResourceURLForLocalization(bundle, fileName, nullptr, nullptr, localization));
    source = fsnode::filePath(url.get());
  } else if (!iconNameIsAcceptable(name)) {
    return;
  } else if (kr::paths::resolveInside(bundle->path(), name, source) != 0 || !isRegularFileNoFollow(source)) {
    // Not at the bundle's top: the bundle's unlocalized resource of that
    // name, where a bundle with a "Contents" folder keeps its icons.
    kr::Ref<KRURLRef> url = kr::adopt(KRBundleCopyResourceURLForLocalization(bundle, fileName, nullptr, nullptr, nullptr));
    source = fsnode::filePath(url.get());
  }
  // Only the last component names the copy, so Icons/App.png lands directly in the folder as
  // App.png and no deeper folders are needed.
  const std::string target = lastComponent(name);
  const std::string folderPath = fsnode::filePath(folder->URL());
  // An empty source means that no lookup found the file. The target tests keep the copy from
  // naming the folder itself or its parent.
  if (source.empty() || target.empty() || target == "." || target == ".." || folderPath.empty()) return;
  copyRegularFile(source, (folderPath.back() == '/' ? folderPath : folderPath + "/") + target);
}

kr::Ref<FSNode> _QBCreatePlaceholderSubfolder(const FSNode* folder, KRStringRef name) {
  if (!folder || !name) return nullptr;
  kr::Ref<FSNode> child = folder->childNodeWithRelativePath(name, kFSNodeFlagIsDirectory, nullptr);
  const std::string path = child ? fsnode::filePath(child->URL()) : std::string();
  if (path.empty()) return nullptr;
  // An existing folder is accepted, so asking twice for the same name works. Only the last level
  // is created, so the parent must exist. Mode 0700 lets the owner fill the folder until the
  // source's security is applied.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  return child;
}

OSStatus _QBWriteBundlePlaceholderToURLInternal(Database::Context& context, KRURLRef inSrcURL, KRURLRef inDestURL) {
  QB_REQUIRE_PARAMETER(inSrcURL != nullptr, "inSrcURL != nil", "QBAppPlaceholders");
  QB_REQUIRE_PARAMETER(inDestURL != nullptr, "inDestURL != nil", "QBAppPlaceholders");

  FSNode* made = nullptr;
  // The creator hands its node back through the plain pointer, which is adopted at once so that
  // later returns release it.
  if (OSStatus status = FSNodeCreateWithURL(inSrcURL, kFSNodeFlagCheckReachable, &made)) return status;
  kr::Ref<FSNode> source = adoptNode(made);
  if (!source->isDirectory()) return kNotADirectoryErr;

  // The destination need not exist, but its parent must, because the finished folder is renamed
  // into it.
  kr::Ref<KRURLRef> parentURL = kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, inDestURL));
  made = nullptr;
  if (OSStatus status = FSNodeCreateWithURL(parentURL.get(), kFSNodeFlagCheckReachable, &made)) return status;
  kr::Ref<FSNode> parent = adoptNode(made);

  kr::Ref<const RZError> error;
  // Passing the parent makes the file manager choose a folder on the parent's volume. A rename
  // can't cross volumes, so a folder elsewhere would make the last step fail.
  kr::Ref<KRURLRef> temporaryURL = RZFileManager::defaultManager()->URLForDirectory(
      kKRItemReplacementDirectory, kKRUserDomainMask, parent->URL(), true, &error);
  kr::Ref<FSNode> temporary = temporaryURL ? FSNode::nodeWithURL(temporaryURL.get(), kFSNodeFlagIsDirectory, &error)
                                           : nullptr;
  if (!temporary) {
    // The folder exists but has no node, and the cleanup at the end goes by the node's URL, so it
    // is removed here.
    if (temporaryURL) (void)RZFileManager::defaultManager()->removeItemAtURL(temporaryURL.get(), nullptr);
    return statusOf(error.get());
  }

  // The steps run inside a lambda so that each return among them leads to the one cleanup below.
  OSStatus result = [&]() -> OSStatus {
    QBContext* c = context;
    if (OSStatus status = context.status()) return status;
    if (!c) return kQBUnknownError;
    const QBBundleData* data = nullptr;
    bool lookupFailed = false;
    OSStatus status = classifySource(c, source.get(), &data, &lookupFailed);
    // The flag is needed because a plug-in lookup can end in kQBApplicationNotFoundErr too. With
    // that status an application continues and a plug-in stops.
    if (lookupFailed || (status != 0 && status != kQBApplicationNotFoundErr)) return status;
    // This comes first among the contents because it is the only one whose failure ends the write,
    // and because later copies don't replace an existing file.
    if ((status = writePlaceholderInfo(*source, *temporary)) != 0) return status;
    copyResources(c, *source, *temporary, data);
    writePluginPlaceholders(context, c, *temporary, data);
    copyFileSecurity(*source, *temporary);
    (void)temporary->setResourceValue(rz::object(kKRBooleanTrue), kKRURLIsPackageKey, 3, nullptr);

    const std::string from = fsnode::filePath(temporary->URL());
    const std::string to = fsnode::filePath(inDestURL);
    if (from.empty() || to.empty()) return kQBParamErr;
    // The placeholder appears at the destination complete or not at all. A folder already there is
    // replaced only when it is empty; otherwise the rename fails and errno becomes the status.
    if (::rename(from.c_str(), to.c_str()) != 0) return _QBGetOSStatusFromPOSIXErrorCode(RZPOSIXErrorFromLinuxErrno(errno));
    // The node is made only after the rename, once the destination exists.
    kr::Ref<FSNode> destination = FSNode::nodeWithURL(inDestURL, kFSNodeFlagIsDirectory, nullptr);
    // The result is ignored: with the folder in place the write has succeeded, even if
    // registration did not.
    if (destination) (void)registrationServices()._QBRegisterBundleNode(nullptr, destination.get(), 1, 0, nullptr);
    return 0;
  }();
  // This also removes plug-in placeholders already moved into the folder. After success the old
  // path is gone, so nothing is removed.
  if (result != 0) (void)RZFileManager::defaultManager()->removeItemAtURL(temporary->URL(), nullptr);
  return result;
}

void _QBWriteApplicationPlaceholderToURL(KRURLRef applicationURL, KRURLRef destinationURL, uint64_t options,
                                         QBPlaceholderCompletion completion) {
  // Options must be zero. Without a completion there is no one to tell, so the call returns
  // silently.
  if (!applicationURL || !destinationURL || !fsnode::isFileURL(applicationURL) || !fsnode::isFileURL(destinationURL) ||
      options != 0 || !completion) {
    if (completion) {
      kr::Ref<const RZError> error = makeRZErrorWithDebugDescription(
          RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__, __LINE__, "invalid input parameters");
      // Bad arguments are answered on the caller's thread before this function returns, whereas
      // all other results arrive on the queue.
      completion(false, error.get());
    }
    return;
  }
  // One queue serves all calls and is concurrent, so several placeholders can be written at the
  // same time and completions may come in another order than the calls.
  static const dispatch::Queue queue = dispatch::Queue::concurrent("com.orvane.quaybell.app-placeholders");
  // The block captures these references, which keep the URLs alive after the caller has let go of
  // its own.
  kr::Ref<KRURLRef> source(applicationURL), destination(destinationURL);
  queue.async([source, destination, completion = std::move(completion)] {
    OSStatus status;
    {
      // The inner scope ends the context before the completion runs, so a completion that takes
      // long doesn't hold it open.
      Database::Context context;
      status = _QBWriteBundlePlaceholderToURLInternal(context, source.get(), destination.get());
    }
    kr::Ref<const RZError> error;
    (void)_QBGetRZErrorFromOSStatus(status, &error);
    completion(status == 0, error.get());
  });
}
