// The store file through its node: the node glue, the store node, reading and
// validating a store file, validating a database, moving a store file (or
// what stands in its place) aside, and removing the hidden copies that
// interrupted saves left.
#include "database/QBDatabaseStoreNode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Dispatch/Once.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSNode.h"
#include "base/QBImmortal.h"

namespace Quaybell::Database {

namespace {

// Reaches a store's file through its FSNode: turns the node into a plain path for the POSIX calls,
// renames a file aside, clears leftover copies in its folder, and loads a store from it. Loading
// runs through _QBCreateStoreWithFileContents, which reads and validates the contents before
// handing out an owned store. The system content database and _QBValidateDatabase both build on
// that function. Path helpers signal failure with an empty string, which the renaming and cleaning
// functions test before they touch the disk.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// The node's file-system path, or empty.
std::string fileSystemPath(const FSNode* node, kr::Ref<const RZError>* outError = nullptr) {
  FSNodeFileSystemRepresentation buffer;
  // An empty result stands for both a missing node and a failed conversion; outError can be set
  // only in the second case.
  if (!node || !node->getFileSystemRepresentation(buffer, outError)) return {};
  return buffer;
}

}  // namespace

// URL() is wrapped rather than adopted, so the caller holds a reference of its own.
kr::Ref<KRURLRef> nodeURL(const FSNode* node) { return node ? kr::Ref<KRURLRef>(node->URL()) : nullptr; }

kr::Ref<FSNode> makeNode(KRURLRef url) { return url ? FSNode::nodeWithURL(url, 0, nullptr) : nullptr; }

kr::Ref<FSNode> makeNodeWithPath(KRStringRef path) { return path ? FSNode::nodeWithPath(path, 0, nullptr) : nullptr; }

kr::Ref<KRStringRef> copyNodePath(const FSNode* node) { return node ? node->pathWithError(nullptr) : nullptr; }

void moveStoreFileAside(const FSNode* node, std::string_view what) {
  const std::string path = fileSystemPath(node);
  if (path.empty()) return;
  // An entry at /a/s.db ends up at /a/s.db_corrupt, in the same folder. The text is copied because
  // a string_view need not end in a null byte, which %s requires.
  const std::string aside = path + "_corrupt", text(what);
  if (::rename(path.c_str(), aside.c_str()) == 0)
    QB_LOG_ERROR(log(), "Moved %{public}s %{public}s aside to %{public}s", text.c_str(), path.c_str(), aside.c_str());
  else
    QB_LOG_ERROR(log(), "Could not move %{public}s %{public}s aside: %{public}s", text.c_str(), path.c_str(),
                 std::strerror(errno));
}

const char* nonRegularEntryKind(const FSNode* node) {
  const std::string path = fileSystemPath(node);
  struct stat st;
  // lstat describes a link itself instead of its target, so a link to a regular file is still
  // reported. A failed lstat answers null, just as a regular file does.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  // Character and block devices end up here, as does a kind not tested above.
  return "a device";
}

void removeLeftoverStoreCopies(const FSNode* node) {
  const std::string path = fileSystemPath(node);
  const size_t slash = path.rfind('/');
  // An empty path has no slash either, so this also covers a missing node.
  if (slash == std::string::npos) return;
  // /a/b/s.db splits into /a/b and s.db. For /s.db the slash is at 0, where substr would give an
  // empty folder name, so the root is named outright.
  const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash), name = path.substr(slash + 1);
  kr::FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that could not be opened counts as -1 with errno still set by open(), so the error
  // branch below serves both failures. A missing folder (ENOENT) is not logged, nor is a count of
  // 0.
  const int removed = folder.get() >= 0 ? kr::removeLeftoverTemporaryFiles(folder.get(), name) : -1;
  if (removed > 0)
    QB_LOG_DEFAULT(log(), "Removed %d hidden copies of %{public}s that interrupted saves left", removed, path.c_str());
  else if (removed < 0 && errno != ENOENT)
    QB_LOG_ERROR(log(), "Could not look for hidden copies of %{public}s that interrupted saves left: %{public}s",
                 path.c_str(), std::strerror(errno));
}

