// settings-fuzz [--seconds N] [--seed S]: random and mutated settings texts
// (deep nesting among them) through the settings reader, the reader of
// outside JSON and the preferences' reader, and now and then from a file, a FIFO and a too-large file,
// for N seconds (default 60); prints how many inputs ran and exits non-zero
// at the first broken rule.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "checks.hpp"
#include "fuzz_support/timed_run.hpp"
#include "inputs.hpp"

int main(int argc, char** argv) {
    const auto args = fuzz_support::parse_run_args("settings-fuzz", argc, argv);
    if (!args) return 2;
    settings_fuzz::Inputs inputs(args->seed);
    settings_fuzz::Tally tally;
    std::string pattern = (std::filesystem::temp_directory_path() / "settings-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path folder = pattern;
    const auto elapsed = fuzz_support::run_for(args->seconds, [&] {
        for (int batch = 0; batch < 256; ++batch) {
            std::string text = inputs.next();
            bool accepted = false;
            if (!settings_fuzz::check(text, tally, accepted)) return false;
            // Once a batch, the same text where the program reads its files.
            if (batch == 0 && !settings_fuzz::check_file_places(text, accepted, folder, tally)) return false;
            if (accepted) inputs.remember(std::move(text));
        }
        return true;
    });
    std::filesystem::remove_all(folder);
    if (!elapsed) return 1;
    std::cout << "settings-fuzz: " << tally.inputs << " inputs in " << *elapsed << " s (seed " << args->seed
              << "): " << tally.accepted << " read, " << tally.refused << " refused with a positioned fault, "
              << tally.value_path << " also read as parsed values, " << tally.prefs_read
              << " read as preferences, " << tally.file_rounds
              << " also read as files, FIFOs and too-large files; no rule broken\n";
    return 0;
}
