/*
 * Picks the input and output devices, opens them with their converters and packs the result into a
 * Setup. RealDevices::open runs pick_device for the input and then the output, works out buffer
 * and target sizes, opens both streams and only then remembers which devices are the originals.
 * Later calls use that memory to find the same devices again or to settle for a fallback.
 * replaced_input_ is kept under its own mutex so that replaced_input_back can ask whether the
 * original microphone has returned. make_ready turns a Setup into latency and rate figures, and
 * OneShot gives out one prebuilt Setup a single time.
 */
#include "audio_engine/devices.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio_core/device_names.hpp"
#include "audio_io/path.hpp"
#include "audio_io/resample.hpp"
#include "vlmx/text.hpp"

namespace audio_engine::devices {
namespace {

using audio_io::AudioIoError;
using audio_io::device::AudioDevice;
using audio_io::device::Direction;
using audio_io::device::direction_text;

constexpr double kRate = audio_core::pipeline::kSampleRate;
constexpr double kDelayFigure = static_cast<double>(audio_io::resample::SincResampler::kSincLen);

// Negative values, zero and NaN all fail the comparison and give 0, because casting a negative
// double such as -3.0 to an unsigned type is undefined. The fraction is cut off, so callers that
// want rounding do it first.
std::uint64_t to_u64(double x) { return x > 0.0 ? static_cast<std::uint64_t>(x) : 0; }

// The server may have changed the device's format since it was listed, so
// its current default is asked for first.
bool accepted(const AudioDevice& device, std::uint32_t request) {
    // Zero is refused before the server is asked, so a range whose minimum is 0 cannot let it
    // through.
    if (request == 0) return false;
    auto fresh = audio_io::device::query_default_format(device);
    const std::optional<audio_io::device::DeviceFormat> format =
        fresh ? std::optional(std::move(*fresh)) : device.info.default_format;
    // An unknown buffer range counts as not accepted. Both ends of a known range are included:
    // with 64 to 512, a request for 512 passes and one for 513 does not.
    if (!format || !format->buffer_size) return false;
    const auto& range = *format->buffer_size;
    return request >= range.min && request <= range.max;
}

// The first listed input that is a real microphone: not one of our own
// devices, not a virtual loopback, not `skip_id` (monitors are never listed).
std::optional<AudioDevice> other_real_input(audio_io::host::AudioHost host,
                                            std::optional<std::string_view> skip_id) {
    auto listed = audio_io::device::enumerate(host, Direction::Input);
    // A failed listing looks the same to the caller as a listing without a real microphone, so
    // pick_device reports a missing default device in both cases.
    if (!listed) return std::nullopt;
    for (AudioDevice& device : *listed) {
        if (skip_id && device.info.id == *skip_id) continue;
        if (audio_core::device_names::is_own_input(device.info.id, device.info.name)) continue;
        if (audio_core::device_names::looks_virtual(vlmx::to_lower(device.info.name))) continue;
        return std::move(device);
    }
    return std::nullopt;
}

// Meant for an input that the configuration names. When the system default is one of our own
// devices, pick_device adds a note and looks for another microphone instead of failing at once.
AudioIoError own_device_refused(std::string_view name) {
    return AudioIoError::invalid_config(
        fmt::format("the input \"{}\" is Vellumix's own device: capturing it would play the output back "
                    "into itself (allow feedback to use it)",
                    name));
}

}  // namespace

Ready make_ready(const Setup& setup, std::uint64_t hop, std::uint64_t pipeline_latency) {
    Ready r;
    r.input_info = setup.input_info;
    r.output_info = setup.output_info;
    r.input_stats = setup.input.stats();
    r.output_stats = setup.output.stats();
    r.hop = hop;
    const std::uint32_t in_rate = setup.input.device_rate();
    const std::uint32_t out_rate = setup.output.device_rate();
    // The delay is half the sinc length in device frames, scaled to the pipeline rate. A device at
    // half of kRate doubles it, giving kSincLen pipeline samples, and a device at kRate gives half
    // of kSincLen. A bypassed converter adds nothing, and the lower bound of 1 avoids a division
    // by zero when the rate is 0.
    r.input_resampler_delay =
        setup.input.bypass()
            ? 0
            : to_u64(std::trunc(kRate / std::max<std::uint32_t>(in_rate, 1) * kDelayFigure * 0.5));
    r.pipeline_latency = pipeline_latency;
    r.output_latency = setup.output.latency_samples();
    const double target = static_cast<double>(setup.output.target_fill());
    // The target fill is counted in frames at the device rate, so it is converted before it is
    // compared with the latency. If kRate is 48000, a fill of 441 frames at 44100 Hz becomes 480
    // samples, and a latency of 600 leaves 120 for the resampler. The check on the next line keeps
    // the unsigned subtraction from wrapping when the target part is the larger.
    const auto target_part = to_u64(std::round(target * kRate / std::max<std::uint32_t>(out_rate, 1)));
    r.output_resampler_delay = r.output_latency > target_part ? r.output_latency - target_part : 0;
    r.input_rate = in_rate;
    r.output_rate = out_rate;
    r.input_buffer_frames = setup.input_buffer_frames;
    r.output_buffer_frames = setup.output_buffer_frames;
    return r;
}

// Tries the configured device, or the default when none is set, as long as no original is known or
// the caller asks for Configured. Otherwise it looks for the original by id, then by name, and
// goes on to a fallback unless the pick is OriginalOnly. noted and notes belong to the caller and
// carry over from one call to the next.
std::expected<Picked, AudioIoError> pick_device(audio_io::host::AudioHost host, Direction direction,
                                                DevicePick pick, const std::optional<std::string>& configured,
                                                const std::optional<DeviceRef>& original, bool allow_feedback,
                                                std::vector<std::string>& noted,
                                                std::vector<std::string>& notes) {
    using audio_io::device::find_device_on;
    // Just inputs can be refused, since an output cannot capture our own sound, and allow_feedback
    // switches the check off.
    const auto refused = [&](const AudioDevice& device) {
        return direction == Direction::Input && !allow_feedback &&
               audio_core::device_names::is_own_input(device.info.id, device.info.name);
    };
    // The device name is the key, not the text, so repeated attempts during a long outage add one
    // note per device. The loudspeaker note further down shares the same list of names.
    const auto note_once = [&](const std::string& name, std::string text) {
        if (std::find(noted.begin(), noted.end(), name) != noted.end()) return;
        noted.push_back(name);
        notes.push_back(std::move(text));
    };
    // The system default when it is not one of our own devices; else the
    // first other real microphone in the server's order.
    const auto default_or_other =
        [&](std::optional<std::string_view> skip_id) -> std::expected<Picked, AudioIoError> {
        auto found = find_device_on(host, direction, std::nullopt);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!refused(*found)) return Picked{std::move(*found)};
        note_once(found->info.name,
                  fmt::format("not capturing the system default input \"{}\": it is Vellumix's own device, "
                              "which would play the output back into itself",
                              found->info.name));
        auto other = other_real_input(host, skip_id);
        if (!other) return std::unexpected(AudioIoError::no_default_device(direction_text(direction)));
        return Picked{.device = std::move(*other), .instead_of_default = true};
    };

