// QBBase.h — what every Quaybell header needs: the export and linkage macros
// and the core-object types.
//
// Every function the system names with a QB, _QB, JW or _JW prefix is
// declared between QB_EXTERN_C_BEGIN and QB_EXTERN_C_END with QB_EXPORT;
// exported classes carry QB_EXPORT on the class. Everything else in the
// library is hidden.
//
// QB_NODISCARD marks what reports a failure: every function that returns a
// status (OSStatus), or a Boolean together with an error out-parameter. A
// caller that ignores it is a bug the compiler reports; where ignoring is
// right, the call is cast to void with a comment that says why.
#pragma once

#include "Kelvane/KRBase.h"

#define QB_EXPORT __attribute__((visibility("default")))
#define QB_EXTERN_C_BEGIN extern "C" {
#define QB_EXTERN_C_END }
#define QB_NODISCARD [[nodiscard]]
