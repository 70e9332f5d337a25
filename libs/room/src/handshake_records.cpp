// The join request and the welcome: the two records of joining a room.
#include "room/wire.hpp"
#include "vlmx/try.hpp"

namespace room::wire {
namespace {

// The length goes out as one byte, so cut_name has to keep the name to at most 255 bytes; the cast
// would otherwise drop high bits and the length would no longer match the bytes after it.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
    const std::string_view cut = cut_name(name);
    out.push_back(static_cast<std::uint8_t>(cut.size()));
    out.insert(out.end(), cut.begin(), cut.end());
}

// Writes the lowest bytes of v, highest first. A sample rate of 48000 (0xBB80) in 4 bytes comes
// out as 00 00 BB 80; bits above the requested width are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> JoinRequest::encode() const {
    std::vector<std::uint8_t> out{version};
    put_name(out, name);
    return out;
}

std::expected<JoinRequest, error::Error> JoinRequest::decode(std::span<const std::uint8_t> bytes) {
    R r(bytes);
    VLMX_TRY_ASSIGN(version, r.u8());
    VLMX_TRY_ASSIGN(name, take_str(r));
    // A record must end exactly where its name ends, so anything left over makes the whole request
    // malformed.
    if (r.remaining() != 0) return std::unexpected(error::Malformed{"trailing bytes"});
    return JoinRequest{version, std::move(name)};
}

std::vector<std::uint8_t> Welcome::encode() const {
    std::vector<std::uint8_t> out{version, node_id, static_cast<std::uint8_t>(mode)};
    put_be(out, sample_rate, 4);
    put_be(out, room_id, 4);
    put_be(out, reference_lead_ms, 2);
    put_name(out, room_name);
    return out;
}

std::expected<Welcome, error::Error> Welcome::decode(std::span<const std::uint8_t> bytes) {
    // The mode byte is judged before the rest of the length, so a 5-byte record with mode 7
    // reports an unknown mode, not a truncated one. The 11 covers the three leading bytes and two
    // 32-bit fields; the lead and the name rely on the reader's own checks.
    if (bytes.size() < 3) return std::unexpected(error::Malformed{"truncated"});
    if (bytes[2] != 1 && bytes[2] != 2) return std::unexpected(error::Malformed{"unknown mode"});
    if (bytes.size() < 11) return std::unexpected(error::Malformed{"truncated"});
    R r(bytes.subspan(3));
    Welcome w;
    w.version = bytes[0];
    w.node_id = bytes[1];
    w.mode = static_cast<RoomMode>(bytes[2]);
    // These reads must stay in the order in which encode writes the fields.
    VLMX_TRY_ASSIGN(rate, r.u32());
    VLMX_TRY_ASSIGN(room_id, r.u32());
    VLMX_TRY_ASSIGN(lead, r.u16());
    VLMX_TRY_ASSIGN(name, take_str(r));
    if (r.remaining() != 0) return std::unexpected(error::Malformed{"trailing bytes"});
    w.sample_rate = rate, w.room_id = room_id, w.reference_lead_ms = lead, w.room_name = std::move(name);
    return w;
}

}  // namespace room::wire
