// ScratchDatabase.h — a database for the tables' tests and benchmarks: a
// new empty store with the whole schema, in memory, owned by the helper, not
// the daemon's and in no session. Nothing here needs GoogleTest, so the
// benchmarks use it too; a store or database that cannot be made ends the
// program with a message (a broken build, not a test result).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"

namespace tablestest {

class ScratchDatabase {
 public:
  explicit ScratchDatabase(QBSessionKey key = {501, false}) {
    kr::Ref<const RZError> error;
    kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
    if (store) db_ = kr::adopt(_QBDatabaseCreate(nullptr, key, store.get(), &error));
    if (!db_) {
      const std::string why(kr::utf8(rz::description(error.get()).get()));
      std::fprintf(stderr, "ScratchDatabase: no database: %s\n", why.c_str());
      std::abort();
    }
  }

  // Around a database made elsewhere (a daemon role's, say), which it
  // shares rather than owns, so that the fixtures can add to it.
  explicit ScratchDatabase(kr::Ref<_QBDatabase> existing) : db_(std::move(existing)) {}

  _QBDatabase* get() const noexcept { return db_.get(); }
  operator _QBDatabase*() const noexcept { return db_.get(); }
  VXStoreRef store() const noexcept { return db_->store(); }
  const QBSchema& schema() const noexcept { return *db_->schema(); }

  // A store string with the text, holding one more reference (the store's
  // to keep for the database's life).
  VXStringID string(std::string_view text) const {
    return _VXCopyStringForCharacters(store(), text.data(), static_cast<uint32_t>(text.size()));
  }
  // The text of a store string; "<none>" for one the store lacks.
  std::string text(VXStringID string) const {
    kr::Ref<KRStringRef> s = kr::adopt(_VXStringCopyKRString(store(), string));
    return s ? std::string(kr::utf8(s.get())) : std::string("<none>");
  }
  // A new unit of the table with a copy of the bytes; 0 when refused.
  VXStoreUnitID addUnit(VXStoreTableID table, const void* bytes, uint32_t size) const {
    return VXStoreAllocUnitWithData(store(), table, size, bytes);
  }
  template <class Unit>
  VXStoreUnitID addUnit(VXStoreTableID table, const Unit& unit) const {
    return addUnit(table, &unit, static_cast<uint32_t>(sizeof unit));
  }
  // The number of units in the table.
  uint32_t unitCount(VXStoreTableID table) const {
    uint32_t count = 0;
    _VXStoreEnumerateUnits(store(), table, [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++count; });
    return count;
  }

 private:
  kr::Ref<_QBDatabase> db_;
};

}  // namespace tablestest
