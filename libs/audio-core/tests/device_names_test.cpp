/*
 * Runs the device-name heuristics over tables of names and compares each verdict with the expected
 * one. Three tables feed three parameterised tests: an input and output pair for feedback risk, an
 * output alone for the loudspeaker verdict, and an id with a description for recognising the
 * product's own inputs. A last test calls the keyword helpers directly.
 */
#include "audio_core/device_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace audio_core::device_names;

// The name becomes part of the test's name, so it must be unique within its table and use only
// letters, digits and underscores. The pointers refer to string literals, which outlive the tests.
struct PairCase {
    const char* name;
    const char* input;
    const char* output;
    bool risk;
};

class FeedbackRisk : public testing::TestWithParam<PairCase> {};

TEST_P(FeedbackRisk, OnlyABuiltInMicrophoneWithALoudspeaker) {
    EXPECT_EQ(feedback_risk(GetParam().input, GetParam().output), GetParam().risk);
}

// Both sides must match for a risk: a built-in microphone with a headset is harmless, and so is a
// USB microphone with built-in speakers. A monitor input is no risk even though its name contains
// "Built-in", because it captures an output and not the room. Names that match nothing, such as an
// unknown interface, count as no risk.
INSTANTIATE_TEST_SUITE_P(
    Pairs, FeedbackRisk,
    testing::Values(
        PairCase{"laptop_speakers", "MacBook Pro Microphone", "MacBook Pro Speakers", true},
        PairCase{"head_worn_output", "MacBook Pro Microphone", "AirPods Pro", false},
        PairCase{"virtual_output", "MacBook Pro Microphone", "BlackHole 2ch", false},
        PairCase{"external_input", "USB Audio Device", "MacBook Pro Speakers", false},
        PairCase{"capitals", "BUILT-IN MICROPHONE", "HDMI Output", true},
        PairCase{"linux_analog", "Built-in Audio Analog Stereo", "Built-in Audio Analog Stereo", true},
        PairCase{"linux_hda_hdmi", "HDA Intel PCH Digital Microphone", "HDA Intel HDMI 0", true},
        PairCase{"linux_usb_headset", "Built-in Audio Analog Stereo", "Jabra EVOLVE 20 Headset Mono", false},
        PairCase{"usb_headset_mic", "Logitech USB Headset Mono", "Built-in Audio Analog Stereo", false},
        PairCase{"monitor_input", "Monitor of Built-in Audio Analog Stereo", "Built-in Audio Analog Stereo",
                 false},
        PairCase{"own_virtual_mic", "Vellumix Microphone", "Built-in Audio Analog Stereo", false},
        PairCase{"internal_to_own_sink", "Internal Microphone", "Vellumix Output", false},
        PairCase{"unknown_output", "Internal Microphone", "Scarlett 2i2 USB", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutputCase {
    const char* name;
    const char* output;
    bool loudspeaker;
};

class Loudspeaker : public testing::TestWithParam<OutputCase> {};

TEST_P(Loudspeaker, JudgesTheOutputName) {
    EXPECT_EQ(is_loudspeaker_output(GetParam().output), GetParam().loudspeaker);
}

// Signs against a loudspeaker outweigh signs for one: "Speaker + Headphones" is false although it
// names a speaker, and a loopback sink is false in spite of "Analog Stereo". A bare display model
// without an audio word is false too.
INSTANTIATE_TEST_SUITE_P(
    Outputs, Loudspeaker,
    testing::Values(OutputCase{"plain_monitor_model", "LG HDR 4K", false},
                    OutputCase{"display_audio", "LG Display Audio", true},
                    OutputCase{"headphones", "External Headphones", false},
                    OutputCase{"displayport", "GK104 HDMI/DisplayPort Digital Stereo", true},
                    OutputCase{"linux_speaker_port", "Speaker + Headphones", false},
                    OutputCase{"linux_speakers", "Rear Speakers", true},
                    OutputCase{"loopback_sink", "Loopback Analog Stereo", false},
                    // The Kelvin sign lower-cases to an ASCII k only under full Unicode rules.
                    OutputCase{"unicode_capitals", "DESK SPEA\u212AER", true},
                    OutputCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct InputCase {
    const char* name;
    const char* id;
    const char* description;
    bool own;
};

class OwnInput : public testing::TestWithParam<InputCase> {};

TEST_P(OwnInput, TellsTheProductsCaptureDevicesFromRealMicrophones) {
    EXPECT_EQ(is_own_input(GetParam().id, GetParam().description), GetParam().own);
}

// Either the id or the description is enough: the renamed "Call Mic" is caught by its id, and an
// unrelated id by its description in capitals. The id has to match as a whole name, so
// "vellumix2.monitor" is not taken for the product's sink.
INSTANTIATE_TEST_SUITE_P(
    Inputs, OwnInput,
    testing::Values(
        InputCase{"virtual_mic", "pulseaudio:vellumix_mic", "Vellumix Microphone", true},
        InputCase{"virtual_mic_by_id_alone", "pulseaudio:vellumix_mic", "Call Mic", true},
        InputCase{"speaker_return", "pulseaudio:com.vellumix.spkret", "Vellumix Speaker Return", true},
        InputCase{"driver_mic", "com.vellumix.mic", "Vellumix Microphone", true},
        InputCase{"output_monitor", "pulseaudio:vellumix.monitor", "Monitor of Vellumix Output", true},
        InputCase{"speaker_monitor", "pulseaudio:com.vellumix.spk.monitor", "Monitor of Vellumix Speaker",
                  true},
        InputCase{"renamed_description", "pulseaudio:other", "VELLUMIX MICROPHONE", true},
        InputCase{"usb_mic", "pulseaudio:usbmic", "USB Microphone", false},
        InputCase{"other_monitor", "pulseaudio:alsa_output.pci.monitor", "Monitor of Built-in Audio", false},
        InputCase{"similar_sink_name", "pulseaudio:vellumix2.monitor", "Monitor of Desk", false},
        InputCase{"empty", "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The helpers compare case as it stands, so a caller has to lower-case the name first. The pair
// and output tables above pass capitals to the public checks, which handle them.
TEST(DeviceNames, KeywordTestsExpectLowerCaseNames) {
    EXPECT_TRUE(looks_builtin("built-in audio analog stereo"));
    EXPECT_FALSE(looks_builtin("Built-in Audio Analog Stereo"));
    EXPECT_TRUE(looks_virtual("monitor of vellumix output"));
    EXPECT_TRUE(looks_virtual("vb-audio virtual cable"));
    EXPECT_FALSE(looks_virtual("usb audio device"));
}

}  // namespace
