// The Linux setup script against a private sound server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_io/device.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "servers.hpp"
#include "virtual_mic/detect.hpp"
#include "virtual_mic/rawmic.hpp"
#include "virtual_mic/runner.hpp"
#include "vlmx/text.hpp"

namespace {

using audio_io::testing::PulseServer;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

const std::string kScript = std::string(VLMX_SOURCE_DIR) + "/platform/linux/setup-virtual-mic.sh";

// The last newline adds no empty entry: "a\nb\n" gives two lines and an empty text gives none. The
// checks for a one-line error message rely on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Loaded modules whose arguments mention `word`.
std::size_t modules_with(PulseServer& server, const std::string& word) {
    // Counts lines, so a module that mentions the word twice counts once. Callers end a word with
    // a space to match a whole argument: "source_name=vellumix_mic " does not match
    // vellumix_mic_other.
    const auto listing = lines(server.pactl({"list", "short", "modules"}));
    return static_cast<std::size_t>(std::count_if(listing.begin(), listing.end(), [&](const std::string& l) {
        return l.find(word) != std::string::npos;
    }));
}

// Reads the file byte for byte, white space included. A file that cannot be opened gives an empty
// string and no error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pointer leads into the caller's snapshot, so it is valid only as long as that snapshot
// lives; null means no source has this name.
const virtual_mic::rawmic::SourceFacts* find_source(const virtual_mic::rawmic::SourceSnapshot& snapshot,
                                                    const std::string& name) {
    for (const auto& source : snapshot.sources) {
        if (source.name == name) return &source;
    }
    return nullptr;
}

class SetupScript : public virtual_mic_test::OnEachServer {};
VLMX_ON_EACH_SERVER(SetupScript);

}  // namespace

TEST_P(SetupScript, MakesThePairOnceAndRemovesOnlyItsOwnModules) {
    PulseServer server(options());
    server.load_null_sink({.name = "speakers", .description = "Speakers"});
    // A decoy whose name begins with the script's own source name. A removal that matched by
    // prefix would take it too.
    server.load_remap_source(
        {.name = "vellumix_mic_other", .description = "Not ours", .master = "speakers.monitor"});

    EXPECT_THAT(server.run({kScript}), HasSubstr("Choose \"Vellumix Microphone\""));
    EXPECT_EQ(modules_with(server, "sink_name=vellumix "), 1u);
    EXPECT_EQ(modules_with(server, "source_name=vellumix_mic "), 1u);
    const std::string sources = server.pactl({"list", "sources"});
    EXPECT_THAT(sources, HasSubstr("Description: Vellumix Microphone"));
    EXPECT_THAT(server.pactl({"list", "sinks"}), HasSubstr("Description: Vellumix Output"));
    const auto short_sources = lines(server.pactl({"list", "short", "sources"}));
    // The tabs around the name make it match a whole column, so the decoy's line is not taken by
    // mistake.
    const auto mic_line = std::find_if(short_sources.begin(), short_sources.end(), [](const std::string& l) {
        return l.find("\tvellumix_mic\t") != std::string::npos;
    });
    // Has to stop the test here, as the next line dereferences the iterator.
    ASSERT_NE(mic_line, short_sources.end());
    EXPECT_THAT(*mic_line, HasSubstr("1ch 48000Hz"));
    // A mono float sink: the engine's one channel reaches a mono recorder as it was played.
    EXPECT_THAT(server.pactl({"list", "short", "sinks"}), HasSubstr("\tfloat32le 1ch 48000Hz\t"));

    // Looks at the same source through the program's own query, to show that the two agree on its
    // description and that it is not taken for a monitor.
    const auto snapshot = virtual_mic::rawmic::platform::query_sources();
    ASSERT_TRUE(snapshot.has_value());
    const auto* mic = find_source(*snapshot, "vellumix_mic");
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->description, "Vellumix Microphone");
    EXPECT_FALSE(mic->is_monitor);

    // A second run finds both and changes nothing.
    const std::string before = server.pactl({"list", "short", "modules"});
    EXPECT_THAT(server.run({kScript}), HasSubstr("already exists"));
    // Compares the whole listing, in which pactl puts each module's index first, so a module that
    // was unloaded and loaded again would show up as well.
    EXPECT_EQ(server.pactl({"list", "short", "modules"}), before);

    server.run({kScript, "--remove"});
    EXPECT_EQ(modules_with(server, "vellumix_mic "), 0u);
    EXPECT_EQ(modules_with(server, "sink_name=vellumix "), 0u);
    // Look-alike names of other modules stay.
    EXPECT_EQ(modules_with(server, "vellumix_mic_other"), 1u);
    EXPECT_EQ(modules_with(server, "sink_name=speakers"), 1u);
    // Removing again is harmless, and says that there was nothing.
    EXPECT_THAT(server.run({kScript, "--remove"}), HasSubstr("Nothing to remove"));
}

