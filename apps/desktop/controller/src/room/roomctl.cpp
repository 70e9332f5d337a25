/*
 * Gathers the room helpers that need no live connection: picking a bind address, recognising a
 * built-in microphone, cleaning names, wording the status and searching folders. Names are split
 * by next_code_point, so their limits count code points and cuts never fall inside a character.
 * Apart from computer_name, which keeps its first answer for the life of the process, the
 * functions hold no state.
 */
#include "controller/room/roomctl.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace roomctl {

namespace rs = session::room_settings;

namespace {

// One code point from UTF-8 at `at`, moving past it; ill-formed bytes read
// as U+FFFD one at a time.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    // The high bits of the lead byte give the length: 0x41 is 1, 0xC3 is 2, 0xE2 is 3 and 0xF0 is
    // 4. A continuation byte such as 0x82 fits none and gives 0.
    std::size_t length = first < 0x80           ? 1
                         : (first >> 5) == 0x6  ? 2
                         : (first >> 4) == 0xE  ? 3
                         : (first >> 3) == 0x1E ? 4
                                                : 0;
    // A sequence cut off by the end of the text also uses up just one byte. Each call moves
    // forward, so the loop in code_points ends.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return first < 0x80 ? first : U'\uFFFD';
    }
    // The mask removes the length bits. For E2 82 AC it is 0x7F >> 3 = 0x0F, which leaves 0x2; the
    // next two bytes make it 0x82 and then 0x20AC.
    char32_t cp = length == 1 ? first : first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            // Skipping only the lead byte keeps a valid character that follows a broken sequence.
            ++at;
            return U'\uFFFD';
        }
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Pairs each code point with the byte offset where it starts, so that callers can cut the text at
// a character boundary.
std::vector<std::pair<std::size_t, char32_t>> code_points(std::string_view text) {
    std::vector<std::pair<std::size_t, char32_t>> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        out.emplace_back(start, next_code_point(text, at));
    }
    return out;
}

// Changes only A to Z, so bytes of longer UTF-8 characters and the length of the text stay the
// same, whatever the locale.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_loopback(const rs::IpAddress& ip) {
    if (const auto* v4 = std::get_if<rs::Ipv4>(&ip)) return v4->octets[0] == 127;
    const auto& v6 = std::get<rs::Ipv6>(ip).octets;
    // Leaving out the last byte checks the first 15 for zero; the last must be 1, which is ::1.
    return std::all_of(v6.begin(), v6.end() - 1, [](std::uint8_t b) { return b == 0; }) && v6[15] == 1;
}

}  // namespace

std::vector<api::FoundRoom> simulated_rooms() {
    return {
        {"Simulated boardroom", "127.0.0.1:47601", api::RoomMode::SingleAudio, 2, 0x5a1e0001},
        {"Simulated team room", "127.0.0.1:47602", api::RoomMode::SpeakerTiles, 4, 0x5a1e0002},
    };
}

// Port 0 lets the system choose a free port. In the simulated and loopback cases lan_ip is not
// called, so these work on a computer without a network.
std::expected<rs::SocketAddress, std::string> member_bind(
    bool simulated, const rs::SocketAddress& host,
    const std::function<std::optional<rs::IpAddress>()>& lan_ip) {
    if (simulated || is_loopback(host.ip)) return rs::SocketAddress{rs::Ipv4{{127, 0, 0, 1}}, 0, 0};
    auto ip = lan_ip();
    if (!ip)
        return std::unexpected(
            "This computer has no address on a local network (Wi-Fi or Ethernet), so it cannot join a room. "
            "Connect to the network and try again.");
    return rs::SocketAddress{*ip, 0, 0};
}

// Needs a general word and a mark of a built-in device. "MacBook Pro Microphone" has both, "USB
// Microphone" lacks the mark and "iMac Speakers" lacks the general word. "Built-in Audio" passes
// because "built-in" is in both groups.
bool is_builtin_mic_name(std::string_view name) {
    const std::string n = lower_ascii(name);
    const auto has = [&](std::string_view part) { return n.find(part) != std::string::npos; };
    if (!has("microphone") && !has("built-in")) return false;
    constexpr std::array kMarks{"built-in",   "builtin",  "macbook", "imac",
                                "mac studio", "mac mini", "mac pro"};
    return std::any_of(kMarks.begin(), kMarks.end(), has);
}

