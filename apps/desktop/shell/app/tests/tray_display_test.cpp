// The tray, the popover, the on-screen confirmation and the global shortcut
// on a real X display with a window manager: the item on a test panel's
// session bus, the status icon in an XEmbed tray, key presses from xdotool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_fixture.hpp"

namespace {

using display_test::Display;
using display_test::Outcome;
namespace fs = std::filesystem;

// The window manager, `shown WIDTH`: the geometry of the visible Vellumix
// window of that width, or nothing, and `drawn WIDTH`: that window's shape
// ("No window shape defined" when it shows all of itself). Results go to
// descriptor 3 (results.txt): helpers the session bus starts write to
// standard output.
const std::string kDesktop =
    "exec 3>results.txt\nopenbox >/dev/null 2>&1 &\nsleep 0.5\n"
    "shown() { for w in $(xdotool search --onlyvisible --name '^Vellumix'); do\n"
    "  xdotool getwindowgeometry --shell $w | tr '\\n' ' '; echo; done | grep \"WIDTH=$1 \" | head -1; }\n"
    "drawn() { for w in $(xdotool search --onlyvisible --name '^Vellumix'); do\n"
    "  xdotool getwindowgeometry --shell $w | grep -q \"^WIDTH=$1$\" && xwininfo -shape -id $w | grep -i "
    "'window shape';\n"
    "  done | head -1 | sed 's/^ *//; s/  */ /g'; }\n";

// The test panel as a coprocess, and `ask LINE`: one request to it, its
// answer going to the results. The panel's first line (whether it watches)
// is the first result.
const std::string kPanel =
    "coproc HOST { " SNI_HOST
    "; }\n"
    "ask() { echo \"$1\" >&${HOST[1]}; read -u ${HOST[0]} line; echo \"$line\" >&3; }\n"
    "read -u ${HOST[0]} line; echo \"$line\" >&3\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of KEY=… in a geometry line.
int field(const std::string& geometry, const std::string& key) {
    const auto at = geometry.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + key.size() + 1));
}

const nlohmann::json* find_label(const nlohmann::json& node, const std::string& label) {
    if (!node.is_object()) return nullptr;
    if (node.value("label", "") == label) return &node;
    if (!node.contains("children")) return nullptr;
    for (const auto& child : node["children"]) {
        if (const auto* found = find_label(child, label)) return found;
    }
    return nullptr;
}

// The toggle state of the menu item with that label (-2 when there is none).
int toggle_state(const nlohmann::json& menu, const std::string& label) {
    const auto* item = find_label(menu, label);
    return item ? item->value("toggle-state", -1) : -2;
}

std::string artefact(const std::string& name) {
    fs::create_directories(ARTEFACTS_DIR);
    return (fs::path(ARTEFACTS_DIR) / name).string();
}

// What `drawn` says of a window that shows all of itself.
const std::string kWhole = "No window shape defined";

class TrayDisplay : public Display {
protected:
    std::string simulated() const { return simulated_env() + kDesktop; }
    std::vector<std::string> results() const { return lines_of(read(folder / "results.txt")); }
    std::string real() const {
        return "export VLMX_CONFIG_DIR=" + (folder / "cfg").string() +
               " VLMX_RECORDINGS_DIR=" + (folder / "rec").string() + "\nwhole='" + kWhole + "'\n" + kDesktop;
    }
};