TEST_P(SetupScript, SpeakerMakesTheSpeakerPairOnceAndRemoveTakesBothPairs) {
    PulseServer server(options());
    EXPECT_THAT(server.run({kScript, "--speaker"}),
                AllOf(HasSubstr("Created sink com.vellumix.spk (\"Vellumix Speaker\")."),
                      HasSubstr("Choose \"Vellumix Speaker\" as the speaker in your call application")));
    EXPECT_EQ(modules_with(server, "sink_name=com.vellumix.spk "), 1u);
    EXPECT_EQ(modules_with(server, "source_name=com.vellumix.spkret "), 1u);
    // --speaker adds to the normal setup and does not replace it: the microphone is made in the
    // same run.
    EXPECT_EQ(modules_with(server, "source_name=vellumix_mic "), 1u);

    // The pair is found as our speaker and speaker return by their ids and names.
    using audio_io::device::Direction;
    auto outputs = audio_io::device::enumerate(audio_io::host::AudioHost::PulseAudio, Direction::Output);
    auto inputs = audio_io::device::enumerate(audio_io::host::AudioHost::PulseAudio, Direction::Input);
    ASSERT_TRUE(outputs.has_value() && inputs.has_value());
    // Returns a pointer into the list it is given, or null. `outputs` and `inputs` therefore have
    // to stay alive while the results are used.
    const auto by_id = [](const std::vector<audio_io::device::AudioDevice>& list, const std::string& id) {
        const auto it =
            std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.info.id == id; });
        return it == list.end() ? nullptr : &it->info;
    };
    const auto* speaker = by_id(*outputs, "pulseaudio:com.vellumix.spk");
    // The ids are the server's own names with "pulseaudio:" in front, the form that detection also
    // sees.
    const auto* ret = by_id(*inputs, "pulseaudio:com.vellumix.spkret");
    ASSERT_NE(speaker, nullptr);
    ASSERT_NE(ret, nullptr);
    EXPECT_EQ(speaker->name, "Vellumix Speaker");
    // is_speaker_return_name expects lower case, and the device reports its name with capitals.
    EXPECT_TRUE(virtual_mic::detect::is_speaker_return_name(vlmx::to_lower(ret->name))) << ret->name;
    const auto sinks = lines(server.pactl({"list", "short", "sinks"}));
    const auto speaker_line = std::find_if(sinks.begin(), sinks.end(), [](const std::string& l) {
        return l.find("\tcom.vellumix.spk\t") != std::string::npos;
    });
    ASSERT_NE(speaker_line, sinks.end());
    EXPECT_THAT(*speaker_line, HasSubstr("\tfloat32le 1ch 48000Hz\t"));

    const std::string before = server.pactl({"list", "short", "modules"});
    // The second run must recognise the speaker pair as well, and the comparison below shows that
    // it loaded nothing.
    EXPECT_THAT(server.run({kScript, "--speaker"}), HasSubstr("Source com.vellumix.spkret already exists."));
    EXPECT_EQ(server.pactl({"list", "short", "modules"}), before);

    // Without --speaker the remove still takes the speaker pair.
    EXPECT_THAT(server.run({kScript, "--remove"}), HasSubstr("Removed the Vellumix virtual microphone."));
    // The names of both pairs contain this word, and so do the master arguments, so zero means
    // that neither pair left a module behind.
    EXPECT_EQ(modules_with(server, "vellumix"), 0u);
}

TEST_P(SetupScript, LeavesAStereoPairOfAnEarlierVersionAndRemovesIt) {
    PulseServer server(options());
    // Builds by hand a pair with the script's names but with two channels and another sample
    // format, as it may already be present on a machine.
    server.load_null_sink(
        {.name = "vellumix", .description = "Vellumix Output", .channels = 2, .format = "s16le"});
    server.load_remap_source(
        {.name = "vellumix_mic", .description = "Vellumix Microphone", .master = "vellumix.monitor"});
    const std::string before = server.pactl({"list", "short", "modules"});
    // The script must only report the difference. Changing the sink unasked could interrupt
    // programs that are using it, and the equal module lists below show that it does not.
    EXPECT_THAT(server.run({kScript}),
                AllOf(HasSubstr("Sink vellumix already exists ("),
                      HasSubstr(" 2ch 48000Hz; run with --remove and then again to make it mono).")));
    EXPECT_EQ(server.pactl({"list", "short", "modules"}), before);
    // Removal goes by name and not by format, so the stereo pair is taken away too.
    EXPECT_THAT(server.run({kScript, "--remove"}), HasSubstr("Removed the Vellumix virtual microphone."));
    EXPECT_EQ(modules_with(server, "vellumix"), 0u);
}

