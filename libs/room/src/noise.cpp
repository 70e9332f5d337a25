/*
 * Carries out a three-message authenticated key exchange and derives one key per direction from
 * it. HandshakeState walks the token list of the current message: write_message() emits keys and
 * read_message() consumes them, while both fold the same values into the transcript hash h_ and
 * the chaining key ck_. CipherState encrypts under the latest key derived from ck_ with h_ as
 * associated data, so each side can decrypt the other only while their transcripts agree. The
 * sides must alternate, starting with the initiator, and split() belongs after the third message.
 */
#include "room/noise.hpp"

#include <array>

namespace room::noise {
namespace {

using primitives::Digest;
using primitives::Key;

// XX with the pre-shared key mixed in after message 3's tokens.
// Message 0 and 2 come from the initiator, message 1 from the responder.
const std::array<std::vector<Token>, 3> kPattern = {{
    {Token::E},
    {Token::E, Token::EE, Token::S, Token::ES},
    {Token::S, Token::SE, Token::Psk},
}};

// HKDF with HMAC-BLAKE2s, two or three outputs.
std::array<Digest, 3> hkdf(const Digest& ck, std::span<const std::uint8_t> ikm) {
    // The input is first condensed into temp, then the outputs are chained, each an HMAC over the
    // one before it plus a counter byte. The first two do not depend on the third, so a caller
    // needing two can ignore out[2].
    Digest temp = primitives::hmac_blake2s(ck, ikm);
    std::array<Digest, 3> out{};
    const std::uint8_t one = 1, two = 2, three = 3;
    out[0] = primitives::hmac_blake2s(temp, std::span(&one, 1));
    out[1] = primitives::hmac_blake2s(temp, out[0], std::span(&two, 1));
    out[2] = primitives::hmac_blake2s(temp, out[1], std::span(&three, 1));
    primitives::wipe(temp);
    return out;
}

void wipe_all(std::array<Digest, 3>& d) {
    for (auto& x : d) primitives::wipe(x);
}

}  // namespace

void CipherState::initialize_key(const Key& key) {
    has_key_ = aead_.set_key(key);
    // Nonces count per key, so a new key starts again at 0.
    n_ = 0;
}

std::optional<std::vector<std::uint8_t>> CipherState::encrypt_with_ad(
    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
    // Before a key is set, data passes through unchanged and without a tag.
    if (!has_key_) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
    if (n_ == UINT64_MAX) return std::nullopt;  // the last nonce is reserved
    std::vector<std::uint8_t> out(plaintext.size() + primitives::kTagSize);
    if (!aead_.seal(n_, ad, plaintext, out.data())) return std::nullopt;
    ++n_;
    return out;
}

std::optional<std::vector<std::uint8_t>> CipherState::decrypt_with_ad(
    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext) {
    if (!has_key_) return std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end());
    if (n_ == UINT64_MAX || ciphertext.size() < primitives::kTagSize) return std::nullopt;
    std::vector<std::uint8_t> out(ciphertext.size() - primitives::kTagSize);
    if (!aead_.open(n_, ad, ciphertext, out.data())) return std::nullopt;
    // Counting only successes means a rejected ciphertext leaves n_ where it was, and the next
    // genuine one still decrypts.
    ++n_;
    return out;
}

std::optional<HandshakeState> HandshakeState::create(bool initiator, const Config& config) {
    HandshakeState hs;
    hs.initiator_ = initiator;
    const auto pub = primitives::x25519_public(config.static_private);
    if (!pub) return std::nullopt;
    hs.s_private_ = config.static_private;
    hs.s_public_ = *pub;
    hs.psk_ = config.psk;
    // A name longer than the hash is hashed; ours is.
    static_assert(kProtocolName.size() > 32);
    hs.h_ = primitives::blake2s(
        std::span(reinterpret_cast<const std::uint8_t*>(kProtocolName.data()), kProtocolName.size()));
    // ck_ is taken before the prologue is mixed, so the prologue affects only h_; peers with
    // different prologues fail at the first decryption.
    hs.ck_ = hs.h_;
    hs.mix_hash(config.prologue);
    return hs;
}

HandshakeState::~HandshakeState() {
    primitives::wipe(ck_);
    primitives::wipe(psk_);
    primitives::wipe(s_private_);
}

void HandshakeState::mix_hash(std::span<const std::uint8_t> data) { h_ = primitives::blake2s(h_, data); }

void HandshakeState::mix_key(std::span<const std::uint8_t> ikm) {
    auto out = hkdf(ck_, ikm);
    ck_ = out[0];
    cipher_.initialize_key(out[1]);
    wipe_all(out);
}

// Unlike mix_key(), this needs all three outputs: the middle one goes into h_, so the transcript
// also depends on the pre-shared key.
void HandshakeState::mix_key_and_hash(std::span<const std::uint8_t> ikm) {
    auto out = hkdf(ck_, ikm);
    ck_ = out[0];
    mix_hash(out[1]);
    cipher_.initialize_key(out[2]);
    wipe_all(out);
}

