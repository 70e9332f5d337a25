/*
 * Turns room codes, socket addresses and invite links into text and back, and derives the shared
 * key from a code. Invite::parse() splits the link into fields and hands each value to its own
 * reader; SocketAddress::parse() and RoomCode::parse() also work alone. The address and small
 * field readers return nullopt for bad input, while the code and invite readers return a BadCode
 * error with a reason. Failures inside the crypto library go through VLMX_CHECK instead, since no
 * input text can explain them.
 */
#include "room/secret.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "room/random.hpp"
#include "unicode_scan.hpp"
#include "vlmx/contract.hpp"

namespace room::secret {
namespace {

constexpr std::string_view kInvitePrefix = "vlmxroom://join?";

error::Error bad(const char* text) { return error::BadCode{text}; }

// Lower case is folded first, so 'l' becomes 'L' and then '1', and 'o' ends as '0'. The test for c
// >= 0x80 has to precede the cast to char: U+0141 would otherwise be narrowed to 0x41 and pass for
// 'A'.
std::optional<char> alphabet_symbol(char32_t c) {
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (c >= 0x80 || kAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return std::nullopt;
    return static_cast<char>(c);
}

// Takes digits alone, without sign or spaces. The limit of five digits keeps the sum at 99999 or
// less, so it can't overflow before the range check. Port 0 and leading zeros are accepted:
// "00080" gives 80.
std::optional<std::uint32_t> parse_port(std::string_view text) {
    std::uint32_t port = 0;
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

// Reads hexadecimal with an optional leading '+', so "+ff" gives 255 and a lone "+" gives nullopt.
// Leading zeros may be of any number.
std::optional<std::uint32_t> parse_room_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checked after each digit: the value before a step fits 32 bits, so multiplying by 16
        // can't overflow the 64-bit sum however long the text is.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    Fingerprint fp{};
    for (std::size_t i = 0; i < fp.size(); ++i) {
        const char* first = text.data() + 2 * i;
        // Both digits are checked beforehand because from_chars stops at the first bad one and
        // still succeeds: "1g" would be read as 1.
        if (!std::isxdigit(static_cast<unsigned char>(first[0])) ||
            !std::isxdigit(static_cast<unsigned char>(first[1]))) {
            return std::nullopt;
        }
        std::from_chars(first, first + 2, fp[i], 16);
    }
    return fp;
}

}  // namespace

// Each symbol takes five bits from its own byte, which makes 40 bits for the whole code.
RoomCode RoomCode::generate() {
    std::array<std::uint8_t, 8> bytes{};
    random::fill(bytes);
    std::array<char, 8> symbols{};
    // 256 is a multiple of 32: the low five bits of a uniform byte are uniform.
    for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i] = kAlphabet[bytes[i] & 31];
    return RoomCode(symbols);
}

// White space and hyphens are skipped wherever they stand, so the output of display() reads back
// to the same symbols.
std::expected<RoomCode, error::Error> RoomCode::parse(std::string_view text) {
    std::array<char, 8> symbols{};
    std::size_t taken = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = detail::next_scalar(text, pos);
        if (c && (detail::is_white_space(*c) || *c == '-')) continue;
        // An ill-formed byte arrives as nullopt and is reported like a character outside the
        // alphabet.
        const auto symbol = c ? alphabet_symbol(*c) : std::nullopt;
        if (!symbol) return std::unexpected(bad("unknown character"));
        // Tested only once a ninth valid symbol turns up, so separators after the eighth do no
        // harm and the write below stays inside the array.
        if (taken == symbols.size()) return std::unexpected(bad("too long"));
        symbols[taken++] = *symbol;
    }
    if (taken < symbols.size()) return std::unexpected(bad("needs 8 characters"));
    return RoomCode(symbols);
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset on an object about to die.
// Each copy of a code wipes its own symbols.
RoomCode::~RoomCode() { OPENSSL_cleanse(symbols_.data(), symbols_.size()); }

std::string RoomCode::display() const {
    return fmt::format("{}-{}", symbols().substr(0, 4), symbols().substr(4));
}

// PBKDF2 with HMAC-SHA256 over the eight symbols. Both ends must use the same room id and
// iteration count, or their keys differ.
Psk RoomCode::derive_psk(std::uint32_t room_id, std::uint32_t iterations) const {
    std::array<std::uint8_t, 16> salt{};
    std::memcpy(salt.data(), kKeyLabel.data(), kKeyLabel.size());
    // The room id fills the last four salt bytes, high byte first, so the result doesn't depend on
    // the machine's byte order and one code gives different keys in different rooms.
    salt[12] = static_cast<std::uint8_t>(room_id >> 24);
    salt[13] = static_cast<std::uint8_t>(room_id >> 16);
    salt[14] = static_cast<std::uint8_t>(room_id >> 8);
    salt[15] = static_cast<std::uint8_t>(room_id);
    Psk key{};
    const int ok = PKCS5_PBKDF2_HMAC(symbols_.data(), static_cast<int>(symbols_.size()), salt.data(),
                                     static_cast<int>(salt.size()), static_cast<int>(iterations),
                                     EVP_sha256(), static_cast<int>(key.size()), key.data());
    VLMX_CHECK(ok == 1, "room key derivation failed");
    return key;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    SocketAddress out;
    // The last colon separates the port, since an IPv6 host has colons of its own. Such a host
    // needs brackets: "::1:80" leaves "::1" for the IPv4 branch, which refuses it. Host names
    // aren't looked up.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        std::uint32_t scope = 0;
        if (const std::size_t pct = inner.find('%'); pct != std::string::npos) {
            const std::string_view digits = std::string_view(inner).substr(pct + 1);
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
            // An empty scope, as in "[fe80::1%]:80", ends here and never reaches the interface
            // lookup.
            if (digits.empty()) return std::nullopt;
            if (ec != std::errc{} || end != digits.data() + digits.size()) {
                // An interface by name, as people write it: fe80::1%eth0.
                scope = ::if_nametoindex(std::string(digits).c_str());
                if (scope == 0) return std::nullopt;
            }
            // inet_pton takes no scope suffix, so it is cut off. This has to wait until the scope
            // is known, because digits points into inner.
            inner.resize(pct);
        }
        auto& a6 = reinterpret_cast<sockaddr_in6&>(out.storage);
        if (inet_pton(AF_INET6, inner.c_str(), &a6.sin6_addr) != 1) return std::nullopt;
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<std::uint16_t>(*port));
        a6.sin6_scope_id = scope;
        return out;
    }
    auto& a4 = reinterpret_cast<sockaddr_in&>(out.storage);
    if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) != 1) return std::nullopt;
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(*port));
    return out;
}

