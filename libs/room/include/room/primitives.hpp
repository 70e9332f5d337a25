// The cryptographic primitives of the room handshake and transport, over
// OpenSSL 3: X25519, ChaCha20-Poly1305 with Noise's nonce layout, BLAKE2s-256
// and HMAC over it. Secrets are wiped when their holders go away.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace room::primitives {

using Key = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kTagSize = 16;

void wipe(std::span<std::uint8_t> bytes);

Digest blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
Digest hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                    std::span<const std::uint8_t> b = {});

struct KeyPair {
    Key private_key{};
    Key public_key{};
    ~KeyPair() { wipe(private_key); }
};

// A fresh X25519 key pair from the operating system's random source.
std::optional<KeyPair> x25519_generate();
// The public key of a private key.
std::optional<Key> x25519_public(const Key& private_key);
// The shared secret; nullopt for a peer key that gives the all-zero result.
std::optional<Key> x25519(const Key& private_key, const Key& peer_public);

// ChaCha20-Poly1305 under one key; nonce = 4 zero bytes ‖ counter, little-endian.
// Keeps its cipher contexts from set_key on, so sealing and opening do not allocate.
class Aead {
public:
    Aead();
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;

    bool set_key(const Key& key);
    // Writes plaintext.size() + 16 bytes to out.
    bool seal(std::uint64_t nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
              std::uint8_t* out);
    // Writes ciphertext.size() - 16 bytes to out when the tag holds.
    bool open(std::uint64_t nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
              std::uint8_t* out);

private:
    struct Contexts;
    std::unique_ptr<Contexts> ctx_;
};

}  // namespace room::primitives
