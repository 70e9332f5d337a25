// The error of the echo canceller and of its bulk delay estimator: which rule
// a construction argument broke, with a display text that callers show as is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace echo_cancellation::error {

struct UnsupportedSampleRate {
    std::uint32_t rate;
    friend bool operator==(const UnsupportedSampleRate&, const UnsupportedSampleRate&) = default;
};
struct FrameNotTenMs {
    std::uint32_t rate;
    std::size_t frame;
    std::size_t expected;
    friend bool operator==(const FrameNotTenMs&, const FrameNotTenMs&) = default;
};
struct MaxDelayOutOfRange {
    std::uint32_t milliseconds;
    friend bool operator==(const MaxDelayOutOfRange&, const MaxDelayOutOfRange&) = default;
};

class Error {
public:
    using Kind = std::variant<UnsupportedSampleRate, FrameNotTenMs, MaxDelayOutOfRange>;

    Error(Kind kind) : kind_(kind) {}  // NOLINT: implicit from any of its kinds

    const Kind& kind() const { return kind_; }
    std::string message() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Kind kind_;
};

}  // namespace echo_cancellation::error