    // Without a remembered original there is nothing to look for, so each kind of pick is then
    // handled like Configured. That is the case until an open has succeeded.
    if (pick == DevicePick::Configured || !original) {
        // A name made up of white space counts as not set and leads to the default. Any other name
        // is passed on untrimmed.
        const bool blank = !configured || vlmx::trim_white_space(*configured).empty();
        if (blank) {
            return default_or_other(std::nullopt);
        }
        auto found = find_device_on(host, direction, *configured);
        if (!found) return std::unexpected(std::move(found.error()));
        if (refused(*found)) return std::unexpected(own_device_refused(found->info.name));
        return Picked{std::move(*found), false};
    }
    // The same lookup serves ids and names, so its answer counts only when the id is exactly that
    // of the original.
    if (auto by_id = find_device_on(host, direction, original->id); by_id && by_id->info.id == original->id) {
        return Picked{std::move(*by_id), false};
    }
    // A name that is part of another device's name ("Microphone") must not
    // find our own device while the original is away.
    auto by_name = find_device_on(host, direction, original->name);
    if (by_name && !refused(*by_name)) return Picked{std::move(*by_name), false};
    // This error about the missing original is what each later failure returns, so the caller
    // never sees the fallback's own error. When the name did match but the device was refused,
    // there is no lookup error to pass on and a no_match is built.
    AudioIoError kept = by_name ? AudioIoError::no_match(direction_text(direction), original->name)
                                : std::move(by_name.error());
    if (pick == DevicePick::OriginalOnly) return std::unexpected(std::move(kept));

