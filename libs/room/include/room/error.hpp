// The one error type of the room library. Its display text is what users
// eventually see; callers tell the handshake outcomes apart by kind.
#pragma once
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "echo_cancellation/error.hpp"

namespace room::error {

struct Config {
    std::string text;
};
struct Malformed {
    const char* text;  // one of the wire codec's fixed texts
};
struct BadCode {
    const char* text;  // one of the room-code reader's fixed texts
};
struct HandshakeFailed {};
struct NoAnswer {};
struct IdentityMismatch {};
struct RoomFull {};
struct Crypto {
    std::string text;
};
struct Network {
    std::error_code code;
    std::string text;  // the I/O error's own message; empty: the code's message
};
struct Discovery {
    std::string text;
};
struct Echo {
    echo_cancellation::error::Error error;
};
struct Resampler {
    std::string text;
};

class Error {
public:
    // Declaration order is part of the contract: index() of a kind is fixed.
    using Kind = std::variant<Config, Malformed, BadCode, HandshakeFailed, NoAnswer, IdentityMismatch,
                              RoomFull, Crypto, Network, Discovery, Echo, Resampler>;

    template <typename K>
    requires std::is_constructible_v<Kind, K> Error(K kind)
        : kind_(std::move(kind)) {}  // NOLINT: implicit from any of its kinds

    const Kind& kind() const { return kind_; }
    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind_);
    }
    std::string message() const;

private:
    Kind kind_;
};

}  // namespace room::error
