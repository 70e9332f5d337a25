/*
 * Checks the rules between web pages and native code: which window may call which plugin command,
 * which addresses belong to the app, and which listeners receive an event. The first two are plain
 * yes or no questions, while the listener table keeps state between calls.
 */
#include "shell/bridge_rules.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BridgeRules, PluginCommandsOnlyForTheThreeWindows) {
    for (const char* label : {"main", "popover", "hud"}) {
        EXPECT_TRUE(bridge::plugin_granted("plugin:event|listen", label));
        EXPECT_TRUE(bridge::plugin_granted("plugin:window|set_size", label));
    }
    // Both parts must match: a granted command fails from an unknown or empty label, and a known
    // window fails with a command that is not on the list.
    EXPECT_FALSE(bridge::plugin_granted("plugin:event|listen", "other"));
    EXPECT_FALSE(bridge::plugin_granted("plugin:window|set_size", ""));
    EXPECT_FALSE(bridge::plugin_granted("plugin:window|close", "main"));
    EXPECT_FALSE(bridge::plugin_granted("plugin:shell|execute", "main"));
}

TEST(BridgeRules, OnlyTheAppsOwnOriginCounts) {
    EXPECT_TRUE(bridge::is_app_origin("vellumix://localhost/index.html?view=popover"));
    EXPECT_TRUE(bridge::is_app_origin("vellumix://localhost"));
    // A plain prefix comparison would accept this host, so the host name has to be compared up to
    // its end.
    EXPECT_FALSE(bridge::is_app_origin("vellumix://localhost.evil.example/"));
    EXPECT_FALSE(bridge::is_app_origin("vellumix://other/index.html"));
    EXPECT_FALSE(bridge::is_app_origin("https://localhost/"));
    EXPECT_FALSE(bridge::is_app_origin("file:///index.html"));
}

TEST(BridgeRules, ListenersAreKeptPerEventUntilUnlistened) {
    bridge::Listeners listeners;
    const auto first = listeners.listen("app-state", 7);
    const auto second = listeners.listen("app-state", 9);
    listeners.listen("engine-status", 11);
    EXPECT_NE(first, second);
    // Each entry pairs the id returned by listen with the number passed in, in the order of
    // registration.
    EXPECT_EQ(listeners.of("app-state"),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{first, 7}, {second, 9}}));
    listeners.unlisten("app-state", first);
    // An unknown id is ignored and leaves the remaining listener in place.
    listeners.unlisten("app-state", 999);
    EXPECT_EQ(listeners.of("app-state"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{second, 9}}));
    listeners.clear();
    EXPECT_TRUE(listeners.of("engine-status").empty());
}

}  // namespace
