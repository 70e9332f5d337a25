// What must hold for any input the reader gets; a broken rule stops the run
// with the input that broke it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace settings_fuzz {

struct Tally {
    std::uint64_t inputs = 0;
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;
    std::uint64_t value_path = 0;  // inputs also read as a parsed value
};

// Reads `text` both ways and checks the results; returns false (after
// printing why) when a rule is broken. `accepted` tells whether the text
// reader took it.
bool check(std::string_view text, Tally& tally, bool& accepted);

}  // namespace settings_fuzz
