// What must hold for any input the reader gets; a broken rule stops the run
// with the input that broke it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace settings_fuzz {

struct Tally {
    std::uint64_t inputs = 0;
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;
    std::uint64_t value_path = 0;   // inputs also read as a parsed value
    std::uint64_t prefs_read = 0;   // inputs the preferences reader took
    std::uint64_t file_rounds = 0;  // texts also read as a file, a FIFO and a too-large file
};

// Reads `text` both ways as settings and as the preferences' text and
// checks the results; returns false (after printing why) when a rule is
// broken. `accepted` tells whether the text
// reader took it.
bool check(std::string_view text, Tally& tally, bool& accepted);

// Reads `text` as settings.json and as a preset in `folder`, then puts a FIFO
// and a file over the size bound in each place: the file reads as the text
// did, and the others are refused at once.
bool check_file_places(std::string_view text, bool accepted, const std::filesystem::path& folder,
                       Tally& tally);

}  // namespace settings_fuzz
