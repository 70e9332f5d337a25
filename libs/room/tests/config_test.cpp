/*
 * Applies a table of changes to a valid configuration and compares the outcome of validation with
 * the exact error text. Each case starts from the defaults with the rate set to 16000, so what its
 * change touches is the only possible cause of an error. Values at or just beyond a bound and NaN
 * are among the cases.
 */
#include "room/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace room::config {
namespace {

struct ValidateCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(RoomConfig&);
    const char* error;  // nullptr: valid
};

class Validate : public testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, TheFirstFailingCheckNamesTheField) {
    RoomConfig c;
    // Set before the change, so that a case can replace it.
    c.sample_rate = 16000;
    GetParam().change(c);
    const auto result = RoomConfig::validate(c);
    if (GetParam().error == nullptr) {
        // The streamed error() is evaluated only when the expectation fails, so it is not called
        // on a valid result.
        EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<error::Config>());
        EXPECT_EQ(result.error().message(), std::string("invalid configuration: ") + GetParam().error);
    }
}

constexpr const char* kJitter = "jitter target must be at least 10 ms and not above the maximum";
// NaN compares false with everything, so a check that only looks for values outside the range
// would let it pass. The NaN cases for both fields guard against that.
constexpr const char* kLead = "reference lead is 0..500 ms";

INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    testing::Values(
        ValidateCase{"defaults", [](RoomConfig&) {}, nullptr},
        ValidateCase{"rate44100", [](RoomConfig& c) { c.sample_rate = 44100; },
                     "sample rate 44100 is not 16000, 32000 or 48000"},
        ValidateCase{"rateBeforeJitter",
                     [](RoomConfig& c) {
                         // Both values are bad; the message about the rate shows that it is
                         // checked first.
                         c.sample_rate = 8000;
                         c.jitter_target_ms = 1.0f;
                     },
                     "sample rate 8000 is not 16000, 32000 or 48000"},
        ValidateCase{"target9_9", [](RoomConfig& c) { c.jitter_target_ms = 9.9f; }, kJitter},
        ValidateCase{"targetAboveMax",
                     [](RoomConfig& c) {
                         // 50 ms is above the 10 ms minimum, so only the 40 ms maximum can refuse
                         // it.
                         c.jitter_target_ms = 50.0f;
                         c.jitter_max_ms = 40.0f;
                     },
                     kJitter},
        ValidateCase{"targetNaN", [](RoomConfig& c) { c.jitter_target_ms = std::nanf(""); }, kJitter},
        ValidateCase{"targetEqualsMax",
                     [](RoomConfig& c) {
                         // The maximum itself is still allowed.
                         c.jitter_target_ms = 120.0f;
                         c.jitter_max_ms = 120.0f;
                     },
                     nullptr},
        ValidateCase{"leadNegative", [](RoomConfig& c) { c.reference_lead_ms = -0.1f; }, kLead},
        ValidateCase{"leadNaN", [](RoomConfig& c) { c.reference_lead_ms = std::nanf(""); }, kLead},
        ValidateCase{"lead500", [](RoomConfig& c) { c.reference_lead_ms = 500.0f; }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace room::config
