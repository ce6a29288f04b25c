// WyrAuthorization.h — authorization references: what a process makes before
// a helper acts for it, and hands to that helper in an external form.
//
// No rights are granted through a reference on this platform: a reference is
// an immutable object whose external form, 32 bytes from the secure random
// generator, names it to the process it is handed to. Never log the form.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>

KR_EXTERN_C_BEGIN

enum : uint32_t {
  kWyrAuthorizationFlagInteractionAllowed = 1u << 0,
};
enum : int32_t {
  kWyrAuthorizationInvalidReference = -50,
  kWyrAuthorizationInternal = -41,
};

typedef struct {
  uint8_t bytes[32];
} WyrAuthorizationExternalForm;

// Makes a reference (owned by the caller, released with KRRelease). Rights
// and environment must be null here: none can be asked for. 0 on success.
KR_EXPORT int32_t WyrAuthorizationCreate(const void* rights, const void* environment, uint32_t flags,
                                         KRTypeRef* outAuthorization);
// The external form of a reference made by WyrAuthorizationCreate; -50 for
// anything else.
KR_EXPORT int32_t WyrAuthorizationMakeExternalForm(KRTypeRef authorization, WyrAuthorizationExternalForm* outForm);

KR_EXTERN_C_END
