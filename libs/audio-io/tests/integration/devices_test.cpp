// Listing, selection and streams against a private PulseAudio server with
// null sinks as loudspeakers and sources remapped from their monitors as
// microphones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>
#include "audio_io/capture.hpp"
#include "audio_io/device.hpp"
#include "audio_io/playback.hpp"
#include "audio_io/realtime.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "stream_ends.hpp"

namespace {

using namespace std::chrono_literals;
using namespace audio_io;
using device::Direction;
using device::SampleFormat;
using host::AudioHost;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace audio_io::test_support;

// Fixture for the tests that need a running server. GoogleTest builds a new one for each test, so
// a sink unloaded or a server stopped in one test does not reach the next. Streams are locals of
// the test bodies and therefore go before `server` does.
class Server : public ::testing::Test {
protected:
    // The order matters: a remapped source names its master's monitor, which exists only once the
    // sink is loaded, and a default can only name a device that is already there. What is played
    // into "speakers" can be captured from "mic", and likewise "headset" from "usbmic".
    void SetUp() override {
        speakers = server.load_null_sink({.name = "speakers", .description = "Desk Speakers"});
        // Differs from the first sink in rate, channel count and sample format, so tests that run
        // over both devices also cover 16-bit samples and a mono layout.
        headset = server.load_null_sink({.name = "headset",
                                         .description = "USB Headset",
                                         .rate = 44100,
                                         .channels = 1,
                                         .format = "s16le"});
        server.load_remap_source(
            {.name = "mic", .description = "Studio Mic", .master = "speakers.monitor", .channels = 1});
        server.load_remap_source({.name = "usbmic", .description = "USB Mic", .master = "headset.monitor"});
        server.set_default_sink("speakers");
        server.set_default_source("mic");
    }

    // Throws instead of asserting, because GoogleTest's ASSERT macros work only in functions
    // returning void. The exception still fails the test, with the library's message in the
    // report.
    static device::AudioDevice find(Direction direction, std::string_view query) {
        auto d = device::find_device_on(AudioHost::Auto, direction, query);
        if (!d) throw std::runtime_error(d.error().message());
        return std::move(*d);
    }

    audio_io::testing::PulseServer server;
    // What load_null_sink returned for the sink; unload_module takes it to remove the sink in
    // mid-test.
    std::uint32_t speakers = 0;
    std::uint32_t headset = 0;
};

// Keeps the order of enumerate, which the tests rely on when they index the result. Only the
// descriptions are copied out; the device objects end with this call.
std::vector<device::DeviceInfo> infos(Direction direction) {
    auto devices = device::enumerate(AudioHost::Auto, direction);
    if (!devices) throw std::runtime_error(devices.error().message());
    std::vector<device::DeviceInfo> out;
    for (auto& d : *devices) out.push_back(d.info);
    return out;
}

TEST_F(Server, ListsSinksAndNonMonitorSourcesWithTheirFormatsAndDefaults) {
    if (server.pipewire())
        GTEST_SKIP() << "pipewire-pulse lists its devices in its own graph format (f32, 48 kHz)";
    const auto outputs = infos(Direction::Output);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].id, "pulseaudio:speakers");
    EXPECT_EQ(outputs[0].name, "Desk Speakers");
    EXPECT_TRUE(outputs[0].is_default);
    EXPECT_EQ(outputs[0].direction, Direction::Output);
    // Asserted, not expected, since the next lines dereference the optional.
    ASSERT_TRUE(outputs[0].default_format);
    EXPECT_EQ(outputs[0].default_format->text(), "48000 Hz, 2 ch, f32");
    ASSERT_TRUE(outputs[0].default_format->buffer_size);
    EXPECT_EQ(outputs[0].default_format->buffer_size->min, 24u);
    EXPECT_EQ(outputs[1].id, "pulseaudio:headset");
    EXPECT_EQ(outputs[1].name, "USB Headset");
    EXPECT_FALSE(outputs[1].is_default);
    EXPECT_EQ(outputs[1].default_format->text(), "44100 Hz, 1 ch, i16");

    const auto inputs = infos(Direction::Input);
    ASSERT_EQ(inputs.size(), 2u);  // the two monitors are not microphones
    EXPECT_EQ(inputs[0].id, "pulseaudio:mic");
    EXPECT_EQ(inputs[0].name, "Studio Mic");
    EXPECT_TRUE(inputs[0].is_default);
    EXPECT_EQ(inputs[0].default_format->text(), "48000 Hz, 1 ch, f32");
    EXPECT_EQ(inputs[1].id, "pulseaudio:usbmic");
    EXPECT_FALSE(inputs[1].is_default);
    EXPECT_EQ(inputs[1].default_format->text(), "44100 Hz, 1 ch, i16");

    // The function returns a bare optional, so a host that cannot be used gives nullopt here, just
    // as a missing default does; there is no error to inspect.
    EXPECT_EQ(device::default_device_name_on(AudioHost::Auto, Direction::Output), "Desk Speakers");
    EXPECT_EQ(device::default_device_name_on(AudioHost::PulseAudio, Direction::Input), "Studio Mic");
    EXPECT_EQ(device::default_device_name_on(AudioHost::Alsa, Direction::Input), std::nullopt);
}

