// Room helpers shared by the controller, the status monitor and the
// self-test: the simulated rooms, a member's bind address, the built-in
// microphone rules, the starting status and the one-line summary of a room,
// the room-name rules, the computer's name and the search of a folder for a
// room code. Nothing here keeps state apart from the cached computer name.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/state.hpp"
#include "records/devices.hpp"
#include "records/rooms.hpp"
#include "session/room_settings.hpp"
#include "virtual_mic/runner.hpp"

namespace roomctl {

inline constexpr std::size_t kMaxRoomNameChars = 40;

// The two rooms a simulated controller finds, always in this order.
std::vector<api::FoundRoom> simulated_rooms();

// Loopback for simulation or a loopback host, else this computer's
// local-network address; port 0 so that the system picks one.
std::expected<session::room_settings::SocketAddress, std::string> member_bind(
    bool simulated, const session::room_settings::SocketAddress& host,
    const std::function<std::optional<session::room_settings::IpAddress>()>& lan_ip =
        session::room_settings::detect_lan_ip);

bool is_builtin_mic_name(std::string_view name);
bool input_is_builtin(const std::vector<api::DeviceInfo>& inputs, const std::optional<std::string>& chosen);

// A host's room name: trimmed of Unicode white space; none when empty; at
// most 40 code points; no C0 or C1 control characters.
std::expected<std::optional<std::string>, std::string> validate_room_name(
    std::optional<std::string_view> name);
// Trims the Unicode White_Space characters at both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);

api::RoomStatus starting_status(const controller::RoomBrief& brief);
std::optional<std::string> room_line(const api::RoomStatus& status);

// The pretty host name ("hostnamectl --pretty"), else the kernel's host
// name, else "This laptop"; at most 40 characters. Computed once per process.
std::string computer_name();
// The same rule without the cache, for any runner and host-name source.
std::string computer_name_from(const virtual_mic::runner::CommandRunner& runner,
                               const std::function<std::optional<std::string>()>& kernel_host_name);

// Files under a folder, recursively; links are counted, never followed.
std::uint32_t count_files(const std::filesystem::path& folder);
// Whether any file under the folder holds the code, as given or as its
// letters and digits alone, in any letter case. Links are not followed and
// files are read in bounded chunks.
bool dir_contains_code(const std::filesystem::path& folder, std::string_view code);

}  // namespace roomctl
