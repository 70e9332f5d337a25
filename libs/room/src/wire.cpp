// Encoding and decoding of the six in-session message kinds.
#include "room/wire.hpp"

#include "vlmx/overload.hpp"
#include "vlmx/try.hpp"

namespace room::wire {
namespace {

using Result = std::expected<void, error::Error>;

// The two booleans win over whatever bits holds in their places; the other bits pass through
// unchanged.
std::uint8_t flags_byte(const MemberFlags& f) {
    return static_cast<std::uint8_t>((f.bits & ~(kFlagVoice | kFlagEcho)) | (f.voice ? kFlagVoice : 0) |
                                     (f.echo ? kFlagEcho : 0));
}

std::expected<RoomMode, error::Error> read_mode(R& r) {
    VLMX_TRY_ASSIGN(mode, r.u8());
    // Checked before the cast, so a RoomMode read from the wire is 1 or 2.
    if (mode != 1 && mode != 2) return std::unexpected(error::Malformed{"unknown mode"});
    return static_cast<RoomMode>(mode);
}

// The kind is the first byte of each message, and decode() picks the layout by it. The numbers
// here must match the cases in read_body().
Result write_kind(W& w, std::uint8_t kind) { return w.u8(kind); }

// The field order must match read_member_head(), which reads everything between the kind and the
// samples. That makes 12 bytes before the sample count.
Result write(W& w, const MicFrame& m) {
    VLMX_TRY(write_kind(w, 1));
    VLMX_TRY(w.u8(m.node));
    VLMX_TRY(w.u8(flags_byte(m.flags)));
    VLMX_TRY(w.u16(m.sequence));
    VLMX_TRY(w.u32(m.timestamp));
    VLMX_TRY(w.level_meta(m.meta));
    return w.pcm(m.pcm);
}

Result write(W& w, const PlaybackFrame& m) {
    VLMX_TRY(write_kind(w, 2));
    VLMX_TRY(w.u16(m.sequence));
    VLMX_TRY(w.u32(m.timestamp));
    VLMX_TRY(w.u8(m.floor));
    VLMX_TRY(w.u8(static_cast<std::uint8_t>(m.mode)));
    VLMX_TRY(w.u16(m.node_mask));
    return w.pcm(m.pcm);
}

// The same layout as MicFrame up to the samples, so the message is 12 bytes long.
Result write(W& w, const MicMeta& m) {
    VLMX_TRY(write_kind(w, 3));
    VLMX_TRY(w.u8(m.node));
    VLMX_TRY(w.u8(flags_byte(m.flags)));
    VLMX_TRY(w.u16(m.sequence));
    VLMX_TRY(w.u32(m.timestamp));
    return w.level_meta(m.meta);
}

Result write(W& w, const RoomState& m) {
    VLMX_TRY(write_kind(w, 4));
    VLMX_TRY(w.u8(m.floor));
    VLMX_TRY(w.u8(static_cast<std::uint8_t>(m.mode)));
    VLMX_TRY(w.u16(m.node_mask));
    return w.u16(m.second_mask);
}

// Fixed size of 35 bytes: 5 up to the sequence, 24 for the three times and 6 for the rest.
Result write(W& w, const ClockProbe& m) {
    VLMX_TRY(write_kind(w, 5));
    VLMX_TRY(w.u8(m.node));
    VLMX_TRY(w.u8(m.reply ? 1 : 0));
    VLMX_TRY(w.u16(m.sequence));
    VLMX_TRY(w.u64(m.member_send_us));
    VLMX_TRY(w.u64(m.host_receive_us));
    VLMX_TRY(w.u64(m.host_send_us));
    VLMX_TRY(w.u8(m.status_flags));
    VLMX_TRY(w.u8(m.loss_percent));
    VLMX_TRY(w.u8(m.jitter_ms));
    // A reserved byte, which the reader consumes and ignores.
    VLMX_TRY(w.u8(0));
    // Sent as two's complement: -5 goes out as 65531, and the cast to int16_t in read_body() makes
    // it -5 again.
    return w.u16(static_cast<std::uint16_t>(m.skew_tenth_ppm));
}

Result write(W& w, const ControlMessage& m) {
    VLMX_TRY(write_kind(w, 6));
    VLMX_TRY(w.u8(static_cast<std::uint8_t>(m.code)));
    // The argument is 0 for every code but MemberFlag, even if flag is set.
    return w.u8(m.code == ControlCode::MemberFlag && m.flag ? 1 : 0);
}

// MicFrame and MicMeta share their first fields.
template <typename M>
Result read_member_head(R& r, M& m) {
    VLMX_TRY_ASSIGN(node, r.u8());
    VLMX_TRY_ASSIGN(flags, r.u8());
    VLMX_TRY_ASSIGN(sequence, r.u16());
    VLMX_TRY_ASSIGN(timestamp, r.u32());
    m.node = node;
    m.flags.bits = flags;
    m.sequence = sequence;
    m.timestamp = timestamp;
    // The raw flag bits must be stored before this call, because level_meta() derives voice and
    // echo from them.
    VLMX_TRY_ASSIGN(meta, r.level_meta(m.flags));
    m.meta = meta;
    return {};
}

// size includes the kind byte, which r no longer holds. The size tests in the cases are only a
// first screen: a kind 5 message of 6 bytes passes its test and then fails in a field read, with
// the same "truncated" error.
std::expected<Message, error::Error> read_body(std::uint8_t kind, R& r, std::size_t size) {
    const auto truncated = [] { return std::unexpected(error::Error(error::Malformed{"truncated"})); };
    switch (kind) {
        case 1: {
            if (size < 5) return truncated();
            MicFrame m;
            VLMX_TRY(read_member_head(r, m));
            VLMX_TRY(r.pcm(m.pcm));
            return m;
        }
        case 3: {
            if (size < 5) return truncated();
            MicMeta m;
            VLMX_TRY(read_member_head(r, m));
            return m;
        }
        case 2: {
            if (size < 9) return truncated();
            PlaybackFrame m;
            VLMX_TRY_ASSIGN(sequence, r.u16());
            VLMX_TRY_ASSIGN(timestamp, r.u32());
            VLMX_TRY_ASSIGN(floor, r.u8());
            // The mode sits between floor and mask on the wire, so these reads can't be reordered.
            VLMX_TRY_ASSIGN(mode, read_mode(r));
            VLMX_TRY_ASSIGN(mask, r.u16());
            m.sequence = sequence, m.timestamp = timestamp, m.floor = floor, m.mode = mode,
            m.node_mask = mask;
            VLMX_TRY(r.pcm(m.pcm));
            return m;
        }
        case 4: {
            if (size < 3) return truncated();
            VLMX_TRY_ASSIGN(floor, r.u8());
            VLMX_TRY_ASSIGN(mode, read_mode(r));
            VLMX_TRY_ASSIGN(mask, r.u16());
            VLMX_TRY_ASSIGN(second, r.u16());
            return RoomState{floor, mode, mask, second};
        }
        case 5: {
            if (size < 5) return truncated();
            ClockProbe m;
            VLMX_TRY_ASSIGN(node, r.u8());
            VLMX_TRY_ASSIGN(reply, r.u8());
            VLMX_TRY_ASSIGN(sequence, r.u16());
            VLMX_TRY_ASSIGN(member_send, r.u64());
            VLMX_TRY_ASSIGN(host_receive, r.u64());
            VLMX_TRY_ASSIGN(host_send, r.u64());
            VLMX_TRY_ASSIGN(status, r.u8());
            VLMX_TRY_ASSIGN(loss, r.u8());
            VLMX_TRY_ASSIGN(jitter, r.u8());
            VLMX_TRY(r.u8());  // reserved
            VLMX_TRY_ASSIGN(skew, r.u16());
            // Any nonzero reply byte counts as true, though the writer sends only 0 or 1.
            m.node = node, m.reply = reply != 0, m.sequence = sequence;
            m.member_send_us = member_send, m.host_receive_us = host_receive, m.host_send_us = host_send;
            m.status_flags = status, m.loss_percent = loss, m.jitter_ms = jitter;
            m.skew_tenth_ppm = static_cast<std::int16_t>(skew);
            return m;
        }
        case 6: {
            if (size < 3) return truncated();
            VLMX_TRY_ASSIGN(code, r.u8());
            VLMX_TRY_ASSIGN(argument, r.u8());
            if (code < 1 || code > 3) return std::unexpected(error::Malformed{"unknown control"});
            // The argument matters for code 3 alone; with codes 1 and 2 it is read and dropped.
            return ControlMessage{static_cast<ControlCode>(code), code == 3 && argument != 0};
        }
        default:
            return std::unexpected(error::Malformed{"unknown message kind"});
    }
}

}  // namespace

// The variant's type selects the write() overload, so a new message type needs one, along with a
// case in read_body(). On failure out may already hold the first fields, so its content counts
// only when a size is returned.
std::expected<std::size_t, error::Error> encode(const Message& message, std::span<std::uint8_t> out) {
    W w(out);
    VLMX_TRY(std::visit([&](const auto& m) { return write(w, m); }, message));
    return w.written();
}

std::expected<Message, error::Error> decode(std::span<const std::uint8_t> bytes) {
    // Guards both subspan(1) and bytes[0], neither of which is valid on an empty span.
    if (bytes.empty()) return std::unexpected(error::Malformed{"truncated"});
    R r(bytes.subspan(1));
    VLMX_TRY_ASSIGN(message, read_body(bytes[0], r, bytes.size()));
    // A message must fill its bytes exactly. A MicMeta of 13 bytes parses its 12 and is refused
    // here for the one left over.
    if (r.remaining() != 0) return std::unexpected(error::Malformed{"trailing bytes"});
    if (const auto* frame = std::get_if<MicFrame>(&message); frame && frame->node > 7) {
        return std::unexpected(error::Malformed{"node id out of range"});
    }
    return message;
}

}  // namespace room::wire