TEST_F(Server, ADeviceWithoutDescriptionIsListedUnderItsId) {
    // The single quotes belong to the module's argument syntax and keep the inner pair of double
    // quotes intact, so the server receives a description that is present but empty.
    server.load_module("module-null-sink", {"sink_name=bare", "sink_properties='device.description=\"\"'"});
    const auto outputs = infos(Direction::Output);
    ASSERT_EQ(outputs.size(), 3u);
    // The new sink is listed after the fixture's two, hence index 2.
    EXPECT_EQ(outputs[2].id, "pulseaudio:bare");
    EXPECT_EQ(outputs[2].name, "pulseaudio:bare");
}

// The server accepts a monitor as its default source, but monitors are left out of the listing, so
// no listed input carries the default mark. A search without a query then fails; it does not fall
// back to the first microphone.
TEST_F(Server, AMonitorAsDefaultSourceMarksNoMicrophone) {
    server.set_default_source("headset.monitor");
    for (const auto& d : infos(Direction::Input)) EXPECT_FALSE(d.is_default) << d.id;
    EXPECT_EQ(device::default_device_name_on(AudioHost::Auto, Direction::Input), std::nullopt);
    EXPECT_EQ(device::find_device_on(AudioHost::Auto, Direction::Input, std::nullopt).error().message(),
              "no default input device available");
}

TEST_F(Server, FindsDevicesByIdNameAndDefault) {
    struct Case {
        Direction direction;
        std::optional<std::string_view> query;
        std::string want;  // id, or the error text
    };
    // The rows cover, in turn: no query, an id with blanks around it, part of a name in another
    // case ("DESK" finds "Desk Speakers"), a whole name in another case, and a blank query, which
    // counts as none. The last two must fail: a monitor cannot be reached even by its exact name,
    // and a microphone's name finds nothing among the outputs.
    const Case cases[] = {
        {Direction::Output, std::nullopt, "pulseaudio:speakers"},
        {Direction::Output, " pulseaudio:headset ", "pulseaudio:headset"},
        {Direction::Output, "DESK", "pulseaudio:speakers"},
        {Direction::Input, "usb mic", "pulseaudio:usbmic"},
        {Direction::Input, "  ", "pulseaudio:mic"},
        {Direction::Input, "speakers.monitor", "no input device matches \"speakers.monitor\""},
        {Direction::Output, "usb mic", "no output device matches \"usb mic\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query.value_or("(none)")));
        const auto got = device::find_device_on(AudioHost::Auto, c.direction, c.query);
        EXPECT_EQ(got ? got->info.id : got.error().message(), c.want);
    }
    // An unavailable host is reported as such, before any question of which device matches. The
    // expected list of hosts is the same whichever server the fixture runs.
    EXPECT_EQ(device::find_device_on(AudioHost::Jack, Direction::Output, std::nullopt).error().message(),
              "invalid configuration: audio host JACK is not available (available: PipeWire, PulseAudio)");
}

// One sink and the source that hears it. The label becomes part of the test's name, so it may hold
// only letters, digits and underscores.
struct ToneCase {
    const char* label;
    const char* sink;
    const char* source;
};
// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the struct's bytes.
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.label; }

// Inherits the fixture's SetUp, so each parameter runs against its own freshly loaded server.
class Tone : public Server, public ::testing::WithParamInterface<ToneCase> {};