std::optional<std::vector<std::uint8_t>> HandshakeState::encrypt_and_hash(
    std::span<const std::uint8_t> plaintext) {
    auto ct = cipher_.encrypt_with_ad(h_, plaintext);
    // The ciphertext is hashed on both sides, after h_ has served as associated data; swapping the
    // two steps would make the peer's tag check fail.
    if (ct) mix_hash(*ct);
    return ct;
}

std::optional<std::vector<std::uint8_t>> HandshakeState::decrypt_and_hash(
    std::span<const std::uint8_t> ciphertext) {
    auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
    if (pt) mix_hash(ciphertext);
    return pt;
}

bool HandshakeState::mix_dh(const Key& own_private, const std::optional<Key>& peer) {
    if (!peer) return false;
    auto shared = primitives::x25519(own_private, *peer);
    if (!shared) return false;
    mix_key(*shared);
    primitives::wipe(*shared);
    return true;
}

bool HandshakeState::mix_token(Token t) {
    // Null until this side has written an E token, which makes the DH tokens that need it fail
    // instead of dereferencing.
    const Key* own_e = e_ ? &e_->private_key : nullptr;
    switch (t) {
        case Token::EE:
            return own_e && mix_dh(*own_e, re_);
        case Token::ES:  // the initiator's e with the responder's s
            return initiator_ ? own_e && mix_dh(*own_e, rs_) : mix_dh(s_private_, re_);
        case Token::SE:  // the initiator's s with the responder's e
            return initiator_ ? mix_dh(s_private_, re_) : own_e && mix_dh(*own_e, rs_);
        case Token::Psk:
            mix_key_and_hash(psk_);
            return true;
        default:
            return false;
    }
}

bool HandshakeState::finished() const { return message_ >= kPattern.size(); }

std::optional<std::vector<std::uint8_t>> HandshakeState::write_message(
    std::span<const std::uint8_t> payload) {
    // Even messages belong to the initiator: with message_ at 1 an initiator gets nullopt here and
    // must read instead.
    if (finished() || (message_ % 2 == 0) != initiator_) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (const Token t : kPattern[message_]) {
        switch (t) {
            case Token::E: {
                e_ = primitives::x25519_generate();
                if (!e_) return std::nullopt;
                out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
                mix_hash(e_->public_key);
                mix_key(e_->public_key);  // a psk handshake also keys on e
                break;
            }
            case Token::S: {
                const auto ct = encrypt_and_hash(s_public_);
                if (!ct) return std::nullopt;
                out.insert(out.end(), ct->begin(), ct->end());
                break;
            }
            case Token::EE:
            case Token::ES:
            case Token::SE:
            case Token::Psk:
                if (!mix_token(t)) return std::nullopt;
                break;
        }
    }
    const auto ct = encrypt_and_hash(payload);
    if (!ct) return std::nullopt;
    out.insert(out.end(), ct->begin(), ct->end());
    if (out.size() > kMaxMessage) return std::nullopt;
    ++message_;
    return out;
}

std::optional<std::vector<std::uint8_t>> HandshakeState::read_message(std::span<const std::uint8_t> message) {
    if (finished() || (message_ % 2 == 0) == initiator_ || message.size() > kMaxMessage) return std::nullopt;
    std::size_t pos = 0;
    const auto take = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
        // pos never exceeds message.size(), so the subtraction cannot wrap.
        if (message.size() - pos < n) return std::nullopt;
        const auto part = message.subspan(pos, n);
        pos += n;
        return part;
    };
    for (const Token t : kPattern[message_]) {
        switch (t) {
            case Token::E: {
                const auto bytes = take(32);
                if (!bytes) return std::nullopt;
                Key re{};
                std::copy(bytes->begin(), bytes->end(), re.begin());
                re_ = re;
                mix_hash(re);
                mix_key(re);
                break;
            }
            case Token::S: {
                // An encrypted static key carries a tag, so with 16 tag bytes it takes 48. Message
                // 1 with an empty payload is then 32 + 48 + 16 = 96 bytes.
                const auto bytes = take(cipher_.has_key() ? 32 + primitives::kTagSize : 32);
                if (!bytes) return std::nullopt;
                const auto pt = decrypt_and_hash(*bytes);
                if (!pt) return std::nullopt;
                Key rs{};
                // Decryption strips the tag again, so pt is exactly 32 bytes and fits rs.
                std::copy(pt->begin(), pt->end(), rs.begin());
                rs_ = rs;
                break;
            }
            case Token::EE:
            case Token::ES:
            case Token::SE:
            case Token::Psk:
                if (!mix_token(t)) return std::nullopt;
                break;
        }
    }
    // Whatever follows the tokens is the payload; even an empty one has a tag, which authenticates
    // the transcript so far.
    auto payload = decrypt_and_hash(message.subspan(pos));
    if (!payload) return std::nullopt;
    ++message_;
    return payload;
}

SplitKeys HandshakeState::split() const {
    // An empty input derives the final keys from ck_ alone. The outputs are assigned by role
    // rather than by which side is local, so both peers get the same pair. Call this once
    // finished() is true, since every message before that still changes ck_.
    auto out = hkdf(ck_, {});
    SplitKeys keys;
    keys.initiator_to_responder = out[0];
    keys.responder_to_initiator = out[1];
    wipe_all(out);
    return keys;
}

}  // namespace room::noise
