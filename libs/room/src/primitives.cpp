/*
 * Wraps the OpenSSL calls used for hashing, X25519 key agreement and ChaCha20-Poly1305 encryption.
 * Hashing has no error result: a failure there ends the process, while key and cipher operations
 * report failure to the caller. An Aead must receive its key through set_key() before seal() or
 * open(); those then supply only a nonce per call, and the caller must not repeat a nonce for
 * sealing under the same key.
 */
#include "room/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "room/random.hpp"

namespace room::primitives {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
    // The first four bytes stay zero and the counter follows in little-endian order: n = 0x0102
    // gives iv[4] = 0x02 and iv[5] = 0x01.
    std::array<std::uint8_t, 12> iv{};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return iv;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimized away.
void wipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Hashes a followed by b as one stream, so splitting the input differently gives the same digest.
Digest blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Digest out{};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
        OPENSSL_die("BLAKE2s failed", __FILE__, __LINE__);
    }
    return out;
}

Digest hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                    std::span<const std::uint8_t> b) {
    // HMAC over the concatenation; the inputs here are at most a few dozen bytes.
    std::array<std::uint8_t, 128> joined{};
    if (a.size() + b.size() > joined.size()) OPENSSL_die("HMAC input too long", __FILE__, __LINE__);
    std::copy(a.begin(), a.end(), joined.begin());
    std::copy(b.begin(), b.end(), joined.begin() + static_cast<std::ptrdiff_t>(a.size()));
    Digest out{};
    unsigned int len = 0;
    if (!HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), joined.data(), a.size() + b.size(),
              out.data(), &len)) {
        OPENSSL_die("HMAC-BLAKE2s failed", __FILE__, __LINE__);
    }
    // joined may hold key material, such as a chained HKDF output.
    wipe(joined);
    return out;
}

std::optional<Key> x25519_public(const Key& private_key) {
    const Pkey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    Key pub{};
    std::size_t len = pub.size();
    // OpenSSL computes the public half when it loads the raw private key, so reading it back is
    // enough.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
        return std::nullopt;
    }
    return pub;
}

std::optional<KeyPair> x25519_generate() {
    std::optional<KeyPair> pair(std::in_place);
    // Any 32 random bytes serve as a private key, because X25519 clamps the needed bits itself.
    random::fill(pair->private_key);
    const auto pub = x25519_public(pair->private_key);
    if (!pub) return std::nullopt;
    pair->public_key = *pub;
    return pair;
}

std::optional<Key> x25519(const Key& private_key, const Key& peer_public) {
    const Pkey own(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    const Pkey peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!own || !peer) return std::nullopt;
    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    Key shared{};
    std::size_t len = shared.size();
    // OpenSSL refuses a low-order peer key (an all-zero shared secret) here.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
        return std::nullopt;
    }
    return shared;
}

// Sealing and opening each keep their own keyed context, so alternating between them needs no new
// key setup.
struct Aead::Contexts {
    CipherCtx encrypt{EVP_CIPHER_CTX_new()};
    CipherCtx decrypt{EVP_CIPHER_CTX_new()};
};

// Contexts is complete only in this source, so the special members that destroy or move it are
// defined here. A moved-from Aead has no contexts and must be assigned before it is used again.
Aead::Aead() : ctx_(std::make_unique<Contexts>()) {}
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

bool Aead::set_key(const Key& key) {
    if (!ctx_->encrypt || !ctx_->decrypt) return false;
    // The null IV installs the key alone; seal() and open() later pass null for cipher and key to
    // keep these and set just the IV.
    return EVP_EncryptInit_ex(ctx_->encrypt.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) ==
               1 &&
           EVP_DecryptInit_ex(ctx_->decrypt.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) ==
               1;
}

bool Aead::seal(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    EVP_CIPHER_CTX* c = ctx_->encrypt.get();
    const auto iv = nonce_bytes(nonce);
    int len = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
    // A null output buffer marks the input as associated data, which is authenticated but not
    // written out.
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    if (EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return false;
    int tail = 0;
    if (EVP_EncryptFinal_ex(c, out + len, &tail) != 1) return false;
    // The tag goes right after the ciphertext, so out needs plaintext.size() + kTagSize bytes.
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
}

bool Aead::open(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
    if (ciphertext.size() < kTagSize) return false;
    EVP_CIPHER_CTX* c = ctx_->decrypt.get();
    const std::size_t n = ciphertext.size() - kTagSize;
    const auto iv = nonce_bytes(nonce);
    int len = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
    if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    if (EVP_DecryptUpdate(c, out, &len, ciphertext.data(), static_cast<int>(n)) != 1) return false;
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) return false;
    int tail = 0;
    // The tag is checked only here, after EVP_DecryptUpdate has already written n bytes to out.
    if (EVP_DecryptFinal_ex(c, out + len, &tail) != 1) {
        wipe(std::span(out, n));  // never hand out unauthenticated plaintext
        return false;
    }
    return true;
}

}  // namespace room::primitives