// The test holds the far end of both rings: it fills the playback ring, lets the sink's monitor
// feed the remapped source, drains the capture ring and measures frequency and level of what came
// back.
TEST_P(Tone, PlayedIntoASinkArrivesThroughTheRemappedMonitor) {
    const auto out_dev = find(Direction::Output, GetParam().sink);
    const auto in_dev = find(Direction::Input, GetParam().source);
    const double rate = out_dev.info.default_format->sample_rate;
    const double freq = 997.0;
    const float amplitude = 0.5f;

    // The whole tone is in the ring before the start, so playback never runs dry.
    // 50 ms buffers keep a loaded test machine from underrunning the server.
    const auto buffer = BufferRequest::fixed(static_cast<std::uint32_t>(rate / 20));
    // The ring takes 6 s and the tone lasts 5 s, at 48 kHz 288000 against 240000 samples, so a
    // single push fits whole. One sample stands for one frame whatever the device's channel count:
    // if the stereo sink split the samples between its channels, the tone would come back at 1994
    // Hz.
    auto out = open_playback(out_dev, static_cast<std::size_t>(rate * 6), buffer);
    std::vector<float> tone(static_cast<std::size_t>(rate * 5));
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = amplitude *
                  static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    }
    ASSERT_EQ(out.ring.first.push(tone), tone.size());
    auto in = open_capture(in_dev, static_cast<std::size_t>(rate * 6), buffer);
    if (!server.pipewire()) {  // PipeWire runs the quantum of its graph, a power of two
        EXPECT_EQ(in.stream.info().buffer, buffer);
        EXPECT_EQ(out.stream.info().buffer, buffer);
    }
    // Set before the start, so that the first capture callback already finds the thread it has to
    // wake.
    ASSERT_TRUE(in.stats->processing_thread.set(audio_io::ThreadHandle::current()));
    EXPECT_EQ(in.stats->callbacks.load(), 0u);  // nothing runs before the start
    EXPECT_EQ(out.stats->callbacks.load(), 0u);

    ASSERT_TRUE(out.stream.start().has_value());
    ASSERT_TRUE(in.stream.start().has_value());

    // The test thread plays the processing thread: it parks until a capture
    // callback wakes it and drains the ring. A freshly loaded null sink may
    // sleep up to 2 s before it renders the first data; after that, 0.6 s
    // of signal is kept.
    std::vector<float> captured;
    std::vector<float> chunk(4096);
    auto self = audio_io::ThreadHandle::current();
    // Two deadlines: `give_up` bounds the wait for a first signal, and once one is heard `until`
    // replaces it and ends the loop 600 ms later.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    std::optional<std::chrono::steady_clock::time_point> until;
    std::size_t wakeups = 0;
    while (std::chrono::steady_clock::now() < (until ? *until : give_up)) {
        // True means a callback woke the thread, false that the 200 ms ran out. With 50 ms
        // buffers, 600 ms of signal brings about twelve wake-ups, well over the five that must be
        // exceeded below.
        if (self->park_for(200ms)) ++wakeups;
        // Pops until the ring is empty, since one wake-up may stand for more than one callback.
        while (std::size_t n = in.ring.second.pop(chunk)) {
            captured.insert(captured.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // The min keeps the start of the range inside `captured` while it holds fewer than 4096
        // samples; an empty range counts as no signal. At 48 kHz 4096 samples span some 85 periods
        // of the tone, so its 0.5 peaks clear the 0.1 threshold easily.
        const bool signal = std::any_of(captured.end() - std::min<std::ptrdiff_t>(captured.size(), 4096),
                                        captured.end(), [](float v) { return std::abs(v) > 0.1f; });
        if (!until && signal) until = std::chrono::steady_clock::now() + 600ms;
    }
    ASSERT_TRUE(until.has_value()) << "no signal arrived";
    EXPECT_GT(wakeups, 5u);

    // While the streams run steadily and this thread sleeps, the callbacks
    // (on the connections' mainloop threads) allocate nothing. libpulse's own
    // memory pool is not counted here: it does not go through operator new.
    const std::size_t before = vlmx::testing::total_allocations();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(vlmx::testing::total_allocations() - before, 0u);

    // Analyse the last 0.5 s, well after the onset, at the rate the capture
    // stream is labelled with (the source's, which need not be the sink's).
    const double captured_rate = in.stream.info().sample_rate;
    const std::size_t tail = static_cast<std::size_t>(captured_rate / 2);
    // Guards the call to last(), which must not ask for more samples than there are. At 48 kHz the
    // tail is 24000 samples, while the loop went on for about 28800 after the signal was first
    // seen.
    ASSERT_GT(captured.size(), tail);
    const auto [got_freq, rms] = analyse(std::span<const float>(captured).last(tail), captured_rate);
    // The tolerance is about 2 Hz. A stream labelled 48 kHz that really ran at 44.1 kHz would show
    // the tone near 1085 Hz and fail.
    EXPECT_NEAR(got_freq, freq, freq * 0.002);
    // pipewire-pulse's stereo-to-mono downmix adds 3 dB.
    const bool downmixed =
        server.pipewire() && out_dev.info.default_format->channels == 2 && in.stream.info().channels == 1;
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so an unchanged level
    // gives 0 dB. The 0.2 dB allowed is a little over 2 % in amplitude.
    EXPECT_NEAR(20 * std::log10(rms / (amplitude / std::sqrt(2.0))), downmixed ? 3.0 : 0.0, 0.2);

    for (const auto* s : {in.stats.get(), out.stats.get()}) {
        EXPECT_GT(s->callbacks.load(), 5u);
        EXPECT_GT(s->last_callback_frames.load(), 0u);
        EXPECT_EQ(s->dropped_samples.load(), 0u);
        EXPECT_EQ(s->xruns.load(), 0u);
        EXPECT_EQ(s->errors.load(), 0u);
        EXPECT_FALSE(s->device_lost.load());
    }
    EXPECT_EQ(out.stats->zero_filled_samples.load(), 0u);
    EXPECT_LT(out.ring.first.available(), tone.size() - tail);
}

// The lambda names each instance after its label instead of its index, so a failure shows at once
// which device pair it concerns.
INSTANTIATE_TEST_SUITE_P(
    Devices, Tone,
    ::testing::Values(ToneCase{"float_stereo_48k", "pulseaudio:speakers", "pulseaudio:mic"},
                      ToneCase{"int16_mono_44k", "pulseaudio:headset", "pulseaudio:usbmic"}),
    [](const auto& info) { return std::string(info.param.label); });

// Waits up to 1 s for both streams to report the loss.
bool both_lost(const stats::StreamStats& a, const stats::StreamStats& b) {
    // The flags are set from other threads, so they are polled. The deadline is itself part of
    // what the callers check: a loss reported later than this counts as a failure.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        if (a.device_lost.load() && b.device_lost.load()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(Server, UnloadingTheSinkLosesTheDeviceWithinASecond) {
    if (server.pipewire()) GTEST_SKIP() << "on pipewire-pulse a remapped source outlives the sink it reads";
    // `out` and `in` both depend on the speakers sink, the latter through the remapped monitor.
    // `other` plays to the headset and is the control: it must survive the unloading.
    auto out = open_playback(find(Direction::Output, "pulseaudio:speakers"), 48000);
    auto in = open_capture(find(Direction::Input, "pulseaudio:mic"), 48000);  // reads the sink's monitor
    auto other = open_playback(find(Direction::Output, "pulseaudio:headset"), 48000);
    ASSERT_TRUE(out.stream.start());
    ASSERT_TRUE(in.stream.start());
    ASSERT_TRUE(other.stream.start());
    // Gives the streams time to run, so that the loss meets them at work and not while they are
    // starting.
    std::this_thread::sleep_for(100ms);

    server.unload_module(speakers);
    EXPECT_TRUE(both_lost(*out.stats, *in.stats));
    EXPECT_EQ(out.stats->errors.load(), 1u);  // one loss, counted once
    EXPECT_EQ(in.stats->errors.load(), 1u);
    EXPECT_FALSE(other.stats->device_lost.load());

    // The lost device is no longer listed.
    EXPECT_EQ(
        device::find_device_on(AudioHost::Auto, Direction::Output, "pulseaudio:speakers").error().message(),
        "no output device matches \"pulseaudio:speakers\"");
}

TEST_F(Server, ABrokenServerConnectionLosesTheDevices) {
    auto out = open_playback(find(Direction::Output, "pulseaudio:headset"), 48000);
    auto in = open_capture(find(Direction::Input, "pulseaudio:usbmic"), 48000);
    ASSERT_TRUE(out.stream.start());
    ASSERT_TRUE(in.stream.start());
    // Here the server itself goes, not one device, so both streams must report the loss although
    // nothing was unloaded. Starting a lost stream again must return an error.
    server.stop();
    EXPECT_TRUE(both_lost(*out.stats, *in.stats));
    EXPECT_FALSE(out.stream.start().has_value());
}

TEST_F(Server, DroppingAStreamEndsItsCallbacks) {
    // Declared outside the block so that the counters can still be read after the streams are
    // gone.
    std::shared_ptr<stats::StreamStats> stats;
    {
        auto in = open_capture(find(Direction::Input, "pulseaudio:mic"), 48000);
        ASSERT_TRUE(in.stream.start());
        stats = in.stats;
        auto out = open_playback(find(Direction::Output, "pulseaudio:speakers"), 48000);
        ASSERT_TRUE(out.stream.start());
        // Without at least one callback the comparison after the block would hold trivially. The
        // wait is long because an idle sink may start late.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (stats->callbacks.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(stats->callbacks.load(), 0u);
    }
    // Read right after the streams' destructors. A callback still arriving in the next 100 ms
    // would raise the count, so equality shows that destruction really ends them.
    const auto after = stats->callbacks.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stats->callbacks.load(), after);
    EXPECT_EQ(stats.use_count(), 1);  // the callback let go of the statistics
}

