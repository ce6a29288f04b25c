// A launch request's parts that come from outside the launching process: the
// environment a caller asks for, the application's Info-dictionary
// environment and entitlement lists (from its bundle), the trusted code
// hashes and the spawn constraints of the options. One property list holds
// them under "requested", "info", "inherited", "allowed", "disallowed",
// "identifier", "hashes", "spawnConstraints" and "overridden". Whatever their
// shapes: the environment holds only non-empty string names that do not
// hold "=" and string values, always "COMMAND_MODE", and the
// identifier under "__KRBundleIdentifier"; a constraint is never empty and
// carries the hashes under cdhash/$in unless it was overridden. A template
// application's "BundlePath" and "ProxyParameters" with "CallerArguments"
// drive the proxy path check (a usable path has no "/." in it and begins
// with "/") and the proxy's arguments (strings only, the caller's last).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "launch/QBLaunchEnvironment.h"
#include "launch/QBLaunchPolicy.h"
#include "launch/QBLaunchTemplateArguments.h"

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

void proxy(KRDictionaryRef root) {
  const KRTypeRef path = valueOf(root, "BundlePath");
  if (isUsableTemplateBundlePath(path)) {
    const std::string_view text = kr::utf8(static_cast<KRStringRef>(path));
    check(!text.empty() && text.front() == '/' && text.find("/.") == std::string_view::npos);
  }
  const KRTypeRef callers = valueOf(root, "CallerArguments");
  const KRArrayRef callerArguments = is(callers, KRArrayGetTypeID()) ? static_cast<KRArrayRef>(callers) : nullptr;
  const KRStringRef bundlePath = is(path, KRStringGetTypeID()) ? static_cast<KRStringRef>(path) : nullptr;
  const kr::Ref<KRArrayRef> args = kr::adopt(createTemplateProxyArguments(
      valueOf(root, "ProxyParameters"), bundlePath, KRSTR("com.example.fuzz"), callerArguments,
      [](KRStringRef) { return kr::makeString("TOKEN").leak(); }));
  check(args);
  std::vector<std::string_view> strings;
  for (KRIndex i = 0; i < KRArrayGetCount(args.get()); ++i) {
    const auto item = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(args.get(), i));
    check(is(item, KRStringGetTypeID()));
    strings.push_back(kr::utf8(static_cast<KRStringRef>(item)));
  }
  // The caller's string arguments end the list, in order.
  std::vector<std::string_view> tail;
  for (KRIndex i = 0; callerArguments && i < KRArrayGetCount(callerArguments); ++i) {
    const auto item = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(callerArguments, i));
    if (is(item, KRStringGetTypeID())) tail.push_back(kr::utf8(static_cast<KRStringRef>(item)));
  }
  check(strings.size() >= tail.size());
  check(std::equal(tail.begin(), tail.end(), strings.end() - static_cast<std::ptrdiff_t>(tail.size())));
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
  proxy(request);
  return 0;
}
