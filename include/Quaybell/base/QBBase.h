// QBBase.h — what every Quaybell header needs: the export and linkage macros
// and the core-object types.
//
// Every function the system names with a QB, _QB, JW or _JW prefix is
// declared between QB_EXTERN_C_BEGIN and QB_EXTERN_C_END with QB_EXPORT;
// exported classes carry QB_EXPORT on the class. Everything else in the
// library is hidden.
#pragma once

#include "Kelvane/KRBase.h"

#define QB_EXPORT __attribute__((visibility("default")))
#define QB_EXTERN_C_BEGIN extern "C" {
#define QB_EXTERN_C_END }
