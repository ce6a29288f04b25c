// Matching a bundle's localizations to preferred languages, with both lists
// from outside (a bundle's folder names, a user's settings): any texts must
// parse without crashing, and the answer must be drawn from the bundle's
// list, hold each name once, and be empty only for an empty list.
//
// Input: lines; the lines before a line "--" are the preferences, the lines
// after it the bundle's localizations (without such a line, all are both).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRBundleLocalizations.h"
#include "Kelvane/KRString.h"
#include "FuzzCheck.h"

namespace {

kr::Ref<KRArrayRef> array(const std::vector<kr::Ref<KRStringRef>>& texts) {
  std::vector<const void*> items;
  for (const auto& t : texts) items.push_back(t.get());
  return kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<kr::Ref<KRStringRef>> preferences, bundle;
  bool separated = false;
  while (!input.empty()) {
    const size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if (line == "--") {
      separated = true;
      continue;
    }
    kr::Ref<KRStringRef> text = kr::makeString(line);
    if (!text) continue;  // not UTF-8
    (separated ? bundle : preferences).push_back(text);
  }
  if (!separated) bundle = preferences;
  kr::Ref<KRArrayRef> bundleArray = array(bundle);
  kr::Ref<KRArrayRef> result =
      kr::adopt(KRBundleCopyLocalizationsForPreferences(bundleArray.get(), array(preferences).get()));
  check(result != nullptr);
  const KRIndex count = KRArrayGetCount(result.get());
  check((count == 0) == bundle.empty());
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef name = KRArrayGetValueAtIndex(result.get(), i);
    check(KRArrayContainsValue(bundleArray.get(), KRRangeMake(0, KRIndex(bundle.size())), name));
    for (KRIndex j = 0; j < i; ++j) check(!KREqual(name, KRArrayGetValueAtIndex(result.get(), j)));
  }
  return 0;
}
