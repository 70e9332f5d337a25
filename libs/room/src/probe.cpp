/*
 * Builds and parses the small request and reply packets for asking about a room. The nonce sent in
 * the request is echoed in the reply, so read_reply() accepts only an answer that carries the
 * nonce it was given.
 */
#include "room/probe.hpp"

#include <algorithm>

#include "room/endpoint.hpp"
#include "room/wire.hpp"

namespace room::probe {

std::array<std::uint8_t, kRequestSize> request(const Nonce& nonce) {
    std::array<std::uint8_t, kRequestSize> packet{};
    packet[0] = endpoint::kProbeRequest;
    std::copy(nonce.begin(), nonce.end(), packet.begin() + 1);
    return packet;
}

std::vector<std::uint8_t> reply(const Nonce& nonce, const Reply& reply) {
    const std::string_view name = wire::cut_name(reply.room_name);
    // Byte 0 is the type, 1-4 the nonce, 5 the version, 6-9 the room id, 10 the mode, 11 the
    // members, 12-15 the sample rate, 16 the name length and 17 onward the name.
    std::vector<std::uint8_t> packet(kReplyHeader + name.size());
    wire::W w(packet);
    (void)w.u8(endpoint::kProbeReply);
    for (const std::uint8_t b : nonce) (void)w.u8(b);
    (void)w.u8(reply.version);
    (void)w.u32(reply.room_id);
    (void)w.u8(reply.mode);
    (void)w.u8(reply.members);
    (void)w.u32(reply.sample_rate);
    (void)w.u8(static_cast<std::uint8_t>(name.size()));
    (void)w.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    return packet;
}

std::optional<Reply> read_reply(std::span<const std::uint8_t> packet, const Nonce& nonce) {
    if (packet.size() < kReplyHeader || packet[0] != endpoint::kProbeReply) return std::nullopt;
    if (!std::equal(nonce.begin(), nonce.end(), packet.begin() + 1)) return std::nullopt;
    wire::R r(packet.subspan(5));
    Reply out;
    // The size check above guarantees these fixed fields, so the readers are dereferenced without
    // a test.
    out.version = *r.u8();
    out.room_id = *r.u32();
    out.mode = *r.u8();
    out.members = *r.u8();
    out.sample_rate = *r.u32();
    if (out.mode != 1 && out.mode != 2) return std::nullopt;
    auto name = wire::take_str(r);  // length at most 32, all present, UTF-8
    if (!name) return std::nullopt;
    out.room_name = std::move(*name);
    return out;
}

}  // namespace room::probe
