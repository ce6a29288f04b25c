// The recent-items facility's file readers from untrusted bytes (the user's
// bookmark file and property-list lists, which other programs also write):
// the first byte picks the reader (even: the bookmark file, odd: a list
// file), the rest is the file. Each reader gives items or nothing without a
// crash; every item it gives has a non-empty URL string of at most 4,096
// bytes, and a name, when there is one, of at most 4,096 bytes.
#include "Tallyfile/QBTallyfile.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool bookmarks = (data[0] & 1) == 0;
  KRArrayRef items = bookmarks ? _QBTallyfileCopyItemsOfBookmarkFile(data + 1, size - 1)
                               : _QBTallyfileCopyItemsOfListFile(data + 1, size - 1);
  if (!items) return 0;
  for (KRIndex i = 0; i < KRArrayGetCount(items); ++i) {
    KRTypeRef item = KRArrayGetValueAtIndex(items, i);
    check(item && KRGetTypeID(item) == KRDictionaryGetTypeID());
    KRTypeRef url = KRDictionaryGetValue(static_cast<KRDictionaryRef>(item), KRSTR("URL"));
    check(url && KRGetTypeID(url) == KRStringGetTypeID());
    const size_t length = kr::utf8(static_cast<KRStringRef>(url)).size();
    check(length > 0 && length <= 4096);
    KRTypeRef name = KRDictionaryGetValue(static_cast<KRDictionaryRef>(item), KRSTR("Name"));
    check(!name || (KRGetTypeID(name) == KRStringGetTypeID() && kr::utf8(static_cast<KRStringRef>(name)).size() <= 4096));
  }
  KRRelease(items);
  return 0;
}
