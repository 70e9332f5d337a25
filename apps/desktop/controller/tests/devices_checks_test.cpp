/*
 * Pins how a device is chosen from a list, which problems block a pair of devices, and how our own
 * and virtual devices are told apart. The lists are built in memory, so no audio system is asked.
 * The pick tests cover the lookup and its messages, and the check tests apply it to an input and
 * an output together, where the order of the checks decides which problem is named. The identity
 * table covers the two predicates by id and name. The full sentences are compared because users
 * read them, so a change of wording has to be made here too.
 */
#include "controller/devices/checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using devices::DeviceInfo;
using devices::Devices;

// Only the id, the name and the default mark vary in these tests. The rate and channel count stay
// unset.
DeviceInfo row(std::string id, std::string name, bool is_default = false) {
    return DeviceInfo{.id = std::move(id),
                      .name = std::move(name),
                      .is_default = is_default,
                      .sample_rate = std::nullopt,
                      .channels = std::nullopt};
}

TEST(DevicePick, WordsEveryFailureOfTheDeviceLayerForTheUser) {
    // Neither row is the default, so a pick without a selection fails even though devices are
    // present. Both names contain "USB Mic", which the ambiguous case below needs.
    const std::vector<DeviceInfo> none_default{row("pulseaudio:a", "USB Mic"),
                                               row("pulseaudio:b", "USB Mic 2")};
    EXPECT_EQ(devices::pick(none_default, std::nullopt, "input").error(),
              "No input device is available. Connect one or choose a device in the device list.");
    // A selection of blanks counts as no selection: the message is the one for a missing default
    // and not the one for a device that was not found.
    EXPECT_EQ(devices::pick(none_default, "  ", "output").error(),
              "No output device is available. Connect one or choose a device in the device list.");
    EXPECT_EQ(devices::pick(none_default, "webcam", "input").error(),
              "The selected input device was not found. It may be unplugged. Choose another input device.");
    EXPECT_EQ(devices::pick(none_default, "webcam", "output").error(),
              "The selected output device was not found. It may be unplugged. Choose another output device.");
    // "usb" is part of both names, whatever the case of the letters, and equals neither, so no row
    // wins. Each candidate is listed as its name with the id in brackets, since names alone may
    // not tell them apart.
    const std::string ambiguous = devices::pick(none_default, "usb", "input").error();
    EXPECT_TRUE(
        ambiguous.starts_with("More than one input device matches the selection (USB Mic [pulseaudio:a], "))
        << ambiguous;
    EXPECT_TRUE(ambiguous.ends_with("). Choose one from the list.")) << ambiguous;
}

TEST(DevicePick, FindsByIdNameOrDefault) {
    const std::vector<DeviceInfo> rows{row("pulseaudio:a", "Headset", true), row("pulseaudio:b", "USB Mic")};
    EXPECT_EQ(devices::pick(rows, std::nullopt, "input")->id, "pulseaudio:a");
    EXPECT_EQ(devices::pick(rows, "pulseaudio:b", "input")->id, "pulseaudio:b");
    // The name matches without regard to case. The default row is passed over as soon as something
    // is selected.
    EXPECT_EQ(devices::pick(rows, "usb mic", "input")->id, "pulseaudio:b");
}

TEST(DeviceCheck, ReportsTheOutputFirstThenVirtualInputThenFeedback) {
    // Both lists are empty, so the input "x" is missing as well. Getting the message about the
    // output shows that it is checked first.
    const Devices missing{.inputs = {}, .outputs = {}};
    EXPECT_EQ(*devices::check_devices(missing, "x", "y", false),
              "The selected output device was not found. It may be unplugged. Choose another output device.");

    const Devices blackhole{.inputs = {row("pulseaudio:bh", "BlackHole 2ch", true)},
                            .outputs = {row("pulseaudio:o", "MacBook Pro Speakers", true)}};
    // Allowing feedback does not let a virtual input through: both values of the flag give the
    // same refusal.
    for (const bool allow : {false, true}) {
        const auto problem = devices::check_devices(blackhole, std::nullopt, std::nullopt, allow);
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->starts_with("The input \"BlackHole 2ch\" is a virtual device.")) << *problem;
    }

    const Devices built_in{.inputs = {row("pulseaudio:m", "MacBook Pro Microphone", true)},
                           .outputs = {row("pulseaudio:o", "MacBook Pro Speakers", true)}};
    EXPECT_EQ(
        *devices::check_devices(built_in, std::nullopt, std::nullopt, false),
        "Feedback risk: the microphone \"MacBook Pro Microphone\" and the output \"MacBook Pro Speakers\" "
        "are "
        "both built in, so your voice would play from the speakers and be picked up again. Use headphones or "
        "Vellumix as the output, or allow feedback in the device settings.");
    // The same pair passes once feedback is allowed, so the flag lifts this one check.
    EXPECT_FALSE(devices::check_devices(built_in, std::nullopt, std::nullopt, true));
}

// The two expectations are independent: a device can be our own output, a virtual input, both or
// neither.
struct IdentityCase {
    const char* id;
    const char* name;
    bool own_output;
    bool virtual_input;
};
class DeviceIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(DeviceIdentity, RecognisesOurOwnAndVirtualDevices) {
    const auto& c = GetParam();
    EXPECT_EQ(devices::is_own_output(c.id, c.name), c.own_output) << c.id << " / " << c.name;
    EXPECT_EQ(devices::is_virtual_input(c.id, c.name), c.virtual_input) << c.id << " / " << c.name;
}

// Ids are compared exactly, so com.vellumix.out matches with or without its coreaudio prefix but
// not in capitals, while names match in any case. Either one is enough: pulseaudio:vellumix is our
// output even when it is called "Null Output". pulseaudio:vellumix_mic is a virtual input but not
// our output, although its id begins the same way. The cases are named by index because a test
// name may not contain the colons and spaces of the ids and names.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceIdentity,
    testing::Values(IdentityCase{"coreaudio:com.vellumix.out", "Whatever", true, false},
                    IdentityCase{"com.vellumix.out", "", true, false},
                    IdentityCase{"coreaudio:COM.VELLUMIX.OUT", "Speakers", false, false},
                    IdentityCase{"pulseaudio:x", "VELLUMIX OUTPUT", true, true},
                    IdentityCase{"pulseaudio:x", "Vellumix (app output \u2014 do not select)", true, true},
                    IdentityCase{"pulseaudio:x", "Vellumix (App Output, old)", true, true},
                    IdentityCase{"pulseaudio:vellumix", "Null Output", true, false},
                    IdentityCase{"pulseaudio:vellumix_mic", "Remapped Monitor", false, true},
                    IdentityCase{"pulseaudio:vellumix_mic", "Vellumix Microphone", false, true},
                    IdentityCase{"coreaudio:com.vellumix.mic", "Mic", false, true},
                    IdentityCase{"pulseaudio:bh", "BlackHole 16ch", false, true},
                    IdentityCase{"pulseaudio:alsa_input.pci", "Built-in Audio Analog Stereo", false, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
