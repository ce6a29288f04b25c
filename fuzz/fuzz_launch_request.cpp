// A launch request's parts that come from outside the launching process: the
// environment a caller asks for, the application's Info-dictionary
// environment and entitlement lists (from its bundle), the trusted code
// hashes and the spawn constraints of the options. One property list holds
// them under "requested", "info", "inherited", "allowed", "disallowed",
// "identifier", "hashes", "spawnConstraints" and "overridden". Whatever their
// shapes: the environment holds only non-empty string names that do not
// hold "=" and string values, always "COMMAND_MODE", and the
// identifier under "__KRBundleIdentifier"; a constraint is never empty and
// carries the hashes under cdhash/$in unless it was overridden.
//
// The same list drives a template's proxy parameters ("ProxyParameters",
// with "defaultarguments" and "arguments"), its "BundlePath", the bundle
// identifier ("KRBundleIdentifier"), the caller's arguments ("Arguments")
// and the executable placement check ("ExecutablePath"): the argument list
// holds only strings, ends with the caller's string arguments in order and
// carries a placeholder only where a substituted value reads as one; an
// accepted BundlePath is absolute without dotted components; the placement
// check answers 0 or -10827 only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBLaunchEnvironment.h"
#include "launch/QBLaunchPolicy.h"

namespace {

KRTypeRef valueOf(KRDictionaryRef root, const char* key) {
  return static_cast<KRTypeRef>(KRDictionaryGetValue(root, kr::makeString(key).get()));
}

bool is(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

void environment(KRDictionaryRef root) {
  std::vector<std::string> strings;
  std::vector<const char*> inherited;
  if (KRTypeRef list = valueOf(root, "inherited"); is(list, KRArrayGetTypeID())) {
    const auto array = static_cast<KRArrayRef>(list);
    for (KRIndex i = 0; i < KRArrayGetCount(array); ++i)
      if (const auto s = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(array, i)); is(s, KRStringGetTypeID()))
        strings.emplace_back(kr::utf8(static_cast<KRStringRef>(s)));
  }
  for (const std::string& s : strings) inherited.push_back(s.c_str());
  inherited.push_back(nullptr);
  const kr::Ref<KRSetRef> allowed = kr::adopt(setFromArray(valueOf(root, "allowed")));
  const kr::Ref<KRSetRef> disallowed = kr::adopt(setFromArray(valueOf(root, "disallowed")));
  const KRTypeRef identifier = valueOf(root, "identifier");
  const KRTypeRef requested = valueOf(root, "requested");

  QBLaunchEnvironmentSources s;
  s.inherited = inherited.data();
  s.allowed = allowed.get();
  s.disallowed = disallowed.get();
  s.infoEnvironment = valueOf(root, "info");
  s.bundleIdentifier = is(identifier, KRStringGetTypeID()) ? static_cast<KRStringRef>(identifier) : nullptr;
  s.version = KRSTR("1.0");
  s.requested = is(requested, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(requested) : nullptr;
  const kr::Ref<KRDictionaryRef> env = kr::adopt(_QBLaunchEnvironmentFromSources(s));
  check(env);
  check(KRDictionaryContainsKey(env.get(), KRSTR("COMMAND_MODE")));
  if (s.bundleIdentifier)
    check(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(env.get(), KRSTR("__KRBundleIdentifier")))) ==
          kr::utf8(s.bundleIdentifier));
  KRDictionaryApplyBlock(env.get(), [](const void* key, const void* value) {
    check(is(static_cast<KRTypeRef>(key), KRStringGetTypeID()));
    check(is(static_cast<KRTypeRef>(value), KRStringGetTypeID()));
    const std::string_view name = kr::utf8(static_cast<KRStringRef>(key));
    check(!name.empty() && name.find('=') == std::string_view::npos);
    return true;
  });
}