// The threads of this process that run under SCHED_FIFO.
std::size_t realtime_threads() {
    // Linux lists each thread of the process as a directory named by its thread id, and
    // sched_getscheduler accepts such an id. For a thread that ends during the walk it returns -1,
    // which is not counted.
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (sched_getscheduler(std::stoi(task.path().filename().string())) == SCHED_FIFO) ++n;
    }
    return n;
}

// The libpulse main loop on PulseAudio, the data loop on PipeWire.
TEST_F(Server, TheThreadThatCarriesAStreamAsksForRealTimePriority) {
    // Tries the promotion on the test's own thread just to learn whether it is permitted. This
    // thread must be back under ordinary scheduling afterwards, or the count of 0 below would
    // fail.
    if (!audio_io::realtime::promote_current_thread(0, 48000))
        GTEST_SKIP() << "this process may not use real-time scheduling";
    const auto d = find(Direction::Input, "pulseaudio:mic");
    EXPECT_EQ(realtime_threads(), 0u);  // listing alone promotes nothing
    // The stream is never started: opening it is enough for its thread to be promoted, and exactly
    // one thread may be.
    auto in = open_capture(d, 48000);
    const auto until = std::chrono::steady_clock::now() + 1s;  // PipeWire promotes its loop asynchronously
    while (realtime_threads() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(realtime_threads(), 1u);
}

TEST_F(Server, OpeningHonoursOnlyBufferRequestsInsideTheRange) {
    const auto d = find(Direction::Input, "pulseaudio:mic");
    struct Case {
        BufferRequest request;
        std::optional<device::BufferSizeRange> range;
        BufferRequest want;
    };
    const device::BufferSizeRange range{64, 4096};
    // With a range of 64 to 4096, requests of 0 and 32 are too small and 8192 too large. Without a
    // known range even 256 is not honoured. In each of these cases the stream still opens, with
    // the default size, and info() reports that instead of the request.
    const Case cases[] = {
        {BufferRequest::fixed(256), range, BufferRequest::fixed(256)},
        {BufferRequest::fixed(0), range, BufferRequest::default_size()},
        {BufferRequest::fixed(32), range, BufferRequest::default_size()},
        {BufferRequest::fixed(8192), range, BufferRequest::default_size()},
        {BufferRequest::fixed(256), std::nullopt, BufferRequest::default_size()},
        {BufferRequest::default_size(), range, BufferRequest::default_size()},
    };
    for (const auto& c : cases) {
        auto format = *d.info.default_format;
        // Only this copy of the format gets the case's range; the device keeps its own, which is
        // why info().device must still equal d.info.
        format.buffer_size = c.range;
        auto stats = std::make_shared<stats::StreamStats>();
        auto ends = ring::make_ring(4800);
        // The callback's side gets the producing end of the ring, the shared statistics and the
        // channel count, 1 for this mono microphone.
        auto stream = capture::open_capture_stream(d, capture::CaptureSink(ends.first, stats, 1), stats,
                                                   c.request, format);
        ASSERT_TRUE(stream.has_value()) << stream.error().message();
        EXPECT_EQ(stream->info().buffer, c.want);
        EXPECT_EQ(stream->info().device, d.info);
        EXPECT_EQ(stream->info().sample_rate, 48000u);
        EXPECT_EQ(stream->info().channels, 1u);
        EXPECT_EQ(stream->info().sample_format, SampleFormat::F32);
    }
}

TEST_F(Server, RefusesFormatsItCannotOpen) {
    const auto d = find(Direction::Output, "pulseaudio:speakers");
    struct Case {
        SampleFormat format;
        std::string want;
    };
    // The DSD formats are refused with the same text on either server. i64 gets as far as the
    // backend, whose message differs between PipeWire and PulseAudio.
    const Case cases[] = {
        {SampleFormat::DsdU8, "unsupported sample format dsdu8"},
        {SampleFormat::DsdU32, "unsupported sample format dsdu32"},
        {SampleFormat::I64, server.pipewire()
                                ? "audio backend error: PipeWire streams carry f32 here, not i64"
                                : "audio backend error: PulseAudio has no sample format i64"},
    };
    for (const auto& c : cases) {
        auto format = *d.info.default_format;
        // Rate and channels stay as the device gave them, so the sample format is the only reason
        // left for a refusal.
        format.sample_format = c.format;
        auto stats = std::make_shared<stats::StreamStats>();
        auto ends = ring::make_ring(4800);
        auto stream = playback::open_playback_stream(d, playback::PlaybackSource(ends.second, stats, 2),
                                                     stats, BufferRequest::default_size(), format);
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().message(), c.want);
    }
}

