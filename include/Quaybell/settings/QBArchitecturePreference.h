// QBArchitecturePreference.h — the architecture the user wants an
// application to run in on this machine, and the pointer-authentication key
// state an application sets for itself; two per-application preferences
// (per machine architecture for the first: a preference made on a machine
// of another architecture does not show).
//
// - A stored obsolete architecture ("i386", "ppc", "ppc64") is never
//   answered; with the user default "QBForceTovarin" true every request
//   answers "x86_64".
// - Only a client of the daemon sets its key state, through the daemon's
//   modify service, which finds the application from the caller's kernel
//   audit token; the next read fetches the daemon's values.
// - An error is handed out (owned by the caller, through the Ref) only when
//   the function fails. Every function may be called from any thread.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// The application's preferred architecture (owned), or NULL with the error:
// the URL's (no file URL), none stored (-10813).
QB_EXPORT KRStringRef _QBCopyArchitecturePreferenceForApplicationURL(KRURLRef applicationURL,
                                                                     kr::Ref<const RZError>* outError);
// Stores the architecture; NULL removes the preference.
QB_NODISCARD QB_EXPORT Boolean _QBSetArchitecturePreferenceForApplicationURL(KRURLRef applicationURL, KRStringRef architecture,
                                                                kr::Ref<const RZError>* outError);
// Any nonzero value counts as true.
QB_NODISCARD QB_EXPORT Boolean _QBSetPointerAuthKeyStatePreferenceForCurrentApplication(Boolean enabled,
                                                                          kr::Ref<const RZError>* outError);
// True when a value is stored for this process's application (then handed
// out through outEnabled, when given); false with the error otherwise.
QB_NODISCARD QB_EXPORT Boolean _QBGetPointerAuthKeyStatePreferenceForCurrentApplication(Boolean* outEnabled,
                                                                          kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
