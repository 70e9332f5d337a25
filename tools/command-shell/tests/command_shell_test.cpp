// Drives the command-shell tool on simulated devices through its stdin and
// reads its JSON lines: the commands as the page calls them, end to end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Owns the tool's process and this side of its two pipes. Lines once read stay in lines_ until
// forget_lines, so wait_for and events can find what arrived during an earlier call.
class Tool {
public:
    // With SIGPIPE ignored, writing to a tool that has ended fails with an error that call and
    // send_raw report, instead of ending the test program.
    Tool(const std::filesystem::path& dir, std::vector<std::string> extra) {
        ::signal(SIGPIPE, SIG_IGN);
        // Named from the tool's side: the test writes to in[1] and reads from out[0].
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child must close its copy of in[1]; while it held a write end of its own stdin, it
        // would never see the end of its input.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<std::string> args{COMMAND_SHELL, "--simulate", "--config-dir", dir.string()};
            args.insert(args.end(), extra.begin(), extra.end());
            // These pointers lead into the strings of `args`, which must not change from here on.
            // execv needs the null pointer at the end. If it fails, the child leaves with 127 and
            // the test finds the pipe closed.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Tool() {
        // Closing the pipe ends the tool's input, but the kill follows at once, so no orderly exit
        // is waited for. waitpid then collects the process, so it is gone before the fixture
        // removes the folder.
        if (to_ >= 0) ::close(to_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(from_);
    }

    // Sends a command and waits for its answer; the lines seen meanwhile stay
    // in lines().
    json call(std::string_view cmd, json args = json::object()) {
        // Ids count up from 1 for each Tool, so an older answer still in lines_ cannot be taken
        // for this one.
        const int id = ++next_id_;
        const std::string text = json{{"cmd", cmd}, {"args", args}, {"id", id}}.dump() + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
        json found;
        wait_for([&](const json& line) {
            // A line without an "id", or with a null one, gives null here and never equals the
            // number.
            if (line.value("id", json()) != id) return false;
            found = line;
            return true;
        });
        // Still null when no answer came within the 20 s or the tool closed its output.
        return found;
    }

    // Writes `text` as it is; false when the tool stopped reading.
    bool send_raw(std::string_view text) {
        // A write may take only part of the text, so the rest is sent again from where it stopped.
        // Lines of megabytes exceed what a pipe holds, so this goes on only as fast as the tool
        // reads.
        while (!text.empty()) {
            const auto n = ::write(to_, text.data(), text.size());
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads lines until one matches, at most 20 s.
    bool wait_for(const std::function<bool(const json&)>& match) {
        // Lines already read are tried first, so an event printed ahead of a command's answer
        // still counts, and the same line can match again in a later call.
        for (std::size_t i = checked_; i < lines_.size(); ++i)
            if (match(lines_[i])) return true;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{from_, POLLIN, 0};
            // Waits in steps of 100 ms so that the deadline is looked at even when the tool prints
            // nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[65536];
            const auto n = ::read(from_, buffer, sizeof buffer);
            // Zero means that the tool closed its output: no more lines can come, so this fails
            // now and not after 20 s.
            if (n <= 0) return false;
            pending_.append(buffer, static_cast<std::size_t>(n));
            // One read may bring several lines or end inside one. After `{"a":1}`, a newline and
            // `{"b"`, the first is parsed and `{"b"` stays in pending_ until a later read
            // completes it.
            for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
                // Throws on a line that is not JSON, so stray text on the tool's stdout fails the
                // test.
                lines_.push_back(json::parse(pending_.substr(0, nl)));
                pending_.erase(0, nl + 1);
                if (match(lines_.back())) return true;
            }
        }
        return false;
    }

    // Looks only at the lines read so far and does not wait: right after call() it shows the
    // events that were printed before that answer.
    std::vector<json> events(std::string_view name) const {
        std::vector<json> found;
        for (const auto& line : lines_)
            if (line.value("event", "") == name) found.push_back(line["payload"]);
        return found;
    }
    void forget_lines() { lines_.clear(); }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int next_id_ = 0;
    std::size_t checked_ = 0;
    std::string pending_;
    std::vector<json> lines_;
};

// Gives each test a fresh folder, so no settings, preferences or recordings pass from one test to
// another.
class CommandShell : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vlmx-command-shell-test-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    // Runs after the test body, when its Tool objects are destroyed and no tool still writes into
    // the folder.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// Gives an empty string when the file cannot be opened; the settings test polls on that until the
// file appears.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CommandShell, AlwaysOnStartsProcessingAndStopEndsItWithASummary) {
    Tool tool(dir, {});
    const auto mode = tool.call("set_processing_mode", {{"mode", "alwaysOn"}});
    ASSERT_EQ(mode["ok"], true) << mode;
    EXPECT_EQ(mode["value"]["mode"], "alwaysOn");
    EXPECT_TRUE(tool.wait_for([](const json& line) {
        return line.value("event", "") == "processing-state" && line["payload"]["phase"] == "on";
    }));
    EXPECT_TRUE(tool.wait_for([](const json& line) {
        return line.value("event", "") == "engine-status" && line["payload"].value("state", "") == "running";
    }));
    const auto stop = tool.call("stop_engine");
    ASSERT_EQ(stop["ok"], true) << stop;
    EXPECT_TRUE(stop["value"].contains("durationSec")) << stop;
    // The governor's mode went off with the stop, and was saved.
    EXPECT_EQ(tool.call("get_processing_state")["value"]["mode"], "off");
    // The quotes in the search make it match the whole JSON string and not a part of a longer
    // word.
    EXPECT_NE(read_file(dir / "app-prefs.json").find("\"off\""), std::string::npos);
    const auto again = tool.call("stop_engine");
    EXPECT_EQ(again["error"], "The engine is not running.");
}

