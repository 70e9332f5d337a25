// The default-input service on the simulated backend and on scripted ones.
#include "controller/devices/defaultinput.hpp"

#include <gtest/gtest.h>

#include "defaultinput_fakes.hpp"

namespace {

using defaultinput::DefaultInput;
using defaultinput::InputRef;
using defaultinput::SimulatedDefaultInput;
using defaultinput_test::MemoryPrefs;

// The id under which the backends here list the virtual microphone. The service recognises the
// microphone by it, so a backend without this id counts as not having one installed.
constexpr const char* kVirtual = "com.vellumix.mic";

// The order of the members matters: input is built from backend and prefs, so both must be
// declared before it. The test keeps its own handles to them and can change the default or the
// stored input behind the service's back.
struct Service {
    std::shared_ptr<SimulatedDefaultInput> backend = SimulatedDefaultInput::standard(kVirtual);
    std::shared_ptr<MemoryPrefs> prefs = std::make_shared<MemoryPrefs>();
    DefaultInput input{backend, prefs};
};

TEST(DefaultInput, SimulatedSwitchAndUndoRestoreTheBuiltInMicrophone) {
    Service s;
    auto info = s.input.info();
    EXPECT_EQ(info.current_name, "MacBook Pro Microphone");
    EXPECT_FALSE(info.is_virtual_mic);
    EXPECT_TRUE(info.simulated);
    EXPECT_TRUE(info.supported);

    auto made = s.input.make_virtual_mic_default();
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->current_name, "Vellumix Microphone");
    EXPECT_TRUE(made->is_virtual_mic);
    EXPECT_EQ(made->previous_name, "MacBook Pro Microphone");

    // The virtual microphone is the default by now. Remembering the current input again would
    // store the virtual microphone itself, and undo would have nowhere to go back to.
    auto again = s.input.make_virtual_mic_default();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->previous_name, "MacBook Pro Microphone") << "the first remembered input stays";

    auto undone = s.input.undo();
    ASSERT_TRUE(undone.has_value()) << undone.error();
    EXPECT_EQ(undone->current_name, "MacBook Pro Microphone");
    EXPECT_FALSE(undone->undo_available);
    // A successful undo uses up the remembered input, so a second one has nothing left.
    EXPECT_EQ(s.input.undo().error(), "There is nothing to undo.");
    // Pins the exact text, including the order of the keys and null for a missing previous name.
    EXPECT_EQ(s.input.info().to_json(),
              R"({"supported":true,"currentName":"MacBook Pro Microphone","isVirtualMic":false,)"
              R"("undoAvailable":false,"previousName":null,"simulated":true})");
}

TEST(DefaultInput, AnOutsideChangeMeansUndoChangesNothingAndForgets) {
    Service s;
    ASSERT_TRUE(s.input.make_virtual_mic_default().has_value());
    // Set on the backend directly, as if the user had picked another input in the system's
    // settings.
    ASSERT_TRUE(s.backend->set("BuiltInMicrophoneDevice").has_value());
    EXPECT_EQ(s.input.undo().error(),
              "The default input is no longer Vellumix Microphone, so nothing was changed.");
    // The refused undo also drops the remembered input, so it is not offered again.
    EXPECT_FALSE(s.input.info().undo_available);
}

TEST(DefaultInput, NoDefaultAtAllIsRememberedAsNothing) {
    // The only input is the virtual microphone and no default is set, so there is no earlier input
    // to remember.
    auto backend = std::make_shared<SimulatedDefaultInput>(
        std::vector<InputRef>{{kVirtual, "Vellumix Microphone"}}, std::nullopt);
    auto prefs = std::make_shared<MemoryPrefs>();
    DefaultInput input(backend, prefs);
    auto made = input.make_virtual_mic_default();
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->is_virtual_mic);
    // The switch itself worked, but undo is not offered because there is nothing to return to.
    EXPECT_FALSE(made->undo_available);
}

TEST(DefaultInput, AMissingVirtualMicrophoneIsNotMadeTheDefault) {
    auto backend = std::make_shared<SimulatedDefaultInput>(std::vector<InputRef>{{"mic", "Mic"}}, "mic");
    auto prefs = std::make_shared<MemoryPrefs>();
    DefaultInput input(backend, prefs);
    EXPECT_EQ(
        input.make_virtual_mic_default().error(),
        "Vellumix Microphone was not found, so it cannot be made the default input. Install the virtual "
        "microphone first.");
    // The refusal leaves no remembered input behind, so no undo is offered for a switch that never
    // took place.
    EXPECT_FALSE(prefs->previous_default_input().has_value());
}

TEST(DefaultInput, AnUnpluggedPreviousInputIsNamedAndForgotten) {
    Service s;
    // Stores an input that the backend does not list. The default is then set to the virtual
    // microphone, because undo would otherwise stop earlier with the message about an outside
    // change.
    s.prefs->set_previous_default_input(controller::RememberedInput{"usb-mic", "USB Microphone"});
    ASSERT_TRUE(s.backend->set(kVirtual).has_value());
    EXPECT_EQ(
        s.input.undo().error(),
        "USB Microphone is not connected, so it could not be restored. Choose an input in the desktop's "
        "sound settings.");
    // Forgotten although the restore failed, so the same undo cannot fail over and over.
    EXPECT_FALSE(s.prefs->previous_default_input().has_value());
}

TEST(DefaultInput, APreferenceThatCannotBeSavedStopsTheSwitch) {
    Service s;
    s.prefs->refuse = true;
    EXPECT_EQ(s.input.make_virtual_mic_default().error(), "Could not save the preferences: disk full");
    // The previous input has to be saved before the switch. With the save refused the default
    // stays as it was, so the user is never left on the virtual microphone without a way back.
    EXPECT_EQ(s.input.info().current_name, "MacBook Pro Microphone");
}

}  // namespace
