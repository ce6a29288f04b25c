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
//
// And it drives the engine's ordered refusals: "Bundle" holds the bundle
// data's numbers ("bundleFlags", "itemFlags", "moreFlags", "plistFlags",
// "baseFlags", "sliceMask", "platform", "inoExec", "directoryClass",
// "minSystem", "maxSystem", "execMinOS" as version strings), "LaunchFlags"
// the flags, "Host" the host's CPU type and "Slices" the requested slices
// as [type, subtype] pairs; the answer is 0 or the status of one row, and
// the same twice.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBLaunchEnvironment.h"
#include "launch/QBLaunchPolicy.h"
#include "launch/QBLaunchRefusals.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/base/QBVersionNumber.h"

#include <set>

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

int64_t numberOf(KRDictionaryRef dictionary, const char* key) {
  const KRTypeRef value = dictionary ? valueOf(dictionary, key) : nullptr;
  int64_t n = 0;
  if (is(value, KRNumberGetTypeID())) KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
  return n;
}

QBVersionNumber versionOf(KRDictionaryRef dictionary, const char* key) {
  const KRStringRef text = dictionary ? asString(valueOf(dictionary, key)) : nullptr;
  return text ? _QBGetVersionFromString(text) : QBVersionNumber{};
}

void refusals(KRDictionaryRef root) {
  using namespace Quaybell::Launch;
  static const bool installed = [] {
    AdmissionServices services;
    services.translationAvailable = [] { return false; };
    services.canLaunchManagedApplications = [] { return false; };
    services.canLaunchContainerizedApplications = [] { return false; };
    services.meetsMinimumVersion = [](_QBDatabase*, QBBundleID, const QBBundleData*) { return true; };
    services.writerBundleIdentifier = [](const FSNode*, kr::Ref<KRStringRef>*) { return false; };
    services.loadJavaFramework = [] { return false; };
    services.javaInstalled = [] { return false; };
    services.requestJavaInstall = [](const FSNode*) {};
    services.preflight = [](const QBBundleData* data, const std::string&) {
      return (data->_bundleFlags & kQBBundleFlagBeta) ? OSStatus(-10673) : OSStatus(0);
    };
    setAdmissionServicesForTesting(services);
    return true;
  }();
  (void)installed;
  const KRTypeRef bundleValue = valueOf(root, "Bundle");
  const KRDictionaryRef bundle = is(bundleValue, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(bundleValue) : nullptr;
  QBBundleData data{};
  data._bundleFlags = static_cast<QBBundleFlags>(numberOf(bundle, "bundleFlags"));
  data._itemFlags = static_cast<QBBundleItemFlags>(numberOf(bundle, "itemFlags"));
  data.moreFlags = static_cast<QBBundleMoreFlags>(numberOf(bundle, "moreFlags"));
  data._plistContentFlags = static_cast<QBBundlePlistContentFlags>(numberOf(bundle, "plistFlags"));
  data.base.flags = static_cast<QBBundleBaseFlags>(numberOf(bundle, "baseFlags"));
  data.base._sliceMask = static_cast<QBSliceMask>(numberOf(bundle, "sliceMask"));
  data.base.platform = static_cast<uint32_t>(numberOf(bundle, "platform"));
  data.base.containingDirectoryClass = static_cast<QBDirectoryClass>(numberOf(bundle, "directoryClass"));
  data._inoExec = static_cast<uint64_t>(numberOf(bundle, "inoExec"));
  data._minSystemVersion = versionOf(bundle, "minSystem");
  data._maxSystemVersion = versionOf(bundle, "maxSystem");
  data._execMinOSVersion = versionOf(bundle, "execMinOS");

  kr::Ref<KRMutableArrayRef> slices = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  if (const KRTypeRef list = valueOf(root, "Slices"); is(list, KRArrayGetTypeID())) {
    const auto array = static_cast<KRArrayRef>(list);
    for (KRIndex i = 0; i < KRArrayGetCount(array) && i < 16; ++i) {
      const auto pair = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(array, i));
      if (!is(pair, KRArrayGetTypeID()) || KRArrayGetCount(static_cast<KRArrayRef>(pair)) != 2) continue;
      int64_t type = 0, subtype = 0;
      for (int part = 0; part < 2; ++part) {
        const auto n = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(pair), part));
        if (is(n, KRNumberGetTypeID())) KRNumberGetValue(static_cast<KRNumberRef>(n), kKRNumberSInt64Type, part ? &subtype : &type);
      }
      KRArrayAppendValue(slices.get(), QBSliceInfo::initWithTypeSubtype(int32_t(type), int32_t(subtype)).get());
    }
  }
  const int32_t host = static_cast<int32_t>(numberOf(root, "Host"));
  AdmissionServices services = admissionServices();
  services.hostCPUType = [host] { return host ? host : 0x1000007; };
  setAdmissionServicesForTesting(services);

  AdmissionSubject subject;
  subject.flags = static_cast<QBLaunchFlags>(numberOf(root, "LaunchFlags")) & ~QBLaunchFlags(kQBLaunchRequireExecutableInBundle);
  subject.hasUnit = true;
  subject.unit = 1;
  subject.bundleData = &data;
  subject.bundleIdentifier = asString(valueOf(root, "KRBundleIdentifier"));
  subject.requestedSlices = valueOf(root, "Slices") ? slices.get() : nullptr;
  kr::Ref<const RZError> error;
  const OSStatus status = applyAdmissionRefusals(subject, &error);
  std::set<OSStatus> possible = {0, -10673};
  for (const AdmissionRefusal& row : admissionRefusals()) possible.insert(row.status);
  check(possible.count(status) == 1);
  check(applyAdmissionRefusals(subject, nullptr) == status);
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
  refusals(request);
  return 0;
}
