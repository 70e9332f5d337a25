/*
 * Records an output's monitor into the reference ring, and starts over whenever the output ends or
 * the followed default changes. Each round of run resolves the target to a device, opens a monitor
 * on it and then polls until there is a reason to rebuild or stop. Blocks arrive through Receiver,
 * which writes them to the one sink that lasts across all rounds. Failures are put in the shared
 * status and tried again after a pause, so only the stop flag or an exception ends the loop.
 */
#include "pipewire/run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "audio_core/pipeline/sample_rate.hpp"
#include "audio_io/device.hpp"
#include "audio_io/monitor_capture.hpp"
#include "own_outputs.hpp"
#include "system_audio_capture/capture.hpp"
#include "vlmx/log.hpp"
#include "vlmx/text.hpp"
#include "watch.hpp"

namespace system_audio_capture::pipewire {
namespace {

using audio_io::device::AudioDevice;
using audio_io::device::Direction;
using status::CaptureState;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "system_audio_capture::pipewire";
using watch::kCheckEvery;
using watch::kFailurePause;
using watch::kWatchStep;
using watch::nap;
constexpr std::uint32_t kRate = audio_core::pipeline::kSampleRate;
constexpr std::uint32_t kDefaultBuffer = 256;

struct Resolved {
    AudioDevice device;
    std::string source;
    std::optional<std::string> followed;  // the default output's id the capture follows
};

std::expected<std::vector<AudioDevice>, std::string> outputs() {
    auto listed = audio_io::device::enumerate(audio_io::host::AudioHost::PipeWire, Direction::Output);
    if (!listed)
        return std::unexpected(fmt::format("cannot reach the sound server: {}", listed.error().message()));
    return std::move(*listed);
}

// Gives no value both when the listing fails and when no output is marked as default; the caller
// cannot tell the two apart.
std::optional<std::string> default_output_id() {
    auto listed = outputs();
    if (!listed) return std::nullopt;
    for (const auto& d : *listed) {
        if (d.info.is_default) return d.info.id;
    }
    return std::nullopt;
}

// The name a device has on the server: its id without the host's prefix.
std::string_view server_name(const AudioDevice& device) {
    const std::string_view id = device.info.id;
    // Only the first colon splits the id, so "a:b:c" gives "b:c"; an id with no colon is used
    // whole.
    const auto colon = id.find(':');
    return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

// Lists the outputs afresh on each call, so a retry sees devices that have appeared since. The
// chosen pointer refers into that list, which is why the device is copied into the result.
std::expected<Resolved, std::string> resolve(const status::CaptureConfig& config) {
    auto listed = outputs();
    if (!listed) return std::unexpected(listed.error());
    const AudioDevice* chosen = nullptr;
    bool follows_default = true;
    std::string source = "System audio mix (all processes)";
    if (const auto* device = std::get_if<status::target::OutputDevice>(&config.target);
        device && device->name) {
        follows_default = false;
        const std::string wanted = vlmx::to_lower(*device->name);
        for (const auto& d : *listed) {
            // The match ignores case and accepts part of a name: "usb" finds "USB Headset". The
            // first device that fits wins, so the listing order decides between several.
            if (vlmx::to_lower(d.info.name).find(wanted) != std::string::npos ||
                vlmx::to_lower(server_name(d)).find(wanted) != std::string::npos) {
                chosen = &d;
                break;
            }
        }
        if (!chosen)
            return std::unexpected(fmt::format("no output device matches {}", vlmx::quoted(*device->name)));
    } else {
        for (const auto& d : *listed) {
            if (d.info.is_default) chosen = &d;
        }
        if (!chosen) return std::unexpected(std::string("there is no default output device"));
    }
    const std::string_view name = server_name(*chosen);
    // A name equal to the id says nothing more than the id, so it counts as no description and the
    // refusal then shows the server name.
    const std::string_view description =
        chosen->info.name == chosen->info.id ? std::string_view{} : chosen->info.name;
    // Checked for a default output as well as a named one. An excluded default is an error, not a
    // cue to choose another device.
    if (is_excluded_output(name, description, config.exclude_devices))
        return std::unexpected(excluded_message(name, description));
    if (!std::holds_alternative<status::target::SystemMix>(config.target)) source = chosen->info.name;
    Resolved r{*chosen, std::move(source), std::nullopt};
    // Only a target without a device name follows the default. A named device leaves this empty,
    // and a change of default does not disturb it.
    if (follows_default) r.followed = chosen->info.id;
    return r;
}

// Hands the monitor's blocks to the reference ring, in the data loop.
class Receiver final : public audio_io::monitor::BlockReceiver {
public:
    explicit Receiver(ring::ReferenceSink& sink) : sink_(sink) {}
    void on_block(std::uint64_t captured_ns, std::span<const float> mono) noexcept override {
        sink_.push_block(captured_ns, mono);
    }
    // Only raises a flag, and the watch loop in run does the teardown; the capture is thus not
    // destroyed from inside its own callback. The release store pairs with the acquire load in
    // ended.
    void on_ended(std::string_view) noexcept override { ended_.store(true, std::memory_order_release); }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    ring::ReferenceSink& sink_;
    std::atomic<bool> ended_{false};
};

}  // namespace

void run(status::CaptureConfig config, ring::ReferenceSink sink_in, std::shared_ptr<ring::Shared> shared,
         const std::atomic<bool>& stop) {
    constexpr auto relaxed = std::memory_order_relaxed;
    // Declared outside the loop because the receivers refer to it by reference, one after another.
    // It must outlive every capture that can still deliver a block.
    ring::ReferenceSink sink(std::move(sink_in));
    shared->update_meta(ring::meta_change::SystemSession{kPipeWireBackend, config.exclude_devices});
    // There is no permission system for recording a monitor on Linux.
    shared->permission.store(static_cast<std::uint8_t>(status::PermissionState::Granted), relaxed);
    const auto fail = [&](std::string message) {
        shared->update_meta(ring::meta_change::ReplaceMessage{std::move(message)});
        shared->set_state(CaptureState::Failed);
    };

    bool ran_before = false;
    while (!stop.load()) {
        auto resolved = resolve(config);
        if (!resolved) {
            fail(resolved.error());
            if (!nap(kFailurePause, stop)) break;
            continue;
        }
        shared->set_state(CaptureState::Starting);
        // Marks the gap between the old recording and the next. Attempts that fail before the
        // first success set no mark, since no capture has run yet.
        if (ran_before) sink.set_discontinuity();
        // Declared before the capture objects, so that on any way out of this scope they are
        // destroyed first and the receiver they call is still there.
        Receiver receiver(sink);
        auto opened = audio_io::monitor::MonitorCapture::open(resolved->device, receiver,
                                                              config.buffer_frames.value_or(kDefaultBuffer));
        std::optional<audio_io::monitor::MonitorCapture> capture;
        // Starts out as an error so that one check below covers both steps: a failed open leaves
        // its own error here, and a successful one has the placeholder replaced by the result of
        // start.
        std::expected<void, audio_io::AudioIoError> started = std::unexpected(
            opened ? audio_io::AudioIoError::backend("not started") : std::move(opened.error()));
        if (opened) {
            capture.emplace(std::move(*opened));
            started = capture->start();
        }
        if (!started) {
            capture.reset();
            vlmx::log::warn(kLog, "system audio tap failed: {}", started.error().message());
            fail(started.error().message());
            if (!nap(kFailurePause, stop)) break;
            continue;
        }
        ran_before = true;
        shared->sample_rate.store(kRate, relaxed);
        shared->channels.store(1, relaxed);
        shared->input_latency_ns.store(capture->latency_ns(), relaxed);
        // The output's own delay is not read here; the echo canceller's delay
        // estimate covers it.
        shared->output_latency_ns.store(0, relaxed);
        // Takes the size the capture reports, not the one requested in open.
        shared->buffer_frames.store(capture->buffer_frames(), relaxed);
        shared->own_process_excluded.store(false, relaxed);
        shared->update_meta(ring::meta_change::SetSource{resolved->source});
        shared->update_meta(ring::meta_change::ReplaceMessage{
            config.exclude_self ? "the sound server cannot leave our own process out of a monitor; it is "
                                  "captured if it plays to this output"
                                : ""});
        shared->set_state(CaptureState::Running);

        std::optional<std::string> reason;
        bool stopped = false;
        auto last_check = Clock::now();
        while (!reason) {
            if (!nap(kWatchStep, stop)) {
                stopped = true;
                break;
            }
            if (receiver.ended()) reason = "the output device went away";
            if (!reason && Clock::now() - last_check >= kCheckEvery) {
                // A listing that fails or has no default also differs from the followed id and
                // forces a rebuild. The next resolve then either succeeds or reports the error.
                if (resolved->followed && default_output_id() != resolved->followed)
                    reason = "the default output device changed";
                shared->input_latency_ns.store(capture->latency_ns(), relaxed);
                // Taken after the check, so time spent asking the server does not shorten the
                // interval to the next one.
                last_check = Clock::now();
            }
        }
        // The stream ends before the receiver and the sink it writes to.
        capture.reset();
        // A stop leaves before the rebuild is counted, so the counter covers only captures that
        // ended for another reason.
        if (stopped) break;
        vlmx::log::info(kLog, "system audio tap rebuilt: {}", *reason);
        shared->rebuilds.fetch_add(1, relaxed);
    }
    shared->set_state(CaptureState::Stopped);
}

}  // namespace system_audio_capture::pipewire
