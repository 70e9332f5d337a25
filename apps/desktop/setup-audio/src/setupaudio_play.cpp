// Playback of the setup guide's takes and the listening check on the virtual
// microphone.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "controller/devices/checks.hpp"
#include "setup_audio/setupaudio.hpp"
#include "setup_audio/setupaudio_level.hpp"
#include "setup_audio/wav_reader.hpp"
#include "vlmx/text.hpp"

namespace setupaudio {

namespace {

using Clock = std::chrono::steady_clock;

// 10 ms at 48 kHz, used for playback and for the listening check.
constexpr std::size_t kPlayHop = 480;
constexpr int kGapHops = 60;  // 600 ms of silence between the takes
constexpr std::string_view kNoTake = "There is no recording to play. Record 5 seconds first.";
constexpr std::string_view kOwnMicName = "Vellumix Microphone";

struct Decoded {
    Track track;
    std::vector<float> samples;
};

// The part after the last colon, or the whole id when it has none: "a:b:c" gives "c".
std::string id_tail(std::string_view id) {
    const auto colon = id.rfind(':');
    return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

// Every take is decoded before the device is opened and before the report, so an unreadable file
// fails the start itself and never cuts off a playback midway.
void play_body(const std::shared_ptr<SetupIo>& io, const std::shared_ptr<SetupEvents>& events,
               const std::vector<Track>& tracks,
               const std::pair<std::filesystem::path, std::filesystem::path>& takes,
               const std::optional<std::string>& output, const StopFlag& stop, const Report& report) {
    std::vector<Decoded> playlist;
    for (const Track track : tracks) {
        auto audio = wav::read_file(track == Track::Original ? takes.first : takes.second);
        if (!audio) {
            report(std::unexpected(fmt::format("Could not read the recording: {}", audio.error())));
            return;
        }
        // The sink takes mono hops; interleaved channels pushed through it would play as garbled
        // sound.
        if (audio->channels != 1) {
            report(std::unexpected(std::string("The recording has an unexpected format.")));
            return;
        }
        playlist.push_back({track, std::move(audio->samples)});
    }
    auto sink = io->open_output(output, kPlayHop);
    if (!sink) {
        report(std::unexpected(sink.error()));
        return;
    }
    report({});

    std::vector<float> hop(kPlayHop);
    // Asks the sink whether it has stopped playing and, if so, sends the Failed event itself. The
    // caller must then return without sending another closing event.
    const auto failed = [&](Track track) {
        auto failure = (*sink)->failure();
        if (!failure) return false;
        events->playback(PlaybackEvent{track, PlaybackPhase::Failed, std::move(failure)});
        return true;
    };
    for (std::size_t t = 0; t < playlist.size(); ++t) {
        const auto& [track, samples] = playlist[t];
        if (t > 0) {
            std::fill(hop.begin(), hop.end(), 0.0f);
            // The stop flag is read before each hop, so a stop need not wait for the whole gap.
            for (int i = 0; i < kGapHops && !stop_requested(stop); ++i) (*sink)->push_frame(hop);
        }
        // Also sent when the stop came during the gap; the loop below then plays nothing and
        // Stopped follows for this same track.
        events->playback(PlaybackEvent{track, PlaybackPhase::Playing, std::nullopt});
        for (std::size_t at = 0; at < samples.size() && !stop_requested(stop); at += kPlayHop) {
            const std::size_t n = std::min(kPlayHop, samples.size() - at);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, hop.begin());
            // Fills up the last, short hop: 1000 samples go out as 480, 480 and 40 plus 440 zeros.
            // Without this the end of the previous hop would be heard again.
            std::fill(hop.begin() + static_cast<std::ptrdiff_t>(n), hop.end(), 0.0f);
            (*sink)->push_frame(hop);
            if (failed(track)) return;
        }
        // Checked after the loop as well, so a stop during the last hop ends as Stopped and no
        // further track begins.
        if (stop_requested(stop)) {
            (*sink)->drain();
            events->playback(PlaybackEvent{track, PlaybackPhase::Stopped, std::nullopt});
            return;
        }
    }
    (*sink)->drain();
    // Asked after the drain, because the device can still fail while the queued audio plays out.
    // The empty test comes first, since back() needs an element.
    if (playlist.empty() || failed(playlist.back().track)) return;
    // Done is sent once for the whole playlist and names its last track; earlier tracks end
    // without an event of their own.
    events->playback(PlaybackEvent{playlist.back().track, PlaybackPhase::Done, std::nullopt});
}

}  // namespace

// Three tests in turn: the device layer's own check, the known ids (whole or after the last
// colon), then words in the lower-cased name. The closing prefix test catches names such as "CABLE
// Input", which hold none of the listed words.
bool is_virtual_output(std::string_view id, std::string_view name) {
    if (devices::is_own_output(id, name)) return true;
    for (const std::string_view uid : {"com.vellumix.spk", "com.vellumix.spkret", "com.vellumix.mic"}) {
        if (id == uid || id_tail(id) == uid) return true;
    }
    const std::string lowered = vlmx::to_lower(name);
    for (const std::string_view word : {"vellumix", "blackhole", "virtual cable", "vb-audio", "vb-cable"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return lowered.starts_with("cable ");
}

std::expected<void, std::string> SetupAudio::check_playback_device(const std::optional<std::string>& output) {
    auto listed = devices_->list();
    if (!listed) return std::unexpected(listed.error());
    const devices::DeviceInfo* chosen = nullptr;
    for (const auto& device : listed->outputs) {
        // A given id must match exactly; without one, the first output marked as default is taken.
        if (output ? device.id == *output : device.is_default) {
            chosen = &device;
            break;
        }
    }
    if (!chosen) {
        // A named device that is missing is an error. With no default output listed the check
        // passes, and opening the device decides.
        if (output)
            return std::unexpected(std::string("The playback device was not found. Choose another one."));
        return {};
    }
    if (is_virtual_output(chosen->id, chosen->name)) {
        return std::unexpected(
            fmt::format("\"{}\" is a virtual device, so nothing would be heard. Choose your "
                        "headphones or speakers as the playback device.",
                        chosen->name));
    }
    return {};
}

std::expected<void, std::string> SetupAudio::play(std::vector<Track> tracks,
                                                  std::optional<std::string> output) {
    if (tracks.empty()) return std::unexpected(std::string("Nothing to play."));
    std::pair<std::filesystem::path, std::filesystem::path> takes;
    {
        // The paths are copied under the lock, so the worker has its own pair and never reads the
        // slot. Both files must exist even if only one track is asked for.
        std::lock_guard lock(mutex_);
        std::error_code error;
        if (!inner_.takes || !std::filesystem::exists(inner_.takes->first, error) ||
            !std::filesystem::exists(inner_.takes->second, error)) {
            return std::unexpected(std::string(kNoTake));
        }
        takes = *inner_.takes;
    }
    // Checked before anything is stopped, so a refused device leaves the present playback and
    // meter running.
    if (auto usable = check_playback_device(output); !usable) return usable;
    stop_play();
    stop_meter();
    auto worker = start_worker(
        "vlmx-setup-play",
        [io = io_, events = events_, tracks = std::move(tracks), takes, output](
            StopFlag stop, Report report) { play_body(io, events, tracks, takes, output, stop, report); },
        "The playback device did not open in time.");
    if (!worker) return std::unexpected(worker.error());
    std::lock_guard lock(mutex_);
    inner_.player = std::move(*worker);
    return {};
}

// Uses no worker slot, so none of the stop calls ends it; it returns when enough hops have arrived
// or a time limit has passed.
std::expected<VerifyResult, std::string> SetupAudio::verify_virtual_mic(std::uint64_t duration_ms) {
    const std::uint64_t d = std::clamp<std::uint64_t>(duration_ms, 1000, 2000);
    auto source = io_->open_virtual_mic(kPlayHop);
    if (!source) return std::unexpected(source.error());
    const bool simulated = io_->simulated();
    // Counted in 10 ms hops: 1500 ms needs 150.
    const std::uint64_t target = d / 10;
    // An upper bound for a device that delivers too slowly but often enough to keep resetting
    // `last`. For 1500 ms it is 3 * 1500 + 3000 = 7500 ms.
    const auto limit = std::chrono::milliseconds(3 * d + 3000);
    const auto start = Clock::now();
    auto last = start;
    std::vector<float> hop(kPlayHop);
    float peak = 0.0f;
    double sum = 0.0;
    std::uint64_t count = 0, hops = 0;
    while (hops < target) {
        if ((*source)->next_frame(hop)) {
            last = Clock::now();
            for (const float sample : hop) {
                peak = std::max(peak, std::fabs(sample));
                sum += static_cast<double>(sample) * static_cast<double>(sample);
            }
            count += kPlayHop;
            ++hops;
        } else if (Clock::now() - last > std::chrono::seconds(3) || Clock::now() - start > limit) {
            return std::unexpected(
                fmt::format("No audio came from {}. Its device may be stuck: try again.", kOwnMicName));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Whether sound was heard rests on the peak alone, so one short sound above -50 dB (about
    // 0.003 of full scale) is enough. The duration is the audio received, not the time spent
    // waiting: a request for 1505 ms reports 1500.
    const double peak_level = peak_db(peak);
    return VerifyResult{.peak_db = peak_level,
                        .rms_db = rms_db(sum, count),
                        .heard = peak_level > -50.0,
                        .duration_ms = hops * 10,
                        .simulated = simulated};
}

}  // namespace setupaudio
