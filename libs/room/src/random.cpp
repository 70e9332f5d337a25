/*
 * Supplies random bytes from the Linux getrandom call and treats a failure as a broken contract.
 */
#include "room/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "vlmx/contract.hpp"

namespace room::random {

void fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop goes on from what it has.
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0 && errno == EINTR) continue;
        VLMX_CHECK(got > 0, "operating system random number generator failed");
        done += static_cast<std::size_t>(got);
    }
}

std::uint32_t u32() {
    std::uint8_t b[4];
    fill(b);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace room::random
