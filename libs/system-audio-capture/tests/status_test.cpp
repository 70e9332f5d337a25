/*
 * Pins the values that the rest of the capture and its users rely on: the default configuration,
 * the meaning of the stored state bytes, the matching of device names and the contents of a
 * snapshot. State and permission are kept in the shared state as plain bytes and become enum
 * values when snapshot() reads them, so both the conversion functions and that path are checked.
 * Descriptive texts reach the snapshot through update_meta, one change at a time.
 */
#include "system_audio_capture/status.hpp"
#include "system_audio_capture/ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sac = system_audio_capture;
using sac::status::CaptureConfig;
using sac::status::CaptureState;
using sac::status::PermissionState;

TEST(CaptureConfig, DefaultsArePinned) {
    const CaptureConfig config;
    EXPECT_TRUE(std::holds_alternative<sac::status::target::SystemMix>(config.target));
    EXPECT_TRUE(config.exclude_pids.empty());
    // These are patterns for matches_any, not full device names: "Vellumix" also covers a device
    // called "Vellumix Output".
    EXPECT_EQ(config.exclude_devices,
              (std::vector<std::string>{"BlackHole", "Vellumix", "CABLE Input", "VB-Audio"}));
    // An optional value, so a configuration can also leave the size unset. At 48 kHz, 128 frames
    // last about 2.7 ms.
    EXPECT_EQ(config.buffer_frames, std::optional<std::uint32_t>(128));
    // Two seconds of sound at 48 kHz.
    EXPECT_EQ(config.ring_capacity, 96000u);
    EXPECT_TRUE(config.exclude_self);
    EXPECT_TRUE(config.allow_permission_prompt);
}

// A stored byte and the state it has to read back as. Bytes are written out as numbers so that
// reordering the enum shows up as a failure.
struct StateByteCase {
    std::uint8_t byte;
    CaptureState state;
};
class CaptureStateByte : public testing::TestWithParam<StateByteCase> {};
TEST_P(CaptureStateByte, ReadsBackAsStored) {
    const auto& c = GetParam();
    EXPECT_EQ(sac::status::capture_state_from_byte(c.byte), c.state);
    // The same byte also goes through the shared state, since users of the capture see the result
    // of snapshot() and not of the conversion function.
    sac::ring::Shared shared;
    shared.state.store(c.byte);
    EXPECT_EQ(shared.snapshot().state, c.state);
}
// 0 to 5 are the defined states. Bytes beyond them, tried with 6, 9 and 255, must read as Stopped,
// so an unknown value never looks like a running capture.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CaptureStateByte,
    testing::Values(StateByteCase{0, CaptureState::Starting}, StateByteCase{1, CaptureState::Running},
                    StateByteCase{2, CaptureState::NeedsPermission},
                    StateByteCase{3, CaptureState::Unsupported}, StateByteCase{4, CaptureState::Failed},
                    StateByteCase{5, CaptureState::Stopped}, StateByteCase{6, CaptureState::Stopped},
                    StateByteCase{9, CaptureState::Stopped}, StateByteCase{255, CaptureState::Stopped}),
    [](const auto& info) { return "byte" + std::to_string(info.param.byte); });

// The permission counterpart: a stored byte and the value expected from it.
struct PermissionByteCase {
    std::uint8_t byte;
    PermissionState permission;
};
class PermissionStateByte : public testing::TestWithParam<PermissionByteCase> {};
TEST_P(PermissionStateByte, ReadsBackAsStored) {
    const auto& c = GetParam();
    EXPECT_EQ(sac::status::permission_state_from_byte(c.byte), c.permission);
    sac::ring::Shared shared;
    shared.permission.store(c.byte);
    EXPECT_EQ(shared.snapshot().permission, c.permission);
}
// 0 to 3 are defined; 4, 7 and 255 stand for the rest and fall back to Unknown, so a stray byte is
// never taken for Granted or Denied.
INSTANTIATE_TEST_SUITE_P(Bytes, PermissionStateByte,
                         testing::Values(PermissionByteCase{0, PermissionState::Unknown},
                                         PermissionByteCase{1, PermissionState::Granted},
                                         PermissionByteCase{2, PermissionState::Denied},
                                         PermissionByteCase{3, PermissionState::NotDetermined},
                                         PermissionByteCase{4, PermissionState::Unknown},
                                         PermissionByteCase{7, PermissionState::Unknown},
                                         PermissionByteCase{255, PermissionState::Unknown}),
                         [](const auto& info) { return "byte" + std::to_string(info.param.byte); });

