/*
 * Checks, table by table, which virtual microphone and speaker pair detect_for reports for a
 * platform byte and a list of devices. Each DetectCase holds the input and a short Want;
 * expected() expands the Want to a full VirtualMicStatus, and one parameterised test compares it
 * with the real result as a whole. The tables are grouped by platform, and two plain tests at the
 * end cover the lookup helpers directly. No sound system is involved, as the device lists are made
 * by hand.
 */
#include "virtual_mic/detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using audio_io::device::DeviceInfo;
using audio_io::device::Direction;
using virtual_mic::detect::detect_for;
using virtual_mic::status::SpeakerPairStatus;
using virtual_mic::status::VirtualMicKind;
using virtual_mic::status::VirtualMicStatus;

namespace {

// out() and in() differ only in the direction. One id may stand in a list twice, once per
// direction, as with the BlackHole entries, so a lookup by id or name alone would not tell the two
// sides apart.
DeviceInfo out(std::string id, std::string name) {
    return {std::move(id), std::move(name), std::nullopt, Direction::Output, false};
}
DeviceInfo in(std::string id, std::string name) {
    return {std::move(id), std::move(name), std::nullopt, Direction::Input, false};
}

// The message expected when a microphone is ready. The name goes in exactly as the device lists
// it, so "VELLUMIX MICROPHONE" must keep its capitals even though matching ignores case.
std::string choose(const std::string& name) {
    return "Choose \"" + name + "\" as the microphone in Zoom, Meet or your recorder.";
}

// Expected on macOS when neither a side of the own microphone driver nor a BlackHole side is
// found. Speaker devices do not count: a complete speaker pair alone still gives this text.
const std::string kMacInstall =
    "Install the Vellumix virtual microphone: run `platform/macos/scripts/install-driver.sh` (administrator "
    "password; it restarts macOS audio), then list devices again. Fallback for your own machine only: `brew "
    "install blackhole-2ch` (BlackHole is GPL: not for redistribution).";
// Expected when exactly one BlackHole side is listed and there is no own side. With an own side
// present as well, kOwnPartial is expected instead.
const std::string kBlackHolePartial =
    "BlackHole is only partly visible (input or output missing). Reinstall it with `brew install --cask "
    "blackhole-2ch` and restart the audio service, or install the Vellumix driver with "
    "`platform/macos/scripts/install-driver.sh`.";
// Expected when one own side is listed and no complete BlackHole pair can take its place.
const std::string kOwnPartial =
    "The Vellumix driver is only partly visible (the microphone or the output device is missing). Reinstall "
    "it "
    "with `platform/macos/scripts/install-driver.sh`; that restarts macOS audio.";
// Belongs in speakers.message, not in the main message, so a broken speaker pair is reported
// beside the microphone result. This is the macOS wording; the Linux case spells out its own text,
// which names the setup script.
const std::string kSpeakerPartial =
    "The Vellumix speaker pair is only partly visible (the speaker or the speaker return is missing). "
    "Reinstall "
    "the driver with `platform/macos/scripts/install-driver.sh`; that restarts macOS audio.";
// Expected when just one of the two cable ends is found in its proper direction.
const std::string kVbCablePartial =
    "VB-CABLE is only partly visible. Reinstall it (run the installer as administrator) and restart Windows.";
// Expected for each Linux result that is not ready, whether the sink, the source or both are
// missing.
const std::string kLinuxSetup =
    "Create the virtual microphone with `platform/linux/setup-virtual-mic.sh` (needs `pactl`; works with "
    "PipeWire through pipewire-pulse and with PulseAudio), then list devices again.";

using Opt = std::optional<std::string>;

// The part of a result that a case must spell out. The defaults let a brace list stop early:
// {false, VirtualMicKind::None, kMacInstall} leaves the names, the ids and the speaker status
// empty. The initialisers are positional, so the order of the fields must not change without
// changing the tables.
struct Want {
    bool ready = false;
    VirtualMicKind kind = VirtualMicKind::None;
    std::string message;
    Opt output_name{}, mic_name{}, output_id{}, mic_id{};
    SpeakerPairStatus speakers{};
};

// `name` becomes the last part of the test's name, so it has to be unique within its table and use
// only letters, digits and underscores.
struct DetectCase {
    const char* name;
    std::uint8_t platform;
    std::vector<DeviceInfo> devices;
    Want want;
};

// Fills in the fields that follow from the platform byte alone, so that the tables need not repeat
// them in every row.
VirtualMicStatus expected(const DetectCase& c) {
    VirtualMicStatus s;
    s.speakers = c.want.speakers;
    s.message = c.want.message;
    s.output_name = c.want.output_name;
    s.mic_name = c.want.mic_name;
    s.output_id = c.want.output_id;
    s.mic_id = c.want.mic_id;
    s.ready = c.want.ready;
    // Only Linux, byte 2, offers to run the setup, and it does so even when the microphone is
    // ready.
    s.can_run_setup = c.platform == 2;
    // Bytes above 2 are all reported as 3: the case with byte 7 expects platform 3.
    s.platform = c.platform <= 2 ? c.platform : 3;
    s.kind = c.want.kind;
    return s;
}

// Makes a failed comparison readable. The casts to int are needed because a scoped enum has no
// stream output and a byte-sized platform would print as a character. The ids of the speaker pair
// are not printed, so two results that differ only there look alike in the failure text.
void PrintTo(const VirtualMicStatus& s, std::ostream* os) {
    *os << "{ready " << s.ready << ", kind " << int(s.kind) << ", platform " << int(s.platform) << ", setup "
        << s.can_run_setup << ", message \"" << s.message << "\", out " << s.output_name.value_or("-") << " ["
        << s.output_id.value_or("-") << "], mic " << s.mic_name.value_or("-") << " ["
        << s.mic_id.value_or("-") << "], speakers {" << s.speakers.complete << ", \"" << s.speakers.message
        << "\", " << s.speakers.speaker_name.value_or("-") << ", " << s.speakers.return_name.value_or("-")
        << "}}";
}

}  // namespace