TEST_F(TrayDisplay, ThePanelSeesTheItemItsMenuAndOpensThePopoverAtTheClick) {
    const std::string body = simulated() + kPanel +
                             VELLUMIX_PROGRAM
                             " --autostart & pid=$!\n"
                             "ask wait\nsleep 2\nask props\nask menu\nask 'click Mute'\nsleep 1\nask menu\n"
                             "ask 'activate 900 10'\nsleep 1.5\necho \"open $(shown 368)\" >&3\n"
                             "import -window root -crop 368x320+716+0 " +
                             artefact("popover-xvfb-light.png") +
                             "\n"
                             "ask 'activate 900 10'\nsleep 0.8\necho \"closed $(shown 368)\" >&3\n"
                             "ask 'activate 1500 1070'\nsleep 1.5\necho \"above $(shown 368)\" >&3\n"
                             "xdotool key Escape\nsleep 0.8\necho \"escaped $(shown 368)\" >&3\n"
                             "kill $pid; wait $pid\n";
    const Outcome run = with_display(body);
    const auto lines = results();
    ASSERT_EQ(lines.size(), 13u) << run.out << run.err;
    SCOPED_TRACE(read(folder / "results.txt"));
    EXPECT_EQ(lines[0], "{\"watching\":true}");
    EXPECT_EQ(lines[1], "{\"registered\":true}") << run.err;

    const auto props = nlohmann::json::parse(lines[2]);
    EXPECT_TRUE(props["title"].get<std::string>().starts_with("Vellumix: ")) << lines[2];
    EXPECT_EQ(props["tooltip"][0], props["title"]) << lines[2];
    EXPECT_EQ(props["itemIsMenu"], false);
    ASSERT_EQ(props["icon"].size(), 1u);
    EXPECT_EQ(props["icon"][0]["width"], 22);
    EXPECT_EQ(props["icon"][0]["bytes"], 22 * 22 * 4);
    EXPECT_GT(props["icon"][0]["drawn"].get<int>(), 40);  // the glyph is there

    const auto menu = nlohmann::json::parse(lines[3]);
    std::vector<std::string> labels;
    for (const auto& item : menu["children"]) labels.push_back(item.value("label", "-"));
    EXPECT_EQ(labels, (std::vector<std::string>{labels[0], "-", "Turn Off Noise Removal", "When to run",
                                                "Noise removal", "Mute", "Presets", "-", "Open app",
                                                "Setup Guide…", "-", "Quit Vellumix"}))
        << lines[3];
    EXPECT_TRUE(labels[0].starts_with("Vellumix: "));
    EXPECT_EQ(menu["children"][0]["enabled"], false);
    ASSERT_NE(find_label(menu, "Quit Vellumix"), nullptr);
    EXPECT_EQ(find_label(menu, "Quit Vellumix")->value("shortcut", ""), "[['Super', 'q']]");
    EXPECT_EQ(toggle_state(menu, "Only during calls"), 1);
    EXPECT_EQ(toggle_state(menu, "Mute"), 0);

    // The click reached the controller; the refreshed menu shows it.
    EXPECT_EQ(nlohmann::json::parse(lines[4])["clicked"], true);
    EXPECT_EQ(toggle_state(nlohmann::json::parse(lines[5]), "Mute"), 1) << lines[5];

    // Opened under a click at the top, centred on it (no compositor here:
    // the panel is the whole window).
    ASSERT_TRUE(lines[7].starts_with("open WINDOW=")) << run.out << run.err;
    EXPECT_EQ(field(lines[7], "X"), 900 - 184);
    EXPECT_EQ(field(lines[7], "Y"), 10 + 8);
    EXPECT_EQ(lines[9], "closed ");
    // Near the bottom edge it opens above the click, inside the screen.
    ASSERT_TRUE(lines[11].starts_with("above WINDOW=")) << run.out;
    EXPECT_EQ(field(lines[11], "Y") + field(lines[11], "HEIGHT"), 1070 - 8);
    EXPECT_EQ(lines[12], "escaped ");
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(TrayDisplay, WithoutAWatcherTheIconSitsInTheXEmbedTrayAndOpensThePopover) {
    // In a dark desktop theme, which the page follows.
    const std::string body = simulated() +
                             "trayer --edge top --align right --widthtype pixel --width 48 --height 24 "
                             "--SetDockType true --expand false >/dev/null 2>&1 &\nsleep 0.5\n"
                             "GTK_THEME=Adwaita:dark " VELLUMIX_PROGRAM
                             " --autostart & pid=$!\nsleep 4\n"
                             "icon=$(xdotool search --name '^Vellumix: ' | head -1)\n"
                             "{ xdotool getwindowgeometry --shell $icon | tr '\\n' ' '; echo; } >&3\n"
                             "xdotool mousemove --window $icon 11 11; sleep 0.3; xdotool click 1; sleep 1.5\n"
                             "echo \"open $(shown 368)\" >&3\nimport -window root -crop 368x300+1544+30 " +
                             artefact("popover-xvfb-dark.png") + "\nkill $pid; wait $pid\n";
    const Outcome run = with_display(body);
    const auto lines = results();
    ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
    EXPECT_EQ(field(lines[0], "WIDTH"), 22) << lines[0];
    ASSERT_TRUE(lines[1].starts_with("open WINDOW=")) << run.out << run.err;
    // Below the icon, pushed in from the screen's right edge.
    EXPECT_EQ(field(lines[1], "X"), 1920 - 8 - 368);
    EXPECT_EQ(field(lines[1], "Y"), field(lines[0], "Y") + 22 + 8);
}

TEST_F(TrayDisplay, ThePopoverClosesWhenTheMainWindowIsClicked) {
    const std::string body =
        simulated() + kPanel +
        VELLUMIX_PROGRAM
        " & pid=$!\n"
        "ask wait\nsleep 3\nask 'activate 900 10'\nsleep 1.5\necho \"open $(shown 368)\" >&3\n"
        "xdotool mousemove 960 800 click 1\nsleep 1\necho \"after $(shown 368)\" >&3\n"
        "kill $pid; wait $pid\n";
    const Outcome run = with_display(body);
    const auto lines = results();
    ASSERT_EQ(lines.size(), 5u) << run.out << run.err;
    ASSERT_TRUE(lines[3].starts_with("open WINDOW=")) << run.out << run.err;
    EXPECT_EQ(lines[4], "after ") << "the popover stayed open over the main window";
}

TEST_F(TrayDisplay, AnOpeningPopoverShowsAPixelUntilItsPageHasDrawnOrAMomentHasPassed) {
    // This page loads but never says it has drawn: the panel shows whole
    // after the shell's own limit. The real page's panel is judged by the
    // tests above, which find it open and whole.
    const std::string body =
        simulated() + kPanel +
        SILENT_PAGE_PROGRAM
        " & pid=$!\n"
        "ask wait\nsleep 3\nask 'activate 900 10'\n"
        "for i in $(seq 40); do d=$(drawn 368); [ -n \"$d\" ] && break; sleep 0.01; done\n"
        "echo \"$d\" >&3\nsleep 1\necho \"$(drawn 368)\" >&3\nkill $pid; wait $pid\n";
    const Outcome run = with_display(body);
    const auto lines = results();
    ASSERT_EQ(lines.size(), 5u) << run.out << run.err;
    EXPECT_EQ(lines[3], "Window shape extents: 1x1+0+0") << run.err;
    EXPECT_EQ(lines[4], kWhole) << run.err;
}

TEST_F(TrayDisplay, APanelThatComesLaterTakesTheIconOverFromTheXEmbedTray) {
    const std::string icons =
        "echo \"icons $(xdotool search --onlyvisible --name '^Vellumix: ' | wc -l)\" >&3\n";
    const std::string body =
        simulated() +
        "trayer --edge top --align right --widthtype pixel --width 48 --height 24 "
        "--SetDockType true --expand false >/dev/null 2>&1 &\nsleep 0.5\n" VELLUMIX_PROGRAM
        " --autostart & pid=$!\nsleep 4\n" +
        icons +
        "coproc HOST { " SNI_HOST
        "; }\nread -u ${HOST[0]} line\n"
        "echo wait >&${HOST[1]}; read -u ${HOST[0]} line; echo \"$line\" >&3\nsleep 1\n" +
        icons + "kill $pid; wait $pid\n";
    const Outcome run = with_display(body);
    EXPECT_EQ(results(), (std::vector<std::string>{"icons 1", "{\"registered\":true}", "icons 0"}))
        << run.out << run.err;
}

TEST_F(TrayDisplay, TheShortcutSwitchesProcessingAndTheConfirmationHidesAfterTheLastPress) {
    const std::string prefs = (folder / "cfg" / "app-prefs.json").string();
    const std::string mode =
        "{ grep -o '\"processingMode\": *\"[a-zA-Z]*\"' " + prefs + " || echo no mode stored; } >&3\n";
    const std::string body =
        real() + VELLUMIX_PROGRAM " --autostart & pid=$!\nsleep 4\n" + mode +
        "xdotool key super+alt+m\nt0=$(date +%s%N)\n"
        "for i in $(seq 20); do [ -n \"$(shown 280)\" ] && break; sleep 0.05; done\n"
        "echo \"shown $(shown 280)\" >&3\n"
        "for i in $(seq 20); do [ \"$(drawn 280)\" = \"$whole\" ] && break; sleep 0.05; done\n"
        "echo \"$(drawn 280)\" >&3\n" +
        mode +
        "while [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 500 ]; do sleep 0.01; done\n"
        "xdotool key super+alt+m\nt=$(date +%s%N)\n"
        "while [ -n \"$(shown 280)\" ]; do sleep 0.05; done\n"
        "echo \"hidden $(( ($(date +%s%N) - t) / 1000000 ))\" >&3\n" +
        mode +
        // The pill once more, for the record.
        "xdotool key super+alt+m\nsleep 0.4\nimport -window root -crop 280x76+820+56 " +
        artefact("confirmation-xvfb.png") +
        "\n"
        // Held down, the keys repeat: one switch, one message.
        "xdotool keydown super+alt+m\nsleep 1.8\necho \"held $(shown 280)\" >&3\n"
        "xdotool keyup super+alt+m\nsleep 0.2\n" +
        mode + "kill $pid; wait $pid\n";
    const Outcome run = with_display(body);
    const auto lines = results();
    ASSERT_EQ(lines.size(), 8u) << run.out << run.err;
    EXPECT_EQ(lines[0], "no mode stored") << run.err;
    // Centred at the top of the work area, 56 px down, at its own size, and
    // all of it shown once its page has drawn.
    ASSERT_TRUE(lines[1].starts_with("shown WINDOW=")) << run.out << run.err;
    EXPECT_EQ(field(lines[1], "X"), (1920 - 280) / 2);
    EXPECT_EQ(field(lines[1], "Y"), 56);
    EXPECT_EQ(field(lines[1], "HEIGHT"), 76);
    EXPECT_EQ(lines[2], kWhole) << run.err;
    EXPECT_EQ(lines[3], "\"processingMode\": \"off\"");
    // The first press's timer (0.7 s after the second) does not hide it.
    const int hidden_after = std::stoi(lines[4].substr(7));
    EXPECT_GT(hidden_after, 900) << lines[4];
    EXPECT_LT(hidden_after, 3000) << lines[4];
    EXPECT_EQ(lines[5], "\"processingMode\": \"automatic\"");
    EXPECT_EQ(lines[6], "held ");
    EXPECT_EQ(lines[7], "\"processingMode\": \"automatic\"");
}

TEST_F(TrayDisplay, TheConfirmationShowsAPixelUntilItsPageSaysItHasDrawnOrAMomentHasPassed) {
    // This page loads but never says it has drawn: the pill shows whole only
    // once a moment has passed.
    const std::string body =
        real() + SILENT_PAGE_PROGRAM
        " --autostart & pid=$!\nsleep 4\n"
        "xdotool key super+alt+m\n"
        "for i in $(seq 40); do d=$(drawn 280); [ -n \"$d\" ] && break; sleep 0.01; done\n"
        "echo \"$d\" >&3\n"
        "for i in $(seq 60); do [ \"$(drawn 280)\" = \"$whole\" ] && break; sleep 0.05; done\n"
        "echo \"$(drawn 280)\" >&3\nkill $pid; wait $pid\n";
    const Outcome run = with_display(body);
    const auto lines = results();
    ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
    // Mapped (so that WebKit draws), but with no more than one corner pixel.
    EXPECT_EQ(lines[0], "Window shape extents: 1x1+0+0") << run.err;
    EXPECT_EQ(lines[1], kWhole) << run.err;
}

TEST_F(TrayDisplay, AShortcutAnotherClientHoldsLeavesTheOldOneActiveAndAFreeOneReplacesIt) {
    // The page asks for Ctrl+Shift+Space at once and for Ctrl+Alt+K 6 s later.
    const std::string body =
        real() + KEY_HOLDER " '<Control><Shift>space' & holder=$!\nsleep 0.5\n" +
        SHORTCUT_PAGE_PROGRAM
        " --autostart & pid=$!\nsleep 4\n"
        "xdotool key ctrl+shift+space\nsleep 0.4\necho \"taken $(shown 280)\" >&3\n"
        "xdotool key super+alt+m\nsleep 0.4\necho \"old $(shown 280)\" >&3\n"
        "sleep 6\nxdotool key super+alt+m\nsleep 0.4\necho \"replaced $(shown 280)\" >&3\n"
        "xdotool key ctrl+alt+k\nsleep 0.4\necho \"new $(shown 280)\" >&3\n"
        "kill $pid; wait $pid; kill $holder\n";
    const Outcome run = with_display(body);
    const auto lines = results();
    ASSERT_EQ(lines.size(), 4u) << run.out << run.err;
    EXPECT_EQ(lines[0], "taken ");
    EXPECT_TRUE(lines[1].starts_with("old WINDOW=")) << run.out << run.err;
    EXPECT_NE(run.err.find("could not register the shortcut Ctrl+Shift+Space: the key grab was refused\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(lines[2], "replaced ");
    EXPECT_TRUE(lines[3].starts_with("new WINDOW=")) << run.out << run.err;
    // The canonical text is stored; the refused one never was.
    const std::string stored = read(folder / "cfg" / "app-prefs.json");
    EXPECT_NE(stored.find("\"Ctrl+Alt+K\""), std::string::npos) << stored;
    EXPECT_EQ(stored.find("Ctrl+Shift+Space"), std::string::npos) << stored;
}

}  // namespace
