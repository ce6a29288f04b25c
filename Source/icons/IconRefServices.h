// IconRefServices.h — what the icon-reference functions ask of the binding
// objects built beside them: the icon reference a binding object (the value
// of a URL's "_RZURLBindingKey") holds. A plain function pointer; until the
// binding objects install it, no object holds one (0).
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"

namespace Quaybell::Icons {

struct IconRefServices {
  // The handle the object holds (borrowed: the object keeps its count), or 0.
  uint64_t (*iconRefOfBindingObject)(KRTypeRef object) = nullptr;
};

IconRefServices& iconRefServices();

}  // namespace Quaybell::Icons
