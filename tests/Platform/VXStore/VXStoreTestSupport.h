// Helpers shared by the store tests: owned stores, a temporary folder and
// reading texts back.
#pragma once

#include "Kelvane/KRString.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vxtest {

using StoreRef = kr::Ref<VXStoreRef>;

// Failure is recorded with EXPECT because the fatal ASSERT macros need a function that returns
// void. The caller therefore gets the reference back even when creation failed.
inline StoreRef makeStore() {
  OSStatus st = 1;
  StoreRef s = StoreRef::adopt(VXStoreCreateMutable(&st));
  EXPECT_EQ(st, 0);
  return s;
}

// Nothing is checked here: the status goes to the caller, who may be opening a store that is meant
// to fail.
inline StoreRef openStore(const std::string& path, OSStatus* status = nullptr) {
  OSStatus st = 1;
  StoreRef s = StoreRef::adopt(_VXStoreCreateWithPath(path.c_str(), &st));
  if (status) *status = st;
  return s;
}

inline StoreRef copyStore(VXStoreRef store) {
  OSStatus st = 1;
  StoreRef s = StoreRef::adopt(VXStoreCreateMutableCopy(store, &st));
  EXPECT_EQ(st, 0);
  return s;
}

inline std::string text(VXStoreRef store, VXStringID string) {
  kr::Ref<KRStringRef> s = kr::adopt(_VXStringCopyKRString(store, string));
  return s ? KRStringGetCStringPtr(s, kKRStringEncodingUTF8) : "<none>";
}

// Adds the text if the store lacks it; in a read-only store a new text gives 0. The length is
// passed explicitly.
inline VXStringID intern(VXStoreRef store, const std::string& s) {
  return _VXCopyStringForCharacters(store, s.data(), static_cast<uint32_t>(s.size()));
}

inline VXStringID find(VXStoreRef store, const std::string& s) {
  return _VXGetStringForCharacters(store, s.data(), static_cast<uint32_t>(s.size()));
}

inline std::vector<uint32_t> values(VXStoreRef store, VXArrayID array) {
  std::vector<uint32_t> out;
  _VXArrayEnumerateAllValues(store, array, [&](uint32_t, uint32_t v, bool*) { out.push_back(v); });
  return out;
}

// Returns a copy that survives later changes to the store. A missing unit and an empty one both
// give an empty vector.
inline std::vector<uint8_t> unitBytes(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit) {
  uint32_t length = 0;
  const auto* p = static_cast<const uint8_t*>(VXStoreGetUnit(store, table, unit, &length));
  return p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>();
}

// A folder removed with everything in it when the fixture ends.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and then holds the real name. On failure the path stays empty.
    std::string pattern = (std::filesystem::temp_directory_path() / "vxstore-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, while the other object may still be using
  // it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vxtest
