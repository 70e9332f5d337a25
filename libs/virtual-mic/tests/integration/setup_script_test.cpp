// The Linux setup script against a private PulseAudio server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_io/testing/pulse_server.hpp"
#include "virtual_mic/rawmic.hpp"
#include "virtual_mic/runner.hpp"

namespace {

using audio_io::testing::PulseServer;
using testing::HasSubstr;
using testing::Not;

const std::string kScript = std::string(VLMX_SOURCE_DIR) + "/platform/linux/setup-virtual-mic.sh";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Loaded modules whose arguments mention `word`.
std::size_t modules_with(PulseServer& server, const std::string& word) {
    const auto listing = lines(server.pactl({"list", "short", "modules"}));
    return static_cast<std::size_t>(std::count_if(listing.begin(), listing.end(), [&](const std::string& l) {
        return l.find(word) != std::string::npos;
    }));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const virtual_mic::rawmic::SourceFacts* find_source(const virtual_mic::rawmic::SourceSnapshot& snapshot,
                                                    const std::string& name) {
    for (const auto& source : snapshot.sources) {
        if (source.name == name) return &source;
    }
    return nullptr;
}

}  // namespace

TEST(SetupScript, MakesThePairOnceAndRemovesOnlyItsOwnModules) {
    PulseServer server;
    server.load_null_sink({.name = "speakers", .description = "Speakers"});
    server.load_remap_source(
        {.name = "vellumix_mic_other", .description = "Not ours", .master = "speakers.monitor"});

    EXPECT_THAT(server.run({kScript}), HasSubstr("Choose \"Vellumix Microphone\""));
    EXPECT_EQ(modules_with(server, "sink_name=vellumix "), 1u);
    EXPECT_EQ(modules_with(server, "source_name=vellumix_mic "), 1u);
    const std::string sources = server.pactl({"list", "sources"});
    EXPECT_THAT(sources, HasSubstr("Description: Vellumix Microphone"));
    EXPECT_THAT(server.pactl({"list", "sinks"}), HasSubstr("Description: Vellumix Output"));
    const auto short_sources = lines(server.pactl({"list", "short", "sources"}));
    const auto mic_line = std::find_if(short_sources.begin(), short_sources.end(), [](const std::string& l) {
        return l.find("\tvellumix_mic\t") != std::string::npos;
    });
    ASSERT_NE(mic_line, short_sources.end());
    EXPECT_THAT(*mic_line, HasSubstr("48000Hz"));

    const auto snapshot = virtual_mic::rawmic::platform::query_sources();
    ASSERT_TRUE(snapshot.has_value());
    const auto* mic = find_source(*snapshot, "vellumix_mic");
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->description, "Vellumix Microphone");
    EXPECT_FALSE(mic->is_monitor);

    // A second run finds both and changes nothing.
    const std::string before = server.pactl({"list", "short", "modules"});
    EXPECT_THAT(server.run({kScript}), HasSubstr("already exists"));
    EXPECT_EQ(server.pactl({"list", "short", "modules"}), before);

    server.run({kScript, "--remove"});
    EXPECT_EQ(modules_with(server, "vellumix_mic "), 0u);
    EXPECT_EQ(modules_with(server, "sink_name=vellumix "), 0u);
    // Look-alike names of other modules stay.
    EXPECT_EQ(modules_with(server, "vellumix_mic_other"), 1u);
    EXPECT_EQ(modules_with(server, "sink_name=speakers"), 1u);
    // Removing again is harmless.
    server.run({kScript, "--remove"});
}

TEST(SetupScript, PersistWritesItsBlockOnceAndRemoveTakesItAway) {
    PulseServer server;
    const auto config = server.folder() / "config" / "pulse" / "default.pa";
    std::filesystem::create_directories(config.parent_path());
    {
        std::ofstream file(config);
        file << "load-module module-null-sink sink_name=mine\n";
    }
    server.run({kScript, "--persist"});
    server.run({kScript, "--persist"});
    const std::string text = read_file(config);
    EXPECT_THAT(text, HasSubstr("load-module module-null-sink sink_name=mine\n"));
    EXPECT_THAT(text, HasSubstr(".nofail\n"));
    EXPECT_THAT(text, HasSubstr("load-module module-null-sink sink_name=vellumix rate=48000 "
                                "sink_properties='device.description=\"Vellumix Output\"'\n"));
    EXPECT_THAT(text,
                HasSubstr("load-module module-remap-source source_name=vellumix_mic master=vellumix.monitor "
                          "rate=48000 source_properties='device.description=\"Vellumix Microphone\"'\n"));
    EXPECT_EQ(text.find("sink_name=vellumix "), text.rfind("sink_name=vellumix "));  // written once

    // The written lines are accepted by a server that starts from them.
    std::vector<std::string> script_lines;
    for (const auto& line : lines(text)) {
        if (line.starts_with("load-module") && line.find("vellumix") != std::string::npos)
            script_lines.push_back(line);
    }
    {
        PulseServer restarted({.extra_script_lines = script_lines, .export_server = false});
        EXPECT_THAT(restarted.pactl({"list", "short", "sources"}), HasSubstr("vellumix_mic"));
    }

    server.run({kScript, "--remove"});
    EXPECT_EQ(read_file(config), "load-module module-null-sink sink_name=mine\n");
}

TEST(SetupScript, ExplainsInOneLineWhenItCannotWork) {
    const virtual_mic::runner::SystemRunner runner;
    {
        PulseServer server;
        server.stop();  // PULSE_SERVER is restored; point it at the dead socket
        const auto result = runner.run("env", {"PULSE_SERVER=" + server.address(), kScript});
        ASSERT_TRUE(result.has_value());
        EXPECT_NE(result->code, 0);
        EXPECT_THAT(result->stderr, HasSubstr("no sound server answers"));
        EXPECT_EQ(lines(result->stderr).size(), 1u) << result->stderr;
    }
    {
        const auto result = runner.run("env", {"PATH=/nonexistent", "/bin/bash", kScript});
        ASSERT_TRUE(result.has_value());
        EXPECT_NE(result->code, 0);
        EXPECT_THAT(result->stderr, HasSubstr("pactl not found"));
        EXPECT_EQ(lines(result->stderr).size(), 1u) << result->stderr;
    }
    {
        const auto result = runner.run(kScript, {"--bogus"});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->code, 2);
    }
    {
        const auto result = runner.run(kScript, {"--help"});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->code, 0);
        EXPECT_THAT(result->stdout, HasSubstr("null sink \"vellumix\""));
        EXPECT_THAT(result->stdout, HasSubstr("--persist"));
        EXPECT_THAT(result->stdout, HasSubstr("--remove"));
    }
}
