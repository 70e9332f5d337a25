/*
 * Checks the microphone permission as the system source and a simulated source report it. Each
 * source gives a status, may be asked with request(), and says whether it is simulated; make_info
 * joins these for the JSON form.
 */
#include "services/micperm.hpp"

#include <gtest/gtest.h>

using namespace micperm;

TEST(MicPermission, TheSystemNeedsNoPermissionHere) {
    SystemMicPermission system;
    EXPECT_EQ(system.status(), MicPermission::Unsupported);
    EXPECT_EQ(system.request(), MicPermission::Unsupported);
    EXPECT_FALSE(system.simulated());
    EXPECT_EQ(to_json(make_info(system.status(), system.simulated())).dump(),
              R"({"status":"unsupported","canRequest":false,"simulated":false})");
}

// NotDetermined is the state in which a request can still be made. The answer replaces it, so the
// second field turns from true to false while the third, simulated, stays true.
TEST(MicPermission, TheSimulatedSourceIsAskedOnce) {
    SimulatedMicPermission simulated(MicPermission::NotDetermined, MicPermission::Authorized);
    EXPECT_EQ(make_info(simulated.status(), simulated.simulated()),
              (MicPermissionInfo{MicPermission::NotDetermined, true, true}));
    EXPECT_EQ(simulated.request(), MicPermission::Authorized);
    EXPECT_EQ(make_info(simulated.status(), simulated.simulated()),
              (MicPermissionInfo{MicPermission::Authorized, false, true}));

    SimulatedMicPermission refused(MicPermission::NotDetermined, MicPermission::Denied);
    EXPECT_EQ(refused.request(), MicPermission::Denied);
    // Asking again gives the stored refusal.
    EXPECT_EQ(refused.request(), MicPermission::Denied);
}

TEST(MicPermission, EveryStateHasItsText) {
    const char* texts[] = {"notDetermined", "restricted", "denied", "authorized", "unsupported", "unknown"};
    // The texts are matched by number, so the order of the enum's values from 0 to 5 must stay in
    // step with this array.
    for (int value = 0; value <= 5; ++value) {
        EXPECT_EQ(permission_text(static_cast<MicPermission>(value)), texts[value]);
    }
}
