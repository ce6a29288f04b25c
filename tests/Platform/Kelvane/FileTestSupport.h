// Helpers of the Kelvane file tests: a temporary tree on a disk-backed file
// system (extended attributes need one; tmpfs may lack user attributes),
// environment changes undone at scope end, and an error factory that records
// what Kelvane reports (the real error class lives in the layer above).
#pragma once

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRErrorFactory.h"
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

// ---- Errors ------------------------------------------------------------------------
// The test factory makes a dictionary {"domain", "code", "linux"} and hands it
// out as the error: Kelvane never looks inside an error.
struct ErrorSeen {
  std::string domain;
  int64_t code = 0;
  bool linuxErrno = false;
};

inline KRErrorRef testErrorFactory(const KRErrorInfo* info) {
  KRMutableDictionaryRef d =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  KRDictionarySetValue(d, KRSTR("domain"), info->domain);
  int64_t code = info->code;
  kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &code));
  KRDictionarySetValue(d, KRSTR("code"), n.get());
  KRDictionarySetValue(d, KRSTR("linux"), info->codeIsLinuxErrno ? kKRBooleanTrue : kKRBooleanFalse);
  return reinterpret_cast<KRErrorRef>(d);
}

// Installs the test factory for the whole program (unless a real one is).
inline const bool kFactoryInstalled = [] {
  _KRSetErrorFactory(testErrorFactory);
  return true;
}();

// Reads and releases an error made by the test factory.
inline ErrorSeen seen(KRErrorRef error) {
  ErrorSeen e;
  if (!error) return e;
  auto d = reinterpret_cast<KRDictionaryRef>(error);
  e.domain = text(KRDictionaryGetValue(d, KRSTR("domain")));
  KRNumberGetValue(static_cast<KRNumberRef>(KRDictionaryGetValue(d, KRSTR("code"))), kKRNumberSInt64Type, &e.code);
  e.linuxErrno = KRDictionaryGetValue(d, KRSTR("linux")) == kKRBooleanTrue;
  KRRelease(error);
  return e;
}

// ---- Values ------------------------------------------------------------------------
inline std::optional<int64_t> intOf(KRTypeRef v) {
  int64_t i = 0;
  if (!v || KRGetTypeID(v) != KRNumberGetTypeID() || !KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &i))
    return std::nullopt;
  return i;
}

// A resource value (owned) of the URL; fails the test when the fetch fails.
inline kr::Ref<KRTypeRef> value(KRURLRef url, KRStringRef key) {
  KRTypeRef v = nullptr;
  KRErrorRef error = nullptr;
  EXPECT_TRUE(KRURLCopyResourcePropertyForKey(url, key, &v, &error)) << text(key) << " " << seen(error).code;
  return kr::adopt(v);
}

}  // namespace fstest