bool moveStoreFileAsideForUnitExhaustion(const _QBDatabase* db, VXStoreTableID table) {
  FSNode* node = db ? db->node() : nullptr;
  kr::Ref<KRStringRef> tableName = kr::adopt(db ? _VXStoreCopyTableName(db->store(), table) : nullptr);
  // The table's ID becomes part of the name: table 12 gives the extension 12.exhausted, so
  // different tables' exhaustion yields different names.
  kr::Ref<KRStringRef> extension = kr::adopt(
      KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%ld.exhausted"), static_cast<long>(table)));
  kr::Ref<KRURLRef> url = nodeURL(node);
  kr::Ref<KRURLRef> asideURL =
      url ? kr::adopt(KRURLCreateCopyAppendingPathExtension(nullptr, url.get(), extension.get())) : nullptr;
  kr::Ref<FSNode> aside = makeNode(asideURL.get());
  // A null database, node or URL falls through the steps above as null and is caught here, before
  // anything is renamed.
  if (!aside) {
    QB_LOG_ERROR(log(), "couldn't get database aside node: %@", asideURL.get());
    return false;
  }
  QB_LOG_FAULT(log(), "Unit exhaustion in table %{public}@; moving database %{public}@ -> %{public}@",
               tableName.get(), node, aside.get());
  kr::Ref<const RZError> error;
  const std::string from = fileSystemPath(node, &error);
  if (from.empty()) {
    QB_LOG_ERROR(log(), "couldn't get file system representation of database path: %@", error.get());
    return false;
  }
  const std::string to = fileSystemPath(aside.get(), &error);
  if (to.empty()) {
    QB_LOG_ERROR(log(), "couldn't get file system representation of database moved-aside path: %@", error.get());
    return false;
  }
  // The store file keeps its old name on failure, and false tells the caller that it was not
  // moved.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    QB_LOG_ERROR(log(), "rename() failed: %{kestovar.errno}d", errno);
    return false;
  }
  QB_LOG_DEFAULT(log(), "moved database to %{public}s", to.c_str());
  return true;
}

Log::Level storeReadFailureLevel(OSStatus status) noexcept {
  return status == kQBFileNotFoundErr ? Log::Level::Info : Log::Level::Error;
}

}  // namespace Quaybell::Database

using namespace Quaybell::Database;

FSNode* _QBGetStoreNode(void) {
  // The one node is kept in static storage and the pointer is lent, so callers must not release
  // it. It is null when the defaults give no URL.
  static constinit Quaybell::Immortal<kr::Ref<FSNode>> node{[] {
    kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->databaseStoreFileURL();
    return url ? makeNode(url.get()) : kr::Ref<FSNode>();
  }};
  return node->get();
}

// The store is returned with a reference that the caller must release; the callers here adopt it
// at once. Null means failure, with outError filled when given.
VXStoreRef _QBCreateStoreWithFileContents(FSNode* node, kr::Ref<const RZError>* outError) {
  if (!node) {
    _QBGetRZErrorFromOSStatus(kQBParamErr, outError);
    return nullptr;
  }
  OSStatus status = 0;
  kr::Ref<VXStoreRef> store = kr::adopt(_VXStoreCreateWithURL(node->URL(), &status));
  kr::Ref<const RZError> error;
  if (!store) {
    // A null store with status 0 would otherwise pass for success, so it is reported as
    // kQBUnknownError.
    _QBGetRZErrorFromOSStatus(status ? status : kQBUnknownError, &error);
    QB_LOG_WITH_LEVEL(log(), storeReadFailureLevel(status), "_VXStoreCreateWithURL failed with error %{public}@",
                      error.get());
    if (outError) *outError = error;
    return nullptr;
  }
  // A file is never trusted: a damaged store is refused here rather than
  // found out at its first change.
  if (!_VXStoreValidate(store.get(), kVXStoreValidateContents)) {
    _QBGetRZErrorFromOSStatus(kVXStoreErrValidation, &error);
    QB_LOG_ERROR(log(), "_VXStoreValidate failed for the store at %{public}@", node->URL());
    if (outError) *outError = error;
    return nullptr;
  }
  return store.leak();
}

_QBDatabase* _QBDatabaseCreateSystemContentDatabaseFromPersistentStore(kr::Ref<const RZError>* outError) {
  kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->systemContentDatabaseStoreFileURL();
  kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url.get(), 0, outError) : nullptr;
  if (!node) {
    // With a URL, nodeWithURL was given outError itself; only a missing URL still needs an error
    // here.
    if (!url) _QBGetRZErrorFromOSStatus(kQBParamErr, outError);
    return nullptr;
  }
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateStoreWithFileContents(node.get(), outError));
  if (!store) return nullptr;
  return _QBDatabaseCreateWithAccessContext(node.get(), selfSessionKey(), store.get(), nullptr, outError);
}

OSStatus _QBValidateDatabase(KRStringRef path) {
  // A null path selects the default store. A path that yields no node is reported as kQBParamErr
  // by the call below.
  kr::Ref<FSNode> node = path ? makeNodeWithPath(path) : kr::Ref<FSNode>(_QBGetStoreNode());
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateStoreWithFileContents(node.get(), &error));
  if (!store) return _QBGetOSStatusFromRZError(error.get());
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(node.get(), {0xFFFFFFFE, false}, store.get(), &error));
  if (!db) return _QBGetOSStatusFromRZError(error.get());
  // The contents were checked once on loading; this second check covers the store as it stands
  // after _QBDatabaseCreate.
  return _VXStoreValidate(db->store(), kVXStoreValidateContents) ? 0 : kVXStoreErrValidation;
}
