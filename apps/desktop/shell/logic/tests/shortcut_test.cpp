/*
 * Checks the path of a global shortcut from typed text to a registered key grab. Typed text is
 * first brought into one canonical form, which is then displayed with symbols, turned into an
 * accelerator name or handed to the registry. A fake service stands in for the desktop and records
 * its calls, so the registry tests can check both the order of binding and what is left bound
 * afterwards. Errors are checked as the full sentences the user reads.
 */
#include "shell/shortcut.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// A key-grab service that knows a few key names and refuses what another
// client holds.
class FakeService final : public shortcut::Service {
public:
    // Tests fill this set with the shortcuts that another client holds. The transparent comparison
    // lets it be searched with a string view without building a string.
    std::set<std::string, std::less<>> taken;
    std::set<std::string, std::less<>> bound;
    std::vector<std::string> calls;
    bool unavailable = false;

    bool parses(std::string_view canonical) override {
        // Takes the text after the last plus sign. Without a plus, rfind returns npos, and adding
        // 1 wraps to 0, so the whole text is the key.
        const auto key = canonical.substr(canonical.rfind('+') + 1);
        // The limit is in bytes and lets through "M", "F5" and "SS", while "Banana" is refused.
        return key.size() <= 2 || key == "Space";
    }
    std::expected<void, BindError> bind(std::string_view canonical) override {
        // Logged before any refusal, so failed attempts also show up in the call list.
        calls.push_back("bind " + std::string(canonical));
        // The flag tells a desktop without key grabs (true) from a single refused shortcut
        // (false), and the registry words its message accordingly.
        if (unavailable) return std::unexpected(BindError{true, "no X display"});
        if (taken.contains(canonical)) return std::unexpected(BindError{false, "BadAccess"});
        bound.insert(std::string(canonical));
        return {};
    }
    void unbind(std::string_view canonical) override {
        calls.push_back("unbind " + std::string(canonical));
        // The shortcut must be bound at this point, because erasing the end iterator is undefined.
        // The registry may only unbind what it has bound.
        bound.erase(bound.find(canonical));
    }
};

struct NormalizeCase {
    const char* typed;
    const char* want;  // the canonical text, or the message
};

class Normalize : public testing::TestWithParam<NormalizeCase> {};

TEST_P(Normalize, GivesTheCanonicalTextOrOneSentenceForTheUser) {
    FakeService service;
    const auto got = shortcut::normalize(GetParam().typed, service);
    // Success and failure share one expected column: the canonical text if there is one, otherwise
    // the error message.
    EXPECT_EQ(got ? *got : got.error(), GetParam().want);
}

