// speech-quality: prints the table of speech-quality figures of chain-wav
// with the given options over the standard mixtures.
//   speech-quality --chain-wav PATH [--scratch DIR] -- CHAIN-WAV-OPTIONS...
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "speech_quality/harness.hpp"

// Errors go to stderr and only the table to stdout, so the table can be redirected on its own. A
// bad command line returns 2; a failure while building the corpus or evaluating the tool returns
// 1.
int main(int argc, char** argv) {
    std::filesystem::path tool;
    std::filesystem::path scratch = std::filesystem::temp_directory_path() / "speech-quality";
    std::vector<std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chain-wav" && i + 1 < argc) {
            tool = argv[++i];
        } else if (arg == "--scratch" && i + 1 < argc) {
            scratch = argv[++i];
        } else if (arg == "--") {
            // Everything after the bare -- goes to the tool unread, so an option there may share
            // its name with one parsed above.
            options.assign(argv + i + 1, argv + argc);
            break;
        } else {
            // A flag given last, with no value after it, also ends up here, because both branches
            // above need a following argument.
            fmt::print(stderr,
                       "usage: speech-quality --chain-wav PATH [--scratch DIR] -- CHAIN-WAV-OPTIONS...\n");
            return 2;
        }
    }
    if (tool.empty()) {
        fmt::print(stderr, "speech-quality: --chain-wav is required\n");
        return 2;
    }
    auto corpus = speech_quality::build_corpus(scratch);
    if (!corpus) {
        fmt::print(stderr, "speech-quality: {}\n", corpus.error());
        return 1;
    }
    auto rows = speech_quality::evaluate(*corpus, speech_quality::chain_wav(tool, options), scratch);
    if (!rows) {
        fmt::print(stderr, "speech-quality: {}\n", rows.error());
        return 1;
    }
    fmt::print("{}", speech_quality::format_table(*rows));
    return 0;
}
