// IconRef.h — the icon reference: the integer handle of a registered binding
// (BindingManager.h), as the icon-reference functions (IconRefs.h) and the
// binding objects (QBBindingRef.h) hand it out. 0 is no reference.
#pragma once

#include <cstdint>

typedef int64_t IconRef;
