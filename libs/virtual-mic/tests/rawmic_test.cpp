/*
 * Checks decide() against a table of snapshots, each pairing a list of sources with a list of
 * readers. One parameterised test runs once per row and compares the verdict: Unknown when no
 * source counts as internal, Running when the deciding source has an active reader, NotRunning
 * otherwise.
 */
#include "virtual_mic/rawmic.hpp"

#include <gtest/gtest.h>

using namespace virtual_mic::rawmic;

namespace {
SourceFacts source(std::uint32_t index, std::string name, std::string form_factor, std::string bus = "",
                   std::string api = "", bool monitor = false) {
    // The name fills two members, so it is copied, while the other strings are moved.
    return {index, name, name, monitor, std::move(form_factor), std::move(bus), std::move(api)};
}
}  // namespace

struct RawMicCase {
    // Ends up in the generated test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    SourceSnapshot snapshot;
    RawMicCheck want;
};
class RawMicDecide : public testing::TestWithParam<RawMicCase> {};
TEST_P(RawMicDecide, JudgesTheFirstInternalSource) {
    EXPECT_EQ(decide(GetParam().snapshot), GetParam().want);
}

// The rows treat a source as internal by its form factor, or by a pci bus together with the alsa
// api; a monitor is passed over even with both. Readers refer to sources by index, not by
// position. In the last row source 7 is being read, but source 6 comes first and has no reader, so
// NotRunning is expected.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, RawMicDecide,
    testing::Values(RawMicCase{"nothing_listed", {}, RawMicCheck::Unknown},
                    RawMicCase{"only_a_usb_microphone",
                               {{source(1, "usb", "webcam", "usb", "alsa")}, {{1, "call", false}}},
                               RawMicCheck::Unknown},
                    RawMicCase{"internal_in_use",
                               {{source(1, "usb", "", "usb", "alsa"), source(2, "builtin", "internal")},
                                {{2, "call", false}}},
                               RawMicCheck::Running},
                    RawMicCase{"internal_idle_while_another_is_read",
                               {{source(1, "usb", "", "usb", "alsa"), source(2, "builtin", "internal")},
                                {{1, "call", false}}},
                               RawMicCheck::NotRunning},
                    RawMicCase{"alsa_card_on_pci",
                               {{source(3, "pci", "", "pci", "alsa")}, {{3, "", false}}},
                               RawMicCheck::Running},
                    RawMicCase{"pci_without_alsa_is_not_builtin",
                               {{source(3, "x", "", "pci", "bluez")}, {}},
                               RawMicCheck::Unknown},
                    RawMicCase{"a_paused_reader_does_not_run_it",
                               {{source(2, "builtin", "internal")}, {{2, "call", true}}},
                               RawMicCheck::NotRunning},
                    RawMicCase{"monitors_never_count",
                               {{source(4, "out.monitor", "internal", "pci", "alsa", true),
                                 source(5, "builtin", "internal")},
                                {{4, "rec", false}}},
                               RawMicCheck::NotRunning},
                    RawMicCase{"the_first_internal_source_decides",
                               {{source(6, "first", "internal"), source(7, "second", "", "pci", "alsa")},
                                {{7, "call", false}}},
                               RawMicCheck::NotRunning}),
    [](const auto& info) { return std::string(info.param.name); });
