// QBDisplayNames.h — exported answers about the names users see.
//
// - _QBGetShowAllExtensionsPreference: whether the user shows every
//   filename extension ("OrvaneShowAllExtensions" of the global
//   preferences), read once per process and kept current by notification.
// - CopyAndConstructAppropriateDisplayName: the name of an application from
//   its bundle path (last component without ".app", compared ignoring case)
//   or else its executable path (last component); owned, or NULL.
// - GenerateAppropriateDisplayName: fills "QBDisplayName" of an
//   application's information dictionary from "QBBundlePath" and
//   "KRBundleExecutablePath" unless it already holds a string; whether it
//   holds a string afterwards.
// Thread-safe.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT Boolean _QBGetShowAllExtensionsPreference(void);
QB_EXPORT KRStringRef CopyAndConstructAppropriateDisplayName(KRStringRef bundlePath, KRStringRef executablePath);
QB_EXPORT Boolean GenerateAppropriateDisplayName(KRMutableDictionaryRef info);

QB_EXTERN_C_END
