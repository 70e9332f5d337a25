// The setup guide's audio service over fast fake devices and the simulated
// ones: the event sequence of a take, its files, the workers' rules, the
// playback order and the refusals, and the virtual-microphone check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services_testing/shell_fakes.hpp"
#include "services_testing/temp_folder.hpp"
#include "setup_audio/setupaudio.hpp"
#include "setup_audio/setupaudio_system_io.hpp"
#include "setup_audio/wav_reader.hpp"
#include "setupaudio_fakes.hpp"

using namespace std::chrono_literals;
using setupaudio::PlaybackEvent;
using setupaudio::PlaybackPhase;
using setupaudio::RecordEvent;
using setupaudio::RecordPhase;
using setupaudio::Track;
using shell_testing::EventLog;

namespace {

// Keeps the permission bits with the set-id and sticky bits, and drops the file type, so results
// compare directly with values such as 0600.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Looks through the whole log for a record event that is no longer Recording, so a failed take
// ends the wait as well as a completed one. An end event left from an earlier take would match at
// once, which is why record_take clears the log.
bool finished(const std::vector<shell_testing::Logged>& entries) {
    for (const auto& e : entries) {
        if (const auto* r = std::get_if<RecordEvent>(&e); r && r->phase != RecordPhase::Recording)
            return true;
    }
    return false;
}

devices::DeviceInfo output(std::string id, std::string name, bool is_default = false) {
    auto device = shell_testing::output(std::move(id), std::move(name));
    device.is_default = is_default;
    return device;
}

// Members are built in the order declared, and audio comes last because it takes all the others.
// It is also destroyed first, while the temporary root and the fakes still exist.
class SetupAudioTest : public testing::Test {
protected:
    std::shared_ptr<shell_testing::HeldSource> devices = std::make_shared<shell_testing::HeldSource>(
        devices::Devices{{}, {output("pulseaudio:phones", "Headphones", true)}});
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<shell_testing::FakeIo> io = std::make_shared<shell_testing::FakeIo>(log);
    shell_testing::TempFolder root;
    setupaudio::SetupAudio audio{io, devices, log, root.path(), shell_testing::plain_chain()};

    // Runs one take to its end and empties the log, so that a test can index the entries that
    // follow from 0. A failed ASSERT here leaves this helper but not the calling test.
    void record_take() {
        ASSERT_TRUE(audio.start_record(std::nullopt, {}));
        ASSERT_TRUE(log->wait_for(finished));
        log->clear();
    }
};

}  // namespace

