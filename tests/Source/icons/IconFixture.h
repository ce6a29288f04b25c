// IconFixture.h — a database with the built-in types and an application in
// a temporary folder whose claims name type codes, made the database that
// this process's contexts open; and the offers of icon-resource enumeration
// as text.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/IconResource.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "Support/ScratchFolder.h"

namespace iconstest {

using namespace Quaybell::Icons;

constexpr uint32_t C(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}

inline std::string text(KRTypeRef value) {
  if (!value) return "(none)";
  if (KRGetTypeID(value) == KRStringGetTypeID()) return std::string(static_cast<KRStringRef>(value)->utf8());
  if (KRGetTypeID(value) == KRURLGetTypeID()) {
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(static_cast<KRURLRef>(value), kKRURLPOSIXPathStyle));
    return path ? std::string(path->utf8()) : "(url)";
  }
  if (KRGetTypeID(value) == KRDataGetTypeID()) return "(data)";
  return "(other)";
}

inline kr::Ref<KRURLRef> fileURL(const std::string& path, bool directory) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, directory));
}

// A database with the built-in types, two bundles in a temporary folder and
// claims whose icon files name codes: an offered resource tells by its name
// (the claim's missing icon file without extension) which code was asked.
class IconFixture : public ::testing::Test {
 protected:
  IconFixture() : db_(typestest::defaultSessionKey()), factory_(db_) {
    std::string patternText = qbtest::scratchPattern("qb-icons-XXXXXX");
    char* pattern = patternText.data();
    root_ = mkdtemp(pattern);
    (void)db_.loadPellmark();
    appPath_ = root_ + "/Icons.app";
    std::filesystem::create_directories(appPath_ + "/Contents/Resources");
    std::ofstream(appPath_ + "/Contents/Resources/Found.icns") << "icns";
    // The modification date the factory stores, so that the bundle is not
    // taken for a changed one.
    const struct timeval stored[2] = {{699999000 + 978307200, 0}, {699999000 + 978307200, 0}};
    utimes(appPath_.c_str(), stored);
    tablestest::BundleSpec spec;
    spec.identifier = "com.example.Icons";
    spec.path = appPath_;
    spec.name = "Icons";
    spec.extensions = {};
    spec.schemes = {};
    spec.withService = false;
    spec.container = factory_.mountedRootContainer();
    app_ = factory_.add(spec);
    for (const char* code : {"cbdg", "ubdg", "lbdg", "abdg", "nfbg", "drfb", "rofb", "prfb", "docu", "fldr", "xTol",
                             "hdsk", "sbFl", "sbFd", "sbAp", "sbAF", "sbIn", "sbED", "edsk"})
      codeClaim(code);
    (void)db_.declare(typestest::declaration("com.example.doc", {"public.data"}, {typestest::extensions({"exdoc"})}).get(),
                      typestest::kPellmarkFlags, 0);
    iconClaim(kQBBindingMapJWX, {"com.example.doc"}, "exdoc.icns", 0);
    local_ = std::make_unique<typestest::LocalDatabaseScope>(db_);
  }
  ~IconFixture() override {
    local_.reset();
    std::filesystem::remove_all(root_);
  }

  // A claim of the application on the tags whose icon file is iconFile.
  VXStoreUnitID iconClaim(QBBindingMapID map, const std::vector<std::string>& tags, const char* iconFile,
                          QBClaimFlags flags) {
    QBClaimData record{};
    record.flags = flags | kQBClaimFlagDocumentType;
    record.rank = kQBHandlerRankDefault;
    record.roles = kQBRolesViewer;
    record.bundle = app_;
    record.iconFiles = db_.string(iconFile);
    // Tags as given: type codes are compared case by case.
    QBBindingListBuffer buffer;
    _QBBindingListBufferInit(db_, &buffer);
    const VXStringID tagClass = db_.schema().bindingMaps[map].bindingClass;
    for (const std::string& tag : tags)
      (void)_QBBindingListBufferAppendRZString(db_, &buffer, tagClass, kr::makeString(tag).get(),
                                               map != kQBBindingMapOSType);
    VXStoreUnitID list = 0;
    if (_QBBindingListCreate(db_, &buffer, &list) != 0) return 0;
    record.bindingList = list;
    VXStoreUnitID unit = 0;
    if (_QBClaimAdd(db_, &record, &unit) != 0) return 0;
    (void)_QBBindingListActivate(db_, record.bindingList, QBClaimData::bindableIdentifier(unit));
    return unit;
  }
  void codeClaim(const char* code) { iconClaim(kQBBindingMapOSType, {code}, (std::string(code) + ".icns").c_str(), 0); }

  // The resources offered, as "name" (a code's resource), a path, or
  // "(empty)".
  struct Offers {
    std::vector<std::string> seen;
    std::map<size_t, bool> answers;  // offer index → taken
    bool stopAt = false;
    size_t stopIndex = 0;
    bool operator()(const IconResource& r, bool* stop) {
      const size_t index = seen.size();
      seen.push_back(r.empty() ? "(empty)" : r.name() ? text(r.name()) : text(r.resource()));
      if (stopAt && index == stopIndex) *stop = true;
      auto it = answers.find(index);
      return it != answers.end() && it->second;
    }
  };
  std::vector<std::string> enumerate(Binding& binding, uint64_t variantFlags = 0) {
    return enumerate(binding, variantFlags, Offers());
  }
  std::vector<std::string> enumerate(Binding& binding, uint64_t variantFlags, Offers offers,
                                     IconResourceOptions* outOptions = nullptr) {
    IconResourceOptions options;
    options.variantFlags = variantFlags;
    if (outOptions) options = *outOptions;
    binding.enumerateIconResources(options, IconResourceBlock(offers));
    if (outOptions) *outOptions = options;
    return offers.seen;
  }

  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_;
  std::string root_;
  std::string appPath_;
  QBBundleID app_ = 0;
  std::unique_ptr<typestest::LocalDatabaseScope> local_;
};

}  // namespace iconstest