TEST_F(CommandShell, StartInAutomaticModeWaitsForACall) {
    Tool tool(dir, {});
    // NoCallReaders answers Idle to each poll, so the governor sees no call. The command succeeds
    // and the mode turns automatic while the engine stays stopped.
    const auto start = tool.call("start_engine");
    ASSERT_EQ(start["ok"], true) << start;
    EXPECT_EQ(start["value"]["engine"], "stopped");
    EXPECT_EQ(tool.call("get_processing_state")["value"]["mode"], "automatic");
}

TEST_F(CommandShell, ModesQualityAndShortcutGoThroughTheGovernor) {
    Tool tool(dir, {});
    const auto quality = tool.call("set_quality", {{"quality", "max"}});
    ASSERT_EQ(quality["ok"], true) << quality;
    EXPECT_EQ(quality["value"]["quality"], "max");
    // An unknown quality is refused, and the stored "max" checked at the end shows that the
    // refusal changed nothing.
    EXPECT_EQ(tool.call("set_quality", {{"quality", "best"}})["ok"], false);
    // Chosen because a start in a fresh folder gives "automatic": the mode that comes back below
    // can then only be the remembered one.
    EXPECT_EQ(tool.call("set_processing_mode", {{"mode", "alwaysOn"}})["value"]["mode"], "alwaysOn");
    EXPECT_EQ(tool.call("set_processing_enabled", {{"enabled", false}})["value"]["mode"], "off");
    // Switching on again returns to the last mode that was on.
    EXPECT_EQ(tool.call("set_processing_enabled", {{"enabled", true}})["value"]["mode"], "alwaysOn");
    const auto shortcut = tool.call("set_shortcut", {{"shortcut", "Ctrl+Alt+N"}});
    ASSERT_EQ(shortcut["ok"], true) << shortcut;
    EXPECT_EQ(shortcut["value"]["shortcut"], "Ctrl+Alt+N");
    EXPECT_TRUE(shortcut["value"]["shortcutError"].is_null());
    // Read straight after the answer, without a pause, so the commands must have saved the file
    // before they answer.
    const auto stored = json::parse(read_file(dir / "app-prefs.json"));
    EXPECT_EQ(stored["quality"], "max");
    EXPECT_EQ(stored["shortcut"], "Ctrl+Alt+N");
}

TEST_F(CommandShell, WithoutAGovernorStartAndStopGoToTheController) {
    Tool tool(dir, {"--no-governor"});
    const auto start = tool.call("start_engine");
    ASSERT_EQ(start["ok"], true) << start;
    // The second start is refused only once the engine runs, so the test waits for that state
    // first.
    EXPECT_TRUE(tool.wait_for([](const json& line) {
        return line.value("event", "") == "engine-status" && line["payload"].value("state", "") == "running";
    }));
    EXPECT_EQ(tool.call("start_engine")["error"], "The engine is already running.");
    const auto stop = tool.call("stop_engine");
    ASSERT_EQ(stop["ok"], true) << stop;
    // events() does not wait, so this also requires the event to be printed before the answer to
    // stop_engine.
    EXPECT_FALSE(tool.events("engine-stopped").empty());
    // Quality belongs to the governor, so without one the command is refused and not quietly
    // accepted.
    EXPECT_EQ(tool.call("set_quality", {{"quality", "max"}})["error"],
              "Processing modes are not available in this run.");
}

