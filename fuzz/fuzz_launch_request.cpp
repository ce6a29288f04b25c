// A property list drives the parts of a launch request that come from outside
// the launcher: a template's proxy parameters ("ProxyParameters", with its
// "defaultarguments" and "arguments"), its "BundlePath", the bundle
// identifier and the caller's arguments ("Arguments"), and the executable
// check over "ExecutablePath". Properties checked: the argument list holds
// only strings, ends with the caller's arguments, and never carries a
// placeholder; an accepted BundlePath is absolute and has no dotted
// component; the executable check answers 0 or -10827 only.
#include "FuzzCheck.h"
#include "PropertyListFuzzing.h"
#include "launch/QBLaunchAdmission.h"

#include <string_view>

namespace {

KRTypeRef get(KRDictionaryRef d, const char* key) {
  kr::Ref<KRStringRef> k = kr::adopt(KRStringCreateWithCString(nullptr, key, kKRStringEncodingUTF8));
  return KRDictionaryGetValue(d, k);
}

KRStringRef asString(KRTypeRef v) {
  return v && KRGetTypeID(v) == KRStringGetTypeID() ? static_cast<KRStringRef>(v) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  kr::Ref<KRPropertyListRef> root = qbfuzz::rootDictionaryOf(bytes, size);
  if (!root) return 0;
  KRDictionaryRef request = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(root.get()));
  using namespace Quaybell::Launch;

  KRTypeRef bundlePathValue = get(request, "BundlePath");
  if (isAcceptableTemplateBundlePath(bundlePathValue)) {
    const std::string_view path = kr::utf8(static_cast<KRStringRef>(bundlePathValue));
    check(!path.empty() && path.front() == '/');
    check(path.find("/.") == std::string_view::npos);
  }

  KRStringRef bundlePath = asString(bundlePathValue);
  KRStringRef bundleIdentifier = asString(get(request, "KRBundleIdentifier"));
  KRTypeRef callerValue = get(request, "Arguments");
  KRArrayRef caller =
      callerValue && KRGetTypeID(callerValue) == KRArrayGetTypeID() ? static_cast<KRArrayRef>(callerValue) : nullptr;
  kr::Ref<KRArrayRef> arguments = kr::adopt(copyTemplateLaunchArguments(
      get(request, "ProxyParameters"), bundlePath, bundleIdentifier, caller,
      [](KRStringRef) { return KRStringCreateWithCString(nullptr, "extension", kKRStringEncodingUTF8); }));
  check(arguments);
  const KRIndex count = KRArrayGetCount(arguments);
  const KRIndex callerCount = caller ? KRArrayGetCount(caller) : 0;
  check(count >= callerCount);
  for (KRIndex i = 0; i < count - callerCount; ++i) {
    KRStringRef argument = asString(KRArrayGetValueAtIndex(arguments, i));
    check(argument);
    const std::string_view text = kr::utf8(argument);
    check(text != "%%BUNDLEPATH%%" && text != "%%BUNDLEPATHSANDBOXEXTENSION%%" && text != "%%BUNDLEIDENTIFIER%%");
  }
  for (KRIndex i = 0; i < callerCount; ++i)
    check(KRArrayGetValueAtIndex(arguments, count - callerCount + i) == KRArrayGetValueAtIndex(caller, i));

  const OSStatus placed = checkExecutableLiesInBundle(bundlePath, asString(get(request, "ExecutablePath")));
  check(placed == 0 || placed == -10827);
  return 0;
}
