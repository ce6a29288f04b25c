// ServerRegistrationSupport.h — a database with one container in which
// bundles are registered as the daemon registers them: a request, the
// bookmark of the item (a folder made under a temporary root), a
// registration dictionary written as an Info dictionary and an install
// dictionary. Free of GoogleTest, so that a daemon-role process runs the
// same registrations.
#pragma once

#include <filesystem>
#include <string>

#include "Kelvane/KRData.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Source/tables/ScratchDatabase.h"
#include "bundlereading/QBServerBundleRegistration.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"

namespace qbtest {

inline kr::Ref<KRDataRef> pathBookmarkData(const std::string& path) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
}

// What one registration answered.
struct Registered {
  OSStatus status = 1;
  uint32_t unit = 0xFFFFFFFF;  // untouched outs keep these
  uint32_t wrapped = 0xFFFFFFFF;
  Boolean registeredNew = 2;
  Boolean childItemsTrusted = 2;
};

// One registration request.
struct Request {
  std::string path;  // below the database's root; empty: no bookmark
  PlistEntries info;
  PlistEntries install;
  uint32_t options = kQBRegisterTrusted;
  uint32_t action = kQBRegistrationActionRegisterBundle;
  bool withContainer = true;
};

class ServerDatabase {
 public:
  ServerDatabase() {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    QBContainerData data{};
    data.flags = kQBContainerFlagRoot;
    kr::Ref<KRDataRef> root = pathBookmarkData("/");
    data.pathAlias = _QBAliasAdd(db_, root.get(), nullptr);
    (void)_QBContainerAdd(db_, &container_, data);
  }

  tablestest::ScratchDatabase& db() noexcept { return db_; }
  QBContext* context() noexcept { return &context_; }
  QBContainerID container() const noexcept { return container_; }
  std::string path(const std::string& relative) const { return root_ / relative; }
  // The bookmark of the folder at the relative path, made when missing.
  kr::Ref<KRDataRef> bookmark(const std::string& relative) const {
    std::error_code ignored;
    std::filesystem::create_directories(path(relative), ignored);
    kr::Ref<FSNode> node =
        FSNode::nodeWithPath(kr::makeString(path(relative)).get(), kFSNodeFlagIsDirectory, nullptr);
    return node ? FSNodeBookmarks::bookmarkDataRelativeToNode(*node, nullptr, nullptr) : nullptr;
  }
  uint64_t sequenceNumber() const { return _QBDatabaseGetSequenceNumber(db_); }
  const QBBundleData* unit(uint32_t unit) const { return _QBBundleGet(db_, unit); }

  kr::Ref<QBRegistrationInfo> request(const Request& r) const {
    kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
    request->action = r.action;
    request->options = r.options;
    request->bundleClass = kQBBundleClassApplication;
    request->containerUnit = r.withContainer ? container_ : 0;
    return request;
  }

  Registered registerBundle(const Request& r) {
    Registered out;
    kr::Ref<QBRegistrationInfo> request = this->request(r);
    kr::Ref<KRDataRef> bookmark = r.path.empty() ? nullptr : this->bookmark(r.path);
    kr::Ref<KRDictionaryRef> info = parsePlist(plistDict(r.info));
    kr::Ref<KRDictionaryRef> install = parsePlist(plistDict(r.install));
    out.status = _QBServerItemInfoRegistration(&context_, request.get(), bookmark.get(), info.get(), install.get(),
                                               &out.unit, &out.wrapped, &out.registeredNew, &out.childItemsTrusted);
    return out;
  }

 private:
  TemporaryFolder root_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
  QBContainerID container_ = 0;
};

}  // namespace qbtest
