// Random bytes from getrandom(2).
#include "Kelvane/KRRandom.h"

#include <sys/random.h>

#include <cerrno>

namespace kr {

// Fills the whole span, calling getrandom again after a short read or EINTR; returns 0 when full,
// otherwise an errno value.
int randomBytes(std::span<uint8_t> out) noexcept {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n == 0)
      return EIO;
    else if (errno != EINTR)
      return errno;
  }
  return 0;
}

}  // namespace kr
