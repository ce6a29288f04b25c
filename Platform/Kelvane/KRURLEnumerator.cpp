// Walking folders.
#include "Kelvane/KRURLEnumerator.h"

#include "KRFileErrors.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

// Walks a folder, and on request the folders below it, yielding one result per call. `stack` holds
// a Level for each open folder, with its names already read and sorted, so no directory stays open
// between calls. next() first opens the root or the folder left in pendingURL by the call before,
// then takes the next entry of the top level. A folder is thus yielded before its contents, and
// KRURLEnumeratorSkipDescendents can cancel the descent until the next call. The enumerator owns
// the URL and error it hands out and replaces them as it moves on.
struct __KRURLEnumerator final : kr::Object {
  struct Entry {
    std::string name;
    unsigned char type;
  };
  struct Level {
    kr::Ref<KRURLRef> url;
    std::string path;
    std::vector<Entry> entries;
    size_t next = 0;
  };

  static KRTypeID staticTypeID() noexcept {
    static KRTypeID id = kr::registerBuiltinClass("KRURLEnumerator");
    return id;
  }

  __KRURLEnumerator(KRURLRef root, std::string rootPath, KRURLEnumeratorOptions opts, KRArrayRef keys)
      : Object(staticTypeID()), options(opts), rootURL(root), rootPath(std::move(rootPath)) {
    // A private copy, so the keys needed by the skip options can be added without changing the
    // caller's array. If it stays empty, next() fetches no properties at all.
    fetchKeys = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    if (keys) KRArrayAppendArray(fetchKeys, keys, KRRangeMake(0, KRArrayGetCount(keys)));
    if (options & kKRURLEnumeratorSkipInvisibles) KRArrayAppendValue(fetchKeys, kKRURLIsHiddenKey);
    if (options & kKRURLEnumeratorSkipPackageContents) KRArrayAppendValue(fetchKeys, kKRURLIsPackageKey);
  }

  KRURLEnumeratorResult next(KRURLRef* urlOut, KRErrorRef* errorOut);

  // Reads a folder's names; 0 or a Linux errno.
  static int readFolder(const std::string& path, std::vector<Entry>& out) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errno;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
      out.push_back(Entry{e->d_name, e->d_type});
    }
    // Saved before closedir, which may change errno.
    int rc = errno;
    ::closedir(d);
    // Gives an order that does not depend on the file system: by bytes, so "B" comes before "a".
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return rc;
  }

  static std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  KRURLEnumeratorResult fail(kr::Ref<KRURLRef> url, int linuxErrno, KRURLRef* urlOut, KRErrorRef* errorOut) {
    current = std::move(url);
    KRErrorRef e = nullptr;
    kr::files::setPOSIXError(&e, linuxErrno, current, false);
    currentError = kr::adopt<KRTypeRef>(e);
    return report(kKRURLEnumeratorError, urlOut, errorOut);
  }

  KRURLEnumeratorResult report(KRURLEnumeratorResult r, KRURLRef* urlOut, KRErrorRef* errorOut) {
    // Neither pointer is retained for the caller, who must retain what is to outlive the next
    // call.
    if (urlOut) *urlOut = current.get();
    if (errorOut) *errorOut = static_cast<KRErrorRef>(currentError.get());
    return r;
  }

  // Opens a folder whose items are yielded next; false (and *rc) when it cannot be read.
  bool push(kr::Ref<KRURLRef> url, std::string path, int& rc) {
    Level level{std::move(url), std::move(path), {}, 0};
    rc = readFolder(level.path, level.entries);
    // The stack is untouched on failure, so the walk goes on with the next sibling. After a failed
    // root it is empty, and the following call reports the end.
    if (rc != 0) return false;
    stack.push_back(std::move(level));
    return true;
  }

  KRURLEnumeratorOptions options;
  kr::Ref<KRURLRef> rootURL;
  std::string rootPath;
  dev_t rootDevice = 0;
  kr::Ref<KRMutableArrayRef> fetchKeys;
  std::vector<Level> stack;
  bool started = false;
  kr::Ref<KRURLRef> pendingURL;  // a folder to descend into on the next call
  std::string pendingPath;
  kr::Ref<KRURLRef> current;
  kr::Ref<KRTypeRef> currentError;
  KRIndex level = 0;
};

