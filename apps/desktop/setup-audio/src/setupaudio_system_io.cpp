/*
 * Connects the setup guide to the real audio devices. An open call first picks a device, by exact
 * id, by system default or by recognising the app's own microphone, then opens and starts its
 * stream, and only then wraps it in a source or sink. Failures of these steps come back as
 * sentences for the user. From then on frames pass through the converter inside the opened device,
 * which the wrapper owns.
 */
#include "setup_audio/setupaudio_system_io.hpp"

#include <fmt/format.h>

#include <thread>

#include "audio_io/device.hpp"
#include "audio_io/path.hpp"

namespace setupaudio {

namespace {

using audio_io::device::AudioDevice;
using audio_io::device::Direction;
using Clock = std::chrono::steady_clock;

constexpr auto kHost = audio_io::host::AudioHost::Auto;
constexpr std::string_view kOwnMicUid = "com.vellumix.mic";
constexpr std::string_view kOwnMicName = "Vellumix Microphone";

// Folds only A to Z, so the result doesn't depend on the locale; bytes outside that range, such as
// those of UTF-8 letters, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Texts for the two ways a lookup fails: the id is not in the list, or the device layer reports an
// error. The second is a run-time format pattern, so a mistake in its braces shows up only when
// that error occurs.
struct Lookup {
    std::string_view not_found;
    std::string_view other;  // "{}" for the device layer's text
};

// The device with exactly that id, or the system default without one. A
// query by id never falls back to a name or a part of one.
std::expected<AudioDevice, std::string> find(Direction direction, const std::optional<std::string>& id,
                                             const Lookup& texts) {
    if (!id) {
        auto found = audio_io::device::find_device_on(kHost, direction, std::nullopt);
        if (!found) return std::unexpected(fmt::format(fmt::runtime(texts.other), found.error().message()));
        return std::move(*found);
    }
    auto listed = audio_io::device::enumerate(kHost, direction);
    if (!listed) return std::unexpected(fmt::format(fmt::runtime(texts.other), listed.error().message()));
    for (auto& device : *listed) {
        if (device.info.id == *id) return std::move(device);
    }
    return std::unexpected(std::string(texts.not_found));
}

class RealSource final : public FrameSource {
public:
    explicit RealSource(audio_io::OpenedInput opened) : opened_(std::move(opened)) {}
    bool next_frame(std::span<float> frame) override { return opened_.converter.next_frame(frame); }

private:
    // Held whole, because it carries the running stream as well as the converter that next_frame
    // reads.
    audio_io::OpenedInput opened_;
};

class RealSink final : public FrameSink {
public:
    explicit RealSink(audio_io::OpenedOutput opened) : opened_(std::move(opened)) {}

    void push_frame(std::span<const float> frame) override {
        auto& converter = opened_.converter;
        const auto began = Clock::now();
        // Holds a fast writer back until the buffer falls to twice its target: with a target of
        // 960, it waits while the fill is above 1920. The 2 s limit keeps a stalled device from
        // blocking the caller for good; the frame is then pushed anyway.
        while (converter.fill() > 2 * converter.target_fill() &&
               Clock::now() - began < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        (void)converter.push_frame(frame);
    }

    void drain() override {
        const auto began = Clock::now();
        // Waits for the buffer to run nearly empty, but at most 800 ms, as a dead device would
        // never empty it. The fixed 120 ms after it gives audio that has already left the buffer
        // time to be heard, so a call takes up to about 920 ms.
        while (opened_.converter.fill() > 64 && Clock::now() - began < std::chrono::milliseconds(800)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }

    std::optional<std::string> failure() const override {
        // The loss shows up only here: push_frame returns nothing, so a caller has to ask after
        // pushing.
        if (!opened_.converter.stats()->device_lost.load()) return std::nullopt;
        return std::string("The playback device stopped working.");
    }

private:
    audio_io::OpenedOutput opened_;
};

std::expected<std::unique_ptr<FrameSource>, std::string> open_capture(const AudioDevice& device,
                                                                      std::size_t hop) {
    auto opened = audio_io::open_input(
        device, audio_io::InputConfig{audio_io::BufferRequest::default_size(), hop, 500.0f});
    if (!opened) {
        return std::unexpected(
            fmt::format("Could not open the microphone: {}. If your system asked for the "
                        "microphone, allow it in its privacy settings.",
                        opened.error().message()));
    }
    // Started before it is wrapped, so a caller never receives a source whose stream failed to
    // start. On failure the opened device is released when this function returns.
    if (auto started = opened->stream.start(); !started) {
        return std::unexpected(fmt::format("Could not start the microphone: {}", started.error().message()));
    }
    return std::make_unique<RealSource>(std::move(*opened));
}

}  // namespace

bool is_own_mic(std::string_view id, std::string_view name) {
    if (id == kOwnMicUid) return true;
    // An id may carry a prefix. Only the part after the last colon is compared, so "a:b:" followed
    // by the uid matches, while a uid with more text behind it does not.
    if (const auto colon = id.rfind(':');
        colon != std::string_view::npos && id.substr(colon + 1) == kOwnMicUid)
        return true;
    return ascii_iequal(name, kOwnMicName);
}

std::expected<std::unique_ptr<FrameSource>, std::string> SystemIo::open_input(
    const std::optional<std::string>& id, std::size_t hop) {
    auto device = find(Direction::Input, id,
                       {"The selected microphone was not found. It may be unplugged. Choose another one.",
                        "Could not choose the microphone: {}"});
    if (!device) return std::unexpected(device.error());
    return open_capture(*device, hop);
}

std::expected<std::unique_ptr<FrameSink>, std::string> SystemIo::open_output(
    const std::optional<std::string>& id, std::size_t hop) {
    auto device = find(Direction::Output, id,
                       {"The selected playback device was not found. Choose another one.",
                        "Could not choose the playback device: {}"});
    if (!device) return std::unexpected(device.error());
    // The ring is ten times the target fill. RealSink::push_frame begins to wait at twice the
    // target, about 40 ms, which leaves the rest of the 200 ms as headroom.
    audio_io::OutputConfig config{
        .buffer = audio_io::BufferRequest::default_size(),
        .frame_size = hop,
        .drift = {.bandwidth_hz = 0.01, .damping = 1.0, .smoothing_s = 1.5, .max_ppm = 1000.0},
        .ring_ms = 200.0f,
        .target_fill_ms = 20.0f,
    };
    auto opened = audio_io::open_output(*device, config);
    if (!opened) {
        return std::unexpected(
            fmt::format("Could not open the playback device: {}", opened.error().message()));
    }
    if (auto started = opened->stream.start(); !started) {
        return std::unexpected(
            fmt::format("Could not start the playback device: {}", started.error().message()));
    }
    return std::make_unique<RealSink>(std::move(*opened));
}

std::expected<std::unique_ptr<FrameSource>, std::string> SystemIo::open_virtual_mic(std::size_t hop) {
    auto listed = audio_io::device::enumerate(kHost, Direction::Input);
    if (!listed) {
        return std::unexpected(fmt::format("Could not list the input devices: {}", listed.error().message()));
    }
    for (const auto& device : *listed) {
        // The first match decides: if it can't be opened, its error is returned and later devices
        // are not tried.
        if (is_own_mic(device.info.id, device.info.name)) return open_capture(device, hop);
    }
    return std::unexpected(
        fmt::format("{} was not found. Is the virtual microphone installed?", kOwnMicName));
}

}  // namespace setupaudio