TEST_F(CommandShell, ARecordedTakeHasBothTracksIsListedAndIsDeleted) {
    Tool tool(dir, {"--no-governor"});
    const auto start = tool.call("start_engine");
    ASSERT_EQ(start["ok"], true) << start;
    ASSERT_TRUE(tool.wait_for([](const json& line) {
        return line.value("event", "") == "engine-status" && line["payload"].value("state", "") == "running";
    }));

    const auto started = tool.call("start_recording", {{"tracks", "both"}});
    ASSERT_EQ(started["ok"], true) << started;
    const auto paths = started["value"]["paths"];
    ASSERT_EQ(paths.size(), 2u) << started;
    // A take without a sample is removed when it stops: let it record some.
    std::this_thread::sleep_for(300ms);
    const auto stopped = tool.call("stop_recording");
    ASSERT_EQ(stopped["ok"], true) << stopped;
    EXPECT_EQ(stopped["value"]["paths"], paths);
    EXPECT_TRUE(stopped["value"]["error"].is_null()) << stopped;
    for (const auto& path : paths) {
        const std::filesystem::path file = path.get<std::string>();
        EXPECT_EQ(file.parent_path(), dir / "Recordings");
        const std::string wav = read_file(file);
        // 44 bytes is the size of a plain PCM WAV header. The check also makes sure that both tags
        // can be read: "RIFF" at byte 0 and, after a four-byte size, "WAVE" at byte 8.
        ASSERT_GE(wav.size(), 44u) << file;
        EXPECT_EQ(wav.substr(0, 4), "RIFF") << file;
        EXPECT_EQ(wav.substr(8, 4), "WAVE") << file;
    }

    const auto listed = tool.call("list_recordings");
    ASSERT_EQ(listed["ok"], true) << listed;
    // The two tracks make one take: a single entry that holds both paths.
    ASSERT_EQ(listed["value"].size(), 1u) << listed;
    EXPECT_EQ(listed["value"][0]["paths"], paths);
    const auto deleted = tool.call("delete_recording", {{"id", listed["value"][0]["id"]}});
    ASSERT_EQ(deleted["ok"], true) << deleted;
    // Deleting answers with the recordings that remain, here none, and the loop below checks that
    // the files themselves are gone.
    EXPECT_EQ(deleted["value"], json::array());
    for (const auto& path : paths) EXPECT_FALSE(std::filesystem::exists(path.get<std::string>())) << path;
    EXPECT_EQ(tool.call("list_recordings")["value"], json::array());
}

TEST_F(CommandShell, BadSettingsAreRefusedAndNothingIsSaved) {
    Tool tool(dir, {"--no-governor"});
    const auto state = tool.call("get_app_state");
    ASSERT_EQ(state["ok"], true);
    // The first save of the loaded settings happens on its own; let it land.
    for (int i = 0; i < 100 && read_file(dir / "settings.json").empty(); ++i)
        std::this_thread::sleep_for(50ms);
    // The loop above gives the file up to 100 × 50 ms = 5 s to appear. This pause lets a further
    // save land, so that `before` is the settled text.
    std::this_thread::sleep_for(700ms);
    const std::string before = read_file(dir / "settings.json");
    auto settings = state["value"]["settings"];
    // The rest is what the tool itself returned, so only this number in place of a device can
    // cause the refusal.
    settings["outputDevice"] = 42;
    const auto refused = tool.call("update_settings", {{"settings", settings}});
    ASSERT_EQ(refused["ok"], false) << refused;
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Invalid settings: ")) << refused;
    std::this_thread::sleep_for(700ms);  // past the saver's interval
    EXPECT_EQ(read_file(dir / "settings.json"), before);
}

// nested(2, "[", "]") gives "[[]]". With `{"a":` the centre has no value and is not valid JSON,
// which does not matter here, because the depth limit is met long before it.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Lines that are no command: each is answered with what was wrong and where,
// and the tool goes on (a deep line used to overflow the stack, a huge one
// to take its size several times over in memory).
TEST_F(CommandShell, ALineThatIsNoCommandIsAnsweredWithTheReason) {
    Tool tool(dir, {"--no-governor"});
    // Both deep lines fail at the 128th open bracket. For "[" that is column 128. In the first
    // case the text before the nesting takes 32 columns and its outer brace is level 1, so level
    // 128 is the 127th `{"a":`, at 32 + 126 × 5 + 1 = 663. The last case holds 3 << 20 = 3145728
    // letters, above the limit of 2097152 bytes.
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {R"({"cmd":"update_settings","args":)" + nested(70'000, R"({"a":)", "}") + "}",
         "not a command line: recursion limit exceeded at line 1 column 663"},
        {nested(1'000'000, "[", "]"), "not a command line: recursion limit exceeded at line 1 column 128"},
        {R"({"cmd":"get_app_state","args":{"settings":[1,]}})",
         "not a command line: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
         "literal "
         "at line 1 column 46"},
        {R"({"args":{}})", "not a command line: `cmd` is missing"},
        {R"(["get_app_state"])", "not a command line: not a JSON object"},
        {R"({"cmd":"x","args":")" + std::string(3 << 20, 'a') + "\"}",
         "not a command line: longer than 2097152 bytes"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(tool.send_raw(c.line + "\n"));
        json answer;
        ASSERT_TRUE(tool.wait_for([&](const json& line) {
            // Refused lines carry a null id, so call() could not find them. "ok" is tested first,
            // which passes over events before "id" is looked up.
            if (!line.contains("ok") || !line["id"].is_null()) return false;
            answer = line;
            return true;
        })) << c.error;
        EXPECT_EQ(answer["error"], c.error);
        // Without this, the next round would find the previous null-id answer in lines_ and
        // compare the wrong error.
        tool.forget_lines();
    }
    EXPECT_EQ(tool.call("get_app_state")["ok"], true);
}

