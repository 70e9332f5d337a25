// The setup guide's commands through the dispatcher, over a controller and
// setup services on simulated devices (as the self-test runs them).
#include <gtest/gtest.h>

#include <thread>

#include "commands/setup_services.hpp"
#include "dispatcher_fixture.hpp"

using commands::Answer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Keeps the remembered input in memory, so nothing is read from or written to the real
// preferences. It starts empty, and storing an empty value clears it again. The lock covers both
// methods because they may be called from different threads; it is mutable so that the const
// getter can take it.
class NoPrevious final : public controller::PreviousInputPrefs {
public:
    std::optional<controller::RememberedInput> previous_default_input() const override {
        std::lock_guard lock(mutex_);
        return value_;
    }
    std::expected<void, std::string> set_previous_default_input(
        std::optional<controller::RememberedInput> v) override {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::optional<controller::RememberedInput> value_;
};

class SetupCommands : public commands_testing::DispatcherFixture {
protected:
    // The base set-up comes first because the services below are built from its devices, its
    // event-recording app and its temporary folder. After a fatal failure there the function
    // returns early and leaves the audio service unset, which TearDown allows for.
    void SetUp() override {
        DispatcherFixture::SetUp();
        if (HasFatalFailure()) return;
        // The first value is the state at the start, the second the one a request leads to while
        // the state is still undecided.
        services->permission = std::make_shared<micperm::SimulatedMicPermission>(
            micperm::MicPermission::NotDetermined, micperm::MicPermission::Authorized);
        services->default_input = std::make_shared<defaultinput::DefaultInput>(
            defaultinput::SimulatedDefaultInput::standard(std::string(defaultinput::kVirtualMicUid)),
            std::make_shared<NoPrevious>());
        services->audio = std::make_shared<setupaudio::SetupAudio>(
            std::make_shared<setupaudio::SimulatedIo>(), simulated_devices,
            std::make_shared<commands::ShellSetupEvents>(app), dir.path());
        services->runner = runner;
        services->simulated = true;
        state.setup = services;
        state.runner = runner;
    }
    void TearDown() override {
        // Cleaned up before the base tears down, because the audio service works in the base's
        // folder.
        if (services->audio) services->audio->cleanup();
        DispatcherFixture::TearDown();
    }

    std::size_t events_named(std::string_view name) {
        std::size_t n = 0;
        // Events are recorded as the name, a space and the JSON text. Including the space in the
        // prefix keeps a longer name that merely begins the same way out of the count.
        for (const auto& e : app->taken_events()) n += e.starts_with(std::string(name) + " ");
        return n;
    }
    std::optional<std::string> last_event(std::string_view name) {
        const auto events = app->taken_events();
        // Searches from the newest event backwards and returns only the JSON text: for
        // setup-record, 12 characters long, that is everything from position 13.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->starts_with(std::string(name) + " ")) return it->substr(name.size() + 1);
        return std::nullopt;
    }

