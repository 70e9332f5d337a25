/*
 * Lists the audio devices in a process that does only this: one line of report goes to standard
 * output and the process ends. probe_main returns to its caller unless the flag is the first
 * argument; with it, probe_run ends the process. A detached watchdog thread does so with its own
 * exit code if the lookup hangs.
 */
#include "controller/devices/probe.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "controller/devices/source.hpp"

namespace devices {
namespace {

constexpr int WATCHDOG_EXIT = 3;

// A write may take only part of the text, so the rest is sent from where it stopped.
void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

void probe_run(const std::function<DevicesResult()>& list, std::chrono::milliseconds watchdog) {
    std::thread([watchdog] {
        std::this_thread::sleep_for(watchdog);
        std::_Exit(WATCHDOG_EXIT);
    }).detach();
    std::string line;
    try {
        line = write_report(list());
    } catch (...) {
        // Nothing serialisable: the newline alone tells the parent there is no report.
        line.clear();
    }
    line += '\n';
    write_all(line);
    // _Exit skips static destructors and exit handlers, so nothing in them can hold up the end. It
    // need not flush stdio either, which is why the report is written straight to the descriptor.
    std::_Exit(0);
}

void probe_main(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != LIST_DEVICES_FLAG) return;
    probe_run([] { return RealDevices().list(); }, CHILD_WATCHDOG);
}

}  // namespace devices
