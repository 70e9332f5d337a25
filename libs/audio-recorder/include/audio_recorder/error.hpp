// Why a recording could not start. Its text is shown to the user (through
// the engine's "recorder: {}" error) as it stands.
#pragma once
#include <filesystem>
#include <string>
#include <variant>

#include <fmt/format.h>

namespace audio_recorder {

class RecorderError {
public:
    struct NoPath {};
    struct Exists {
        std::filesystem::path path;
    };
    // os_error is the system's text for the failure, kept as a string because errno may change
    // before the message is built.
    struct Create {
        std::filesystem::path path;
        std::string os_error;
    };
    struct Header {
        std::filesystem::path path;
        std::string wav_error;
    };
    struct Spawn {
        std::string os_error;
    };

    using Kind = std::variant<NoPath, Exists, Create, Header, Spawn>;

    // Left implicit so that a function returning std::expected can write
    // std::unexpected(RecorderError::NoPath{}). The constraint admits only what Kind can be built
    // from, so copying a RecorderError still uses its ordinary constructors.
    template <typename T>
    requires std::is_constructible_v<Kind, T&&> RecorderError(T&& kind)
        : kind_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)

    const Kind& kind() const { return kind_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(kind_);
    }

    std::string message() const;

private:
    Kind kind_;
};

}  // namespace audio_recorder

template <>
struct fmt::formatter<audio_recorder::RecorderError> : fmt::formatter<std::string_view> {
    auto format(const audio_recorder::RecorderError& e, fmt::format_context& ctx) const {
        // Held in a local because the base formatter only views the text. Inheriting from it lets
        // width and alignment work as for strings.
        const std::string text = e.message();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
