// QBOpenStuffCallLocal.h — the local open call and the entitlements it reads.
#pragma once

#include "open/QBOpenState.h"

extern const KRStringRef kQBCanOpenUserActivityEntitlement;
extern const KRStringRef kQBAllowOpenWithAnyHandlerEntitlement;
extern const KRStringRef kQBCanRegisterApplicationAsTrustedEntitlement;
