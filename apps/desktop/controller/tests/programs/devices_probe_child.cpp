// The listing child mode as the program's entry starts it: probe_main first,
// with the arguments unchanged. "hang" runs the child's work with a listing
// that never returns and a short watchdog. Any other first argument falls
// through to 42.
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "controller/devices/probe.hpp"

int main(int argc, char** argv) {
    devices::probe_main(argc, argv);
    if (argc >= 2 && std::string_view(argv[1]) == "hang") {
        devices::probe_run(
            []() -> devices::DevicesResult {
                for (;;) ::pause();
            },
            std::chrono::milliseconds(300));
    }
    return 42;
}