    auto fallback = default_or_other(original->id);
    // skip_id applies just to the search for another microphone, so the system default may still
    // turn out to be the original itself. It is rejected here, because it would otherwise be
    // reported as a fallback for itself.
    if (!fallback || fallback->device.info.id == original->id) return std::unexpected(std::move(kept));
    if (direction == Direction::Output &&
        audio_core::device_names::is_loudspeaker_output(fallback->device.info.name)) {
        note_once(
            fallback->device.info.name,
            fmt::format("not falling back to the system default output \"{}\": it looks like a "
                        "loudspeaker, which would "
                        "play the processed microphone into the room (feedback, privacy); still waiting "
                        "for the original "
                        "output device",
                        fallback->device.info.name));
        return std::unexpected(std::move(kept));
    }
    fallback->fallback = true;
    return fallback;
}

std::expected<Setup, error::EngineError> RealDevices::open(std::uint64_t hop, DevicePick input_pick,
                                                           DevicePick output_pick) {
    using error::EngineError;
    auto in = pick_device(config_.host, Direction::Input, input_pick, config_.input_device, original_input_,
                          config_.allow_feedback, noted_, notes_);
    if (!in) return std::unexpected(EngineError::startup(in.error().message()));
    auto out = pick_device(config_.host, Direction::Output, output_pick, config_.output_device,
                           original_output_, config_.allow_feedback, noted_, notes_);
    if (!out) return std::unexpected(EngineError::startup(out.error().message()));

    const std::uint32_t in_request = config_.buffer_frames.value_or(256);
    const std::uint32_t out_request = config_.buffer_frames.value_or(128);
    const bool in_ok = accepted(in->device, in_request);
    const bool out_ok = accepted(out->device, out_request);
    // When the range check fails, 512 replaces the request in the target estimate and in the
    // Setup. The streams are still opened with the request itself.
    const std::uint32_t in_frames = in_ok ? in_request : 512;
    const std::uint32_t out_frames = out_ok ? out_request : 512;

    std::uint32_t out_rate = 48000;
    if (out->device.info.default_format && out->device.info.default_format->sample_rate > 0) {
        out_rate = out->device.info.default_format->sample_rate;
    }
    // One callback plus 3 ms, but at least 5 ms. At 48000 Hz, 128 frames last 2.67 ms and give
    // 5.67 ms, while 64 frames give 4.33 ms and are raised to 5. A configured target is taken as
    // it is.
    const float target = config_.output_target_fill_ms.value_or(
        std::max(static_cast<float>(out_frames) * 1000.0f / static_cast<float>(out_rate) + 3.0f, 5.0f));

    auto opened_in = audio_io::open_input(
        in->device,
        audio_io::InputConfig{audio_io::BufferRequest::fixed(in_request), hop, config_.input_ring_ms});
    if (!opened_in) return std::unexpected(EngineError::startup(opened_in.error().message()));
    auto opened_out = audio_io::open_output(
        out->device, audio_io::OutputConfig{audio_io::BufferRequest::fixed(out_request), hop,
                                            config_.output_drift, config_.output_ring_ms, target});
    if (!opened_out) return std::unexpected(EngineError::startup(opened_out.error().message()));
    // A server that serves longer callbacks than asked for (its own floor)
    // gets the target those callbacks need from the start, rather than a
    // raise with inserted silence and a warning once they arrive.
    float target_ms = target;
    if (!config_.output_target_fill_ms) {
        const std::uint32_t granted = opened_out->stream.granted_callback_frames();
        if (granted > out_frames) {
            const float wanted = std::max(static_cast<float>(granted) * 1000.0f /
                                                  static_cast<float>(opened_out->converter.device_rate()) +
                                              3.0f,
                                          5.0f);
            // The figure is read back from the converter, so target_ms tells the fill it really
            // uses. If it does not raise the target, the earlier estimate stays. A grant of 1024
            // frames at 48000 Hz asks for 24.33 ms.
            if (opened_out->converter.raise_target_fill_ms(wanted))
                target_ms = static_cast<float>(static_cast<double>(opened_out->converter.target_fill()) *
                                               1000.0 / opened_out->converter.device_rate());
        }
    }

    // Reached after both streams have opened, so a failed attempt leaves the remembered originals
    // as they were. A fallback does not overwrite them either.
    if (!in->fallback) original_input_ = DeviceRef{in->device.info.id, in->device.info.name};
    {
        std::lock_guard lock(replaced_mutex_);
        replaced_input_ = in->fallback ? original_input_ : std::nullopt;
    }
    if (!out->fallback) original_output_ = DeviceRef{out->device.info.id, out->device.info.name};

    const auto& in_info = opened_in->stream.info();
    const auto& out_info = opened_out->stream.info();
    // Rate and channels are copied out of the stream info here, before the return statement moves
    // the streams away. An empty buffer size means that the request was not known to fit the
    // device's range.
    DeviceSide in_side{in->device.info.name, in_ok ? std::optional(in_request) : std::nullopt,
                       in_info.sample_rate, in_info.channels};
    DeviceSide out_side{out->device.info.name, out_ok ? std::optional(out_request) : std::nullopt,
                        out_info.sample_rate, out_info.channels};
    // The last two values say whether either side runs on a fallback, and whether the fallback
    // input is another microphone chosen in place of the system default.
    return Setup{std::move(opened_in->converter),
                 std::move(opened_out->converter),
                 std::move(in_side),
                 std::move(out_side),
                 Streams{std::move(opened_in->stream), std::move(opened_out->stream)},
                 in_frames,
                 out_frames,
                 target_ms,
                 in->fallback || out->fallback,
                 in->fallback && in->instead_of_default};
}

std::optional<std::string> RealDevices::replaced_input_back() {
    std::optional<DeviceRef> replaced;
    {
        // The reference is copied and the lock released before the device lookup, so open never
        // waits on this mutex for the length of a device query.
        std::lock_guard lock(replaced_mutex_);
        replaced = replaced_input_;
    }
    if (!replaced) return std::nullopt;
    auto found = audio_io::device::find_device_on(config_.host, Direction::Input, replaced->id);
    // Only an exact id counts as the return of the original. pick_device would also accept a match
    // by name.
    if (!found || found->info.id != replaced->id) return std::nullopt;
    return found->info.name;
}

std::expected<Setup, error::EngineError> OneShot::open(std::uint64_t, DevicePick, DevicePick) {
    if (!setup_) return std::unexpected(error::EngineError::startup("simulated devices cannot be reopened"));
    Setup s = std::move(*setup_);
    // Moving out of *setup_ does not empty setup_ itself, so this reset is what makes the next
    // call fail.
    setup_.reset();
    return s;
}

}  // namespace audio_engine::devices