KRURLEnumeratorResult __KRURLEnumerator::next(KRURLRef* urlOut, KRErrorRef* errorOut) {
  currentError.reset();
  if (!started) {
    started = true;
    struct stat st;
    // Follows a symbolic link, so a root that is a link is compared by the device of its target.
    if (::stat(rootPath.c_str(), &st) == 0) rootDevice = st.st_dev;
    int rc;
    level = 0;
    if (!push(rootURL, rootPath, rc)) return fail(rootURL, rc, urlOut, errorOut);
  }
  if (pendingURL) {
    kr::Ref<KRURLRef> url = std::move(pendingURL);
    // Cleared before the attempt, so that a folder that cannot be read is not tried again on the
    // next call.
    pendingURL.reset();
    int rc;
    if (!push(url, std::move(pendingPath), rc)) {
      level = KRIndex(stack.size());
      return fail(url, rc, urlOut, errorOut);
    }
  }
  for (;;) {
    if (stack.empty()) {
      current.reset();
      return report(kKRURLEnumeratorEnd, urlOut, errorOut);
    }
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      kr::Ref<KRURLRef> done = std::move(top.url);
      stack.pop_back();
      // A folder gets the same level here as when it was first yielded: one directly in the root
      // has level 1 both times, while its items have 2. The root empties the stack and is not
      // reported.
      if ((options & kKRURLEnumeratorIncludeDirectoriesPostOrder) && !stack.empty()) {
        current = std::move(done);
        level = KRIndex(stack.size());
        return report(kKRURLEnumeratorDirectoryPostOrderSuccess, urlOut, errorOut);
      }
      continue;
    }
    // The index moves on before anything can fail, so an entry that gives an error is not met
    // again.
    const Entry& entry = top.entries[top.next++];
    std::string path = join(top.path, entry.name);
    bool isDir = entry.type == DT_DIR;
    bool sameVolume = true;
    // lstat is needed only where readdir gave no type or the device matters for a descent. Links
    // are not followed, so a link to a folder does not count as a folder.
    if (entry.type == DT_UNKNOWN || (isDir && (options & kKRURLEnumeratorDescendRecursively))) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        level = KRIndex(stack.size());
        return fail(kr::adopt(KRURLCreateFromFileSystemRepresentation(
                        nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), FALSE)),
                    errno, urlOut, errorOut);
      }
      isDir = S_ISDIR(st.st_mode);
      // A folder on another device, such as a mount point, is still yielded but not entered.
      sameVolume = st.st_dev == rootDevice;
    }
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), isDir));
    if (!url) continue;
    level = KRIndex(stack.size());
    bool descend = isDir && (options & kKRURLEnumeratorDescendRecursively) && sameVolume;
    if (KRArrayGetCount(fetchKeys) > 0) {
      KRErrorRef e = nullptr;
      kr::Ref<KRDictionaryRef> values = kr::adopt(KRURLCopyResourcePropertiesForKeys(url, fetchKeys, &e));
      if (!values) {
        current = std::move(url);
        currentError = kr::adopt<KRTypeRef>(e);
        return report(kKRURLEnumeratorError, urlOut, errorOut);
      }
      // Skipping comes before pendingURL is set, so a hidden folder's contents are left out with
      // it.
      if ((options & kKRURLEnumeratorSkipInvisibles) && KRDictionaryGetValue(values, kKRURLIsHiddenKey) == kKRBooleanTrue)
        continue;
      // The package itself is still yielded; only its contents are left out.
      if ((options & kKRURLEnumeratorSkipPackageContents) &&
          KRDictionaryGetValue(values, kKRURLIsPackageKey) == kKRBooleanTrue)
        descend = false;
    }
    if (descend) {
      pendingURL = url;
      pendingPath = std::move(path);
    }
    current = std::move(url);
    return report(kKRURLEnumeratorSuccess, urlOut, errorOut);
  }
}

KRTypeID KRURLEnumeratorGetTypeID(void) { return __KRURLEnumerator::staticTypeID(); }

KRURLEnumeratorRef KRURLEnumeratorCreateForDirectoryURL(KRAllocatorRef, KRURLRef directoryURL,
                                                        KRURLEnumeratorOptions options, KRArrayRef propertyKeys) {
  std::string path;
  if (kr::files::filePath(directoryURL, path) != 0) return nullptr;
  // Items are named by paths built on the folder's absolute form.
  kr::Ref<KRURLRef> root = kr::adopt(KRURLCopyAbsoluteURL(directoryURL));
  // The folder is first read by next(), so one that cannot be read shows up there as an error, not
  // as null here.
  return new (std::nothrow) __KRURLEnumerator(root, std::move(path), options, propertyKeys);
}

KRURLEnumeratorResult KRURLEnumeratorGetNextURL(KRURLEnumeratorRef enumerator, KRURLRef* url, KRErrorRef* error) {
  if (url) *url = nullptr;
  if (error) *error = nullptr;
  if (!enumerator) return kKRURLEnumeratorEnd;
  return const_cast<__KRURLEnumerator*>(enumerator)->next(url, error);
}

void KRURLEnumeratorSkipDescendents(KRURLEnumeratorRef enumerator) {
  // Affects only the folder yielded last; after any other item there is nothing pending and the
  // call does nothing.
  if (enumerator) const_cast<__KRURLEnumerator*>(enumerator)->pendingURL.reset();
}

// The depth of the last result: with root /r, /r/a has level 1 and /r/a/b level 2. It is 0 before
// the first call.
KRIndex KRURLEnumeratorGetDescendentLevel(KRURLEnumeratorRef enumerator) { return enumerator ? enumerator->level : 0; }
