// The platform's environment reader.
#include "Kelvane/KREnvironment.h"

#include <cstdlib>

namespace kr::environment {

const char* value(const char* name) noexcept { return name ? ::secure_getenv(name) : nullptr; }

}  // namespace kr::environment
