// Random bytes from the kernel's cryptographic generator.
#include "Security/WyrRandom.h"

#include "Security/YJBase.h"

#include <sys/random.h>

#include <cerrno>

const WyrRandomRef kWyrRandomDefault = nullptr;

namespace sec {

bool randomBytes(std::span<uint8_t> out) noexcept {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      int saved = n == 0 ? EIO : errno;
      secureZero(out);
      errno = saved;
      return false;
    }
  }
  return true;
}

}  // namespace sec

int WyrRandomCopyBytes(WyrRandomRef rnd, size_t count, void* bytes) {
  if (rnd != kWyrRandomDefault || (!bytes && count)) {
    errno = EINVAL;
    return -1;
  }
  return sec::randomBytes({static_cast<uint8_t*>(bytes), count}) ? 0 : -1;
}
