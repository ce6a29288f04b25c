// A preferences journal from the disk, whatever it holds: read up to its last
// whole record. The bytes in use are a prefix of the input made of whole
// records only (reading that prefix alone finds the same records and sets
// the same keys), a record appended after them is read too, and nothing
// after the first bad record is applied.
#include <cstdint>
#include <span>
#include <string>

#include "Kelvane/Kelvane.h"
#include "SettingsFuzzing.h"
#include "settings/QBPreferencesJournal.h"

namespace {

kr::Ref<KRMutableDictionaryRef> emptyMutable() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Quaybell::settings::applyJournal;
  const std::span<const uint8_t> journal(data, size);
  kr::Ref<KRMutableDictionaryRef> whole = emptyMutable();
  size_t used = SIZE_MAX;
  const size_t records = applyJournal(journal, whole.get(), &used);
  check(used <= size);
  check(records * 16 <= used);
  check((records == 0) == (used == 0));

  kr::Ref<KRMutableDictionaryRef> prefix = emptyMutable();
  size_t prefixUsed = SIZE_MAX;
  check(applyJournal(journal.first(used), prefix.get(), &prefixUsed) == records);
  check(prefixUsed == used);
  check(KREqual(prefix.get(), whole.get()));
  check(applyJournal(journal, nullptr) == records);

  // A record written after the whole ones is read, and its key wins.
  kr::Ref<KRMutableDictionaryRef> change = emptyMutable();
  kr::Ref<KRStringRef> key = kr::makeString("fuzz.appended");
  KRDictionarySetValue(change.get(), key.get(), kr::makeString("value").get());
  const std::string record = Quaybell::settings::journalRecord(change.get());
  check(!record.empty());
  std::string extended(reinterpret_cast<const char*>(data), used);
  extended += record;
  kr::Ref<KRMutableDictionaryRef> after = emptyMutable();
  size_t afterUsed = 0;
  check(applyJournal(std::span(reinterpret_cast<const uint8_t*>(extended.data()), extended.size()), after.get(),
                     &afterUsed) == records + 1);
  check(afterUsed == extended.size());
  check(KREqual(KRDictionaryGetValue(after.get(), key.get()), KRDictionaryGetValue(change.get(), key.get())));
  return 0;
}
