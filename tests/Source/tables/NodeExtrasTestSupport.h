// NodeExtrasTestSupport.h — what the tests of item information, package
// detection, package extensions and the public item functions share: a
// scratch database with a context over it, claims bound to filename
// extensions, nodes of a tree under a temporary platform root, and a read
// service in this process serving the scratch database.
#pragma once

#include "Source/filesystem/FSNodeFixture.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "Source/tables/ServedStore.h"

#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "VXStore/VXStringBinding.h"
#include "Kelvane/KRArray.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>

namespace nodeextras {

// The application flag of the tests' items: names ending in ".app" are
// applications; an item named "Unreadable.app" cannot be asked.
inline void registerApplicationFlag() {
  static const _KRURLFilePropertyProviderCallbacks callbacks = {
      nullptr,
      [](KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef*, const void* const*, KRIndex, void*,
         KRErrorRef*) -> Boolean {
        kr::Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(url));
        const std::string text(kr::utf8(name.get()));
        if (text == "Unreadable.app") return false;
        const bool app = text.size() > 4 && text.compare(text.size() - 4, 4, ".app") == 0;
        _KRURLFileCacheSetPropertyValueForKey(cache, kKRURLIsApplicationKey, app ? kKRBooleanTrue : kKRBooleanFalse);
        return true;
      },
      nullptr, nullptr};
  static const bool registered = [] {
    KRStringRef key = kKRURLIsApplicationKey;
    _KRURLRegisterFilePropertyProvider(&callbacks, nullptr, &key, 1);
    return true;
  }();
  (void)registered;
}

// A scratch database and a context that reads it.
struct ContextDatabase {
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  QBContext* get() { return &context; }
};

// A claim unit with the flags, bound to the lower-cased extension in the
// filename-extension map.
inline VXStoreUnitID bindClaim(tablestest::ScratchDatabase& db, const std::string& extension, QBClaimFlags flags) {
  QBClaimData record{};
  record.flags = flags | kQBClaimFlagDocumentType;
  VXStoreUnitID unit = 0;
  EXPECT_EQ(_QBClaimAdd(db, &record, &unit), 0);
  EXPECT_EQ(_QBBindableActivate(db, QBClaimData::bindableIdentifier(unit), kQBBindingMapExtension,
                                db.string(extension), nullptr, 0),
            0);
  return unit;
}

// The type contract's answer about known extensions, from the strings of the
// filename-extension map that have bindings (what the types subsystem
// answers).
inline Boolean knownExtension(QBContext* context, KRStringInlineBuffer* buffer) {
  if (!context || !buffer || buffer->rangeToBuffer.length == 0) return false;
  kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithSubstring(nullptr, buffer->theString, buffer->rangeToBuffer));
  const VXStringID string = _QBDatabaseGetStringForKRString(context->db.get(), text.get(), true);
  bool bound = false;
  if (string)
    _QBDatabaseEnumeratingBindingMap(context->db.get(), kQBBindingMapExtension, string, [&](uint32_t, bool* stop) {
      bound = true;
      *stop = true;
    });
  return bound;
}

// A daemon's read service in this process serving the scratch store
// (ServedStore.h); a service that cannot start fails the test.
class ServedDatabase : public tablestest::ServedStore {
 public:
  void start(tablestest::ScratchDatabase& db, uint32_t status = 0x100) { ASSERT_TRUE(ServedStore::start(db, status)); }
};

// An immutable array of the strings.
inline kr::Ref<KRArrayRef> strings(std::initializer_list<const char*> texts) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* text : texts) KRArrayAppendValue(array.get(), kr::makeString(text).get());
  return kr::adopt(KRArrayCreateCopy(nullptr, array.get()));
}

}  // namespace nodeextras
