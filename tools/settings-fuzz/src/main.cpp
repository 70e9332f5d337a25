// settings-fuzz [--seconds N] [--seed S]: random and mutated settings texts
// through the settings reader for N seconds (default 60); prints how many
// inputs ran and exits non-zero at the first broken rule.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "inputs.hpp"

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
            std::cerr << "usage: settings-fuzz [--seconds N] [--seed S]\n";
            return 2;
        }
    }
    settings_fuzz::Inputs inputs(seed);
    settings_fuzz::Tally tally;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int batch = 0; batch < 256; ++batch) {
            std::string text = inputs.next();
            bool accepted = false;
            if (!settings_fuzz::check(text, tally, accepted)) return 1;
            if (accepted) inputs.remember(std::move(text));
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "settings-fuzz: " << tally.inputs << " inputs in " << elapsed << " s (seed " << seed
              << "): " << tally.accepted << " read, " << tally.refused << " refused with a positioned fault, "
              << tally.value_path << " also read as parsed values; no rule broken\n";
    return 0;
}
