// QBInvalidParameter.cpp — raising the invalid-parameter assertion.
#include "base/QBInvalidParameter.h"

#include "base/QBAssertions.h"

#include <cstdio>

namespace Quaybell {

// Formats the failed condition into a stack buffer, where snprintf cuts it at 255 characters, and
// passes it to raiseAssertionFailure with the function and file.
void raiseInvalidParameter(const char* condition, const char* function, const char* file) noexcept {
  char description[256];
  std::snprintf(description, sizeof description, "Invalid parameter not satisfying: %s", condition);
  raiseAssertionFailure(function, file, description);
}

}  // namespace Quaybell
