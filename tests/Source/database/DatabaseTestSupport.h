// DatabaseTestSupport.h — helpers of the database tests: databases over new
// empty stores, stores built with one part of the schema missing or wrong,
// and checks of logged messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Support/LogCapture.h"
#include "Quaybell/base/QBDefaults.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStore.h"

namespace dbtest {

// A database (not the daemon's) over a new empty store.
inline kr::Ref<_QBDatabase> makeDatabase(QBSessionKey key = {501, false}) {
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
  EXPECT_TRUE(store) << "empty store";
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, key, store.get(), &error));
  EXPECT_TRUE(db) << "database";
  return db;
}

// How a hand-built store departs from the empty schema.
struct StoreRecipe {
  bool headerTable = true;
  bool header = true;                  // write a header record at all
  uint32_t headerLength = 192;         // bytes of header written
  uint32_t schemaVersion = 0;          // 0: the current one
  uint32_t lengthWord = 192;           // the record's own length word
  const char* skipTable = nullptr;     // a catalogue table left out
  const char* skipTagClass = nullptr;  // a tag-class string not interned
};

inline kr::Ref<VXStoreRef> buildStore(const StoreRecipe& recipe) {
  using namespace Quaybell::Schema;
  OSStatus status = 0;
  kr::Ref<VXStoreRef> store = kr::adopt(VXStoreCreateMutable(&status));
  if (recipe.headerTable) {
    VXStoreTableID table = _VXStoreAddTable(store.get(), kHeaderTableName, 192, &status);
    if (recipe.header) {
      std::vector<uint8_t> bytes(recipe.headerLength, 0);
      const uint32_t version =
          recipe.schemaVersion ? recipe.schemaVersion : _QBDefaults::sharedInstance()->currentSchemaVersion();
      if (bytes.size() >= 8) {
        std::memcpy(bytes.data(), &version, 4);
        std::memcpy(bytes.data() + 4, &recipe.lengthWord, 4);
      }
      EXPECT_EQ(_VXStoreWriteToHeader(store.get(), table, 0, recipe.headerLength, bytes.data()), 0);
    }
  }
  for (const TableInfo& row : kQBTableInfo)
    if (!recipe.skipTable || std::strcmp(recipe.skipTable, row.name) != 0) {
      EXPECT_TRUE(_VXStoreAddTable(store.get(), row.name, 0, &status));
    }
  EXPECT_EQ(VXBindableKeyMapAddTable(store.get(), kBindableKeyMapName), 0);
  for (const BindingInfo& row : kQBBindingInfo) {
    EXPECT_EQ(VXStringBindingStoreAddTable(store.get(), row.tableName), 0);
    if (row.tagClass && (!recipe.skipTagClass || std::strcmp(recipe.skipTagClass, row.tagClass) != 0)) {
      EXPECT_TRUE(_VXGetConstStringForCharacters(store.get(), row.tagClass, std::strlen(row.tagClass)));
    }
  }
  return store;
}

// The integer value of a user-info entry (-1 when absent or not a number).
inline int64_t userInfoNumber(const RZError* error, const char* key) {
  const kr::Object* value = error ? error->userInfoValue(kr::makeString(key).get()) : nullptr;
  int64_t n = -1;
  if (value == static_cast<const void*>(kKRBooleanTrue)) return 1;
  if (value && KRGetTypeID(value) == KRNumberGetTypeID())
    KRNumberGetValue(static_cast<KRNumberRef>(static_cast<KRTypeRef>(value)), kKRNumberSInt64Type, &n);
  return n;
}

inline std::string userInfoText(const RZError* error, const char* key) {
  const kr::Object* value = error ? error->userInfoValue(kr::makeString(key).get()) : nullptr;
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return {};
  return std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(value))));
}

using qbtest::logged;

}  // namespace dbtest
