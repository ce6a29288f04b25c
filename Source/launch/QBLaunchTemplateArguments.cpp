// QBLaunchTemplateArguments.cpp — the executable's place, the proxy path and
// the proxy's arguments.
#include "launch/QBLaunchTemplateArguments.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBLogging.h"
#include "System/Sandbox.h"
#include "launch/QBLaunchRequest.h"

namespace {

// Tells whether an executable lies inside its bundle, and builds the argument list for a template
// application's proxy. The place check compares real paths and answers with a status, while the
// proxy path check looks at the text alone. The argument builder lays out up to three groups in a
// fixed order: defaults, the proxy's listed arguments, then the caller's. It issues read
// extensions along the way. Nothing is kept between calls, and the created references are the
// caller's to release.
const Log::Handle& log() { return *_QBOpenLog(); }

bool isString(KRTypeRef v) { return v && KRGetTypeID(v) == KRStringGetTypeID(); }

// A null second argument makes realpath allocate its result, hence the free. Links are resolved
// and the item must exist, so an empty string stands for failure.
std::string realPathOf(std::string_view path) {
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (!resolved) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

void append(KRMutableArrayRef array, KRStringRef value) { KRArrayAppendValue(array, value); }

}  // namespace

OSStatus checkExecutableLiesInBundle(KRStringRef nodePath, KRStringRef executablePath) {
  if (!nodePath || !executablePath) return 0;
  const std::string bundle = realPathOf(kr::utf8(nodePath));
  if (bundle.empty()) {
    QB_LOG_ERROR(log(), "LAUNCH: Attempting to validate the bundle path, and failed to determine nodePath %{private}s",
                 std::string(kr::utf8(nodePath)).c_str());
    return kQBLaunchNoExecutableErr;
  }
  const std::string executable = realPathOf(kr::utf8(executablePath));
  if (executable.empty()) {
    QB_LOG_ERROR(log(), "LAUNCH: Attempting to validate the bundle path, and failed to determine execPath %{private}s",
                 std::string(kr::utf8(executablePath)).c_str());
    return kQBLaunchNoExecutableErr;
  }
  if (executable == bundle) return 0;
  // The added slash ends the comparison at a name boundary; the root "/" already ends in one, and
  // "//" would match no resolved path. For "/Apps/T.app" the prefix is "/Apps/T.app/", so
  // "/Apps/T.app/run" passes, while a link there that leads to "/bin/run" has already been
  // resolved and fails.
  const std::string inside = bundle.back() == '/' ? bundle : bundle + "/";
  return executable.compare(0, inside.size(), inside) == 0 ? 0 : kQBLaunchNoExecutableErr;
}

bool isUsableTemplateBundlePath(KRTypeRef value) {
  if (!isString(value)) return false;
  const std::string_view path = kr::utf8(static_cast<KRStringRef>(value));
  // The search for "/." refuses hidden components too: "/Apps/.x/T.app" fails, while "/Apps/T.app"
  // passes because its dot follows a letter. The empty test must come before front().
  return !path.empty() && path.front() == '/' && path.find("/..") == std::string_view::npos &&
         path.find("/.") == std::string_view::npos;
}

KRStringRef sandboxExtensionForPath(KRStringRef path) {
  if (!path || kr::utf8(path).empty()) return nullptr;
  char* token = sandbox_extension_issue_file(APP_SANDBOX_READ, std::string(kr::utf8(path)).c_str(), 0);
  if (!token) return nullptr;
  KRStringRef result = kr::makeString(token).leak();
  std::free(token);
  return result;
}

KRArrayRef createTemplateProxyArguments(KRTypeRef proxyParameters, KRStringRef bundlePath, KRStringRef bundleIdentifier,
                                        KRArrayRef callerArguments, const QBSandboxExtensionMaker& makeExtension) {
  const KRDictionaryRef parameters = proxyParameters && KRGetTypeID(proxyParameters) == KRDictionaryGetTypeID()
                                         ? static_cast<KRDictionaryRef>(proxyParameters)
                                         : nullptr;
  // Runs for the default pair and again for each matching placeholder, issuing an extension each
  // time. The result is adopted, so a custom maker must return an owned reference.
  const auto extensionFor = [&]() -> kr::Ref<KRStringRef> {
    if (!bundlePath) return nullptr;
    return kr::adopt(makeExtension ? makeExtension(bundlePath) : sandboxExtensionForPath(bundlePath));
  };
  const kr::Ref<KRMutableArrayRef> args = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  const bool defaults =
      !parameters ||
      boolValue(static_cast<KRTypeRef>(KRDictionaryGetValue(parameters, KRSTR("defaultarguments"))), true);
  if (defaults) {
    if (bundlePath) {
      append(args.get(), KRSTR("--bundlepath"));
      append(args.get(), bundlePath);
    }
    if (const kr::Ref<KRStringRef> extension = extensionFor()) {
      append(args.get(), KRSTR("--sandboxextension"));
      append(args.get(), extension.get());
    }
    if (bundleIdentifier) {
      append(args.get(), KRSTR("--bundleidentifier"));
      append(args.get(), bundleIdentifier);
    }
    append(args.get(), KRSTR("--"));
  }
  const auto listed =
      parameters ? static_cast<KRTypeRef>(KRDictionaryGetValue(parameters, KRSTR("arguments"))) : nullptr;
  if (listed && KRGetTypeID(listed) == KRArrayGetTypeID()) {
    const auto list = static_cast<KRArrayRef>(listed);
    for (KRIndex i = 0; i < KRArrayGetCount(list); ++i) {
      const auto item = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(list, i));
      if (!isString(item)) continue;
      const std::string_view text = kr::utf8(static_cast<KRStringRef>(item));
      kr::Ref<KRStringRef> value(static_cast<KRStringRef>(item));
      // Only a whole string is replaced: "x%%BUNDLEPATH%%" goes through unchanged. The "-" for a
      // missing value keeps later arguments at their positions.
      if (text == "%%BUNDLEPATH%%") {
        value = bundlePath ? kr::Ref<KRStringRef>(bundlePath) : kr::makeString("-");
      } else if (text == "%%BUNDLEPATHSANDBOXEXTENSION%%") {
        value = extensionFor();
        if (!value) value = kr::makeString("-");
      } else if (text == "%%BUNDLEIDENTIFIER%%") {
        value = bundleIdentifier ? kr::Ref<KRStringRef>(bundleIdentifier) : kr::makeString("-");
      }
      append(args.get(), value.get());
    }
    // Added even after an empty list. With bundle path "/T.app", no extension or identifier,
    // "%%BUNDLEIDENTIFIER%%" listed and "-v" from the caller, the result is: --bundlepath /T.app
    // -- - -- -v
    append(args.get(), KRSTR("--"));
  }
  const KRIndex callerCount = callerArguments ? KRArrayGetCount(callerArguments) : 0;
  for (KRIndex i = 0; i < callerCount; ++i) {
    const auto item = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(callerArguments, i));
    if (isString(item)) append(args.get(), static_cast<KRStringRef>(item));
  }
  return KRArrayCreateCopy(nullptr, args.get());
}
