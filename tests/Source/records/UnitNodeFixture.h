// UnitNodeFixture.h — gives a fixture bundle or plug-in unit the node that
// records made without one look up: a bookmark of an existing folder, in a
// mounted local container. Needs no GoogleTest.
#pragma once

#include <string>

#include "Kelvane/KRData.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/tables/ScratchDatabase.h"

namespace recordstest {

inline QBAliasID pathAlias(const tablestest::ScratchDatabase& db, const std::string& path) {
  kr::Ref<KRDataRef> bytes =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
  return _QBAliasAdd(db, bytes.get(), nullptr);
}

// Sets the head's bookmark to path (an existing folder) and its container
// to a mounted local root volume.
inline void giveNode(const tablestest::ScratchDatabase& db, QBBundleBaseData& head, const std::string& path = "/tmp") {
  QBContainerData container{};
  container.flags = kQBContainerFlagLocal | kQBContainerFlagRoot;
  container.state = kQBContainerStateMounted;
  container.lastChecked = 700000000;
  container.pathAlias = pathAlias(db, "/");
  QBContainerID unit = 0;
  if (_QBContainerAdd(db, &unit, container) == 0) head.container = unit;
  head.bookmark = pathAlias(db, path);
}

}  // namespace recordstest
