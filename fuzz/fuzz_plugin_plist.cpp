// A plug-in's Info.plist (outside input) through what registration does to
// it: the reserved keys stripped, normalised to the app-extension form and
// merged with an extension point's SDK dictionary (the plist's own
// "SDKDictionary" entry, standing for the SDK file). No crash, and what
// comes out keeps the guarantees: no older top-level form, no reserved key,
// no sandbox profile.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Log/Sink.h"
#include "bundlereading/QBInfoDictionaryUtilities.h"
#include "bundlereading/QBNormalizePluginDictionary.h"
#include "tables/QBHookwellInfoPlist.h"

namespace {

bool hasKeyWhere(KRDictionaryRef d, bool (*test)(std::string_view)) {
  const KRIndex count = KRDictionaryGetCount(d);
  std::vector<const void*> keys(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(d, keys.data(), nullptr);
  for (const void* key : keys)
    if (key && KRGetTypeID(key) == KRStringGetTypeID() && test(kr::utf8(static_cast<KRStringRef>(key)))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);
  (void)quiet;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(size)));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListMutableContainers, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return 0;
  auto info = static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<KRTypeRef>(plist.get())));

  QBStripReservedInfoKeys(info);
  if (hasKeyWhere(info, [](std::string_view k) { return k.starts_with("_QB") || k == "cdhashes"; })) std::abort();

  kr::Ref<KRDictionaryRef> normalized = _qb_normalizedPluginPlist(info);
  if (!normalized || KRDictionaryGetValue(normalized, KRSTR("Hookwell"))) std::abort();

  KRTypeRef sdk = KRDictionaryGetValue(info, KRSTR("SDKDictionary"));
  KRDictionaryRef sdkDictionary =
      sdk && KRGetTypeID(sdk) == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(sdk) : nullptr;
  kr::Ref<KRMutableDictionaryRef> merged = qb_resolveHookwellInfoPlistWithDictionary(normalized, sdkDictionary);
  if (!merged || KRDictionaryGetValue(merged, KRSTR("RZExtensionSandboxProfile"))) std::abort();
  return 0;
}