// The first rows show that aliases merge, repeats collapse and modifiers get a fixed order:
// "super+ctrl+control+m" becomes "Ctrl+Cmd+M". The sharp s becomes "SS" in upper case, which still
// fits the fake's two-byte limit. The later rows each break one rule and expect its own sentence,
// and Shift alone is not enough as a modifier.
INSTANTIATE_TEST_SUITE_P(
    Texts, Normalize,
    testing::Values(NormalizeCase{"option+command+m", "Alt+Cmd+M"},
                    NormalizeCase{"cmd + shift + k", "Shift+Cmd+K"}, NormalizeCase{"Cmd+Alt+M", "Alt+Cmd+M"},
                    NormalizeCase{"super+ctrl+control+m", "Ctrl+Cmd+M"},
                    NormalizeCase{"CmdOrCtrl+meta+f5", "Cmd+F5"}, NormalizeCase{"Cmd+space", "Cmd+Space"},
                    NormalizeCase{"alt+ß", "Alt+SS"},
                    NormalizeCase{"Shift+M",
                                  "Include Control, Alt or Super, so the shortcut does not get in the way of "
                                  "typing."},
                    NormalizeCase{"Alt+Cmd", "Add a key after the modifiers, for example Alt+Super+M."},
                    NormalizeCase{"Alt+M+N", "Use one key with the modifiers, for example Alt+Super+M."},
                    NormalizeCase{"Alt++M", "That is not a valid shortcut."},
                    NormalizeCase{"Alt+Cmd+", "That is not a valid shortcut."},
                    NormalizeCase{"", "Type a shortcut, for example Alt+Super+M."},
                    NormalizeCase{" \t ", "Type a shortcut, for example Alt+Super+M."},
                    NormalizeCase{"Cmd+Banana", "\"Cmd+Banana\" is not a shortcut this system can use."}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Display expects canonical text and does not sort it, so Cmd before Alt stays that way. If there
// are several keys, only the last is shown.
TEST(Display, UsesTheModifierSymbolsInTheTextsOrder) {
    EXPECT_EQ(shortcut::display("Alt+Cmd+M"), "⌥⌘M");
    EXPECT_EQ(shortcut::display("Ctrl+Shift+Space"), "⌃⇧Space");
    EXPECT_EQ(shortcut::display("Cmd+Alt+K+J"), "⌘⌥J");
}

TEST(Accelerator, NamesTheKeyGrab) {
    EXPECT_EQ(shortcut::accelerator("Ctrl+Alt+Shift+Cmd+M", false), "<Control><Alt><Shift><Super>M");
    EXPECT_EQ(shortcut::accelerator("Cmd+Space", true), "<Super>space");
}

TEST(Registry, ReplacesTheRegisteredShortcutAndKeepsTheSameOne) {
    auto service = std::make_shared<FakeService>();
    shortcut::Registry registry(service);
    ASSERT_TRUE(registry.register_shortcut("Alt+Cmd+M"));
    ASSERT_TRUE(registry.register_shortcut("Alt+Cmd+M"));
    ASSERT_TRUE(registry.register_shortcut("Ctrl+Alt+K"));
    // The repeated registration leaves no trace in the list, and the old shortcut is released
    // before the new one is bound.
    EXPECT_EQ(service->calls,
              (std::vector<std::string>{"bind Alt+Cmd+M", "unbind Alt+Cmd+M", "bind Ctrl+Alt+K"}));
    EXPECT_EQ(registry.registered(), "Ctrl+Alt+K");
    EXPECT_EQ(service->bound, (std::set<std::string, std::less<>>{"Ctrl+Alt+K"}));
}

TEST(Registry, AShortcutTakenByAnotherAppRollsBackToThePreviousOne) {
    auto service = std::make_shared<FakeService>();
    service->taken.insert("Ctrl+Shift+Space");
    shortcut::Registry registry(service);
    ASSERT_TRUE(registry.register_shortcut("Alt+Cmd+M"));
    testing::internal::CaptureStderr();
    // The first argument is the new text as typed, the second the shortcut to return to if binding
    // fails.
    const auto changed = registry.change("ctrl+shift+space", "Alt+Cmd+M");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(changed);
    // The user's sentence shows the symbols, while the log line checked below keeps the canonical
    // text and the service's own reason.
    EXPECT_EQ(changed.error(),
              "⌃⇧Space is already used by the desktop or another app. Choose another shortcut.");
    EXPECT_EQ(err, "could not register the shortcut Ctrl+Shift+Space: BadAccess\n");
    EXPECT_EQ(registry.registered(), "Alt+Cmd+M");
    // The service must hold the old shortcut again, not merely have the registry report it.
    EXPECT_EQ(service->bound, (std::set<std::string, std::less<>>{"Alt+Cmd+M"}));
}

TEST(Registry, AnInvalidRequestChangesNothing) {
    auto service = std::make_shared<FakeService>();
    shortcut::Registry registry(service);
    ASSERT_TRUE(registry.register_shortcut("Alt+Cmd+M"));
    // The first 30 characters are enough to tell which rule refused the text.
    EXPECT_EQ(registry.change("Shift+M", "Alt+Cmd+M").error().substr(0, 30),
              "Include Control, Alt or Super,");
    EXPECT_EQ(service->calls.size(), 1u);
    // The same shortcut in another spelling normalizes to the current one, so it succeeds without
    // a call to the service.
    EXPECT_EQ(registry.change("cmd+alt+m", "Alt+Cmd+M"), "Alt+Cmd+M");
    EXPECT_EQ(service->calls.size(), 1u);
}

TEST(Registry, ADesktopWithoutKeyGrabsSaysSo) {
    auto service = std::make_shared<FakeService>();
    service->unavailable = true;
    shortcut::Registry registry(service);
    testing::internal::CaptureStderr();
    const auto registered = registry.register_shortcut("Alt+Cmd+M");
    // Ends the capture and drops the text, which keeps the expected log line out of the test
    // output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(registered.error(), "Global shortcuts are not available on this desktop.");
    EXPECT_EQ(registry.registered(), std::nullopt);
}

}  // namespace
