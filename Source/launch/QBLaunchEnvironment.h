// QBLaunchEnvironment.h — the complete environment of a launched
// application, and the read extension a launched process is handed for a
// path.
//
// The environment is assembled from five sources in a fixed order, later
// ones replacing earlier values: the launching process's own environment,
// the Info dictionary's "QBEnvironment", the data-container variables of
// phone-platform applications, the compatibility variables, and the
// environment the caller asked for. The launched application's two
// entitlement sets filter only the inherited and the requested variables.
// Every malformed entry is skipped with its log line; nothing here fails.
//
// The engine calls constructEnvironmentDictionary once per launch, after the
// process identity is made, and hands the result to the launch request.
// _QBLaunchEnvironmentFromSources is the same assembly over sources already
// read from the database; it is what the fuzz target and the benchmark
// drive.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"

struct QBContext;
struct QBBundleData;

// The compatibility-fix check of the platform: whether the application of
// that identifier and version runs without the fix. The stand-in of this
// platform answers true for every application.
typedef bool (*QBCompatibilityFixCheck)(const char* fixIdentifier, KRStringRef bundleIdentifier, KRStringRef version);

// The check in use: the platform's, unless a test set its own (null
// restores the platform's). The environment and the engine's address
// randomisation fixes both ask it.
QBCompatibilityFixCheck _QBLaunchCompatibilityFixCheck();
void _QBSetLaunchCompatibilityFixCheckForTesting(QBCompatibilityFixCheck check);

struct QBLaunchEnvironmentSources {
  KRSetRef allowed = nullptr;     // names that may be inherited or requested; null allows every name
  KRSetRef disallowed = nullptr;  // names that may not; null forbids none
  // Copy the launching process's environment: the caller decides (no
  // options, or options that inherit, and not the UI agent).
  bool inherit = true;
  // The environment strings to inherit, NAME=value, null-terminated; null
  // means this process's own.
  const char* const* inherited = nullptr;
  KRTypeRef infoEnvironment = nullptr;         // the Info dictionary's "QBEnvironment", of any type
  KRDictionaryRef containerEnvironment = nullptr;  // phone-platform applications only
  bool classicSuffix = false;                  // a phone-platform application without the tablet family
  KRStringRef bundleIdentifier = nullptr;
  KRStringRef version = nullptr;
  KRTypeRef optionsForLog = nullptr;           // the request's options, printed in the entry log
  KRDictionaryRef requested = nullptr;         // the caller's environment; a null value removes a variable
  QBCompatibilityFixCheck checkFix = nullptr;  // null: the platform's check
};

// The environment of the sources (owned, immutable, never null).
KRDictionaryRef _QBLaunchEnvironmentFromSources(const QBLaunchEnvironmentSources& sources);

// The environment of a launch: the sources read from the bundle data (its
// entitlements, Info dictionary, platform and device families) in the
// context's database. `bundleData` may be null; when it is given, the
// context must be too. `inheritCurrentEnvironment` is the request options'
// flag (true without options); `options` is only logged. Owned, never null.
KRDictionaryRef constructEnvironmentDictionary(QBContext* context, const QBBundleData* bundleData,
                                               KRStringRef bundleIdentifier, KRStringRef version,
                                               bool inheritCurrentEnvironment, KRTypeRef options,
                                               KRDictionaryRef requestedEnvironment);

// A set of the array's elements (owned), or null when the value is not an
// array.
KRSetRef setFromArray(KRTypeRef value);
