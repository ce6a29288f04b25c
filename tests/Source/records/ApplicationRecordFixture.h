// ApplicationRecordFixture.h — a scratch database whose bundle units are
// found by the central lookup through a fake of the binding evaluator's
// best-binding search: the first bundle unit of an allowed class whose
// identifier matches without case, placeholders only when the evaluation asks
// for them (option 0x400), that the filter accepts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "UnitNodeFixture.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "tables/QBBindingServices.h"

namespace recordstest {

using Quaybell::BindingServices;

inline std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
inline std::string text(const kr::Ref<KRStringRef>& s) { return text(s.get()); }

// The fake best-binding search: the first bundle unit of an allowed class
// whose identifier matches (without case), placeholders only when the
// evaluation asks for them, that the filter accepts.
struct FakeEvaluator {
  static inline std::vector<std::string> filtersSeen;
  static inline std::vector<uint64_t> optionsSeen;
  static bool best(QBContext* ctx, const BindingServices::BundleInfoEvaluation& e, BindingServices::Binding* out,
                   kr::Ref<const RZError>* outError) {
    if (e.filterName) filtersSeen.push_back(text(e.filterName));
    const bool placeholders = e.options & 0x400;
    optionsSeen.push_back(e.options);
    bool found = false;
    _VXStoreEnumerateUnits(ctx->db->store(), ctx->db->schema()->bundleTable,
                           [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
                             const QBBundleData* data = _QBBundleGet(ctx->db.get(), unit);
                             if (!data || !e.bundleIdentifier) return;
                             kr::Ref<KRStringRef> identifier =
                                 kr::adopt(_VXStringCopyKRString(ctx->db->store(), data->base.exactIdentifier));
                             if (!identifier || KRStringCompare(identifier.get(), e.bundleIdentifier,
                                                                kKRCompareCaseInsensitive) != kKRCompareEqualTo)
                               return;
                             if (std::find(e.allowedBundleClasses.begin(), e.allowedBundleClasses.end(), data->_clas) ==
                                 e.allowedBundleClasses.end())
                               return;
                             if (data->_clas == kQBBundleClassApplication &&
                                 bool(data->_bundleFlags & kQBBundleFlagPlaceholder) != placeholders)
                               return;
                             BindingServices::Binding binding{unit, data, 0, nullptr};
                             if (e.filter && !e.filter(ctx, binding)) return;
                             *out = binding;
                             found = *stop = true;
                           });
    if (!found && outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
    return found;
  }
};

// An application unit of platform 1 with the identifier and flags, whose
// node is the folder at path.
inline QBBundleData applicationUnit(const tablestest::ScratchDatabase& db, const char* identifier, QBBundleFlags flags,
                                    const std::string& path = "/tmp") {
  QBBundleData data{};
  data._clas = kQBBundleClassApplication;
  data._itemFlags = kQBBundleItemIsContainer;
  data._bundleFlags = flags;
  data.base.exactIdentifier = db.string(identifier);
  data.base.platform = 1;
  recordstest::giveNode(db, data.base, path);
  return data;
}

// The object written to a secure archive and read back as a cls, or null
// (the failure is reported).
inline kr::Ref<const kr::Object> archivedAndDecoded(const RZObject* object, const RZClass* cls) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(object, true, &error);
  EXPECT_TRUE(archive) << text(rz::description(error.get()).get());
  if (!archive) return nullptr;
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClass(cls, archive.get(), &error);
  EXPECT_TRUE(back) << text(rz::description(error.get()).get());
  return back;
}

class ApplicationRecordTest : public ::testing::Test {
 protected:
  ApplicationRecordTest() {
    BindingServices binding = Quaybell::Hooks<BindingServices>::get();
    binding.BindingEvaluator_getBestBinding = &FakeEvaluator::best;
    hooks_.emplace(binding);
    FakeEvaluator::filtersSeen.clear();
    FakeEvaluator::optionsSeen.clear();
  }
  void SetUp() override { context_.db = kr::Ref<_QBDatabase>(db_.get()); }

  QBBundleData unit(const char* identifier, QBBundleFlags flags = 0) { return applicationUnit(db_, identifier, flags); }
  VXStoreUnitID add(const QBBundleData& data) { return db_.addUnit(db_.schema().bundleTable, data); }
  kr::Ref<QBApplicationRecord> record(const QBBundleData& data) {
    kr::Ref<const RZError> error;
    kr::Ref<QBApplicationRecord> made = QBApplicationRecord::_initWithContext(&context_, add(data), nullptr, &error);
    EXPECT_TRUE(made) << text(rz::description(error.get()).get());
    return made;
  }
  VXArrayID strings(std::initializer_list<const char*> texts) {
    return tablestest::BundleFactory(db_).strings(std::vector<std::string>(texts.begin(), texts.end()));
  }
  QBPlistID plist(std::string_view textForm) { return _QBPlistAdd(db_.get(), plisttest::dictionary(textForm).get()); }

  tablestest::ScratchDatabase db_;
  QBContext context_;
  std::optional<qbtest::ScopedHooks<BindingServices>> hooks_;
};

}  // namespace recordstest
