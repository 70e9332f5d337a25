// Moving the output to our own output device when it appears.
#include <gtest/gtest.h>

#include "controller/devices/output_migration.hpp"
#include "support.hpp"

namespace {

using controller_test::FixedDevices;

struct MigrationCase {
    const char* name;
    // The setting before the call; `want` is the setting after it.
    std::optional<std::string> output;
    bool keep_output;
    std::optional<std::string> want;
};
class OutputMigration : public testing::TestWithParam<MigrationCase> {};

TEST_P(OutputMigration, MovesOnlyAnotherOutputThatIsNotKept) {
    session::settings::Settings settings;
    settings.output_device = GetParam().output;
    settings.keep_output = GetParam().keep_output;
    // Edits `settings` in place and returns a log line when it moved the output, so both effects
    // are checked.
    const auto line = startup::migrate_output_device(settings, FixedDevices::standard());
    EXPECT_EQ(settings.output_device, GetParam().want);
    // A difference between `want` and the starting output marks a case that moves. Such a case
    // needs `output` set, because the expected line dereferences it; "unset" has equal values and
    // takes the other branch.
    if (GetParam().want != GetParam().output) {
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line,
                  "output device changed from \"" + *GetParam().output +
                      "\" to \"pulseaudio:vellumix\" (Vellumix's own output is present, and it is the one "
                      "call apps read)");
    } else {
        EXPECT_EQ(line, std::nullopt);
    }
}

// Just "other" moves. An unset output stays unset rather than being filled in, and the keep flag
// holds a foreign output in place. Our own output is recognised by name as well as by id, and a
// name is left as written, not turned into the id.
INSTANTIATE_TEST_SUITE_P(
    Settings, OutputMigration,
    testing::Values(MigrationCase{"other", "pulseaudio:headphones", false, "pulseaudio:vellumix"},
                    MigrationCase{"kept", "pulseaudio:headphones", true, "pulseaudio:headphones"},
                    MigrationCase{"unset", std::nullopt, false, std::nullopt},
                    MigrationCase{"ownById", "pulseaudio:vellumix", false, "pulseaudio:vellumix"},
                    MigrationCase{"ownByName", "Vellumix Output", false, "Vellumix Output"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputMigration, NeedsOurOwnOutputInTheList) {
    session::settings::Settings settings;
    settings.output_device = "pulseaudio:headphones";
    auto devices = FixedDevices::standard();
    // Erases by position, so this relies on our own output being the first one in
    // FixedDevices::standard(). With it gone there is no target, and the setting must stay as it
    // was.
    devices.outputs.erase(devices.outputs.begin());
    EXPECT_EQ(startup::migrate_output_device(settings, devices), std::nullopt);
    EXPECT_EQ(settings.output_device, "pulseaudio:headphones");
}

}  // namespace
