/*
 * Finds the virtual microphone among the sound sources and judges whether a stream is really
 * recording from it. The index found by the search is what the decision compares streams against.
 * With no source the answer is Unknown rather than Idle, so a caller can tell a missing microphone
 * from an unused one.
 */
#include "controller/governor/readers_rules.hpp"

#include "vlmx/text.hpp"

namespace readers {

std::optional<std::uint32_t> find_virtual_mic(std::span<const SourceRow> sources) {
    for (const SourceRow& source : sources) {
        if (source.name == virtual_mic_source) return source.index;
    }
    static const std::string described = vlmx::to_lower("Vellumix Microphone");
    // Reached only when no source has the exact name. Monitors are skipped in this looser pass,
    // though not in the first.
    for (const SourceRow& source : sources) {
        if (source.monitor) continue;
        const std::string lower = vlmx::to_lower(source.description);
        if (lower.find(described) != std::string::npos || lower == virtual_mic_source) return source.index;
    }
    return std::nullopt;
}

bool counts_as_reader(const StreamRow& stream) {
    return !stream.corked && !stream.peak_detect && stream.resample_method != "peaks" && !stream.own_process;
}

ReaderPoll decide(std::optional<std::uint32_t> source, std::span<const StreamRow> streams) {
    if (!source) return ReaderPoll::Unknown;
    for (const StreamRow& stream : streams) {
        if (stream.source == *source && counts_as_reader(stream)) return ReaderPoll::Reading;
    }
    return ReaderPoll::Idle;
}

}  // namespace readers
