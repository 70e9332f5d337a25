/*
 * Picks the built-in microphone from a snapshot and looks for a reader with the same source index
 * that is neither paused nor our own. A failed query and a missing microphone both give Unknown,
 * so neither passes for an unused microphone.
 */
#include "virtual_mic/rawmic.hpp"

#include <algorithm>

namespace virtual_mic::rawmic {

const SourceFacts* find_builtin(std::span<const SourceFacts> sources) {
    for (const SourceFacts& source : sources) {
        if (source.is_monitor) continue;
        // A PCI sound card counts without a form factor; a USB one must say "internal".
        if (source.form_factor == "internal" || (source.api == "alsa" && source.bus == "pci")) return &source;
    }
    return nullptr;
}

RawMicCheck decide(const SourceSnapshot& snapshot) {
    const SourceFacts* builtin = find_builtin(snapshot.sources);
    if (builtin == nullptr) return RawMicCheck::Unknown;
    const bool used =
        std::any_of(snapshot.readers.begin(), snapshot.readers.end(), [&](const ReaderFacts& reader) {
            return reader.source == builtin->index && !reader.corked && !reader.own_process;
        });
    return used ? RawMicCheck::Running : RawMicCheck::NotRunning;
}

namespace platform {

RawMicCheck builtin_running_somewhere() {
    const auto snapshot = query_sources();
    return snapshot ? decide(*snapshot) : RawMicCheck::Unknown;
}

}  // namespace platform

}  // namespace virtual_mic::rawmic