namespace virtual_mic::status {
// GoogleTest finds PrintTo through the namespace of the printed type, so the version in the
// unnamed namespace would not be picked up by itself. The leading :: is needed to reach that one,
// since the plain name would find this function again and recurse.
void PrintTo(const VirtualMicStatus& s, std::ostream* os) { ::PrintTo(s, os); }
}  // namespace virtual_mic::status

class DetectFor : public testing::TestWithParam<DetectCase> {};
TEST_P(DetectFor, GivesTheWholeResult) {
    const auto& c = GetParam();
    // Compares the complete status, so a field filled in by mistake, such as an id on Linux, fails
    // just as a missing one does.
    EXPECT_EQ(detect_for(c.platform, c.devices), expected(c));
}

// The order of choice these cases fix is: a complete own pair, then a complete BlackHole pair,
// then an own partial, then a BlackHole partial, then the install hint. Own devices match by id as
// well as by name in any case, so "Foo" and "Bar" are found through their ids. Among BlackHole
// devices 2ch wins over a 16ch listed earlier. Every ready result here has the kind BlackHole, the
// own driver included, and carries device ids. Speaker devices, known by id or name, never fill
// the microphone pair.
INSTANTIATE_TEST_SUITE_P(
    MacOs, DetectFor,
    testing::Values(
        DetectCase{"own_driver_by_prefixed_ids",
                   0,
                   {out("coreaudio:com.vellumix.out", "Foo"), in("coreaudio:com.vellumix.mic", "Bar")},
                   {true, VirtualMicKind::BlackHole, choose("Bar"), "Foo", "Bar",
                    "coreaudio:com.vellumix.out", "coreaudio:com.vellumix.mic"}},
        DetectCase{
            "own_driver_by_names",
            0,
            {in("coreaudio:x1", "Built-in Microphone"),
             out("coreaudio:x2", "Vellumix (app output — do not select)"),
             in("coreaudio:x3", "VELLUMIX MICROPHONE")},
            {true, VirtualMicKind::BlackHole, choose("VELLUMIX MICROPHONE"),
             "Vellumix (app output — do not select)", "VELLUMIX MICROPHONE", "coreaudio:x2", "coreaudio:x3"}},
        DetectCase{"own_driver_wins_over_blackhole",
                   0,
                   {out("coreaudio:bh", "BlackHole 2ch"), in("coreaudio:bh", "BlackHole 2ch"),
                    out("coreaudio:com.vellumix.out", "Vellumix Output"),
                    in("coreaudio:com.vellumix.mic", "Vellumix Microphone")},
                   {true, VirtualMicKind::BlackHole, choose("Vellumix Microphone"), "Vellumix Output",
                    "Vellumix Microphone", "coreaudio:com.vellumix.out", "coreaudio:com.vellumix.mic"}},
        DetectCase{"blackhole_prefers_2ch",
                   0,
                   {out("coreaudio:bh16", "BlackHole 16ch"), in("coreaudio:bh16", "BlackHole 16ch"),
                    out("coreaudio:bh2", "BlackHole 2ch"), in("coreaudio:bh2", "BlackHole 2ch")},
                   {true, VirtualMicKind::BlackHole, choose("BlackHole 2ch"), "BlackHole 2ch",
                    "BlackHole 2ch", "coreaudio:bh2", "coreaudio:bh2"}},
        DetectCase{"blackhole_16ch_alone",
                   0,
                   {out("coreaudio:bh16", "BlackHole 16ch"), in("coreaudio:bh16", "BlackHole 16ch")},
                   {true, VirtualMicKind::BlackHole, choose("BlackHole 16ch"), "BlackHole 16ch",
                    "BlackHole 16ch", "coreaudio:bh16", "coreaudio:bh16"}},
        DetectCase{"one_own_side_with_complete_blackhole",
                   0,
                   {in("coreaudio:com.vellumix.mic", "Vellumix Microphone"),
                    out("coreaudio:bh", "BlackHole 2ch"), in("coreaudio:bh", "BlackHole 2ch")},
                   {true, VirtualMicKind::BlackHole, choose("BlackHole 2ch"), "BlackHole 2ch",
                    "BlackHole 2ch", "coreaudio:bh", "coreaudio:bh"}},
        DetectCase{"only_own_microphone",
                   0,
                   {in("coreaudio:m", "Vellumix Microphone")},
                   {false, VirtualMicKind::None, kOwnPartial, std::nullopt, "Vellumix Microphone",
                    std::nullopt, "coreaudio:m"}},
        DetectCase{"one_own_side_and_one_blackhole_side",
                   0,
                   {out("coreaudio:com.vellumix.out", "Out"), in("coreaudio:bh", "BlackHole 2ch")},
                   {false, VirtualMicKind::None, kOwnPartial, "Out", std::nullopt,
                    "coreaudio:com.vellumix.out", std::nullopt}},
        DetectCase{"loose_pair_skips_the_speakers",
                   0,
                   {out("coreaudio:s", "Vellumix Speaker"), in("coreaudio:r", "Vellumix Speaker Return"),
                    out("coreaudio:a", "Vellumix Loop"), in("coreaudio:b", "Vellumix Loop In")},
                   {true,
                    VirtualMicKind::BlackHole,
                    choose("Vellumix Loop In"),
                    "Vellumix Loop",
                    "Vellumix Loop In",
                    "coreaudio:a",
                    "coreaudio:b",
                    {"", "Vellumix Speaker", "coreaudio:s", "Vellumix Speaker Return", "coreaudio:r", true}}},
        DetectCase{"speakers_alone_are_no_microphone",
                   0,
                   {out("coreaudio:com.vellumix.spk", "Spk"),
                    in("coreaudio:x", "Vellumix (meeting audio — do not select)")},
                   {false,
                    VirtualMicKind::None,
                    kMacInstall,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    {"", "Spk", "coreaudio:com.vellumix.spk", "Vellumix (meeting audio — do not select)",
                     "coreaudio:x", true}}},
        DetectCase{"speaker_ids_are_left_out_of_the_loose_pair",
                   0,
                   {out("coreaudio:com.vellumix.spk", "Vellumix A"),
                    in("coreaudio:com.vellumix.spkret", "Vellumix B")},
                   {false,
                    VirtualMicKind::None,
                    kMacInstall,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    {"", "Vellumix A", "coreaudio:com.vellumix.spk", "Vellumix B",
                     "coreaudio:com.vellumix.spkret", true}}},
        DetectCase{"speaker_pair_partial",
                   0,
                   {in("coreaudio:r", "Vellumix (meeting audio)")},
                   {false,
                    VirtualMicKind::None,
                    kMacInstall,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    {kSpeakerPartial, std::nullopt, std::nullopt, "Vellumix (meeting audio)", "coreaudio:r",
                     false}}},
        DetectCase{"one_blackhole_side",
                   0,
                   {in("coreaudio:bh", "BlackHole 2ch")},
                   {false, VirtualMicKind::BlackHole, kBlackHolePartial, std::nullopt, "BlackHole 2ch",
                    std::nullopt, "coreaudio:bh"}},
        DetectCase{"empty", 0, {}, {false, VirtualMicKind::None, kMacInstall}}),
    [](const auto& info) { return std::string(info.param.name); });

