// A legacy annotations file from anyone: parsed as the daemon reads it and
// imported into an elections database in memory. Whatever imports must
// read back as an election below three, current elections must still win,
// and nothing may crash on any shape of "data".
#include <cstdint>
#include <cstdio>

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRPropertyList.h"
#include "SettingsFuzzing.h"
#include "settings/QBElectionDatabase.h"
#include "settings/QBSettingsSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRPropertyListRef> list = propertyListOf(data, size);
  KRDictionaryRef annotations = Quaybell::settings::asDictionary(list.get());
  std::unique_ptr<Quaybell::ElectionDatabase> db = Quaybell::ElectionDatabase::openInMemory();
  check(db && db->initialize(nullptr));
  const size_t imported = db->importLegacyAnnotations(annotations, double(size) * 1000.5);

  KRDictionaryRef entries =
      Quaybell::settings::asDictionary(annotations ? KRDictionaryGetValue(annotations, KRSTR("data")) : nullptr);
  size_t keys = 0;
  KRDictionaryApplyBlock(entries, [&](const void* key, const void*) {
    KRStringRef identifier = Quaybell::settings::asString(key);
    if (!identifier) return true;
    ++keys;
    check(db->userElection(identifier) < 3);
    check(db->setUserElection(200, identifier, nullptr));
    check(db->userElection(identifier) == 200);
    return true;
  });
  check(imported == keys);
  check(db->resetUserElections(nullptr));
  KRDictionaryApplyBlock(entries, [&](const void* key, const void*) {
    if (KRStringRef identifier = Quaybell::settings::asString(key)) check(db->userElection(identifier) < 3);
    return true;
  });
  return 0;
}
