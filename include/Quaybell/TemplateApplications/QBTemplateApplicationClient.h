// QBTemplateApplicationClient.h — creating, finalizing and updating template
// applications through the UI agent's actions service
// (QBTemplateApplicationActions.h).
//
// Each function sends one request over a process-wide connection and blocks
// until the service replies. The connection is made on first need: by asking
// the UI agent for its actions listener's endpoint ({"cmd": 3}), or, with the
// option "local" true, to the actions listener of this process, which admits
// its own process without any entitlement. An interruption invalidates a
// connection and its invalidation forgets it, so the next call makes a new
// one. Both connections live under one unfair lock; a caller that makes the
// shared connection holds it while it waits for the agent's answer.
//
// Results: true, or false with an owned error (the caller releases it):
// -10420 when no connection to the service can be had, the service's or the
// IPC layer's error, else -10421. The UUID of a created template is not
// returned. Every function is thread-safe.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN
// Note the order: the arguments come before the Info-dictionary keys.
QB_NODISCARD QB_EXPORT Boolean _QBTemplateApplicationCreate(KRURLRef url, KRStringRef displayName, KRStringRef bundleIDPrefix,
                                               KRStringRef proxyHostBundleIdentifier, KRArrayRef arguments,
                                               KRDictionaryRef infoPListKeys, KRDictionaryRef options,
                                               KRErrorRef* error);
// -50 "templateApplicationURLRef must be non-null" without a URL, before
// anything is asked.
QB_NODISCARD QB_EXPORT Boolean _QBTemplateApplicationFinalize(KRURLRef url, KRDictionaryRef options, KRErrorRef* error);
QB_NODISCARD QB_EXPORT Boolean _QBTemplateApplicationUpdate(KRURLRef url, KRStringRef displayName, KRArrayRef arguments,
                                               KRDictionaryRef additionalInfoPListItems, KRDictionaryRef options,
                                               KRErrorRef* error);
QB_EXTERN_C_END

// The connection to the actions service for the options (see above), or none.
QB_EXPORT kr::Ref<RZDWQConnection> templateApplicationDWQManagerConnection(KRDictionaryRef options);
