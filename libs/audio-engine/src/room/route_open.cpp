/*
 * Opens the two devices that speaker tiles need: the input that carries the meeting audio and the
 * speaker that plays the room. RealRoute::open() finds and checks both devices before it opens any
 * stream, then works out a fill target for the speaker and returns the streams with their
 * converters. Each failure comes back as a message meant for the user.
 */
#include <fmt/format.h>

#include <algorithm>

#include "audio_engine/room/route.hpp"
#include "audio_io/path.hpp"
#include "vlmx/text.hpp"

namespace audio_engine::room::route {
namespace {

using audio_io::device::Direction;

// The first size is requested when none is configured. The second is assumed for the fill target
// when the device gives no range or the request lies outside it.
constexpr std::uint32_t kDefaultBufferFrames = 256;
constexpr std::uint32_t kUnknownBufferFrames = 512;

// Accepts the bare UID or an id that ends in a colon and the UID. For the UID "abc", "host:abc"
// matches but "xabc" does not. The length test keeps the index in range.
bool has_uid(const audio_io::device::DeviceInfo& device, std::string_view uid) {
    const std::string_view id = device.id;
    return id == uid ||
           (id.size() > uid.size() && id.ends_with(uid) && id[id.size() - uid.size() - 1] == ':');
}

}  // namespace

// Searches all devices by UID before trying names, so a UID match wins even over a name match
// earlier in the list.
std::optional<std::size_t> find_speaker_return(std::span<const audio_io::device::DeviceInfo> inputs) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (has_uid(inputs[i], kSpeakerReturnUid)) return i;
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].name == kMeetingAudioName) return i;
    }
    return std::nullopt;
}

float speaker_fill_target_ms(std::uint32_t frames, std::uint32_t rate,
                             std::optional<audio_io::device::BufferSizeRange> range) {
    const bool accepted = range && frames >= range->min && frames <= range->max;
    const std::uint32_t buffer = accepted ? frames : kUnknownBufferFrames;
    const float ms =
        1000.0f * static_cast<float>(buffer) / static_cast<float>(std::max<std::uint32_t>(rate, 1));
    return std::max(ms + 3.0f, 5.0f);
}

std::expected<OpenedRoute, std::string> RealRoute::open(std::size_t hop) {
    const std::uint32_t frames = buffer_frames.value_or(kDefaultBufferFrames);

    auto listed = audio_io::device::enumerate(host, Direction::Input);
    if (!listed) return std::unexpected(listed.error().message());
    std::optional<audio_io::device::AudioDevice> meeting;
    // Trimmed, so a name made only of blanks counts as not set and leads to the automatic search.
    const std::string_view wanted =
        meeting_device ? vlmx::trim_white_space(*meeting_device) : std::string_view();
    if (!wanted.empty()) {
        auto found = audio_io::device::find_device_on(host, Direction::Input, wanted);
        if (!found)
            return std::unexpected(
                fmt::format("Could not find the meeting-audio device: {}.", found.error().message()));
        meeting = std::move(*found);
    } else {
        // Built in the same order as `listed`, so the index found here also picks the device
        // there.
        std::vector<audio_io::device::DeviceInfo> infos;
        infos.reserve(listed->size());
        for (const auto& device : *listed) infos.push_back(device.info);
        const auto index = find_speaker_return(infos);
        if (!index) {
            return std::unexpected(
                fmt::format("The meeting-audio device (\"{}\") was not found. Make the speaker pair "
                            "(setup-virtual-mic.sh --speaker) to use speaker tiles.",
                            kSpeakerReturnName));
        }
        meeting = std::move((*listed)[*index]);
    }

    // Stays empty when no speaker is configured, leaving the choice to find_device_on().
    std::optional<std::string_view> speaker_query;
    if (speaker_device) speaker_query = *speaker_device;
    auto speaker = audio_io::device::find_device_on(host, Direction::Output, speaker_query);
    if (!speaker) {
        return std::unexpected(
            fmt::format("Could not find the speaker for the room playback: {}.", speaker.error().message()));
    }
    // Lowercased first, so the match ignores case. The check comes before any stream is opened.
    if (vlmx::to_lower(speaker->info.name).find("vellumix") != std::string::npos) {
        return std::unexpected(
            fmt::format("The speaker for the room playback is \"{}\", a Vellumix device. Choose a "
                        "real speaker or headphones, or the meeting audio would loop.",
                        speaker->info.name));
    }

    // The format the device reports now is preferred, then the one from its listing. If neither
    // gives a usable rate, 48000 Hz is assumed, which here affects only the fill target.
    auto format = audio_io::device::query_default_format(*speaker);
    std::optional<audio_io::device::DeviceFormat> known =
        format ? std::optional(*format) : speaker->info.default_format;
    const std::uint32_t rate = known && known->sample_rate > 0 ? known->sample_rate : 48000;
    const float fill_ms = speaker_fill_target_ms(frames, rate, known ? known->buffer_size : std::nullopt);

    auto input = audio_io::open_input(
        *meeting, audio_io::InputConfig{audio_io::BufferRequest::fixed(frames), hop, input_ring_ms});
    if (!input) {
        return std::unexpected(
            fmt::format("Could not open the meeting-audio device: {}.", input.error().message()));
    }
    // Uses the same buffer and hop sizes as the input. If this fails, the input opened above is
    // closed as its local result goes out of scope.
    auto output = audio_io::open_output(
        *speaker,
        audio_io::OutputConfig{audio_io::BufferRequest::fixed(frames), hop, drift, output_ring_ms, fill_ms});
    if (!output) {
        return std::unexpected(
            fmt::format("Could not open the speaker for the room playback: {}.", output.error().message()));
    }
    return OpenedRoute{std::move(input->stream),
                       std::move(input->converter),
                       std::move(output->stream),
                       std::move(output->converter),
                       meeting->info.name,
                       speaker->info.name,
                       {}};
}

}  // namespace audio_engine::room::route