// The own microphone is ready without any output device, and it wins over a complete VB-CABLE
// pair. For VB-CABLE both ends are needed, each in its own direction: an input whose name begins
// with "CABLE Input" does not count as the microphone end, so that case stays partial and reports
// only the output name. Unlike on macOS, the device ids stay empty even when the names are set.
INSTANTIATE_TEST_SUITE_P(
    Windows, DetectFor,
    testing::Values(
        DetectCase{"own_microphone_without_output",
                   1,
                   {out("wasapi:1", "Speakers"), in("wasapi:2", "Vellumix Virtual Microphone (Vellumix)")},
                   {true, VirtualMicKind::WindowsDriver, choose("Vellumix Virtual Microphone (Vellumix)"),
                    std::nullopt, "Vellumix Virtual Microphone (Vellumix)"}},
        DetectCase{"own_microphone_with_output",
                   1,
                   {in("wasapi:2", "vellumix virtual microphone"),
                    out("wasapi:3", "Vellumix Virtual Microphone Out"),
                    out("wasapi:4", "CABLE Input (VB-Audio Virtual Cable)"),
                    in("wasapi:5", "CABLE Output (VB-Audio Virtual Cable)")},
                   {true, VirtualMicKind::WindowsDriver, choose("vellumix virtual microphone"),
                    "Vellumix Virtual Microphone Out", "vellumix virtual microphone"}},
        DetectCase{"vb_cable",
                   1,
                   {out("wasapi:4", "CABLE Input (VB-Audio Virtual Cable)"),
                    in("wasapi:5", "CABLE Output (VB-Audio Virtual Cable)")},
                   {true, VirtualMicKind::VbCable, choose("CABLE Output (VB-Audio Virtual Cable)"),
                    "CABLE Input (VB-Audio Virtual Cable)", "CABLE Output (VB-Audio Virtual Cable)"}},
        DetectCase{"vb_cable_one_side",
                   1,
                   {out("wasapi:4", "CABLE Input (VB-Audio Virtual Cable)"),
                    in("wasapi:6", "CABLE Input, listed as an input")},
                   {false, VirtualMicKind::VbCable, kVbCablePartial, "CABLE Input (VB-Audio Virtual Cable)"}},
        DetectCase{
            "nothing",
            1,
            {out("wasapi:1", "Speakers"), in("wasapi:7", "Microphone Array")},
            {false, VirtualMicKind::None,
             "Install VB-CABLE from its vendor's web site (run the installer as administrator; it is for "
             "prototype use only, since shipping it needs a redistribution licence). The Vellumix Windows "
             "driver is planned."}}),
    [](const auto& info) { return std::string(info.param.name); });