// Runs once and not per server, because it looks at default.pa, the start script of PulseAudio;
// the PipeWire file has its own test.
TEST(SetupScript, PersistWritesItsBlockOnceAndRemoveTakesItAway) {
    PulseServer server;
    const auto config = server.folder() / "config" / "pulse" / "default.pa";
    std::filesystem::create_directories(config.parent_path());
    {
        // The block closes the stream, so the line is on disk before the script reads the file.
        std::ofstream file(config);
        file << "load-module module-null-sink sink_name=mine\n";
    }
    server.run({kScript, "--persist", "--speaker"});
    // The same call again: the block must be recognised or replaced, not added a second time.
    server.run({kScript, "--persist", "--speaker"});
    const std::string text = read_file(config);
    EXPECT_THAT(text, HasSubstr("load-module module-null-sink sink_name=mine\n"));
    // In a PulseAudio start script .nofail lets the start go on when a later command fails, so a
    // failing module does not keep the sound server from coming up.
    EXPECT_THAT(text, HasSubstr(".nofail\n"));
    EXPECT_THAT(text, HasSubstr("load-module module-null-sink sink_name=vellumix rate=48000 channels=1 "
                                "channel_map=mono format=float32le "
                                "sink_properties='device.description=\"Vellumix Output\"'\n"));
    EXPECT_THAT(text,
                HasSubstr("load-module module-remap-source source_name=vellumix_mic master=vellumix.monitor "
                          "rate=48000 channels=1 channel_map=mono "
                          "source_properties='device.description=\"Vellumix Microphone\"'\n"));
    // The first and the last occurrence are the same only if there is just one. That there is at
    // least one was checked above, as two misses would also be equal.
    EXPECT_EQ(text.find("sink_name=vellumix "), text.rfind("sink_name=vellumix "));  // written once
    EXPECT_THAT(text, HasSubstr("load-module module-remap-source source_name=com.vellumix.spkret "
                                "master=com.vellumix.spk.monitor rate=48000 channels=1 channel_map=mono "
                                "source_properties='device.description=\"Vellumix Speaker Return\"'\n"));

    // The written lines are accepted by a server that starts from them.
    std::vector<std::string> script_lines;
    for (const auto& line : lines(text)) {
        // Keeps only the lines the script wrote. The line for "mine" has no vellumix in it, and
        // .nofail is not a load-module line.
        if (line.starts_with("load-module") && line.find("vellumix") != std::string::npos)
            script_lines.push_back(line);
    }
    {
        PulseServer restarted({.extra_script_lines = script_lines, .export_server = false});
        EXPECT_THAT(restarted.pactl({"list", "short", "sources"}), HasSubstr("vellumix_mic"));
        EXPECT_THAT(restarted.pactl({"list", "short", "sources"}), HasSubstr("com.vellumix.spkret"));
    }

    server.run({kScript, "--remove"});
    // Requires the exact original text, so any markers or blank lines added around the block have
    // to go as well, while the user's own line stays.
    EXPECT_EQ(read_file(config), "load-module module-null-sink sink_name=mine\n");
}

TEST(SetupScriptOnPipeWire, PersistWritesItsConfFileAndRemoveTakesItAway) {
    if (!PulseServer::pipewire_available()) GTEST_SKIP() << "PipeWire is not installed";
    PulseServer server({.pipewire = true});
    const auto conf = server.folder() / "config" / "pipewire" / "pipewire-pulse.conf.d" / "vellumix.conf";
    // The message has to name the full path of the file, so the user can find what was written.
    EXPECT_THAT(server.run({kScript, "--persist", "--speaker"}), HasSubstr("Wrote " + conf.string()));
    const std::string text = read_file(conf);
    // The module arguments stand inside a quoted value here, so the inner double quotes carry a
    // backslash in the file. In default.pa the same quotes are written plainly.
    EXPECT_THAT(text, HasSubstr("args = \"module-null-sink sink_name=vellumix rate=48000 channels=1 "
                                "channel_map=mono format=float32le "
                                "sink_properties='device.description=\\\"Vellumix Output\\\"'\""));
    EXPECT_THAT(text,
                HasSubstr("args = \"module-remap-source source_name=vellumix_mic master=vellumix.monitor "
                          "rate=48000 channels=1 channel_map=mono"));
    EXPECT_THAT(text, HasSubstr("args = \"module-null-sink sink_name=com.vellumix.spk rate=48000 channels=1 "
                                "channel_map=mono format=float32le "
                                "sink_properties='device.description=\\\"Vellumix Speaker\\\"'\""));
    // On PipeWire the script must choose the one fitting file and leave no PulseAudio
    // configuration behind.
    EXPECT_FALSE(std::filesystem::exists(server.folder() / "config" / "pulse" / "default.pa"));
    server.run({kScript, "--remove"});
    EXPECT_FALSE(std::filesystem::exists(conf));
    // Removal has to unload the running modules too, not just delete the file.
    EXPECT_EQ(modules_with(server, "vellumix"), 0u);
}

