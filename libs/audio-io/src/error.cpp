/*
 * Renders each kind of audio error as one line of text for the user. The text is made on demand
 * from the fields stored in the active alternative.
 */
#include "audio_io/error.hpp"

#include <vlmx/overload.hpp>

#include <vlmx/text.hpp>

namespace audio_io::error {
namespace {

// Quotes each candidate, so that commas or spaces inside a device name do not blur where one entry
// ends. An empty list gives "[]".
std::string candidate_list(const std::vector<std::string>& candidates) {
    std::string out = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) out += ", ";
        out += vlmx::quoted(candidates[i]);
    }
    out += "]";
    return out;
}

}  // namespace

// There is no catch-all handler, so a new alternative in the variant fails to compile until it
// gets a message here.
std::string AudioIoError::message() const {
    return std::visit(
        vlmx::Overload{
            [](const NoDefaultDevice& e) {
                return fmt::format("no default {} device available", e.direction);
            },
            [](const NoMatch& e) {
                return fmt::format("no {} device matches {}", e.direction, vlmx::quoted(e.query));
            },
            [](const Ambiguous& e) {
                return fmt::format("{} device query {} is ambiguous; candidates: {}", e.direction,
                                   vlmx::quoted(e.query), candidate_list(e.candidates));
            },
            [](const UnsupportedSampleFormat& e) {
                return fmt::format("unsupported sample format {}", e.format);
            },
            [](const InvalidConfig& e) { return fmt::format("invalid configuration: {}", e.message); },
            [](const Resampler& e) { return fmt::format("resampler error: {}", e.message); },
            [](const Backend& e) { return fmt::format("audio backend error: {}", e.message); },
        },
        kind_);
}

}  // namespace audio_io::error