TEST_F(SetupAudioTest, ATakeReportsItsProgressEveryFiftyMillisecondsAndEndsDone) {
    ASSERT_TRUE(audio.start_record(std::nullopt, {}));
    ASSERT_TRUE(log->wait_for(finished));
    const auto records = log->all<RecordEvent>();
    // One event at 0 ms, 100 progress events (5000 ms in steps of 50) and the final Done make 102.
    // The last progress event already says 5000, so Done repeats that time under another phase.
    ASSERT_EQ(records.size(), 102u);
    EXPECT_EQ(records.front(), (RecordEvent{RecordPhase::Recording, 0, 5000, std::nullopt}));
    for (std::size_t k = 1; k <= 100; ++k) {
        EXPECT_EQ(records[k], (RecordEvent{RecordPhase::Recording, 50 * k, 5000, std::nullopt})) << k;
    }
    EXPECT_EQ(records.back(), (RecordEvent{RecordPhase::Done, 5000, 5000, std::nullopt}));
    // A level reading comes right before each progress event.
    const auto entries = log->entries();
    EXPECT_EQ(log->all<setupaudio::LevelEvent>().size(), 100u);
    // Entry 0 is the opening event at 0 ms, which has no reading before it. The first reading and
    // progress pair therefore sits at 1 and 2.
    EXPECT_TRUE(std::holds_alternative<setupaudio::LevelEvent>(entries[1]));
    EXPECT_TRUE(std::holds_alternative<RecordEvent>(entries[2]));

    const auto takes = audio.takes();
    ASSERT_TRUE(takes);
    // Both the folder and its files are checked: the folder is a direct child of the root with the
    // process id in its name, and it is open to its owner alone, as are the two takes.
    const auto folder = takes->first.parent_path();
    EXPECT_EQ(folder.parent_path(), root.path());
    EXPECT_TRUE(folder.filename().string().starts_with("vlmx-setup-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(takes->first), 0600u);
    EXPECT_EQ(mode_of(takes->second), 0600u);
    for (const auto& take : {takes->first, takes->second}) {
        auto read = wav::read_file(take);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->channels, 1);
        // Five seconds of mono at 48000 samples a second is 240000 samples, for the original and
        // the cleaned take alike.
        EXPECT_EQ(read->samples.size(), 240000u);
    }

    audio.cleanup();
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Once the folder is gone, takes() has to be empty too, or callers would get paths to deleted
    // files.
    EXPECT_FALSE(audio.takes());
    audio.cleanup();  // nothing left: does nothing
}

TEST_F(SetupAudioTest, ASecondTakeReusesTheFolderAndReplacesTheFirst) {
    record_take();
    const auto first = audio.takes();
    record_take();
    ASSERT_TRUE(audio.takes());
    EXPECT_EQ(audio.takes()->first, first->first);
    std::error_code ignored;
    // The root holds one entry after two takes, so the second made no folder of its own. The equal
    // path above shows that it wrote over the first take's file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);
}

TEST_F(SetupAudioTest, StartingTheMeterEndsARecordingWithoutAnotherEventAndKeepsItsFiles) {
    ASSERT_TRUE(audio.start_record(std::nullopt, {}));
    // A take stopped before its first sample leaves no file; this one has audio.
    ASSERT_TRUE(log->wait_for([](const auto& entries) {
        for (const auto& e : entries) {
            if (const auto* r = std::get_if<RecordEvent>(&e); r && r->elapsed_ms > 0) return true;
        }
        return false;
    }));
    ASSERT_TRUE(audio.start_meter(std::nullopt));
    // The count is taken after start_meter returns. A recording still running would add an event
    // every 50 ms, so the 700 ms wait leaves room for about 14 of them to show up.
    const auto records = log->all<RecordEvent>().size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log->all<RecordEvent>().size(), records);
    // The interrupted take ends without a final event: no Done and no Failed, just the progress it
    // had already reported.
    for (const auto& r : log->all<RecordEvent>()) EXPECT_EQ(r.phase, RecordPhase::Recording);
    ASSERT_TRUE(audio.takes());
    EXPECT_TRUE(std::filesystem::exists(audio.takes()->first));
    // A take logs one reading for each progress event and none for its opening event, so its
    // readings alone don't outnumber its record events. The surplus comes from the meter.
    EXPECT_GT(log->all<setupaudio::LevelEvent>().size(), records);
    audio.stop_meter();
}

// The open error comes back as the return value of both start calls, not as a later event. The 2 s
// bound covers the two calls together, so neither may sit out a long wait first.
TEST_F(SetupAudioTest, AMicrophoneThatFailsToOpenFailsTheStartAtOnce) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(audio.start_meter("missing"), std::unexpected(std::string("no such microphone")));
    EXPECT_EQ(audio.start_record("missing", {}), std::unexpected(std::string("no such microphone")));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(SetupAudioTest, AChainThatCannotBeBuiltNamesTheNoiseModel) {
    // A second service over the same fakes, differing in its chain factory, which fails whenever
    // it is called. The factory's text must survive behind the prefix that start_record adds.
    setupaudio::SetupAudio broken{
        io, devices, log, root.path(),
        [](const auto&) -> std::expected<audio_core::pipeline::Pipeline, std::string> {
            return std::unexpected(std::string("the archive is damaged"));
        }};
    EXPECT_EQ(broken.start_record(std::nullopt, {}),
              std::unexpected(std::string("Could not load the noise model: the archive is damaged")));
}