TEST_P(SetupScript, ExplainsInOneLineWhenItCannotWork) {
    // These runs are meant to fail, so the tests need the exit code and stderr. A script that
    // fails still gives a value here; only a failed start, a failed wait or a timeout gives an
    // error.
    const virtual_mic::runner::SystemRunner runner;
    {
        PulseServer server(options());
        server.stop();  // PULSE_SERVER is restored; point it at the dead socket
        // env sets the variable for the script alone, so nothing has to be restored in the test
        // process.
        const auto result = runner.run("env", {"PULSE_SERVER=" + server.address(), kScript});
        ASSERT_TRUE(result.has_value());
        EXPECT_NE(result->code, 0);
        EXPECT_THAT(result->stderr, HasSubstr("no sound server answers"));
        // One line exactly: neither pactl's own error output nor a shell trace may come through
        // beside the script's message.
        EXPECT_EQ(lines(result->stderr).size(), 1u) << result->stderr;
    }
    {
        // bash is given by its full path because env searches the PATH it has just set, where
        // nothing would be found.
        const auto result = runner.run("env", {"PATH=/nonexistent", "/bin/bash", kScript});
        ASSERT_TRUE(result.has_value());
        EXPECT_NE(result->code, 0);
        EXPECT_THAT(result->stderr, HasSubstr("pactl not found"));
        EXPECT_EQ(lines(result->stderr).size(), 1u) << result->stderr;
    }
    {
        // A stopped server accepts the connection and never answers.
        PulseServer server(options());
        ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
        // The limit of one second keeps the test short and gives the "1 s" in the expected
        // message. If the script hung in spite of it, the runner's own limit would end it and
        // has_value() would be false.
        const auto result = runner.run("env", {"VLMX_PACTL_TIMEOUT=1", kScript});
        ::kill(server.pid(), SIGCONT);
        // Comes after SIGCONT on purpose: a failing ASSERT leaves the test at once and would
        // otherwise leave the server stopped while it is being shut down.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->code, 1);
        EXPECT_EQ(result->stderr,
                  "setup-virtual-mic.sh: the sound server did not answer within 1 s (is it stopped?)\n");
    }
    for (const char* option : {"--persist", "--remove"}) {
        // Without a configuration folder nothing is written anywhere (as root,
        // "/pulse/default.pa" could be).
        PulseServer server(options());
        // -u removes a variable entirely, which is not the same as setting it to an empty value.
        // Both have to go, since either one is enough to find the folder.
        const auto result = runner.run("env", {"-u", "HOME", "-u", "XDG_CONFIG_HOME", kScript, option});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->code, 1) << option;
        EXPECT_EQ(result->stderr,
                  "setup-virtual-mic.sh: neither XDG_CONFIG_HOME nor HOME is set; cannot find your "
                  "configuration folder\n")
            << option;
        EXPECT_FALSE(std::filesystem::exists("/pulse")) << option;
        EXPECT_FALSE(std::filesystem::exists("/pipewire")) << option;
        // The folder has to be checked before any module is loaded, or --persist would leave a
        // running pair behind although it reported a failure.
        EXPECT_EQ(modules_with(server, "vellumix"), 0u) << option;
    }
    {
        // No server is started for this block. The exact text of stderr shows that the value is
        // rejected before the script complains about anything else.
        const auto result = runner.run("env", {"VLMX_PACTL_TIMEOUT=soon", kScript});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->code, 1);
        EXPECT_EQ(result->stderr,
                  "setup-virtual-mic.sh: VLMX_PACTL_TIMEOUT must be a whole number of seconds, not 'soon'\n");
    }
    {
        const auto result = runner.run(kScript, {"--bogus"});
        ASSERT_TRUE(result.has_value());
        // A wrong option gives 2, while the failures above that check the exact code give 1, so a
        // caller can tell wrong usage from a setup that could not be done.
        EXPECT_EQ(result->code, 2);
    }
    {
        const auto result = runner.run(kScript, {"--help"});
        ASSERT_TRUE(result.has_value());
        // Help that was asked for is a success and goes to stdout, unlike the error messages
        // above, which are expected on stderr.
        EXPECT_EQ(result->code, 0);
        EXPECT_THAT(result->stdout, HasSubstr("null sink \"vellumix\""));
        EXPECT_THAT(result->stdout, HasSubstr("--persist"));
        EXPECT_THAT(result->stdout, HasSubstr("--remove"));
    }
}
