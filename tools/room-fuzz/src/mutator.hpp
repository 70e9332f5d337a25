// Random inputs for the room fuzzer: valid messages with random fields, and
// mutations of any byte string (bit flips, byte changes, cuts, growth).
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "room/wire.hpp"

namespace room_fuzz {

using Bytes = std::vector<std::uint8_t>;

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
    Bytes random_bytes(std::size_t max_size);
    // A valid in-session message with random fields.
    room::wire::Message message();
    room::wire::Welcome welcome();
    // A name of up to 40 pieces; with `utf8_only` false it may hold stray bytes.
    std::string name(bool utf8_only);
    // One to four random edits of `input`.
    Bytes mutate(Bytes input);

private:
    std::mt19937_64 rng_;
};

}  // namespace room_fuzz