    std::shared_ptr<commands_testing::RecordingRunner> runner =
        std::make_shared<commands_testing::RecordingRunner>();
    std::shared_ptr<commands::SetupServices> services = std::make_shared<commands::SetupServices>();
};

// The condition is tested before the deadline, so it is checked at least once whatever the limit.
// The default of 20 s leaves room for a whole 5 s take.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

TEST(SetupVerifyLimit, WaitsForTheDurationUpTo10sPlus8s) {
    // A missing duration counts as 1500 ms, so 1500 + 8000 = 9500. Longer ones are cut at 10000,
    // so both 20000 and 10001 give 18000; 10001 probes the first value past the cut.
    for (const auto& [duration, limit] : std::vector<std::pair<std::optional<std::uint64_t>, std::int64_t>>{
             {std::nullopt, 9500}, {0, 8000}, {2500, 10500}, {20000, 18000}, {10001, 18000}}) {
        EXPECT_EQ(commands::verify_wait_limit(duration).count(), limit) << duration.value_or(1500);
    }
}

// The steps build on each other: playback needs the take recorded before it, and the cleanup then
// removes that take so that the same request is refused.
TEST_F(SetupCommands, TheGuideRunsThroughOnSimulatedDevices) {
    auto d = dispatcher();
    // Meter on the default input: readings with speech.
    ASSERT_EQ(d.call("setup_meter_start", {{"input", nullptr}}), Answer("null"));
    ASSERT_TRUE(eventually([&] { return events_named("setup-level") >= 5; }));
    ASSERT_EQ(d.call("setup_meter_stop", json::object()), Answer("null"));

    // A whole take with the embedded model, then playback and its refusals.
    ASSERT_EQ(d.call("setup_record_start", json::object()), Answer("null"));
    ASSERT_TRUE(eventually([&] {
        auto last = last_event("setup-record");
        // Progress events carry the phase in quotes, so the wait ends at the first latest event
        // whose phase is something else, be it done or a failure. The exact comparison afterwards
        // tells these apart.
        return last && !last->contains("\"recording\"");
    }));
    EXPECT_EQ(last_event("setup-record"),
              R"({"phase":"done","elapsedMs":5000,"totalMs":5000,"message":null})");
    ASSERT_EQ(d.call("setup_play", {{"tracks", {"original", "cleaned"}}, {"output", nullptr}}),
              Answer("null"));
    // The command answers before playback has reported anything, so the first event has to be
    // waited for.
    ASSERT_TRUE(eventually([&] { return last_event("setup-playback").has_value(); }));
    EXPECT_EQ(last_event("setup-playback"), R"({"track":"original","phase":"playing","message":null})");
    ASSERT_EQ(d.call("setup_play_stop", json::object()), Answer("null"));
    // Read without waiting: the stopped event must already be there when the stop command returns.
    // It still names the original, the first of the two requested tracks.
    EXPECT_EQ(last_event("setup-playback"), R"({"track":"original","phase":"stopped","message":null})");
    EXPECT_EQ(d.call("setup_play", {{"tracks", {"original"}}, {"output", "coreaudio:com.vellumix.out"}}),
              std::unexpected(std::string("The playback device was not found. Choose another one.")));
    ASSERT_EQ(d.call("setup_cleanup", json::object()), Answer("null"));
    EXPECT_EQ(d.call("setup_play", {{"tracks", {"original"}}}),
              std::unexpected(std::string("There is no recording to play. Record 5 seconds first.")));

    auto verified = d.call("setup_verify_virtual_mic", {{"durationMs", 1500}});
    ASSERT_TRUE(verified) << verified.error();
    const auto result = json::parse(*verified);
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    // Sorting makes the comparison independent of the order of the fields, and the full list fails
    // on any added, lost or renamed one. The two levels are checked only by name, because no exact
    // reading is expected of them.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"durationMs", "heard", "peakDb", "rmsDb", "simulated"}));
    EXPECT_EQ(result["durationMs"], 1500);
    EXPECT_EQ(result["heard"], true);
    EXPECT_EQ(result["simulated"], true);
}

TEST_F(SetupCommands, ThePermissionIsAskedOnlyWhileItIsUndecided) {
    auto d = dispatcher();
    EXPECT_EQ(d.call("get_mic_permission", json::object()),
              Answer(R"({"status":"notDetermined","canRequest":true,"simulated":true})"));
    const Answer authorized(R"({"status":"authorized","canRequest":false,"simulated":true})");
    EXPECT_EQ(d.call("request_mic_permission", json::object()), authorized);
    // A second request after the decision gives the same answer as the first, and so does a plain
    // query.
    EXPECT_EQ(d.call("request_mic_permission", json::object()), authorized);
    EXPECT_EQ(d.call("get_mic_permission", json::object()), authorized);

    // The dispatcher shares the services object, so replacing the permission inside it takes
    // effect at the next call. This one would turn to authorized if it were asked; the answer
    // staying denied shows that a decided state is left alone.
    services->permission = std::make_shared<micperm::SimulatedMicPermission>(
        micperm::MicPermission::Denied, micperm::MicPermission::Authorized);
    EXPECT_EQ(d.call("request_mic_permission", json::object()),
              Answer(R"({"status":"denied","canRequest":false,"simulated":true})"));
}

TEST_F(SetupCommands, SimulationKeepsTheSystemAlone) {
    auto d = dispatcher();
    EXPECT_EQ(d.call("detect_installed_apps", json::object()), Answer(R"({"zoom":false})"));
    EXPECT_EQ(d.call("open_zoom", json::object()),
              std::unexpected(std::string("Zoom is not opened while the devices are simulated.")));
    // Both values are tried so that neither way of running the setup gets past the refusal.
    for (const bool persistent : {true, false}) {
        EXPECT_EQ(d.call("run_virtual_mic_setup", {{"persistent", persistent}}),
                  std::unexpected(std::string("Setup is switched off while the devices are simulated.")));
    }
    // The recording runner is the one handed to both the services and the state, so an empty list
    // means that none of the calls above started a program through it.
    EXPECT_TRUE(runner->calls.empty());
    auto info = d.call("get_default_input", json::object());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(json::parse(*info)["simulated"], true);
    EXPECT_EQ(json::parse(*info)["isVirtualMic"], false);
    auto status = d.call("get_virtual_mic_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(json::parse(*status)["canRunSetup"], false);
}

TEST_F(SetupCommands, ArgumentsAreReadBeforeAnyWork) {
    auto d = dispatcher();
    // One unknown entry refuses the whole list, although the first entry is valid.
    EXPECT_EQ(
        d.call("setup_play", {{"tracks", {"original", "raw"}}}),
        std::unexpected(std::string("invalid args `tracks` for command `setup_play`: unknown variant `raw`, "
                                    "expected `original` or `cleaned`")));
    EXPECT_EQ(
        d.call("setup_play", {{"tracks", "original"}}),
        std::unexpected(std::string(
            "invalid args `tracks` for command `setup_play`: invalid type: string, expected a sequence")));
    // A number given as text is refused, not converted.
    EXPECT_EQ(d.call("setup_verify_virtual_mic", {{"durationMs", "1500"}}),
              std::unexpected(std::string("invalid args `durationMs` for command `setup_verify_virtual_mic`: "
                                          "invalid type: string, expected u64")));
    EXPECT_EQ(d.call("run_virtual_mic_setup", json::object()),
              std::unexpected(std::string("command run_virtual_mic_setup missing required key persistent")));
}

namespace {

// Stands in for running the script: returns a prepared output and exit code, and keeps the command
// line it was given.
class ScriptRunner final : public virtual_mic::runner::CommandRunner {
public:
    ScriptRunner(std::string out, std::string err, int code)
        : output_{std::move(out), std::move(err), code} {}
    std::expected<virtual_mic::runner::CommandOutput, std::error_code> run(
        std::string_view program, const std::vector<std::string>& args) const override {
        // Assigned anew on each run, so only the latest command line is kept. The member is
        // mutable because the interface makes this method const.
        call = std::string(program);
        for (const auto& a : args) call += " " + a;
        return output_;
    }
    mutable std::string call;

private:
    virtual_mic::runner::CommandOutput output_;
};

}  // namespace

// Each case feeds prepared script output through the function and compares both the message and
// the command line, so the reading of the script's lines and the persist option are checked
// together.
TEST(SetupScript, ItsOutcomeIsSaidInOneMessage) {
    struct Case {
        const char* name;
        bool persistent;
        ScriptRunner runner;
        std::string call;
        std::expected<std::string, std::string> want;
    };
    const std::string wrote = "/home/u/.config/pipewire/pipewire-pulse.conf.d/vellumix.conf";
    std::vector<Case> cases;
    cases.push_back(
        {"created", false,
         ScriptRunner("Created sink vellumix (\"Vellumix Output\").\nCreated source vellumix_mic.\n", "", 0),
         "/s.sh", "Created \u201cVellumix Output\u201d and \u201cVellumix Microphone\u201d."});
    // When both devices exist already, only the microphone is named. The path from the line
    // beginning with Wrote is repeated in the message, and the persistent flag shows up as
    // --persist.
    cases.push_back(
        {"already_there_and_kept", true,
         ScriptRunner(
             "Sink vellumix already exists.\nSource vellumix_mic already exists.\nWrote " + wrote + "\n", "",
             0),
         "/s.sh --persist",
         "\u201cVellumix Microphone\u201d is already there. They come back after a restart (saved in " +
             wrote + ")."});
    // With exit code 1 the reason comes from the error text, without the script's name in front
    // and the line break at the end.
    cases.push_back({"the_scripts_reason", false,
                     ScriptRunner("", "setup-virtual-mic.sh: pactl not found; install it\n", 1), "/s.sh",
                     std::unexpected(std::string(
                         "Could not create the virtual microphone: pactl not found; install it"))});
    for (const auto& c : cases) {
        EXPECT_EQ(commands::run_setup_script(c.runner, "/s.sh", c.persistent), c.want) << c.name;
        // Compared after the run above, which is what fills in the recorded command line.
        EXPECT_EQ(c.runner.call, c.call) << c.name;
    }
}
