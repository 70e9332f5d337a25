// room-fuzz [--seconds N] [--seed S]: random and mutated room messages,
// handshake packets, replayed hellos and floods of hellos for N seconds (default 60); prints
// how many inputs ran and exits non-zero at the first broken rule.
#include <iostream>

#include "checks.hpp"
#include "fuzz_support/timed_run.hpp"

int main(int argc, char** argv) {
    const auto args = fuzz_support::parse_run_args("room-fuzz", argc, argv);
    // Status 2 means the arguments gave no run, while a broken rule ends in 1, so a script can
    // tell the two apart.
    if (!args) return 2;
    room_fuzz::Mutator mutator(args->seed);
    room_fuzz::Tally tally;
    const auto elapsed = fuzz_support::run_for(args->seconds, [&] {
        for (int batch = 0; batch < 256; ++batch) {
            room_fuzz::Bytes input;
            // Draws 2 and 3 both land in default, so half of the inputs start as in-session
            // messages.
            switch (mutator.below(4)) {
                case 0:
                    input = mutator.random_bytes(64);
                    break;
                case 1:
                    input = mutator.welcome().encode();
                    break;
                default: {
                    // The vector is opened to the largest message size as room for encode, then
                    // cut to the length it returns. The dereference relies on message() building
                    // only what encode accepts.
                    input.resize(room::wire::kMaxMessageSize);
                    input.resize(*room::wire::encode(mutator.message(), input));
                    break;
                }
            }
            // One input in four stays unedited, so that whole encodings reach the decoders too.
            if (mutator.below(4) != 0) input = mutator.mutate(std::move(input));
            if (!room_fuzz::check_decoders(input, tally)) return false;
        }
        // These two checks each run in about one round of eight; the handshake check ends each
        // round that gets this far.
        if (mutator.below(8) == 0 && !room_fuzz::check_replayed_hello(mutator, tally)) return false;
        if (mutator.below(8) == 0 && !room_fuzz::check_returning_member(mutator, tally)) return false;
        return room_fuzz::check_handshake(mutator, tally);
    });
    if (!elapsed) return 1;
    std::cout << "room-fuzz: " << tally.inputs << " messages and " << tally.handshakes << " handshakes in "
              << *elapsed << " s (seed " << args->seed << "): " << tally.decoded << " messages decoded, "
              << tally.packets_refused << " damaged transport packets refused, " << tally.replays
              << " replayed and strangers' hellos sent; no rule broken\n";
    return 0;
}