// The pair is found by its descriptions or by the bare names vellumix and vellumix_mic, in any
// case. Direction matters too: an input called "Vellumix Output" is no microphone, and an output
// called vellumix_mic is no sink. One side alone already gives the kind PipeWire without being
// ready, while none gives None. Microphone ids stay empty here, but the speaker pair carries its
// ids, and half a speaker pair leaves the main message at the setup hint.
INSTANTIATE_TEST_SUITE_P(
    Linux, DetectFor,
    testing::Values(
        DetectCase{"made_by_the_setup_script",
                   2,
                   {out("pulseaudio:alsa_output.pci", "Built-in Audio Analog Stereo"),
                    out("pulseaudio:vellumix", "Vellumix Output"),
                    in("pulseaudio:vellumix_mic", "Vellumix Microphone")},
                   {true, VirtualMicKind::PipeWire, choose("Vellumix Microphone"), "Vellumix Output",
                    "Vellumix Microphone"}},
        DetectCase{"bare_names_in_any_case",
                   2,
                   {out("pulseaudio:vellumix", "VELLUMIX"), in("pulseaudio:vellumix_mic", "VellumiX_Mic")},
                   {true, VirtualMicKind::PipeWire, choose("VellumiX_Mic"), "VELLUMIX", "VellumiX_Mic"}},
        DetectCase{
            "only_the_sink",
            2,
            {out("pulseaudio:vellumix", "Vellumix Output"), in("pulseaudio:vellumix", "Vellumix Output")},
            {false, VirtualMicKind::PipeWire, kLinuxSetup, "Vellumix Output"}},
        DetectCase{
            "only_the_source",
            2,
            {in("pulseaudio:vellumix_mic", "Vellumix Microphone"), out("pulseaudio:x", "vellumix_mic")},
            {false, VirtualMicKind::PipeWire, kLinuxSetup, std::nullopt, "Vellumix Microphone"}},
        DetectCase{"with_the_speaker_pair",
                   2,
                   {out("pulseaudio:vellumix", "Vellumix Output"),
                    in("pulseaudio:vellumix_mic", "Vellumix Microphone"),
                    out("pulseaudio:com.vellumix.spk", "Vellumix Speaker"),
                    in("pulseaudio:com.vellumix.spkret", "Vellumix Speaker Return")},
                   {true,
                    VirtualMicKind::PipeWire,
                    choose("Vellumix Microphone"),
                    "Vellumix Output",
                    "Vellumix Microphone",
                    std::nullopt,
                    std::nullopt,
                    {"", "Vellumix Speaker", "pulseaudio:com.vellumix.spk", "Vellumix Speaker Return",
                     "pulseaudio:com.vellumix.spkret", true}}},
        DetectCase{"half_a_speaker_pair",
                   2,
                   {out("pulseaudio:com.vellumix.spk", "Vellumix Speaker")},
                   {false,
                    VirtualMicKind::None,
                    kLinuxSetup,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    {"The Vellumix speaker pair is only partly visible (the speaker or the speaker return is "
                     "missing). Make it again with `platform/linux/setup-virtual-mic.sh --speaker`.",
                     "Vellumix Speaker", "pulseaudio:com.vellumix.spk", std::nullopt, std::nullopt, false}}},
        DetectCase{"empty", 2, {}, {false, VirtualMicKind::None, kLinuxSetup}}),
    [](const auto& info) { return std::string(info.param.name); });