// A chosen device that is not in the list gives false; the default input is looked at only when
// nothing was chosen.
bool input_is_builtin(const std::vector<api::DeviceInfo>& inputs, const std::optional<std::string>& chosen) {
    const api::DeviceInfo* device = nullptr;
    if (chosen) {
        // An exact id or name is tried over the whole list first, so it wins over an earlier
        // device whose name merely contains the chosen text.
        auto exact = std::find_if(inputs.begin(), inputs.end(),
                                  [&](const auto& d) { return d.id == *chosen || d.name == *chosen; });
        if (exact == inputs.end()) {
            const std::string needle = lower_ascii(*chosen);
            exact = std::find_if(inputs.begin(), inputs.end(), [&](const auto& d) {
                return lower_ascii(d.name).find(needle) != std::string::npos;
            });
        }
        if (exact != inputs.end()) device = &*exact;
    } else {
        auto def = std::find_if(inputs.begin(), inputs.end(), [](const auto& d) { return d.is_default; });
        if (def != inputs.end()) device = &*def;
    }
    return device != nullptr && is_builtin_mic_name(device->name);
}

// Works on code points, so a space of several bytes, such as U+00A0, is removed whole.
std::string trim_unicode_space(std::string_view text) {
    const auto points = code_points(text);
    std::size_t first = 0;
    std::size_t last = points.size();
    while (first < last && is_white_space(points[first].second)) ++first;
    while (last > first && is_white_space(points[last - 1].second)) --last;
    if (first == last) return {};
    // The start of the first dropped trailing space is the end of the result. For two spaces, "ab"
    // and one space, first is 2 and last is 4, so two bytes are taken from offset 2.
    const std::size_t end = last < points.size() ? points[last].first : text.size();
    return std::string(text.substr(points[first].first, end - points[first].first));
}

// No name and a name of only spaces both succeed with an empty optional; an error is returned only
// for a name that is too long or holds control characters.
std::expected<std::optional<std::string>, std::string> validate_room_name(
    std::optional<std::string_view> name) {
    if (!name) return std::optional<std::string>{};
    // Trimming comes before the checks, so outer spaces do not count towards the limit and a tab
    // or line break at either end is removed instead of refused.
    std::string trimmed = trim_unicode_space(*name);
    const auto points = code_points(trimmed);
    if (points.size() > kMaxRoomNameChars)
        return std::unexpected(
            fmt::format("The room name can have at most {} characters.", kMaxRoomNameChars));
    for (const auto& [at, c] : points)
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return std::unexpected("The room name cannot contain control characters.");
    if (trimmed.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(trimmed)};
}

api::RoomStatus starting_status(const controller::RoomBrief& brief) {
    api::RoomStatus s;
    s.role = brief.role;
    s.mode = brief.mode;
    s.state = api::RoomLinkState::Starting;
    s.room_name = brief.room_name.value_or("");
    s.display_name = brief.display_name;
    // A host is listed from the start as member 0. SimulatedRoom::host relies on this row when it
    // uses members.front(). A joining computer starts with an empty list.
    if (brief.role == api::RoomRole::Host) {
        api::RoomMember self;
        self.id = 0;
        self.name = brief.display_name;
        self.is_self = self.is_host = self.connected = true;
        s.members.push_back(std::move(self));
    }
    return s;
}

std::optional<std::string> room_line(const api::RoomStatus& s) {
    using State = api::RoomLinkState;
    // The host's own row and disconnected members are left out, so a host with one connected guest
    // reads "1 member".
    const auto members = std::count_if(s.members.begin(), s.members.end(),
                                       [](const auto& m) { return !m.is_host && m.connected; });
    if (s.role == api::RoomRole::None) return std::nullopt;
    if (s.role == api::RoomRole::Host) {
        switch (s.state) {
            case State::Starting:
                return fmt::format("Room: {}, starting", s.room_name);
            case State::Failed:
                return fmt::format("Room: {}, failed", s.room_name);
            case State::Closed:
                return fmt::format("Room: {}, closed", s.room_name);
            default:
                return fmt::format("Room: {}, hosting, {} member{}", s.room_name, members,
                                   members == 1 ? "" : "s");
        }
    }
    switch (s.state) {
        case State::Starting:
        case State::Connecting:
            return fmt::format("Joining a room: {}",
                               s.room_name.empty() ? "looking for the host" : s.room_name);
        case State::Active:
            return fmt::format("In a room: {}, {}", s.room_name,
                               s.floor_held ? "you are heard" : "you are not heard now");
        case State::Reconnecting:
            return fmt::format("In a room: {}, reconnecting", s.room_name);
        case State::HostGone:
            return "Room host gone";
        case State::WrongCode:
            return "Room: wrong code";
        case State::Failed:
            return "Room: could not connect";
        case State::Closed:
            return "Room closed";
    }
    return std::nullopt;
}

