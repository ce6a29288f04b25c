// Helpers of the file tests of every layer: a temporary tree on a disk-backed
// file system (extended attributes need one; tmpfs may lack user attributes),
// environment changes undone at scope end, URLs and values.
#pragma once

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fstest {

namespace fs = std::filesystem;

inline bool isTmpfs(const std::string& dir) {
  struct statfs s;
  return statfs(dir.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
}

// A folder for test trees on a disk-backed file system.
inline std::string diskFolder() {
  if (const char* d = std::getenv("QB_TEST_DISK_DIR")) return d;
  for (const char* d : {"/var/tmp", "/tmp"})
    if (access(d, W_OK) == 0 && !isTmpfs(d)) return d;
  return fs::current_path().string();  // the build folder under ctest
}

class TempTree {
 public:
  explicit TempTree(const std::string& parent = diskFolder()) {
    std::string pattern = parent + "/qbfs.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    root_ = fs::canonical(pattern).string();
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  std::string file(const std::string& rel, const std::string& contents = "x") const {
    std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }
  std::string dir(const std::string& rel) const {
    std::string p = path(rel);
    fs::create_directories(p);
    return p;
  }
  std::string link(const std::string& rel, const std::string& target) const {
    std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    fs::create_symlink(target, p);
    return p;
  }

 private:
  std::string root_;
};

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline kr::Ref<KRURLRef> fileURL(const std::string& path, bool dir = false) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), dir));
}

inline std::string text(KRTypeRef s) {
  return s && KRGetTypeID(s) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(s))) : "(none)";
}

inline std::optional<int64_t> intOf(KRTypeRef v) {
  int64_t i = 0;
  if (!v || KRGetTypeID(v) != KRNumberGetTypeID() || !KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &i))
    return std::nullopt;
  return i;
}

// A key whose provider fails for items named "bad" and stores nothing for
// the others: a stand-in for keys that cannot be fetched.
inline KRStringRef failingKey() {
  static const _KRURLFilePropertyProviderCallbacks callbacks = {
      nullptr,
      [](KRURLRef url, _KRURLFileCacheRef, const KRStringRef*, const void* const*, KRIndex, void*,
         KRErrorRef*) -> Boolean {
        kr::Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(url));
        return text(name.get()) != "bad";
      },
      nullptr, nullptr};
  static KRStringRef key = [] {
    KRStringRef k = KRSTR("Test.FailsForBadKey");
    _KRURLRegisterFilePropertyProvider(&callbacks, nullptr, &k, 1);
    return k;
  }();
  return key;
}

}  // namespace fstest
