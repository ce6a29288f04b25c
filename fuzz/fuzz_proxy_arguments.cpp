// The proxy's command line, split at NUL bytes into an argument vector (the
// first byte picks how many elements are left out as missing): no crash;
// every kept argument is an element of the vector, kept no more often than
// it occurs; the path and identifier, when found, are elements too; the kept
// arguments and consumed tokens never outnumber the elements.
#include "FuzzCheck.h"
#include "TemplateFuzzing.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbfuzz::quietTemplateLog();
  if (size == 0) return 0;
  const unsigned missingAt = data[0];
  std::vector<std::string> elements;
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      elements.push_back(current);
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  elements.push_back(current);
  std::vector<const char*> vector;
  for (size_t i = 0; i < elements.size(); ++i) vector.push_back(i + 1 == missingAt ? nullptr : elements[i].c_str());
  std::multiset<std::string> pool(elements.begin(), elements.end());
  size_t consumed = 0;
  Quaybell::TemplateApps::ProxyArguments parsed = Quaybell::TemplateApps::parseProxyArguments(
      int(vector.size()), vector.data(), [&](const char* token) {
        check(token != nullptr);
        ++consumed;
      });
  check(parsed.arguments);
  const KRIndex kept = KRArrayGetCount(parsed.arguments);
  check(size_t(kept) + consumed < elements.size() + 1);
  for (KRIndex i = 0; i < kept; ++i) {
    const std::string text = Quaybell::TemplateApps::textOf(
        static_cast<KRStringRef>(KRArrayGetValueAtIndex(parsed.arguments, i)));
    auto it = pool.find(text);
    check(it != pool.end());
    pool.erase(it);
  }
  const std::set<std::string> all(elements.begin(), elements.end());
  if (parsed.bundlePath) check(all.count(Quaybell::TemplateApps::textOf(parsed.bundlePath)) == 1);
  if (parsed.bundleIdentifier) check(all.count(Quaybell::TemplateApps::textOf(parsed.bundleIdentifier)) == 1);
  return 0;
}
