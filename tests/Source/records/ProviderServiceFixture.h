// ProviderServiceFixture.h — a service unit of the menu-service tests: the
// message `message` with the user data "words" and the timeout given,
// declared by a bundle of class `bundleClass` whose identifier names the
// provider and whose folder is `folder`.
#pragma once

#include <string>

#include "SubUnitFixture.h"
#include "UnitNodeFixture.h"

namespace recordstest {

inline VXStoreUnitID addProviderService(const tablestest::ScratchDatabase& db, QBBundleClass bundleClass,
                                        const std::string& provider, const std::string& folder, const char* message,
                                        int32_t timeoutMilliseconds = 5000) {
  QBBundleData data{};
  data._clas = bundleClass;
  data._itemFlags = kQBBundleItemIsContainer;
  data.base.exactIdentifier = db.string(provider);
  giveNode(db, data.base, folder);
  ServiceFields fields;
  fields.bundle = db.addUnit(db.schema().bundleTable, data);
  fields.message = message;
  fields.userData = "words";
  fields.timeout = timeoutMilliseconds;
  return addService(db, fields);
}

}  // namespace recordstest
