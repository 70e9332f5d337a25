// Our Noise protocol layer, only as far as rooms use it: the pattern
// Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s (cipher state, symmetric state with
// its HKDF, the token sequence and the split).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "room/primitives.hpp"

namespace room::noise {

inline constexpr std::string_view kProtocolName = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kMaxMessage = 65535;

// A key with its message counter; without a key it passes data through.
class CipherState {
public:
    void initialize_key(const primitives::Key& key);
    bool has_key() const { return has_key_; }
    // nullopt when the nonce is exhausted or the cipher fails.
    std::optional<std::vector<std::uint8_t>> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                             std::span<const std::uint8_t> plaintext);
    // nullopt when the tag does not hold.
    std::optional<std::vector<std::uint8_t>> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                             std::span<const std::uint8_t> ciphertext);

private:
    primitives::Aead aead_;
    bool has_key_ = false;
    std::uint64_t n_ = 0;
};

struct Config {
    primitives::Key psk{};
    std::vector<std::uint8_t> prologue;
    primitives::Key static_private{};
    ~Config() { primitives::wipe(psk), primitives::wipe(static_private); }
};

// The two directional keys after the handshake: initiator to responder, and back.
struct SplitKeys {
    primitives::Key initiator_to_responder{};
    primitives::Key responder_to_initiator{};
    ~SplitKeys() { primitives::wipe(initiator_to_responder), primitives::wipe(responder_to_initiator); }
};

enum class Token : std::uint8_t { E, S, EE, ES, SE, Psk };

class HandshakeState {
public:
    // nullopt when the static key cannot be used.
    static std::optional<HandshakeState> create(bool initiator, const Config& config);

    // Writes the next message of the pattern; nullopt on a crypto failure.
    std::optional<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
    // Reads the next message; its payload, or nullopt when it does not read.
    std::optional<std::vector<std::uint8_t>> read_message(std::span<const std::uint8_t> message);

    bool finished() const;
    std::optional<primitives::Key> remote_static() const { return rs_; }
    SplitKeys split() const;
    // The handshake hash (the channel binding); equal on both sides once finished.
    const primitives::Digest& hash() const { return h_; }

    ~HandshakeState();
    HandshakeState(HandshakeState&&) noexcept = default;
    HandshakeState& operator=(HandshakeState&&) noexcept = default;

private:
    HandshakeState() = default;
    void mix_hash(std::span<const std::uint8_t> data);
    void mix_key(std::span<const std::uint8_t> ikm);
    void mix_key_and_hash(std::span<const std::uint8_t> ikm);
    std::optional<std::vector<std::uint8_t>> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
    std::optional<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
    // The key-mixing tokens: ee, es, se and psk.
    bool mix_token(Token t);
    bool mix_dh(const primitives::Key& own_private, const std::optional<primitives::Key>& peer);

    bool initiator_ = false;
    std::size_t message_ = 0;  // index of the next message of the pattern
    primitives::Digest h_{};
    primitives::Digest ck_{};
    CipherState cipher_;
    primitives::Key psk_{};
    primitives::Key s_private_{};
    primitives::Key s_public_{};
    std::optional<primitives::KeyPair> e_;
    std::optional<primitives::Key> re_;
    std::optional<primitives::Key> rs_;
};

}  // namespace room::noise
