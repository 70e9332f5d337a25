// room-fuzz [--seconds N] [--seed S]: random and mutated room messages and
// handshake packets for N seconds (default 60); prints how many inputs ran
// and exits non-zero at the first broken rule.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "checks.hpp"

int main(int argc, char** argv) {
    double seconds = 60.0;
    std::uint64_t seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--seconds") {
            seconds = std::strtod(argv[i + 1], nullptr);
        } else if (flag == "--seed") {
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else {
            std::cerr << "usage: room-fuzz [--seconds N] [--seed S]\n";
            return 2;
        }
    }
    room_fuzz::Mutator mutator(seed);
    room_fuzz::Tally tally;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int batch = 0; batch < 256; ++batch) {
            room_fuzz::Bytes input;
            switch (mutator.below(4)) {
                case 0:
                    input = mutator.random_bytes(64);
                    break;
                case 1:
                    input = mutator.welcome().encode();
                    break;
                default: {
                    input.resize(room::wire::kMaxMessageSize);
                    input.resize(*room::wire::encode(mutator.message(), input));
                    break;
                }
            }
            if (mutator.below(4) != 0) input = mutator.mutate(std::move(input));
            if (!room_fuzz::check_decoders(input, tally)) return 1;
        }
        if (!room_fuzz::check_handshake(mutator, tally)) return 1;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "room-fuzz: " << tally.inputs << " messages and " << tally.handshakes << " handshakes in "
              << elapsed << " s (seed " << seed << "): " << tally.decoded << " messages decoded, "
              << tally.packets_refused << " damaged transport packets refused; no rule broken\n";
    return 0;
}
