// Resource-value dictionaries from untrusted archives (a client sends them to
// the daemon inside captured node facts). The first byte chooses the form:
// even, a dictionary archived alone; odd, a whole node mimic. Properties:
// decoding refuses or succeeds without a crash and admits only the allowed
// classes; the swap for archiving and back keeps a dictionary without a
// content type as the very object and every other one equal (there is no
// platform type class here); what is encoded archives and decodes again to an
// equal dictionary; the provider answers name keys from a decoded mimic
// without touching the file system and refuses the keys that need the item.
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURLResources.h"
#include <vector>
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "FuzzCheck.h"
#include "KeyedArchiveFuzzing.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSMimic.h"
#include "urlproperties/QBDisplayNameConstructor.h"
#include "urlproperties/QBURLPropertyProvider.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define QB_FUZZ_LEAK_CHECKS 1
#endif
#endif

namespace {

using kr::Ref;

KRSetRef allowedClasses() {
  static KRSetRef classes = [] {
    Ref<KRSetRef> values = kr::adopt(_QBGetURLPropertyClasses());
    Ref<KRMutableSetRef> all = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, values.get()));
    KRSetAddValue(all.get(), RZClass::dictionary());
    return KRSetCreateCopy(nullptr, all.get());
  }();
  return classes;
}

void checkValues(KRDictionaryRef dictionary) {
  Ref<KRSetRef> classes = kr::adopt(_QBGetURLPropertyClasses());
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i) {
    const kr::Object* value = rz::object(values[size_t(i)]);
    check(rz::isKindOfClasses(value, classes.get()) || rz::isKindOf(value, RZClass::null()));
  }
}

void roundTrip(KRDictionaryRef dictionary) {
  Ref<KRDictionaryRef> encoded = kr::adopt(_QBEncodeURLPropertyDictionary(dictionary));
  Ref<KRDictionaryRef> decoded = kr::adopt(_QBDecodeURLPropertyDictionary(encoded.get()));
  check(encoded && decoded);
  if (!_QBURLPropertiesNeedReplacement(dictionary)) check(encoded.get() == dictionary && decoded.get() == dictionary);
  check(KREqual(decoded.get(), dictionary));
  Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(rz::object(encoded.get()), true, nullptr);
  if (!again) return;  // a value that cannot be archived again (decoded from a foreign form)
  Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClasses(allowedClasses(), again.get(), nullptr);
  check(back && KREqual(back.get(), encoded.get()));
}

void askProvider(const FSMimic* mimic) {
  static const bool registered = [] {
    _QBRegisterFilePropertyProvider();
    return true;
  }();
  (void)registered;
  using Provider = Quaybell::URLPropertyProvider;
  const auto& table = Provider::getPropertyTable();
  // The name keys (answered from the facts) and a key that needs the item.
  for (KRStringRef key : {kKRURLLocalizedNameKey, _kKRURLLocalizedNameComponentsKey, _kKRURLDistinctLocalizedNameKey}) {
    for (const auto& entry : table) {
      if (!KREqual(entry.key, key)) continue;
      Quaybell::Database::Context context;
      Provider::State state;
      Ref<const RZError> error;
      const bool ok = entry.prepare(context, mimic, nullptr, key, state, &error);
      if (KREqual(key, _kKRURLDistinctLocalizedNameKey)) check(!ok && error && error->code() == -50);
    }
  }
}

}  // namespace

// The process-lifetime registrations that the first name makes (the show-all
// preference observers, whose handles are dropped on purpose) are made here,
// before any input and outside the leak checks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef QB_FUZZ_LEAK_CHECKS
  __lsan_disable();
#endif
  (void)_QBDisplayNameConstructor::showAllExtensions();
  (void)_QBDisplayNameConstructor::suffixForRemoteVettrigs();
#ifdef QB_FUZZ_LEAK_CHECKS
  __lsan_enable();
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool wholeMimic = data[0] & 1;
  if (wholeMimic) {
    Ref<const kr::Object> decoded = fuzzing::unarchiveQuietly(FSMimic::staticClass(), data + 1, size - 1);
    const FSMimic* mimic = rz::cast<FSMimic>(decoded.get());
    if (!mimic) return 0;
    check(!mimic->canIssueIO());
    askProvider(mimic);
    return 0;
  }
  (void)fuzzing::unarchiveQuietly(RZClass::null(), nullptr, 0);  // silences the log
  Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data + 1, KRIndex(size - 1)));
  Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClasses(allowedClasses(), bytes.get(), nullptr);
  if (!decoded || !rz::isKindOf(decoded.get(), RZClass::dictionary())) return 0;
  KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(static_cast<const void*>(decoded.get()));
  checkValues(dictionary);
  roundTrip(dictionary);
  return 0;
}
