// Runs a file through the voice chain, as the chain-wav command does.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain_wav/options.hpp"

namespace chain_wav {

// Where a streamed run takes its input and puts its output. read() fills up
// to the span's size and answers how many samples it gave (0 at the end).
struct ChainStreams {
    std::function<std::expected<std::size_t, std::string>(std::span<float>)> read;
    std::function<std::expected<void, std::string>(std::span<const float>)> write;
};

struct ChainError {
    enum class Step : std::uint8_t { Setup, Read, Write };
    Step step;
    std::string text;
};

struct ChainSummary {
    nlohmann::json summary;
    // The suppressor's error when it ended failed (the output then carries
    // the unsuppressed voice, as the chain's fallback does).
    std::optional<std::string> suppressor_failure;
};

// Builds the pipeline from the options and streams `samples` input samples
// through it hop by hop; the output is lined up with the input and as long.
// Memory stays the same whatever the length (unless every hop's report is kept).
std::expected<ChainSummary, ChainError> run_chain_streaming(const Options& options, std::uint64_t samples,
                                                            const ChainStreams& streams);

struct ChainResult {
    std::vector<float> output;  // as long as the input, lined up with it
    nlohmann::json summary;
    std::optional<std::string> suppressor_failure;
};

// The same over samples in memory.
std::expected<ChainResult, std::string> run_chain(const Options& options, std::span<const float> input);

// The whole command: exit status 0 on success, 2 on bad arguments or input,
// 1 when an output cannot be written or the suppressor ended failed. Errors
// are one line on `err`.
int run_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace chain_wav
