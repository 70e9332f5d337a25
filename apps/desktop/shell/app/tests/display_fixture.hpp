// The display tests' fixture: each case runs a bash script under Xvfb with
// a private D-Bus session (or with no display at all) in a scratch folder
// and judges its output, exit status and files.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace display_test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class Display : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vlmx-display-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(folder); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs `body` (bash) with a display and a session bus of its own.
    Outcome with_display(const std::string& body, bool display = true) {
        const fs::path script = folder / "run.sh";
        // Only the body's output counts: helpers that the session bus starts
        // (the accessibility registry) write to the session's own.
        std::ofstream(script) << "export NO_AT_BRIDGE=1\ncd " << folder << "\n{\n"
                              << body << "\n} >" << (folder / "out.txt") << "\n";
        const std::string command =
            display ? "timeout 90 xvfb-run -a -s '-screen 0 1920x1080x24' dbus-run-session -- bash " +
                          script.string()
                    : "env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 bash " + script.string();
        const std::string full =
            command + " >" + (folder / "out.txt").string() + " 2>" + (folder / "err.txt").string();
        Outcome run;
        const int raw = std::system(full.c_str());
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        // The accessibility registry, started on demand by the session bus,
        // announces itself on whatever output it inherited; that line is
        // not the program's.
        std::istringstream lines(read(folder / "out.txt"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("org.a11y.atspi.Registry") == std::string::npos) run.out += line + "\n";
        }
        run.err = read(folder / "err.txt");
        return run;
    }

    std::string simulated_env() const {
        return "export VLMX_SIMULATE=1 VLMX_CONFIG_DIR=" + (folder / "cfg").string() +
               " VLMX_RECORDINGS_DIR=" + (folder / "rec").string() + "\n";
    }

    fs::path folder;
};

}  // namespace display_test
