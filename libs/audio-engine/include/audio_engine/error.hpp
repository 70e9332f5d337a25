// The one error type of every engine operation; its texts are shown to the
// user as they stand.
#pragma once
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

namespace audio_engine::error {

// The recorder's own error, carried inside EngineError::Recorder.
struct RecorderError {
    std::string message;
};

// Holds one case of Kind at a time; a case with data carries it as members, reached by visiting
// kind().
class EngineError {
public:
    struct NotRunning {};
    struct QueueFull {};
    struct AlreadyRecording {};
    struct NotRecording {};
    struct UnknownLayer {
        std::uint64_t slot;
    };
    struct SlotOutOfRange {
        std::uint64_t slot;
        std::uint64_t slots;
    };
    struct SlotEmpty {
        std::uint64_t slot;
    };
    struct SlotsFull {
        std::uint64_t slots;
    };
    struct Startup {
        std::string text;
    };
    struct Recorder {
        RecorderError error;
    };
    struct NotInRoom {};
    struct NotRoomHost {};

    using Kind =
        std::variant<NotRunning, QueueFull, AlreadyRecording, NotRecording, UnknownLayer, SlotOutOfRange,
                     SlotEmpty, SlotsFull, Startup, Recorder, NotInRoom, NotRoomHost>;

    // Accepts a case directly, so a function can return NotRunning{} as an EngineError. Kind
    // cannot be built from an EngineError, so the constraint leaves copying a non-const error to
    // the copy constructor.
    template <typename T>
    requires std::is_constructible_v<Kind, T&&> EngineError(T&& kind)
        : kind_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)

    static EngineError startup(std::string text) { return Startup{std::move(text)}; }

    // The reference points into this object and must not outlive it.
    const Kind& kind() const { return kind_; }
    template <typename T>
    bool is() const {
        // T must be one of Kind's alternatives: is<Recorder>() compiles, is<RecorderError>() does
        // not.
        return std::holds_alternative<T>(kind_);
    }

    std::string message() const;

private:
    Kind kind_;
};

}  // namespace audio_engine::error

// Parsing is inherited from the string_view formatter, so width and alignment apply to the
// message: "{:>40}" pads it to 40 columns.
template <>
struct fmt::formatter<audio_engine::error::EngineError> : fmt::formatter<std::string_view> {
    auto format(const audio_engine::error::EngineError& e, fmt::format_context& ctx) const {
        const std::string text = e.message();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
