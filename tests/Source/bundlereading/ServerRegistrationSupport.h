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
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Source/tables/ScratchDatabase.h"
#include "bundlereading/QBServerBundleRegistration.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "tables/QBBindingServices.h"

namespace qbtest {

inline kr::Ref<KRDataRef> pathBookmarkData(const std::string& path) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
}

// The bookmark of the folder at the path, made when missing.
inline kr::Ref<KRDataRef> folderBookmark(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(path).get(), kFSNodeFlagIsDirectory, nullptr);
  return node ? FSNodeBookmarks::bookmarkDataRelativeToNode(*node, nullptr, nullptr) : nullptr;
}

// A root container unit, which registration requests name; 0 when refused.
inline QBContainerID addRootContainer(_QBDatabase* db) {
  QBContainerData data{};
  data.flags = kQBContainerFlagRoot;
  kr::Ref<KRDataRef> root = pathBookmarkData("/");
  data.pathAlias = _QBAliasAdd(db, root.get(), nullptr);
  QBContainerID unit = 0;
  return _QBContainerAdd(db, &unit, data) == 0 ? unit : 0;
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

// Binding's evaluator over the bundle-identifier map, as far as replacement
// by identifier asks it: evaluator option 0x400 finds placeholders only,
// without it no placeholder; the lookup's filter decides.
inline bool fakeBestBinding(QBContext* context, const Quaybell::BindingServices::BundleInfoEvaluation& evaluation,
                     Quaybell::BindingServices::Binding* out, kr::Ref<const RZError>*) {
  _QBDatabase* db = context->db.get();
  const VXStringID key = _QBDatabaseGetStringForKRString(db, evaluation.bundleIdentifier, true);
  bool found = false;
  if (key)
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, key, [&](uint32_t unit, bool* stop) {
      const QBBundleData* data = _QBBundleGet(db, unit);
      const bool placeholder = data && (data->_bundleFlags & kQBBundleFlagPlaceholder);
      if (!data || placeholder != ((evaluation.options & 0x400) != 0)) return;
      const Quaybell::BindingServices::Binding binding{unit, data, 0, nullptr};
      if (evaluation.filter && !evaluation.filter(context, binding)) return;
      *out = binding;
      found = *stop = true;
    });
  return found;
}

class ServerDatabase {
 public:
  ServerDatabase() {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    container_ = addRootContainer(db_);
  }

  tablestest::ScratchDatabase& db() noexcept { return db_; }
  QBContext* context() noexcept { return &context_; }
  QBContainerID container() const noexcept { return container_; }
  std::string path(const std::string& relative) const { return root_ / relative; }
  // The bookmark of the folder at the relative path, made when missing.
  kr::Ref<KRDataRef> bookmark(const std::string& relative) const { return folderBookmark(path(relative)); }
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