// Tries the pretty name, then the kernel host name, then a fixed text. A command that succeeds but
// prints only blanks also falls through to the next source.
std::string computer_name_from(const virtual_mic::runner::CommandRunner& runner,
                               const std::function<std::optional<std::string>()>& kernel_host_name) {
    std::string name;
    if (auto out = runner.run("hostnamectl", {"--pretty"}); out && out->code == 0)
        name = trim_unicode_space(out->stdout);
    if (name.empty()) {
        if (auto host = kernel_host_name())
            name = trim_unicode_space(virtual_mic::runner::decode_lossy(*host));
    }
    const auto points = code_points(name);
    // The offset of code point number kMaxRoomNameChars, counted from 0, is where the first excess
    // character starts. The result is trimmed again because the cut can leave a space at the end.
    if (points.size() > kMaxRoomNameChars)
        name = trim_unicode_space(std::string_view(name).substr(0, points[kMaxRoomNameChars].first));
    return name.empty() ? "This laptop" : name;
}

std::string computer_name() {
    static std::once_flag once;
    static std::string name;
    // Callers that arrive during the first lookup wait for it. A computer renamed later keeps its
    // old name here until the process restarts.
    std::call_once(once, [] {
        const virtual_mic::runner::SystemRunner runner(std::chrono::seconds(2));
        name = computer_name_from(runner, []() -> std::optional<std::string> {
            std::array<char, 256> buffer{};
            // The last byte of the zeroed buffer is held back, so the text ends with a zero even
            // if the name is cut short.
            if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
            return std::string(buffer.data());
        });
    });
    return name;
}

// A folder that cannot be opened counts as 0, and an error during the walk ends it with the count
// so far. A link to a folder adds one and its content adds nothing.
std::uint32_t count_files(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    std::uint32_t count = 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Links are not followed, so a link to a folder above cannot loop.
        if (!it->is_directory(ec) || it->is_symlink(ec)) ++count;
    }
    return count;
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The needles must be in lower case already, because only the file's text is lowered here. A file
// that cannot be opened counts as not containing them.
bool file_contains(const std::filesystem::path& path, const std::vector<std::string>& needles) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // The longest needle sets how much text is carried over, so the window stays at most one chunk
    // plus that length.
    std::size_t keep = 0;
    for (const auto& n : needles) keep = std::max(keep, n.size());
    std::string window;
    std::string chunk(kChunk, '\0');
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and fails the stream, yet its bytes are still
        // searched because the count is taken before the loop tests the stream again.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        window += lower_ascii(std::string_view(chunk.data(), got));
        for (const auto& n : needles)
            if (window.find(n) != std::string::npos) return true;
        // Keep the tail, so that a code split between two chunks is found.
        if (window.size() > keep) window.erase(0, window.size() - keep);
    }
    return false;
}

}  // namespace

// False can also mean that the folder could not be opened or that the walk ended early on an
// error.
bool dir_contains_code(const std::filesystem::path& folder, std::string_view code) {
    namespace fs = std::filesystem;
    if (code.empty()) return false;
    std::string compact;
    for (char c : code)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) compact += c;
    // An empty needle would be found in the first file that has any bytes.
    if (compact.empty()) return false;
    // Looks for the code as given and without separators: "AB-12" is searched as "ab-12" and
    // "ab12".
    const std::vector<std::string> needles{lower_ascii(code), lower_ascii(compact)};
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Links are passed over even when they point to a regular file, so content reached only
        // through a link is not searched.
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        if (file_contains(it->path(), needles)) return true;
    }
    return false;
}

}  // namespace roomctl
