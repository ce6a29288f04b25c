// "QBHandlers" of any shape, as a property list in any of its forms (the
// secure preferences file is the user's to edit): loaded into a database,
// whatever loads must save to an array of entries that each name a handler,
// and saving that array after loading it again must give the same bytes
// (loading and saving reach a fixed point in one step).
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "Kelvane/KRPropertyList.h"
#include "Source/binding/UnoverridableType.h"
#include "Source/tables/ScratchDatabase.h"
#include "binding/QBHandlerPref.h"

namespace {

std::string binary(KRTypeRef plist) {
  kr::Ref<KRDataRef> data = kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(plist),
                                                               kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  check(data);
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())), size_t(KRDataGetLength(data.get())));
}

kr::Ref<KRPropertyListRef> parse(const uint8_t* bytes, size_t size) {
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(size)));
  return kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
}

// One content type may not be overridden, so that validation drops entries:
// the evaluator finds the maker's unoverridable claim in both databases.
tablestest::ScratchDatabase& database(int which) {
  static tablestest::ScratchDatabase* databases[2] = {};
  if (!databases[which]) {
    databases[which] = new tablestest::ScratchDatabase;
    check(bindingtest::declareUnoverridableType(*databases[which], "public.fixed") != 0);
  }
  return *databases[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tablestest::ScratchDatabase& first = database(0);
  tablestest::ScratchDatabase& second = database(1);
  kr::Ref<KRPropertyListRef> input = parse(data, size);
  if (!input) return 0;
  (void)QBHandlerPref::Load(first, static_cast<KRArrayRef>(static_cast<KRTypeRef>(input.get())));
  kr::Ref<KRArrayRef> saved = kr::adopt(QBHandlerPref::CopyStoredHandlers(first));
  check(saved);
  for (KRIndex i = 0, n = KRArrayGetCount(saved.get()); i < n; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(saved.get(), i);
    check(entry && KRGetTypeID(entry) == KRDictionaryGetTypeID());
    check(KRDictionaryGetCount(static_cast<KRDictionaryRef>(entry)) >= 2);
  }
  const std::string bytes = binary(saved.get());

  kr::Ref<KRPropertyListRef> again = parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  check(again);
  (void)QBHandlerPref::Load(second, static_cast<KRArrayRef>(static_cast<KRTypeRef>(again.get())));
  kr::Ref<KRArrayRef> resaved = kr::adopt(QBHandlerPref::CopyStoredHandlers(second));
  check(binary(resaved.get()) == bytes);
  return 0;
}
