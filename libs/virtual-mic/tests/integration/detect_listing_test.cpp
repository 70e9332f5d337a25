// Detection over the device layer's own listing of a private sound server,
// before and after the setup script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_io/device.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "servers.hpp"
#include "virtual_mic/detect.hpp"
#include "virtual_mic/platform.hpp"

namespace {

using audio_io::device::DeviceInfo;
using audio_io::device::Direction;

// Joins both directions into the one list detect_for expects. It takes no server, so the result
// depends on which server the environment points to at the time of the call.
std::vector<DeviceInfo> listing() {
    std::vector<DeviceInfo> all;
    for (Direction direction : {Direction::Output, Direction::Input}) {
        auto devices = audio_io::device::enumerate(audio_io::host::AudioHost::PulseAudio, direction);
        // A failed listing marks the test as failed but does not end it; the next line then skips
        // the value that is not there.
        EXPECT_TRUE(devices.has_value());
        if (!devices) continue;
        for (auto& device : *devices) all.push_back(device.info);
    }
    return all;
}

constexpr auto kLinux = static_cast<std::uint8_t>(virtual_mic::Platform::Linux);

}  // namespace

class DetectOverListing : public virtual_mic_test::OnEachServer {};
VLMX_ON_EACH_SERVER(DetectOverListing);

TEST_P(DetectOverListing, ReadyOnceTheSetupScriptHasRun) {
    audio_io::testing::PulseServer server(options());
    server.load_null_sink({.name = "speakers", .description = "Speakers"});
    // The remapped source reads the monitor of the sink loaded above, so the sink has to exist
    // first.
    server.load_remap_source(
        {.name = "desk_mic", .description = "Desk Microphone", .master = "speakers.monitor"});

    // The server already has a sink and a source, so this shows that ordinary devices are not
    // mistaken for the virtual pair.
    auto before = virtual_mic::detect::detect_for(kLinux, listing());
    EXPECT_FALSE(before.ready);
    EXPECT_EQ(before.kind, virtual_mic::status::VirtualMicKind::None);
    EXPECT_TRUE(before.can_run_setup);

    server.run({std::string(VLMX_SOURCE_DIR) + "/platform/linux/setup-virtual-mic.sh"});
    // Needs a fresh listing, since the first one was taken before the script added its devices.
    const auto after = virtual_mic::detect::detect_for(kLinux, listing());
    EXPECT_TRUE(after.ready);
    EXPECT_EQ(after.kind, virtual_mic::status::VirtualMicKind::PipeWire);
    EXPECT_EQ(after.message,
              "Choose \"Vellumix Microphone\" as the microphone in Zoom, Meet or your recorder.");
    EXPECT_EQ(after.output_name, "Vellumix Output");
    EXPECT_EQ(after.mic_name, "Vellumix Microphone");
    EXPECT_EQ(after.platform, 2u);
}
