// How the sound server's listing answers a poll: which source is the virtual
// microphone, and which of its recording streams count as readers. Pure
// functions of the listing, so they run without a server.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "controller/governor/readers.hpp"

namespace readers {

inline constexpr std::string_view virtual_mic_source = "vellumix_mic";

struct SourceRow {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    bool monitor = false;  // the monitor of a sink
};

struct StreamRow {
    std::uint32_t source = 0;  // index of the source it records from
    bool corked = false;
    std::string resample_method;
    bool peak_detect = false;  // pipewire-pulse marks level meters "resample.peaks"
    bool own_process = false;  // opened by this program
};

// The source named "vellumix_mic"; else the first source that is not a
// monitor whose description, ignoring case, contains "Vellumix Microphone" or
// is "vellumix_mic". None when there is no such source.
std::optional<std::uint32_t> find_virtual_mic(std::span<const SourceRow> sources);

// Whether a recording stream reads the source for an application: running
// (not corked), not a level meter (a peak-detect stream: PulseAudio
// resamples it by "peaks", pipewire-pulse gives it "resample.peaks"), and
// not one of this program's own streams.
bool counts_as_reader(const StreamRow& stream);

// Reading when some stream on `source` counts as a reader, Idle when none
// does, Unknown when there is no source.
ReaderPoll decide(std::optional<std::uint32_t> source, std::span<const StreamRow> streams);

}  // namespace readers
