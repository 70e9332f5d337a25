// The setup guide's virtual-microphone record on Linux device lists.
#include "controller/devices/virtualmic.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support.hpp"

#include "controller/devices/source.hpp"

namespace {

using virtualmic::inspect;

// The pair's entries are last among the inputs and first among the outputs, and a later test
// removes them by those positions, so keep the order when adding devices. The built-in microphone
// and the speakers share one display name and are the two defaults, which the feedback case
// depends on.
devices::Devices with_pair() {
    devices::Devices d;
    d.inputs.push_back({"pulseaudio:laptop_mic", "Built-in Audio Analog Stereo", true, 48000, 2});
    d.inputs.push_back({"pulseaudio:vellumix_mic", "Vellumix Microphone", false, 48000, 1});
    d.outputs.push_back({"pulseaudio:vellumix", "Vellumix Output", false, 48000, 1});
    d.outputs.push_back({"pulseaudio:speakers", "Built-in Audio Analog Stereo", true, 48000, 2});
    return d;
}

TEST(VirtualMicInspect, WithThePairInstalledTellsWhatToChoose) {
    // After the device list come the chosen input id, the chosen output id, the simulated flag and
    // the flag that lets setup be offered. A chosen id goes in and a display name comes out:
    // "pulseaudio:vellumix" is reported as "Vellumix Output".
    const auto info = inspect(with_pair(), std::nullopt, std::string("pulseaudio:vellumix"), false, true);
    EXPECT_EQ(info.platform, "linux");
    EXPECT_TRUE(info.installed);
    EXPECT_EQ(virtualmic::kind_text(info.kind), "pipeWire");
    EXPECT_EQ(info.output_device, "Vellumix Output");
    EXPECT_EQ(info.app_input_name, "Vellumix Microphone");
    EXPECT_TRUE(info.output_is_virtual);
    EXPECT_FALSE(info.feedback_risk);
    EXPECT_EQ(info.selected_output, "Vellumix Output");
    EXPECT_TRUE(info.can_run_setup);
    // ASSERT ends the test here on a wrong count, so the indexing below cannot read past the end
    // of the list.
    ASSERT_EQ(info.steps.size(), 3u);
    EXPECT_EQ(info.steps[0], "In Devices, choose \"Vellumix Output\" as the output device.");
    EXPECT_EQ(info.steps[1], "Press Start.");
}

TEST(VirtualMicInspect, SimulatedDevicesStandForThePair) {
    const devices::Devices simulated = *devices::SimulatedDevices().list();
    const auto info = inspect(simulated, std::nullopt, std::string(devices::kSimulatedOutputId), true, true);
    EXPECT_TRUE(info.installed) << "nothing to set up, so no Fix it that cannot act";
    EXPECT_EQ(info.output_device, "Simulated Virtual Mic");
    EXPECT_TRUE(info.output_is_virtual);
    // The last argument is true here as well, so this shows that the simulated flag alone is
    // enough to withhold setup.
    EXPECT_FALSE(info.can_run_setup);
    ASSERT_EQ(info.steps.size(), 2u);
    EXPECT_EQ(info.steps[0], "In Devices, choose \"Simulated Virtual Mic\" as the output device.");
}

TEST(VirtualMicInspect, WithoutThePairGivesTheSetUpSteps) {
    auto d = with_pair();
    // Drops "Vellumix Microphone", the last input, and on the next line "Vellumix Output", the
    // first output. Only the built-in microphone and the speakers remain.
    d.inputs.pop_back();
    d.outputs.erase(d.outputs.begin());
    const auto info = inspect(d, std::nullopt, std::nullopt, true, true);
    EXPECT_FALSE(info.installed);
    EXPECT_EQ(virtualmic::kind_text(info.kind), "none");
    EXPECT_FALSE(info.can_run_setup) << "never with simulated devices";
    EXPECT_EQ(info.steps.size(), 4u);
    // Only the script's path is pinned, so the wording around it may change without breaking the
    // test.
    EXPECT_NE(info.steps[0].find("platform/linux/setup-virtual-mic.sh"), std::string::npos);
    // The speakers are marked as the default output, yet with no chosen id nothing is reported as
    // selected. An output choice is not filled in from the default.
    EXPECT_FALSE(info.selected_output.has_value());
    EXPECT_FALSE(info.output_is_virtual);
    EXPECT_FALSE(info.feedback_risk);
}

TEST(VirtualMicInspect, SelectedDevicesFollowTheSettings) {
    struct Case {
        const char* name;
        std::optional<std::string> input, output;
        bool feedback;
        // The expected display name of the chosen output, or nullopt when its id is not in the
        // list.
        std::optional<std::string> selected;
    };
    // With no input chosen, the default "pulseaudio:laptop_mic" counts as the input, and playing
    // to the built-in speakers is then a feedback risk. In the third case the chosen input id is
    // unlisted; it is not replaced by the default, so the same speakers carry no risk.
    for (const Case& c : {
             Case{"built-in pair, default input", std::nullopt, "pulseaudio:speakers", true,
                  "Built-in Audio Analog Stereo"},
             Case{"output no longer listed", std::nullopt, "pulseaudio:gone", false, std::nullopt},
             Case{"input not listed", "pulseaudio:gone", "pulseaudio:speakers", false,
                  "Built-in Audio Analog Stereo"},
         }) {
        const auto info = inspect(with_pair(), c.input, c.output, false, true);
        EXPECT_EQ(info.feedback_risk, c.feedback) << c.name;
        EXPECT_EQ(info.selected_output, c.selected) << c.name;
        EXPECT_FALSE(info.output_is_virtual) << c.name;
    }
}

TEST(VirtualMicInspect, WritesEveryKeyInOrder) {
    auto d = with_pair();
    const auto json = inspect(d, std::nullopt, std::nullopt, false, false).to_json();
    // Each search starts where the previous key was found, so a key that is present but written
    // too early fails as if it were missing. Extra keys between the listed ones would go
    // unnoticed.
    std::size_t at = 0;
    for (const char* key :
         {"platform", "kind", "installed", "outputDevice", "appInputName", "expectedNames", "canRunSetup",
          "outputIsVirtual", "feedbackRisk", "selectedOutput", "hint", "steps", "docs", "simulated"}) {
        // The quotes and the colon are part of the pattern, so the word inside a value does not
        // count as the key.
        const auto found = json.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    // A missing choice is written as an explicit null; the key is not left out.
    EXPECT_NE(json.find(R"("selectedOutput":null)"), std::string::npos);
}

// The setup can run only where both the tool it calls and the script itself
// are found.
TEST(VirtualMicSetupTool, NeedsPactlAndTheScript) {
    controller_test::TempDir dir;
    // Stands for the program's folder. The script is expected in the "share/vellumix" folder
    // beside it, not inside it.
    const auto bin = dir.path() / "bin";
    const auto tools = dir.path() / "tools";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir.path() / "share/vellumix");
    std::filesystem::create_directories(tools);
    // The temporary stream closes at the end of this statement, so the file exists before its
    // permissions are changed.
    std::ofstream(tools / "pactl") << "#!/bin/sh\n";
    std::filesystem::permissions(tools / "pactl", std::filesystem::perms::owner_all);
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows. PATH is then narrowed to the tools folder, so a pactl installed on the machine
    // cannot affect the result. The checks below use EXPECT, so a failed one still reaches the
    // line that restores PATH.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", tools.c_str(), 1);

    EXPECT_FALSE(virtualmic::find_setup_script(bin));
    EXPECT_FALSE(virtualmic::setup_tool_found(bin)) << "pactl alone is not enough";
    std::ofstream(dir.path() / "share/vellumix/setup-virtual-mic.sh") << "#!/bin/sh\n";
    EXPECT_EQ(virtualmic::find_setup_script(bin), dir.path() / "share/vellumix/setup-virtual-mic.sh");
    EXPECT_TRUE(virtualmic::setup_tool_found(bin));
    ::setenv("PATH", (dir.path() / "none").c_str(), 1);
    // PATH now names a folder that was never created, so pactl cannot be found while the script
    // still can.
    EXPECT_FALSE(virtualmic::setup_tool_found(bin)) << "the script alone is not enough";

    ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