void constraints(KRDictionaryRef root) {
  std::vector<kr::Ref<KRStringRef>> texts;
  if (KRTypeRef list = valueOf(root, "hashes"); is(list, KRArrayGetTypeID())) {
    const auto array = static_cast<KRArrayRef>(list);
    for (KRIndex i = 0; i < KRArrayGetCount(array); ++i)
      texts.emplace_back(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i)));
  }
  const kr::Ref<KRArrayRef> hashes = kr::adopt(_QBSpawnConstraintHashesFromStrings(texts));
  check(hashes && KRArrayGetCount(hashes.get()) <= KRIndex(texts.size()));
  const KRTypeRef overridden = valueOf(root, "overridden");
  const kr::Ref<KRDictionaryRef> made = kr::adopt(createSpawnConstraintsDictionaryFromParts(
      hashes.get(), true, valueOf(root, "spawnConstraints"), overridden, KRSTR("fuzz")));
  if (!made) return;
  check(KRDictionaryGetCount(made.get()) > 0);
  if (!is(overridden, KRDictionaryGetTypeID()) && KRArrayGetCount(hashes.get()) > 0) {
    const auto cdhash = static_cast<KRTypeRef>(KRDictionaryGetValue(made.get(), KRSTR("cdhash")));
    check(is(cdhash, KRDictionaryGetTypeID()));
    check(KRDictionaryGetValue(static_cast<KRDictionaryRef>(cdhash), KRSTR("$in")) == hashes.get());
  }
}

KRStringRef asString(KRTypeRef v) { return is(v, KRStringGetTypeID()) ? static_cast<KRStringRef>(v) : nullptr; }

void templateProxy(KRDictionaryRef root) {
  using namespace Quaybell::Launch;
  const KRTypeRef bundlePathValue = valueOf(root, "BundlePath");
  if (isAcceptableTemplateBundlePath(bundlePathValue)) {
    const std::string_view path = kr::utf8(static_cast<KRStringRef>(bundlePathValue));
    check(!path.empty() && path.front() == '/');
    check(path.find("/.") == std::string_view::npos);
  }
  const KRStringRef bundlePath = asString(bundlePathValue);
  const KRStringRef identifier = asString(valueOf(root, "KRBundleIdentifier"));
  const KRTypeRef callerValue = valueOf(root, "Arguments");
  const KRArrayRef caller = is(callerValue, KRArrayGetTypeID()) ? static_cast<KRArrayRef>(callerValue) : nullptr;
  const kr::Ref<KRArrayRef> arguments = kr::adopt(copyTemplateLaunchArguments(
      valueOf(root, "ProxyParameters"), bundlePath, identifier, caller,
      [](KRStringRef) { return KRStringCreateWithCString(nullptr, "extension", kKRStringEncodingUTF8); }));
  check(arguments);
  // The caller's string arguments, the very objects, end the list in order.
  std::vector<const void*> tail;
  for (KRIndex i = 0; caller && i < KRArrayGetCount(caller); ++i)
    if (asString(static_cast<KRTypeRef>(KRArrayGetValueAtIndex(caller, i)))) tail.push_back(KRArrayGetValueAtIndex(caller, i));
  const KRIndex count = KRArrayGetCount(arguments.get());
  const auto tailCount = static_cast<KRIndex>(tail.size());
  check(count >= tailCount);
  for (KRIndex i = 0; i < tailCount; ++i)
    check(KRArrayGetValueAtIndex(arguments.get(), count - tailCount + i) == tail[static_cast<size_t>(i)]);
  const auto substituted = [&](std::string_view text) {
    return (bundlePath && kr::utf8(bundlePath) == text) || (identifier && kr::utf8(identifier) == text);
  };
  for (KRIndex i = 0; i < count; ++i) {
    const KRStringRef argument = asString(static_cast<KRTypeRef>(KRArrayGetValueAtIndex(arguments.get(), i)));
    check(argument);
    if (i >= count - tailCount) continue;
    const std::string_view text = kr::utf8(argument);
    if (text == "%%BUNDLEPATH%%" || text == "%%BUNDLEPATHSANDBOXEXTENSION%%" || text == "%%BUNDLEIDENTIFIER%%")
      check(substituted(text));
  }
  const OSStatus placed = checkExecutableLiesInBundle(bundlePath, asString(valueOf(root, "ExecutablePath")));
  check(placed == 0 || placed == -10827);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, data, KRIndex(size), kKRAllocatorNull));
  kr::Ref<KRPropertyListRef> root =
      kr::adopt(KRPropertyListCreateWithData(nullptr, bytes.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!root || KRGetTypeID(root.get()) != KRDictionaryGetTypeID()) return 0;
  const KRDictionaryRef request = static_cast<KRDictionaryRef>(static_cast<const void*>(root.get()));
  environment(request);
  constraints(request);
  templateProxy(request);
  return 0;
}
