// The field readers and writers every wire layout is built from.
#include <cmath>

#include "room/wire.hpp"
#include "unicode_scan.hpp"
#include "vlmx/contract.hpp"

namespace room::wire {
namespace {

error::Error truncated() { return error::Malformed{"truncated"}; }
error::Error too_small() { return error::Malformed{"output buffer too small"}; }

// Half-decibel steps counted from -100 dB: -60 becomes 80, and R::level_meta() turns 80 back into
// -60. The range ends at 27.5 dB, which is 255. NaN is sent as 0, the same as -100 dB.
std::uint8_t db_byte(float db) {
    if (std::isnan(db)) return 0;
    const double v = std::round((static_cast<double>(db) + 100.0) * 2.0);
    // The limits come before the cast because converting a floating value outside the target's
    // range is undefined; infinities end at 0 or 255.
    return static_cast<std::uint8_t>(std::fmin(std::fmax(v, 0.0), 255.0));
}

// Maps 0 to 1 onto 0 to 255 with rounding, so 0.5 becomes 128 and reads back as about 0.502.
std::uint8_t unit_byte(float p) {
    if (std::isnan(p)) return 0;
    return static_cast<std::uint8_t>(
        std::round(std::fmin(std::fmax(static_cast<double>(p), 0.0), 1.0) * 255.0));
}

}  // namespace

// The other readers get their bytes here, so this is the one bounds check. A failed call leaves
// the position alone. The result is a view into the input, not a copy.
std::expected<std::span<const std::uint8_t>, error::Error> R::take(std::size_t n) {
    if (remaining() < n) return std::unexpected(truncated());
    const auto part = bytes_.subspan(pos_, n);
    pos_ += n;
    return part;
}

std::expected<std::uint8_t, error::Error> R::u8() {
    const auto b = take(1);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
}

std::expected<std::uint16_t, error::Error> R::u16() {
    const auto b = take(2);
    if (!b) return std::unexpected(b.error());
    // High byte first, as in all the multi-byte fields: 12 34 in hex gives 0x1234.
    return static_cast<std::uint16_t>(((*b)[0] << 8) | (*b)[1]);
}

std::expected<std::uint32_t, error::Error> R::u32() {
    const auto b = take(4);
    if (!b) return std::unexpected(b.error());
    std::uint32_t v = 0;
    for (const std::uint8_t x : *b) v = (v << 8) | x;
    return v;
}

std::expected<std::uint64_t, error::Error> R::u64() {
    const auto b = take(8);
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (const std::uint8_t x : *b) v = (v << 8) | x;
    return v;
}

// Consumes three bytes; the flags come from an earlier byte that the caller has already put into
// flags.bits.
std::expected<LevelMeta, error::Error> R::level_meta(MemberFlags& flags) {
    const auto b = take(3);
    if (!b) return std::unexpected(b.error());
    flags.voice = (flags.bits & kFlagVoice) != 0;
    flags.echo = (flags.bits & kFlagEcho) != 0;
    return LevelMeta{static_cast<float>((*b)[0] * 0.5 - 100.0), static_cast<float>((*b)[1] * 0.5 - 100.0),
                     static_cast<float>((*b)[2] / 255.0)};
}

std::expected<void, error::Error> R::pcm(Pcm& out) {
    const auto count = u16();
    if (!count) return std::unexpected(count.error());
    // The count comes from the wire, so it is held to the capacity before anything is stored in
    // out. Each failure returns before the first write and leaves out as it was.
    if (*count > kMaxSamples) return std::unexpected(error::Malformed{"frame too long"});
    const auto b = take(2 * std::size_t{*count});
    if (!b) return std::unexpected(b.error());
    for (std::size_t i = 0; i < *count; ++i) {
        // Joined as unsigned and then reinterpreted, so FF FE becomes -2.
        out.samples[i] =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(((*b)[2 * i] << 8) | (*b)[2 * i + 1]));
    }
    out.count = *count;
    return {};
}

std::expected<void, error::Error> W::bytes(std::span<const std::uint8_t> data) {
    // pos_ never passes the end, so the subtraction can't wrap. The data is written whole or not
    // at all.
    if (out_.size() - pos_ < data.size()) return std::unexpected(too_small());
    std::copy(data.begin(), data.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ += data.size();
    return {};
}

std::expected<void, error::Error> W::u8(std::uint8_t v) { return bytes(std::span(&v, 1)); }

std::expected<void, error::Error> W::u16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return bytes(b);
}

std::expected<void, error::Error> W::u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return bytes(b);
}

std::expected<void, error::Error> W::u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return bytes(b);
}

std::expected<void, error::Error> W::level_meta(const LevelMeta& meta) {
    const std::uint8_t b[3] = {db_byte(meta.level_db), db_byte(meta.noise_floor_db),
                               unit_byte(meta.brightness)};
    return bytes(b);
}

std::expected<void, error::Error> W::pcm(const Pcm& pcm) {
    // Too many samples here is a mistake in the calling code, not bad input, hence a check instead
    // of an error value.
    VLMX_CHECK(pcm.count <= kMaxSamples, "a frame carries at most {} samples, not {}", kMaxSamples,
               pcm.count);
    // Room for the count and all samples is tested at once, which is why the results of the u16()
    // calls below can be ignored.
    if (out_.size() - pos_ < 2 + 2 * std::size_t{pcm.count}) return std::unexpected(too_small());
    (void)u16(pcm.count);
    for (const std::int16_t s : pcm.view()) (void)u16(static_cast<std::uint16_t>(s));
    return {};
}

// Shortens to at most kMaxNameBytes without splitting a UTF-8 character. name[len] is the first
// byte dropped; while it is a continuation byte the cut moves back, so a limit after two bytes of
// a three-byte character removes both.
std::string_view cut_name(std::string_view name) {
    std::size_t len = std::min(name.size(), kMaxNameBytes);
    while (len > 0 && len < name.size() && (static_cast<std::uint8_t>(name[len]) & 0xC0) == 0x80) --len;
    return name.substr(0, len);
}

// Reads a length byte and then that many bytes; the length counts bytes, not characters, and 0
// gives an empty name.
std::expected<std::string, error::Error> take_str(R& reader) {
    const auto len = reader.u8();
    if (!len) return std::unexpected(len.error());
    if (*len > kMaxNameBytes) return std::unexpected(error::Malformed{"name too long"});
    std::string name;
    for (std::size_t i = 0; i < *len; ++i) {
        const auto b = reader.u8();
        if (!b) return std::unexpected(b.error());
        name.push_back(static_cast<char>(*b));
    }
    // The encoding is checked once the name is complete, since a character may span several reads.
    for (std::size_t pos = 0; pos < name.size();) {
        if (!detail::next_scalar(name, pos)) return std::unexpected(error::Malformed{"name is not UTF-8"});
    }
    return name;
}

}  // namespace room::wire