TEST_F(SetupAudioTest, ASilentMicrophoneEndsTheTakeAfterThreeSeconds) {
    // Set before the start so that the microphone opens normally but delivers nothing. The start
    // therefore succeeds, and the failure arrives later as an event.
    io->silent_mic = true;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(audio.start_record(std::nullopt, {}));
    // The limit of 10 s leaves room for the 3 s of silence that must pass before the take is given
    // up. Its Failed event still says 0 ms elapsed, since no audio was counted.
    ASSERT_TRUE(log->wait_for(finished, 10s));
    EXPECT_GT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(
        log->all<RecordEvent>().back(),
        (RecordEvent{RecordPhase::Failed, 0, 5000, std::string("The microphone stopped delivering audio.")}));
}

TEST_F(SetupAudioTest, PlaybackPlaysOriginalThenCleanedWith600msBetween) {
    record_take();
    ASSERT_TRUE(audio.play({Track::Original, Track::Cleaned}, std::nullopt));
    // Waits for a Done of either track. The count at the end shows that the original gives none of
    // its own when another track follows, so Done marks the end of the whole list.
    ASSERT_TRUE(log->wait_for([](const auto& entries) {
        for (const auto& e : entries)
            if (const auto* p = std::get_if<PlaybackEvent>(&e); p && p->phase == PlaybackPhase::Done)
                return true;
        return false;
    }));
    const auto entries = log->entries();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(std::get<PlaybackEvent>(entries[0]),
              (PlaybackEvent{Track::Original, PlaybackPhase::Playing, {}}));
    // The original holds no silent hop; the gap is 60 of them.
    ASSERT_TRUE(std::holds_alternative<shell_testing::SilenceRun>(entries[1]));
    // At 10 ms a hop, 60 silent hops are the 600 ms gap. The fake logs the run between the two
    // Playing events, which proves its place as well as its length.
    EXPECT_EQ(std::get<shell_testing::SilenceRun>(entries[1]).hops, 60);
    EXPECT_EQ(std::get<PlaybackEvent>(entries[2]),
              (PlaybackEvent{Track::Cleaned, PlaybackPhase::Playing, {}}));
    EXPECT_EQ(log->all<PlaybackEvent>().back(), (PlaybackEvent{Track::Cleaned, PlaybackPhase::Done, {}}));
    EXPECT_EQ(log->all<PlaybackEvent>().size(), 3u);
}

// The second play call comes while the first track is still sounding. Its Stopped event must
// precede the new Playing event, so the old playback has ended before the new one reports.
TEST_F(SetupAudioTest, OneTrackPlaysWithoutSilenceAndANewPlayStopsTheOldOne) {
    record_take();
    ASSERT_TRUE(audio.play({Track::Cleaned}, std::nullopt));
    ASSERT_TRUE(audio.play({Track::Original}, std::nullopt));
    // Looks at the last entry alone, so the Stopped event of the first playback doesn't end the
    // wait.
    ASSERT_TRUE(log->wait_for([](const auto& entries) {
        const auto* p = entries.empty() ? nullptr : std::get_if<PlaybackEvent>(&entries.back());
        return p && p->phase == PlaybackPhase::Done;
    }));
    const auto events = log->all<PlaybackEvent>();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (PlaybackEvent{Track::Cleaned, PlaybackPhase::Playing, {}}));
    EXPECT_EQ(events[1], (PlaybackEvent{Track::Cleaned, PlaybackPhase::Stopped, {}}));
    EXPECT_EQ(events[2], (PlaybackEvent{Track::Original, PlaybackPhase::Playing, {}}));
    EXPECT_EQ(events[3], (PlaybackEvent{Track::Original, PlaybackPhase::Done, {}}));
    // Silence put before the new track would take index 2 and push its Playing event to 3.
    EXPECT_TRUE(std::holds_alternative<PlaybackEvent>(log->entries()[2]));
}

TEST_F(SetupAudioTest, AnOutputThatStopsWorkingEndsThePlaybackAsFailed) {
    record_take();
    // Set after the take, and low enough for the output to fail during the original. The cleaned
    // track then must not start, although it was asked for.
    io->sink_fails_after = 100;
    ASSERT_TRUE(audio.play({Track::Original, Track::Cleaned}, std::nullopt));
    ASSERT_TRUE(log->wait_for([](const auto& entries) {
        const auto* p = entries.empty() ? nullptr : std::get_if<PlaybackEvent>(&entries.back());
        return p && p->phase != PlaybackPhase::Playing;
    }));
    // The wait ends at the first event that isn't Playing. The pause gives a wrongly started
    // second track time to log something before the full list is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log->all<PlaybackEvent>(),
              (std::vector<PlaybackEvent>{{Track::Original, PlaybackPhase::Playing, {}},
                                          {Track::Original, PlaybackPhase::Failed,
                                           std::string("The playback device stopped working.")}}));
}