// An unsupported platform ignores the device list: byte 3 gets names that would be ready on Linux
// and still reports nothing. Both bytes give the same message.
INSTANTIATE_TEST_SUITE_P(
    Other, DetectFor,
    testing::Values(
        DetectCase{"byte_3",
                   3,
                   {out("x:vellumix", "Vellumix Output"), in("x:vellumix_mic", "Vellumix Microphone")},
                   {false, VirtualMicKind::None, "No virtual microphone support on this platform."}},
        DetectCase{"byte_7",
                   7,
                   {},
                   {false, VirtualMicKind::None, "No virtual microphone support on this platform."}}),
    [](const auto& info) { return std::string(info.param.name); });

// The function compares without folding case, so its callers have to pass a name that is already
// lower-cased.
TEST(IsSpeakerReturnName, AcceptsTheNamesAndThePrefix) {
    using virtual_mic::detect::is_speaker_return_name;
    EXPECT_TRUE(is_speaker_return_name("vellumix speaker return"));
    EXPECT_TRUE(is_speaker_return_name("vellumix (meeting audio — do not select)"));
    // Accepted through the prefix: what follows "vellumix (meeting audio" may vary, as ", 2ch)"
    // does here.
    EXPECT_TRUE(is_speaker_return_name("vellumix (meeting audio, 2ch)"));
    EXPECT_FALSE(is_speaker_return_name("Vellumix Speaker Return"));  // not lower-cased
    EXPECT_FALSE(is_speaker_return_name("vellumix speaker"));
    // The plain name has to match as a whole; only the form with the parenthesis is treated as a
    // prefix.
    EXPECT_FALSE(is_speaker_return_name("vellumix speaker return 2"));
}

// The lookups return a pointer to the device, or null when nothing fits.
TEST(Lookups, FindTheFirstMatchOfOneDirection) {
    using virtual_mic::detect::blackhole_device;
    using virtual_mic::detect::windows_own_device;
    const std::vector<DeviceInfo> devices{in("a", "BlackHole 64ch"), out("b", "BlackHole 16ch"),
                                          out("c", "blackhole 2CH"), in("d", "Vellumix Virtual Microphone")};
    // Has to stop the test on null, because the next line dereferences the result of the same
    // call.
    ASSERT_NE(blackhole_device(devices, Direction::Output), nullptr);
    // "b" comes first in the list, yet "c" wins because its name contains 2ch; the capitals in
    // "2CH" show that case is ignored.
    EXPECT_EQ(blackhole_device(devices, Direction::Output)->id, "c");
    // Without a 2ch input any BlackHole input will do, so the 64ch device is taken. The 2ch output
    // must not be offered for this direction.
    EXPECT_EQ(blackhole_device(devices, Direction::Input)->id, "a");
    EXPECT_EQ(windows_own_device(devices, Direction::Input)->id, "d");
    // "d" has the right name but is an input, so a search for an output has to miss it.
    EXPECT_EQ(windows_own_device(devices, Direction::Output), nullptr);
    EXPECT_EQ(blackhole_device({}, Direction::Input), nullptr);
}
