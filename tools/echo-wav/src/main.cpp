#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "echo_wav/run.hpp"
#include "vlmx/denormals.hpp"

int main(int argc, char** argv) {
    // The same arithmetic as the engine's processing thread, and its speed.
    vlmx::flush_denormals_on_this_thread();
    try {
        std::vector<std::string_view> args(argv + 1, argv + argc);
        return echo_wav::run_command(args, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "echo-wav: " << e.what() << "\n";
        return 2;
    }
}
