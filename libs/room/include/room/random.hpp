// Bytes from the operating system's random source (getrandom). A failure of
// that source is a fatal internal error: nothing in a room may run on
// predictable codes, ids, nonces or keys.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace room::random {

void fill(std::span<std::uint8_t> out);
std::uint32_t u32();

}  // namespace room::random
