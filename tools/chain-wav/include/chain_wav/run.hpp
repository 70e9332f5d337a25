// Runs a file through the voice chain, as the chain-wav command does.
#pragma once
#include <expected>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain_wav/options.hpp"

namespace chain_wav {

struct ChainResult {
    std::vector<float> output;  // as long as the input, lined up with it
    nlohmann::json summary;
};

// Builds the pipeline from the options and processes `input` hop by hop.
std::expected<ChainResult, std::string> run_chain(const Options& options, std::span<const float> input);

// The whole command: exit status 0 on success, 2 on bad arguments or input,
// 1 when the output cannot be written. Errors are one line on `err`.
int run_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace chain_wav
