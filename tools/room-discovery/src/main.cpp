// room-discovery announce <name> <port> <address> <host name> <seconds>
// room-discovery browse <seconds>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "room/discovery.hpp"

namespace {

// Returns the status for bad arguments, so that main can end with return usage().
int usage() {
    fmt::print(stderr,
               "usage: room-discovery announce <name> <port> <address> <host name> <seconds>\n"
               "       room-discovery browse <seconds>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace room::discovery;
    const std::string verb = argc > 1 ? argv[1] : "";
    // Seven counts the program name, the verb and its five arguments.
    if (verb == "announce" && argc == 7) {
        const auto address = IpAddress::parse(argv[4]);
        // The address is checked before anything is announced.
        if (!address) return usage();
        // The room id is fixed, so a browser that prints this room shows id 12345678, in
        // hexadecimal.
        const RoomAdvert advert{argv[2], 0x12345678, static_cast<std::uint16_t>(std::atoi(argv[3])), 1, 1, 0};
        auto announcer = Announcer::start(advert, argv[5], {*address});
        if (!announcer) {
            fmt::print(stderr, "{}\n", announcer.error().message());
            return 1;
        }
        fmt::print("announcing {}\n", announcer->full_name());
        // The announcer has to stay alive through the wait; it is handed to stop only afterwards.
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[6])));
        Announcer::stop(std::move(*announcer));
        return 0;
    }
    if (verb == "browse" && argc == 3) {
        auto browser = Browser::start();
        if (!browser) {
            fmt::print(stderr, "{}\n", browser.error().message());
            return 1;
        }
        // Finding no room is not an error: nothing is printed and the status is still 0.
        for (const auto& room : browser->collect(std::chrono::seconds(std::atoi(argv[2])))) {
            std::string addresses;
            // Each address brings its own leading space, which is why the format below has none
            // after "at".
            for (const auto& a : room.addresses) addresses.append(" ").append(a.to_string());
            fmt::print("{} id {:08x} port {} mode {} at{}\n", room.advert.name, room.advert.room_id,
                       room.advert.port, room.advert.mode, addresses);
        }
        Browser::stop(std::move(*browser));
        return 0;
    }
    return usage();
}