// The scope is printed as a number even if it was parsed from an interface name: with eth0 at
// index 2, "[fe80::1%eth0]:80" comes back as "[fe80::1%2]:80".
std::string SocketAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof buf);
        if (a6.sin6_scope_id != 0)
            return fmt::format("[{}%{}]:{}", buf, a6.sin6_scope_id, ntohs(a6.sin6_port));
        return fmt::format("[{}]:{}", buf, ntohs(a6.sin6_port));
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &a4.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a4.sin_port));
}

// The fingerprint is the leading part of the key's SHA-256 digest.
Fingerprint fingerprint_of(const std::array<std::uint8_t, 32>& public_key) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    VLMX_CHECK(
        EVP_Digest(public_key.data(), public_key.size(), digest.data(), &len, EVP_sha256(), nullptr) == 1,
        "SHA-256 failed");
    Fingerprint fp{};
    std::memcpy(fp.data(), digest.data(), fp.size());
    return fp;
}

// Values are inserted without percent-encoding, and parse() reads them without decoding. The room
// id is padded to eight hex digits: 255 becomes 000000ff.
std::string Invite::to_uri() const {
    std::string uri =
        fmt::format("{}code={}&host={}&rid={:08x}", kInvitePrefix, code, host.to_string(), room_id);
    if (fingerprint) {
        uri += "&fp=";
        for (const std::uint8_t b : *fingerprint) uri += fmt::format("{:02x}", b);
    }
    return uri;
}

std::expected<Invite, error::Error> Invite::parse(std::string_view text) {
    text = detail::trim_white_space(text);
    if (!text.starts_with(kInvitePrefix)) return std::unexpected(bad("not an vlmx room invite"));
    std::string_view rest = text.substr(kInvitePrefix.size());
    std::optional<std::string_view> code;
    std::optional<SocketAddress> host;
    std::optional<std::uint32_t> room_id;
    std::optional<Fingerprint> fingerprint;
    while (true) {
        const std::size_t amp = rest.find('&');
        // Without a further '&', amp is npos and substr takes all that is left.
        const std::string_view piece = rest.substr(0, amp);
        const std::size_t eq = piece.find('=');
        // Every piece needs a '=', so a trailing '&' makes the invite fail. Unknown keys with a
        // '=' are ignored.
        if (eq == std::string_view::npos) return std::unexpected(bad("bad invite"));
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = piece.substr(eq + 1);
        if (key == "code") {
            code = value;
        } else if (key == "host") {
            if (auto address = SocketAddress::parse(value)) host = *address;
        } else if (key == "rid") {
            room_id = parse_room_id(value);
        } else if (key == "fp") {
            fingerprint = parse_fingerprint(value);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (!code) return std::unexpected(bad("invite has no code"));
    // The code is parsed only to check it; the invite keeps the text as it was given.
    if (auto parsed = RoomCode::parse(*code); !parsed) return std::unexpected(parsed.error());
    // Also the answer when a host was given but couldn't be parsed; the room id below behaves
    // alike.
    if (!host) return std::unexpected(bad("invite has no host address"));
    if (!room_id) return std::unexpected(bad("invite has no room id"));
    return Invite{std::string(*code), *host, *room_id, fingerprint};
}

}  // namespace room::secret