// A device name, the patterns tried on it and whether at least one should match.
struct MatchCase {
    const char* name;
    std::vector<std::string> patterns;
    bool want;
};
class MatchesAny : public testing::TestWithParam<MatchCase> {};
TEST_P(MatchesAny, IsCaseInsensitiveSubstringOfNonEmptyPatterns) {
    const auto& c = GetParam();
    EXPECT_EQ(sac::status::matches_any(c.name, c.patterns), c.want);
}
// One matching pattern is enough, wherever it stands in the list, and no patterns match nothing.
// An empty pattern is contained in any name, so it has to be skipped; otherwise it would exclude
// all devices. "spk" fails on "Speakers" because its letters are not adjacent there. Cases are
// named by index, as the device names hold spaces and other characters that GoogleTest does not
// accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Names, MatchesAny,
    testing::Values(MatchCase{"BlackHole 2ch", {"blackhole"}, true},
                    MatchCase{"Speakers", {"", "spk"}, false}, MatchCase{"", {""}, false},
                    MatchCase{"anything", {}, false},
                    MatchCase{"MacBook Speakers", {"BlackHole", "speakers"}, true},
                    MatchCase{"CABLE Input (VB-Audio Virtual Cable)", CaptureConfig{}.exclude_devices, true},
                    MatchCase{"VELLUMIX OUTPUT", CaptureConfig{}.exclude_devices, true},
                    // Full Unicode lower-casing, not just ASCII.
                    MatchCase{"ÄUSSERE LAUTSPRECHER", {"äussere"}, true},
                    MatchCase{"Ωmega Out", {"ωMEGA"}, true},
                    MatchCase{"Built-in Output", CaptureConfig{}.exclude_devices, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Shared, FreshSnapshotIsAllZeroStartingUnknown) {
    sac::ring::Shared shared;
    const auto status = shared.snapshot();
    EXPECT_EQ(status.state, CaptureState::Starting);
    EXPECT_EQ(status.permission, PermissionState::Unknown);
    // The counters are unsigned and cannot cancel each other out, so a single non-zero one makes
    // the sum non-zero.
    EXPECT_EQ(status.samples + status.overflowed_samples + status.overflows + status.gap_samples +
                  status.blocks + status.silent_run + status.rebuilds + status.input_latency_ns +
                  status.output_latency_ns,
              0u);
    EXPECT_EQ(status.sample_rate, 0u);
    EXPECT_EQ(status.channels, 0u);
    EXPECT_EQ(status.buffer_frames, 0u);
    EXPECT_EQ(status.last_peak, 0.0f);
    EXPECT_FALSE(status.own_process_excluded);
    EXPECT_TRUE(status.source.empty());
    EXPECT_TRUE(status.message.empty());
    EXPECT_TRUE(status.excluded.empty());
    EXPECT_TRUE(status.backend.empty());
}

TEST(Shared, MetaChangesShowInTheSnapshot) {
    sac::ring::Shared shared;
    const CaptureConfig config;
    // Starting a system session sets the backend and the exclusion list from its arguments, and
    // supplies the source text "System audio" itself.
    shared.update_meta(
        sac::ring::meta_change::SystemSession{"coreaudio-process-tap", config.exclude_devices});
    auto status = shared.snapshot();
    EXPECT_EQ(status.backend, "coreaudio-process-tap");
    EXPECT_EQ(status.source, "System audio");
    EXPECT_EQ(status.excluded, config.exclude_devices);

    // SetSource and ReplaceMessage each touch their own text only; the exclusion list of the
    // session has to survive both.
    shared.update_meta(sac::ring::meta_change::SetSource{"System audio mix (all processes)"});
    shared.update_meta(sac::ring::meta_change::ReplaceMessage{"waiting"});
    status = shared.snapshot();
    EXPECT_EQ(status.source, "System audio mix (all processes)");
    EXPECT_EQ(status.message, "waiting");
    EXPECT_EQ(status.excluded, config.exclude_devices);

    // Replaces backend, source and message in one change, so the earlier "waiting" must be gone
    // afterwards.
    shared.update_meta(sac::ring::meta_change::Simulated{"simulated", "label", ""});
    status = shared.snapshot();
    EXPECT_EQ(status.backend, "simulated");
    EXPECT_EQ(status.source, "label");
    EXPECT_EQ(status.message, "");
}
