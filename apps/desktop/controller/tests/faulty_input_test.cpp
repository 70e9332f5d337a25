// A running engine meeting unlucky input: a background clip that cannot be
// read, clips loaded for a change, and a take on a disk that fills up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "controller_fixture.hpp"
#include "sound_library/testing/fixtures.hpp"

namespace {

using namespace controller_test;
using session::settings::FileSource;
using session::settings::LayerSettings;
using session::settings::ModeSetting;

class FaultyInput : public ControllerFixture {};

bool has_warning(controller::Controller& c, const std::string& text) {
    const auto warnings = c.status_event().warnings;
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

// Each unreadable layer is left out of the start; the warning names it.
TEST_F(FaultyInput, AnUnreadableClipLeavesOutItsLayerNotTheEngine) {
    sound_library::testing::ScratchDir clips;
    const std::string fifo = clips.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = clips.file("moved.ogg");
    struct Case {
        std::string path;
        std::string warning;
    };
    for (const Case& c :
         {Case{fifo, "Background layer 2 was left out: cannot open " + fifo + ": not a regular file"},
          Case{missing,
               "Background layer 2 was left out: cannot open " + missing + ": No such file or directory"}}) {
        auto controller = make_ready();
        auto settings = current(*controller);
        settings.mode = ModeSetting::NoiseAddition;
        settings.layers = {LayerSettings{}, LayerSettings{FileSource{c.path}}};
        ASSERT_TRUE(controller->update_settings(settings));
        ASSERT_TRUE(controller->start_with(std::nullopt));
        ASSERT_TRUE(wait_running(*controller)) << c.path;
        EXPECT_TRUE(has_warning(*controller, c.warning)) << c.path;

        // Choosing the noise instead takes the warning away.
        settings.layers[1] = LayerSettings{};
        ASSERT_TRUE(controller->update_settings(settings));
        EXPECT_FALSE(has_warning(*controller, c.warning));
        controller.reset();
    }
}

// The clip of a new layer is loaded before the lifecycle lock, whether the
// change comes while the engine runs or while it is still starting: the
// engine receives it built.
TEST_F(FaultyInput, AChangeHandsTheEngineItsNewLayersAlreadyLoaded) {
    sound_library::testing::ScratchDir clips;
    const std::string tone = clips.file("tone.wav");
    sound_library::testing::write_file(
        tone, sound_library::testing::wav_bytes(48000, 1, std::vector<std::int16_t>(4800, 1000)));
    int starts = 0;
    for (const bool while_starting : {false, true}) {
        auto c = make_ready();
        ++starts;
        if (while_starting) engines->hold();
        ASSERT_TRUE(c->start_with(std::nullopt));
        if (while_starting) {
            ASSERT_TRUE(engines->wait_starts(starts));
        } else {
            ASSERT_TRUE(wait_running(*c));
        }
        auto settings = current(*c);
        settings.mode = ModeSetting::NoiseAddition;
        settings.layers = {LayerSettings{FileSource{tone}}, LayerSettings{}};
        ASSERT_TRUE(c->update_settings(settings));
        if (while_starting) engines->release();
        ASSERT_TRUE(wait_running(*c));
        const auto record = engines->record(static_cast<std::size_t>(starts - 1));
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(record->mutex);
            return !record->prebuilt.empty();
        })) << "while starting: "
            << while_starting;
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->prebuilt.back(), 2u) << "while starting: " << while_starting;
    }
}

TEST_F(FaultyInput, ATakeThatCannotBeWrittenStopsAtOnceWithAWarning) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_running(*c));
    ASSERT_TRUE(c->start_recording(api::Tracks::Both));
    const auto record = engines->record(0);
    ASSERT_NE(record, nullptr);
    {
        std::lock_guard lock(record->mutex);
        record->recording_failure = "write error: No space left on device";
    }
    EXPECT_TRUE(eventually([&] { return !c->app_state().recording; }));
    // The take ends first, and the status monitor words why right after.
    EXPECT_TRUE(eventually(
        [&] { return has_warning(*c, "The recording stopped: write error: No space left on device"); }));
    ASSERT_TRUE(c->start_recording(api::Tracks::Both));
    EXPECT_FALSE(has_warning(*c, "The recording stopped: write error: No space left on device"))
        << "a new take clears it";
}

}  // namespace
