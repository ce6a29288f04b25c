// FSNodeFixture.h — a platform root in a temporary tree on a disk-backed
// folder, with one item of every kind the node tests tell apart.
#pragma once

#include "Source/filesystem/FSNodeTestSupport.h"

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Ostrabase/RZURLResourceKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace nodetest {

class PlatformRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<fstest::ScopedEnv>("QB_ROOT", tree.root().c_str());
    tmpdir_ = std::make_unique<fstest::ScopedEnv>("TMPDIR", nullptr);
    std::optional<std::string> h = kr::places::homeDirectory(geteuid());
    ASSERT_TRUE(h);
    home = *h;
    std::filesystem::create_directories(home);
  }
  void TearDown() override {
    tmpdir_.reset();
    root_.reset();
  }

  // The path of a platform folder under the root.
  std::string rooted(const std::string& platformPath) const { return kr::places::rooted(platformPath); }

  // Writes an alias file at `at` that leads to `target`.
  std::string aliasFile(const std::string& at, const std::string& target) const {
    kr::Ref<KRURLRef> targetURL = fstest::fileURL(target, std::filesystem::is_directory(target));
    KRErrorRef error = nullptr;
    kr::Ref<KRDataRef> bookmark = kr::adopt(KRURLCreateBookmarkData(nullptr, targetURL, 0, nullptr, nullptr, &error));
    EXPECT_TRUE(bookmark);
    if (error) KRRelease(error);
    error = nullptr;
    EXPECT_TRUE(KRURLWriteBookmarkDataToFile(bookmark, fstest::fileURL(at), 0, &error));
    if (error) KRRelease(error);
    return at;
  }

  // Sets a resource value on the item through a node.
  void set(const std::string& path, KRStringRef key, const kr::Object* value) const {
    kr::Ref<const RZError> error;
    EXPECT_TRUE(node(path)->setResourceValue(value, key, kFSNodeResourceValueAllowIO, &error)) << path;
  }

  // A 32-byte Pathwick record with the type code (in the record's native
  // order) and flags.
  static kr::Ref<KRDataRef> pathwick(uint32_t type, uint16_t flags = 0) {
    uint8_t record[32] = {};
    std::memcpy(record, &type, 4);
    std::memcpy(record + 8, &flags, 2);
    return kr::adopt(KRDataCreate(nullptr, record, 32));
  }

  fstest::TempTree tree;
  std::string home;

 private:
  std::unique_ptr<fstest::ScopedEnv> root_;
  std::unique_ptr<fstest::ScopedEnv> tmpdir_;
};

}  // namespace nodetest
