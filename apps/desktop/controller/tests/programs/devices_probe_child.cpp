// The listing child mode as the program's entry starts it: probe_main first,
// with the arguments unchanged. Any other first argument falls through to 42.
#include "controller/devices_probe.hpp"

int main(int argc, char** argv) {
    devices::probe_main(argc, argv);
    return 42;
}
