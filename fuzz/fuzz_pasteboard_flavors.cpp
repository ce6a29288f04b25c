// Pasteboard flavors from untrusted bytes: the input is cut at 0xFF bytes
// into flavors (first byte: the type from a table and two flag bits; second:
// the item; the rest: the data). Each flavor's data goes through the text
// scrubber, the URL-flavor reader and the list reader of promised names; then
// a shared pasteboard of all of them is sorted by the opening's appliers
// (always-open, no application). Nothing crashes, scrubbed text stays within
// its limit and has no ">" at its ends, and every candidate belongs
// to an item of the pasteboard.
#include "FuzzCheck.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRPasteboard.h"
#include "Kelvane/KRPropertyList.h"
#include "open/QBPasteboardFlavors.h"

#include <stdlib.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>
#include "Support/ScratchFolder.h"

namespace {

const char* const kTypes[] = {
    "public.utf8-plain-text", "public.utf16-plain-text", "public.utf16-external-plain-text",
    "com.orvane.traditional-halden-plain-text", "public.url", "public.file-url",
    "com.orvane.pasteboard.promised-file-url", "com.orvane.pasteboard.promised-file-content-type",
    "public.data", "com.example.other",
};
constexpr size_t kLegacyTypes = 4;  // after the table: the four legacy flavors

std::string typeFor(uint8_t selector) {
  _QBInitFlavorGlobals();
  const size_t index = selector % (std::size(kTypes) + kLegacyTypes);
  if (index < std::size(kTypes)) return kTypes[index];
  KRStringRef legacy[] = {kJWX_RZFilenamesPboardType, kJWX_RZURLPboardType, kJWX_RZFilesPromisePboardType,
                          kJWX_RZPromiseContentsPboardType};
  return std::string(kr::utf8(legacy[index - std::size(kTypes)]));
}

bool setUp() {
  static const bool ready = [] {
    std::string folderText = qbtest::scratchPattern("fuzz_pasteboard_flavors.XXXXXX");
    char* folder = folderText.data();
    if (!mkdtemp(folder)) return false;
    setenv("XDG_RUNTIME_DIR", folder, 1);
    return true;
  }();
  return ready;
}

void readEach(const kr::PasteboardFlavor& flavor) {
  const kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, flavor.data.data(), KRIndex(flavor.data.size())));
  const kr::Ref<KRStringRef> type = kr::makeString(flavor.type);
  if (const kr::Ref<KRStringRef> text = kr::adopt(_QBCreateScrubbedStringFromFlavorData(data.get(), type.get()))) {
    check(flavor.data.size() <= 2048);
    const KRIndex length = KRStringGetLength(text.get());
    if (length > 0) {
      const UniChar first = KRStringGetCharacterAtIndex(text.get(), 0);
      const UniChar last = KRStringGetCharacterAtIndex(text.get(), length - 1);
      check(first != '>' && last != '>');  // what is stripped last is gone from both ends
    }
  }
  (void)kr::adopt(_QBCreateURLFromMochrelURLFlavorData(data.get()));
  const kr::Ref<KRTypeRef> list = kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
  if (list && KRGetTypeID(list.get()) == KRArrayGetTypeID())
    for (KRIndex i = 0, n = KRArrayGetCount(static_cast<KRArrayRef>(list.get())); i < n; ++i) {
      auto name = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(list.get()), i));
      if (name && KRGetTypeID(name) == KRStringGetTypeID())
        (void)kr::adopt(_QBCopyPathExtension(static_cast<KRStringRef>(name)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!setUp()) return 0;
  std::vector<kr::PasteboardItem> items;
  std::set<uint64_t> identities;
  size_t at = 0;
  while (at < size && items.size() < 64) {
    size_t end = at;
    while (end < size && data[end] != 0xFF) ++end;
    if (end - at >= 2) {
      kr::PasteboardFlavor flavor;
      flavor.type = typeFor(data[at] & 0x3F);
      flavor.flags = uint8_t(((data[at] >> 6) & 1) | ((data[at] >> 7) << 3));
      flavor.data.assign(data + at + 2, data + end);
      readEach(flavor);
      const uint64_t identity = 1 + data[at + 1] % 4;
      identities.insert(identity);
      items.push_back({identity, {std::move(flavor)}});
    }
    at = end + 1;
  }
  if (kr::writeSharedPasteboard("com.example.fuzz", items) != 0) return 0;
  const kr::Ref<KRTypeRef> board = kr::adopt(KRSharedPasteboardCreate(KRSTR("com.example.fuzz")));
  _QBHandlePasteboard_ApplierContext context;
  context.pasteboard = board.get();
  context.acceptAll = true;
  check(_QBSortPasteboardItems(&context) == 0);
  for (const auto& [item, url] : context.urlsByItem.entries()) check(identities.count(item) && url);
  for (const auto& [item, type] : context.textsByItem.entries()) check(identities.count(item) && type);
  for (const auto& [item, type] : context.promisesByItem.entries()) check(identities.count(item));
  check(context.contentsByItem.empty());  // no application: no services
  return 0;
}
