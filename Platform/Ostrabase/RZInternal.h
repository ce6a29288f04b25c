// Helpers shared by the sources of Ostrabase. Nothing here is exported.
#pragma once

#include "Ostrabase/RZObject.h"

#include <string>
#include <string_view>

namespace rz::detail {

// Reports a programming error (a wrong use of the interface) on standard
// error, naming the function, and aborts.
[[noreturn]] void programmingError(const char* function, const char* message) noexcept;

// Whether a value object is a mutable variant (strings, data, collections);
// false for every other object.
bool valueIsMutable(const kr::Object* obj) noexcept;

// The object's description as UTF-8 text.
std::string describe(const kr::Object* obj);

}  // namespace rz::detail
