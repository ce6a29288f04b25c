// QBLaunchTemplateArguments.h — the checks of an executable's place and of a
// template application's proxy path, and the argument list a template
// application's proxy is launched with.
//
// All of them are pure functions of their inputs (the real-path and
// extension calls aside) and run on the caller's thread.
#pragma once

#include <functional>

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"

inline constexpr OSStatus kQBLaunchNoExecutableErr = -10827;

// The executable must lie inside the bundle: 0 when either path is missing,
// or when the executable's real path is the bundle's real path or lies
// under it (the bundle's real path followed by "/"); -10827 otherwise, and
// when a real path cannot be had (each with its log line). A sibling
// whose name merely begins with the bundle's ("/Apps/Tool.app2/x" for
// "/Apps/Tool.app") is outside.
OSStatus checkExecutableLiesInBundle(KRStringRef nodePath, KRStringRef executablePath);

// Whether a template application's "BundlePath" can name its proxy: a
// non-empty string that begins with "/" and contains neither "/.." nor "/.".
bool isUsableTemplateBundlePath(KRTypeRef value);

// A read sandbox extension for the item at the path (owned token string),
// or null when there is no path or the platform refuses. The token is a
// capability: it is never logged.
KRStringRef sandboxExtensionForPath(KRStringRef path);

// The proxy's arguments (owned array of strings): unless the proxy's
// parameters (a dictionary, else none) set "defaultarguments" false,
// "--bundlepath" P, "--sandboxextension" X, "--bundleidentifier" I (each
// pair only when its value exists) and "--"; then, when "arguments" is an
// array, its strings with "%%BUNDLEPATH%%", "%%BUNDLEPATHSANDBOXEXTENSION%%"
// and "%%BUNDLEIDENTIFIER%%" replaced ("-" when missing) and "--"; then
// the caller's arguments (strings; others skipped). `makeExtension` issues
// the extension for the bundle path (null: sandboxExtensionForPath).
using QBSandboxExtensionMaker = std::function<KRStringRef(KRStringRef path)>;
KRArrayRef createTemplateProxyArguments(KRTypeRef proxyParameters, KRStringRef bundlePath, KRStringRef bundleIdentifier,
                                        KRArrayRef callerArguments, const QBSandboxExtensionMaker& makeExtension = {});