TEST(NoServer, ListingFailsWithAClearBackendError) {
    std::string address;
    {
        // Lives just long enough to yield an address at which no server answers any more. It is
        // told not to export that address; the test sets PULSE_SERVER, which libpulse reads, by
        // itself.
        audio_io::testing::PulseServer gone({.export_server = false});
        address = gone.address();
    }
    setenv("PULSE_SERVER", address.c_str(), 1);
    for (auto direction : {Direction::Input, Direction::Output}) {
        const auto listed = device::enumerate(AudioHost::PulseAudio, direction);
        ASSERT_FALSE(listed.has_value());
        EXPECT_TRUE(listed.error().is<error::Backend>());
        EXPECT_THAT(listed.error().message(),
                    StartsWith("audio backend error: could not connect to the PulseAudio server: "));
        // The search passes the connection failure on and does not claim that no device matches
        // "x". The default's name has no room for an error and comes back as nullopt.
        EXPECT_THAT(device::find_device_on(AudioHost::PulseAudio, direction, "x").error().message(),
                    HasSubstr("could not connect"));
        EXPECT_EQ(device::default_device_name_on(AudioHost::PulseAudio, direction), std::nullopt);
    }
    unsetenv("PULSE_SERVER");
}

// Waits (at most 5 s) until the kernel shows `pid` stopped: a stop signal
// takes effect only once the process next runs.
bool stopped(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        // Opened anew on each turn, because the kernel produces the contents when the file is
        // read. If the process is gone the line stays empty, no parenthesis is found, and the loop
        // runs on to its deadline.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) S ...": the state follows the name's closing parenthesis.
        const auto paren = line.rfind(')');
        // In "42 (pulseaudio) T 1" the last ')' is at index 14 and the state at 16. Searching from
        // the end matters because a process name may itself contain parentheses.
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T') return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Unlike a server that is gone, a stopped one still has its listening socket, so the kernel can
// accept the connection while no reply ever comes. Only the library's own time limit ends the
// wait.
TEST(NoServer, AServerThatNeverAnswersTimesOut) {
    audio_io::testing::PulseServer stalled({.pipewire = false});
    ASSERT_EQ(kill(stalled.pid(), SIGSTOP), 0);
    // A server not yet stopped could still answer, and the listing would then succeed.
    ASSERT_TRUE(stopped(stalled.pid())) << "the server did not stop";
    const auto listed = device::enumerate(AudioHost::PulseAudio, Direction::Output);
    // Resumed before the assertions, since a failing ASSERT leaves the function at once and the
    // helper's destructor would then face a stopped process.
    kill(stalled.pid(), SIGCONT);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(),
              "audio backend error: could not connect to the PulseAudio server: no answer within 2000 ms");
}

}  // namespace
