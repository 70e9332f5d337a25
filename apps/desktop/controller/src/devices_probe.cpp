/*
 * When the first argument is the list flag, turns the process into a one-shot device lister that
 * writes one JSON report line to standard output and exits; otherwise returns to the caller at
 * once.
 */
#include "controller/devices_probe.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "controller/devices_source.hpp"

namespace devices {
namespace {

constexpr auto CHILD_WATCHDOG = std::chrono::seconds(25);
constexpr int WATCHDOG_EXIT = 3;

void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take just part of the text, so the loop goes on from `done`; an error ends
        // it with the output cut short.
        const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

void probe_main(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != LIST_DEVICES_FLAG) return;
    // Ends the process with code 3 if listing hangs for 25 seconds. _Exit runs no destructors, so
    // a stuck call cannot hold it up.
    std::thread([] {
        std::this_thread::sleep_for(CHILD_WATCHDOG);
        std::_Exit(WATCHDOG_EXIT);
    }).detach();
    std::string line;
    try {
        line = write_report(RealDevices().list());
    } catch (...) {
        // Nothing serialisable: the newline alone tells the parent there is no report.
        line.clear();
    }
    line += '\n';
    write_all(line);
    std::_Exit(0);
}

}  // namespace devices
