// The system default input on a private PulseAudio server carrying the
// virtual pair that the setup script makes.
#include <gtest/gtest.h>

#include <audio_io/testing/pulse_server.hpp>

#include "../defaultinput_fakes.hpp"
#include "controller/devices/defaultinput.hpp"
#include "vlmx/text.hpp"

namespace {

using defaultinput::DefaultInput;
using defaultinput::SystemDefaultInput;

// Runs DefaultInput on the real SystemDefaultInput backend and asks the server itself, through
// pactl, whether the default source really changed. The first test takes one server through a
// missing virtual microphone, a switch, an undo and a refused undo, and each step relies on the
// state the previous one left. The second points the backend at a socket that does not exist. The
// helper trims the answer because pactl ends it with a newline.
std::string server_default_source(audio_io::testing::PulseServer& server) {
    return std::string(vlmx::trim_white_space(server.pactl({"get-default-source"})));
}

TEST(SystemDefaultInput, MakesTheVirtualMicrophoneTheDefaultAndUndoesIt) {
    audio_io::testing::PulseServer server;
    server.load_null_sink({.name = "speakers", .description = "Speakers"});
    server.load_remap_source(
        {.name = "headset", .description = "Headset Microphone", .master = "speakers.monitor"});
    // Fixes the starting default, so the name to restore is known.
    server.set_default_source("headset");
    auto backend = std::make_shared<SystemDefaultInput>(server.address());
    auto prefs = std::make_shared<defaultinput_test::MemoryPrefs>();
    DefaultInput input(backend, prefs);

    EXPECT_EQ(
        input.make_virtual_mic_default().error(),
        "Vellumix Microphone was not found, so it cannot be made the default input. Install the virtual "
        "microphone first.");

    // Creates the virtual pair but leaves the headset as the default, as the next info shows.
    server.run({VLMX_SETUP_VIRTUAL_MIC});
    auto info = input.info();
    EXPECT_EQ(info.current_name, "Headset Microphone");
    EXPECT_FALSE(info.simulated);

    auto made = input.make_virtual_mic_default();
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(made->is_virtual_mic);
    EXPECT_EQ(made->current_name, "Vellumix Microphone");
    EXPECT_EQ(made->previous_name, "Headset Microphone");
    // The server knows the source by its short name; the info above carries the description.
    EXPECT_EQ(server_default_source(server), "vellumix_mic");

    auto undone = input.undo();
    ASSERT_TRUE(undone.has_value()) << undone.error();
    EXPECT_EQ(undone->current_name, "Headset Microphone");
    EXPECT_EQ(server_default_source(server), "headset");
    EXPECT_EQ(input.undo().error(), "There is nothing to undo.");

    // Someone else picks another input after the switch.
    ASSERT_TRUE(input.make_virtual_mic_default().has_value());
    // Goes around DefaultInput, so its remembered previous input is out of date. Undo must then
    // keep the outside choice.
    server.pactl({"set-default-source", "speakers.monitor"});
    EXPECT_EQ(input.undo().error(),
              "The default input is no longer Vellumix Microphone, so nothing was changed.");
    // The refused undo also drops the remembered input, so it is not offered again.
    EXPECT_FALSE(input.info().undo_available);
    EXPECT_EQ(server_default_source(server), "speakers.monitor");
}

TEST(SystemDefaultInput, AServerThatIsNotRunningIsAnErrorNotAHang) {
    SystemDefaultInput backend("unix:/nonexistent/vellumix/native");
    auto current = backend.current();
    ASSERT_FALSE(current.has_value());
    EXPECT_TRUE(current.error().starts_with("The sound server could not name the default input ("))
        << current.error();
    DefaultInput input(std::make_shared<SystemDefaultInput>("unix:/nonexistent/vellumix/native"),
                       std::make_shared<defaultinput_test::MemoryPrefs>());
    // info() has no error to return, so a failed lookup shows as a missing name.
    EXPECT_FALSE(input.info().current_name.has_value());
}

}  // namespace