// Goes through the refusals in order: no take yet, an empty track list with a take present, one
// file missing, and a take that was cleaned up. Each comes back from play itself.
TEST_F(SetupAudioTest, PlaybackNeedsTracksAndATake) {
    const std::string no_take = "There is no recording to play. Record 5 seconds first.";
    EXPECT_EQ(audio.play({Track::Original}, std::nullopt), std::unexpected(no_take));
    record_take();
    EXPECT_EQ(audio.play({}, std::nullopt), std::unexpected(std::string("Nothing to play.")));
    // Removing the second file refuses even the original track, so both files must exist whichever
    // track is asked for.
    std::filesystem::remove(audio.takes()->second);
    EXPECT_EQ(audio.play({Track::Original}, std::nullopt), std::unexpected(no_take));
    audio.cleanup();
    EXPECT_EQ(audio.play({Track::Original}, std::nullopt), std::unexpected(no_take));
}

// An empty chosen stands for the default output, and an empty error means that the check passes.
struct OutputCase {
    const char* name;
    std::vector<devices::DeviceInfo> outputs;
    std::optional<std::string> chosen;
    std::optional<std::string> error;
};

class PlaybackDevice : public testing::TestWithParam<OutputCase> {};

TEST_P(PlaybackDevice, VirtualAndMissingOutputsAreRefused) {
    const auto& c = GetParam();
    auto source = std::make_shared<shell_testing::HeldSource>(devices::Devices{{}, c.outputs});
    auto log = std::make_shared<EventLog>();
    // The root folder doesn't exist, which is fine here: checking an output writes no take.
    setupaudio::SetupAudio audio{std::make_shared<setupaudio::SimulatedIo>(), source, log, "/nonexistent"};
    auto checked = audio.check_playback_device(c.chosen);
    if (c.error) {
        EXPECT_EQ(checked, std::unexpected(*c.error));
    } else {
        EXPECT_TRUE(checked) << checked.error();
    }
}

// The refusal quotes the device's name, so each virtual device in the table needs its own full
// text.
const std::string kBlackHole =
    "\"BlackHole 2ch\" is a virtual device, so nothing would be heard. Choose your headphones or speakers as "
    "the "
    "playback device.";

// The cases separate the ways to recognise a virtual output. The speaker has an ordinary name, so
// its id must match after the part up to the colon; the cable has the id "x", so its name must
// decide. An id that isn't in the list gets a different message, while having neither a choice nor
// a default output passes.
INSTANTIATE_TEST_SUITE_P(
    Outputs, PlaybackDevice,
    testing::Values(
        OutputCase{
            "default_loopback", {output("coreaudio:bh", "BlackHole 2ch", true)}, std::nullopt, kBlackHole},
        OutputCase{"own_speaker_uid_after_a_prefix",
                   {output("coreaudio:com.vellumix.spk", "Speaker", false)},
                   "coreaudio:com.vellumix.spk",
                   "\"Speaker\" is a virtual device, so nothing would be heard. Choose your headphones or "
                   "speakers as "
                   "the playback device."},
        OutputCase{
            "own_linux_output",
            {output("pulseaudio:vellumix", "Vellumix Output", true)},
            std::nullopt,
            "\"Vellumix Output\" is a virtual device, so nothing would be heard. Choose your headphones or "
            "speakers as the playback device."},
        OutputCase{"missing_id",
                   {output("pulseaudio:phones", "Headphones", true)},
                   "coreaudio:com.vellumix.out",
                   "The playback device was not found. Choose another one."},
        OutputCase{
            "no_default_passes", {output("pulseaudio:phones", "Headphones")}, std::nullopt, std::nullopt},
        OutputCase{"real_headphones",
                   {output("pulseaudio:phones", "Headphones")},
                   "pulseaudio:phones",
                   std::nullopt},
        OutputCase{"cable_prefix",
                   {output("x", "CABLE Input (VB-Audio)", true)},
                   std::nullopt,
                   "\"CABLE Input (VB-Audio)\" is a virtual device, so nothing would be heard. Choose your "
                   "headphones or speakers as the playback device."}),
    [](const auto& info) { return std::string(info.param.name); });

