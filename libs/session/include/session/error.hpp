// The one error type of the settings and session layer: the settings file
// and presets, the builders, the change plan and the room glue. Its text is
// meant for people; the controller shows it or writes it to the log. It owns
// its payload and may be handed from one thread to another.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "audio_engine/error.hpp"
#include "vlmx/error.hpp"

namespace session::error {

// An error of the settings JSON reader or writer. A reader's error knows
// where reading stopped; its text then ends with " at line L column C".
struct JsonError {
    struct Position {
        std::size_t line = 1;    // from 1
        std::size_t column = 1;  // in bytes within the line, from 1
        friend bool operator==(const Position&, const Position&) = default;
    };

    std::string message;
    std::optional<Position> position;

    std::string text() const;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

class SessionError {
public:
    struct UnsupportedVersion {
        std::uint32_t version;
    };
    struct InvalidPresetName {
        std::string reason;
    };
    struct NoSuchPreset {
        std::string name;
    };
    // The model's failure, already written out with its causes.
    struct Model {
        std::string text;
    };
    struct Layer {
        std::uint64_t index;  // from 0
        std::string text;
    };
    struct LayerMismatch {
        std::string text;
    };
    // A finished message for the user.
    struct Invalid {
        std::string message;
    };
    struct Io {
        std::filesystem::path path;
        std::error_code error;
    };
    struct Json {
        JsonError error;
    };
    // The engine's own error, shown in its own words.
    struct Engine {
        audio_engine::error::EngineError error;
    };
    struct Other {
        vlmx::Error error;
    };

    using Kind = std::variant<UnsupportedVersion, InvalidPresetName, NoSuchPreset, Model, Layer,
                              LayerMismatch, Invalid, Io, Json, Engine, Other>;

    template <typename T>
    requires std::is_constructible_v<Kind, T&&> SessionError(T&& kind)
        : kind_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)

    static SessionError layer(std::uint64_t index, std::string text) { return Layer{index, std::move(text)}; }
    static SessionError engine(audio_engine::error::EngineError error) { return Engine{std::move(error)}; }
    static SessionError io(std::filesystem::path path, std::error_code error) {
        return Io{std::move(path), error};
    }

    const Kind& kind() const { return kind_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(kind_);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&kind_);
    }

    // The text form. For Other it is the outermost message alone.
    std::string message() const;
    // The alternate form: as message(), except that Other adds each cause,
    // joined by ": ". Formatting with "{:#}" gives it.
    std::string alternate_text() const;

private:
    Kind kind_;
};

}  // namespace session::error

template <>
struct fmt::formatter<session::error::SessionError> {
    bool alternate = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for SessionError");
        return it;
    }
    auto format(const session::error::SessionError& e, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.alternate_text() : e.message());
    }
};
