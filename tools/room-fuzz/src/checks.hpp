// The rules the room fuzzer checks on every input; each returns false (after
// printing what broke) at the first broken rule.
#pragma once
#include <cstdint>

#include "mutator.hpp"

namespace room_fuzz {

struct Tally {
    std::uint64_t inputs = 0;
    std::uint64_t decoded = 0;
    std::uint64_t handshakes = 0;
    std::uint64_t packets_refused = 0;
    std::uint64_t replays = 0;  // strangers' hellos and copies of a captured one sent to a host
};

// Bytes through the message, welcome and join-request decoders: whatever
// decodes re-encodes, and its encoding decodes to the same encoding.
bool check_decoders(const Bytes& bytes, Tally& tally);

// One real handshake with one of its packets damaged: a damaged Noise
// message never reads; then damaged transport packets never open.
bool check_handshake(Mutator& mutator, Tally& tally);

// One captured first message replayed to a host from up to 40 addresses at
// random times within a pending slot's lifetime, some copies damaged: it
// holds at most one pending slot, and a real member still joins.
bool check_replayed_hello(Mutator& mutator, Tally& tally);

// A member that was in the room comes back while up to 120 strangers' hellos
// (fresh ones and copies) from up to 40 addresses arrive before and between
// its messages 1 and 3: the table never holds more than its size, and the
// member joins.
bool check_returning_member(Mutator& mutator, Tally& tally);

}  // namespace room_fuzz
