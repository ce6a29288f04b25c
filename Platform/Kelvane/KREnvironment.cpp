// The platform's environment reader.
#include "Kelvane/KREnvironment.h"

#include <cstdlib>

#include <sys/auxv.h>

// Looks up single variables and lists the whole environment, but shows none of it when the process
// runs in secure-execution mode.
extern char** environ;

namespace kr::environment {

const char* value(const char* name) noexcept { return name ? ::secure_getenv(name) : nullptr; }

const char* const* entries() noexcept {
  static const char* const kNone[] = {nullptr};
  if (::getauxval(AT_SECURE) != 0 || !environ) return kNone;
  return environ;
}

}  // namespace kr::environment
