// The command line and the time-bounded loop of the fuzzing tools:
// "<tool> [--seconds N] [--seed S]", then batches until the time is up.
#pragma once

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>

namespace fuzz_support {

// Reads `text` into `out` when all of it is one number of out's type (no
// sign where the type has none, nothing before or after).
template <class Number>
bool read_whole(std::string_view text, Number& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

struct RunArgs {
    double seconds = 60.0;
    std::uint64_t seed = 1;
};

// Reads the flags; a flag without its value, an unknown flag or a value that
// is not a whole number of the right kind prints the usage line and gives
// nothing.
inline std::optional<RunArgs> parse_run_args(std::string_view tool, int argc, char** argv) {
    RunArgs args;
    const auto usage = [&] {
        std::cerr << "usage: " << tool << " [--seconds N] [--seed S]\n";
        return std::nullopt;
    };
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string_view value = argv[i + 1];
        if (flag == "--seconds") {
            if (!read_whole(value, args.seconds) || !std::isfinite(args.seconds) || args.seconds < 0)
                return usage();
        } else if (flag == "--seed") {
            if (!read_whole(value, args.seed)) return usage();
        } else {
            return usage();
        }
    }
    return args;
}

// Calls batch() until `seconds` have passed; gives the seconds it ran, or
// nothing as soon as a batch reports a broken rule by returning false.
template <class Batch>
std::optional<double> run_for(double seconds, Batch&& batch) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!batch()) return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace fuzz_support
