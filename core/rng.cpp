#include "core/rng.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/stop.hpp"

namespace qv {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom returns at most 32 MiB per call and may be interrupted by a
    // signal; both are part of one request, not retries of a failed source.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      stop(std::string("OS RNG failure: getrandom: ") + std::strerror(errno));
    }
    if (got == 0) stop("OS RNG failure: getrandom returned no bytes");
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace qv