struct MicCase {
    const char* id;
    const char* name;
    bool own;
};

class OwnMic : public testing::TestWithParam<MicCase> {};

TEST_P(OwnMic, ByUidOrName) {
    EXPECT_EQ(setupaudio::is_own_mic(GetParam().id, GetParam().name), GetParam().own);
}

// The name "x" leaves the id to decide, with or without a prefix. The mic2 case extends both the
// id and the name by a 2, so matching just the beginning of either would wrongly claim it. Tests
// are named by index because the ids contain dots and colons, which test names can't.
INSTANTIATE_TEST_SUITE_P(Mics, OwnMic,
                         testing::Values(MicCase{"com.vellumix.mic", "x", true},
                                         MicCase{"coreaudio:com.vellumix.mic", "x", true},
                                         MicCase{"pulseaudio:vellumix_mic", "vellumix MICROPHONE", true},
                                         MicCase{"com.vellumix.mic2", "Vellumix Microphone 2", false},
                                         MicCase{"pulseaudio:built_in", "Built-in Microphone", false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(VerifyVirtualMic, ListensWithinItsClampsAndHearsTheSimulatedVoice) {
    auto log = std::make_shared<EventLog>();
    setupaudio::SetupAudio audio{std::make_shared<setupaudio::SimulatedIo>(),
                                 std::make_shared<devices::SimulatedDevices>(), log, "/nonexistent"};
    // Each pair is the time asked for and the time listened to: 0 is raised to 1000 ms and 5000 is
    // cut to 2000 ms.
    for (const auto& [asked, listened] : {std::pair<std::uint64_t, std::uint64_t>{0, 1000}, {5000, 2000}}) {
        auto result = audio.verify_virtual_mic(asked);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->duration_ms, listened);
        EXPECT_TRUE(result->heard);
        EXPECT_TRUE(result->simulated);
        // The tolerance allows a peak between -19.1 and -17.9 dB.
        EXPECT_NEAR(result->peak_db, -18.5, 0.6);
    }
}

TEST_F(SetupAudioTest, AVirtualMicrophoneThatDeliversNothingFailsAfterThreeSeconds) {
    io->silent_mic = true;
    const auto began = std::chrono::steady_clock::now();
    // Asking for 1500 ms doesn't shorten the wait for the first audio: with none arriving, the
    // call fails after 3 s with an error instead of a result that says nothing was heard.
    EXPECT_EQ(audio.verify_virtual_mic(1500),
              std::unexpected(std::string(
                  "No audio came from Vellumix Microphone. Its device may be stuck: try again.")));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GT(took, 3s);
    EXPECT_LT(took, 5s);
}

// Covers the three ways a worker can answer: it reports an error, which is handed on unchanged; it
// ends without a report, which counts as not opening in time; or it reports success and keeps
// running.
TEST(StartWorker, AnErrorReportIsTheAnswerAndASilentEndIsLate) {
    auto failed = setupaudio::start_worker("vlmx-test", [](setupaudio::StopFlag, setupaudio::Report report) {
        report(std::unexpected(std::string("the device is busy")));
    });
    EXPECT_EQ(failed.error(), "the device is busy");
    auto silent = setupaudio::start_worker("vlmx-test", [](setupaudio::StopFlag, setupaudio::Report) {});
    EXPECT_EQ(silent.error(), "The microphone did not open in time.");
    auto opened =
        setupaudio::start_worker("vlmx-test", [](setupaudio::StopFlag stop, setupaudio::Report report) {
            // An empty report means success and lets start_worker return while the body is still
            // looping. The body ends when it sees the stop flag, so stop() below is what finishes
            // this thread.
            report({});
            while (!setupaudio::stop_requested(stop)) std::this_thread::sleep_for(1ms);
        });
    ASSERT_TRUE(opened);
    opened->stop();
}
