// SubUnitFixture.h — claim and service units of a scratch database, and the
// bundle unit that lists them: what the claim, service and bundle record
// tests read. Needs no GoogleTest.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXArray.h"
#include "tables/QBService.h"

namespace recordstest {

// A binding list of the tags under the classes of their binding maps; 0 for
// no tags.
inline VXStoreUnitID bindingList(const tablestest::ScratchDatabase& db,
                                 const std::vector<std::pair<QBBindingMapID, std::string>>& tags) {
  if (tags.empty()) return 0;
  QBBindingListBuffer buffer;
  _QBBindingListBufferInit(db, &buffer);
  for (const auto& [map, tag] : tags)
    (void)_QBBindingListBufferAppendRZString(db, &buffer, db.schema().bindingMaps[map].bindingClass,
                                             kr::makeString(tag).get(), false);
  VXStoreUnitID list = 0;
  return _QBBindingListCreate(db, &buffer, &list) == 0 ? list : 0;
}

// A claim unit of the bundle unit.
inline VXStoreUnitID addClaim(const tablestest::ScratchDatabase& db, QBClaimData claim) {
  VXStoreUnitID unit = 0;
  return _QBClaimAdd(db, &claim, &unit) == 0 ? unit : 0;
}

struct ServiceFields {
  QBBundleID bundle = 0;
  const char* port = nullptr;
  const char* message = nullptr;
  const char* menuItem = nullptr;
  const char* keyEquivalent = nullptr;
  const char* userData = nullptr;
  int32_t timeout = 0;
  std::vector<std::string> sendTypes;
  uint8_t flags = 0;
};

inline VXStoreUnitID addService(const tablestest::ScratchDatabase& db, const ServiceFields& s) {
  auto string = [&](const char* text) { return text ? db.string(text) : VXStringID(0); };
  std::vector<std::pair<QBBindingMapID, std::string>> tags;
  for (const std::string& type : s.sendTypes) tags.emplace_back(kQBBindingMapJWX, type);
  return Quaybell::Service::Add(db, s.bundle, 0, string(s.port), string(s.message), string(s.menuItem),
                                string(s.keyEquivalent), string(s.userData), s.timeout, bindingList(db, tags), 0,
                                s.flags);
}

// A store array of the units.
inline VXArrayID unitArray(const tablestest::ScratchDatabase& db, const std::vector<VXStoreUnitID>& units) {
  return units.empty() ? 0 : _VXArrayCreate(db.store(), units.data(), uint32_t(units.size()), nullptr);
}

// The record archived and decoded again as T (another process's view of
// it); null when either step fails.
template <class T>
kr::Ref<const T> archivedAndDecoded(const RZObject& record) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(&record, true, &error);
  if (!archive) return nullptr;
  kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClass(T::staticClass(), archive.get(), &error);
  return kr::Ref<const T>(rz::cast<T>(decoded.get()));
}

}  // namespace recordstest