// A FIFO where each file is expected: start-up does not wait for a writer,
// the settings and preferences fall back to the defaults, and the folders
// the tool makes are private.
TEST_F(CommandShell, FifosInPlaceOfItsFilesDoNotHoldItUp) {
    // Opening a FIFO for reading normally blocks until a writer opens it, and none ever does here.
    // A tool that waited would give no answer, and the first call would return null after 20 s.
    const auto config = dir / "config";
    std::filesystem::create_directories(config / "presets");
    for (const auto& place :
         {config / "settings.json", config / "app-prefs.json", config / "presets" / "preset-calls.json"})
        ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0) << place;
    {
        Tool tool(config, {"--no-governor"});
        const auto state = tool.call("get_app_state");
        ASSERT_EQ(state["ok"], true) << state;
        // The name "calls" belongs to the FIFO preset-calls.json, so the load has to fail with an
        // answer and not hang.
        EXPECT_EQ(tool.call("load_preset", {{"name", "calls"}})["ok"], false);
        EXPECT_EQ(tool.call("get_app_prefs")["ok"], true);
    }
    // Neither level exists yet, so the tool has to make both; saving a preset then adds the
    // presets folder.
    Tool fresh(dir / "made" / "here", {"--no-governor"});
    ASSERT_EQ(fresh.call("save_preset", {{"name", "Evening"}})["ok"], true);
    // The mask keeps the nine permission bits, which must equal owner_all (0700): nothing for the
    // group or others.
    for (const auto& folder : {dir / "made", dir / "made" / "here", dir / "made" / "here" / "presets"})
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << folder;
}

TEST_F(CommandShell, PresetsRoundTrip) {
    Tool tool(dir, {"--no-governor"});
    const auto saved = tool.call("save_preset", {{"name", "Evening"}});
    ASSERT_EQ(saved["ok"], true) << saved;
    // Searches the dumped text for the name, so the test does not depend on the shape of the
    // answer.
    EXPECT_NE(saved["value"].dump().find("Evening"), std::string::npos);
    EXPECT_EQ(tool.call("load_preset", {{"name", "Evening"}})["ok"], true);
    const auto deleted = tool.call("delete_preset", {{"name", "Evening"}});
    ASSERT_EQ(deleted["ok"], true) << deleted;
    EXPECT_EQ(deleted["value"]["presets"].dump().find("Evening"), std::string::npos);
    EXPECT_EQ(tool.call("load_preset", {{"name", "Evening"}})["ok"], false);
}

TEST_F(CommandShell, PrefsPatchesEmitOnlyOnSuccess) {
    Tool tool(dir, {"--no-governor"});
    const auto ok = tool.call("set_app_prefs", {{"patch", {{"startHidden", false}}}});
    ASSERT_EQ(ok["ok"], true) << ok;
    // Stops the test here if the event is missing, since the next line reads element 0.
    ASSERT_EQ(tool.events("app-prefs").size(), 1u);
    EXPECT_EQ(tool.events("app-prefs")[0], ok["value"]);
    // NoLoginItems refuses set_enabled, and its reason must come through at the end of the
    // message. The count below stays at 1, as a refused patch sends no event.
    const auto refused = tool.call("set_app_prefs", {{"patch", {{"openAtLogin", true}}}});
    EXPECT_EQ(refused["error"], "Could not turn on open at login: the command shell has no login item");
    EXPECT_EQ(tool.events("app-prefs").size(), 1u);
    // Command names are case-sensitive: one capital letter makes this an unknown command, which is
    // still answered under its id.
    EXPECT_EQ(tool.call("Get_app_state")["error"], "Command Get_app_state not found");
    EXPECT_EQ(tool.call("get_app_version")["value"], VLMX_APP_VERSION);
}

}  // namespace
