// The device layer's one error type. Its display texts are shown unchanged by
// every other part of the program, so they are fixed here.
#pragma once
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace audio_io::error {

// The direction words ("input", "output") are static texts.
struct NoDefaultDevice {
    std::string_view direction;
};
struct NoMatch {
    std::string_view direction;
    std::string query;  // trimmed
};
struct Ambiguous {
    std::string_view direction;
    std::string query;                    // trimmed
    std::vector<std::string> candidates;  // one text per device, in list order
};
struct UnsupportedSampleFormat {
    std::string format;  // the sample format's text, e.g. "dsdu8"
};
struct InvalidConfig {
    std::string message;
};
struct Resampler {
    std::string message;
};
struct Backend {
    std::string message;  // the device library's error text
};

class AudioIoError {
public:
    using Kind = std::variant<NoDefaultDevice, NoMatch, Ambiguous, UnsupportedSampleFormat, InvalidConfig,
                              Resampler, Backend>;

    // Implicit from any one variant, e.g. `return InvalidConfig{"..."};`.
    template <typename T>
    requires std::is_constructible_v<Kind, T&&> AudioIoError(T&& kind)
        : kind_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)

    static AudioIoError no_default_device(std::string_view direction) { return NoDefaultDevice{direction}; }
    static AudioIoError no_match(std::string_view direction, std::string query) {
        return NoMatch{direction, std::move(query)};
    }
    static AudioIoError ambiguous(std::string_view direction, std::string query,
                                  std::vector<std::string> candidates) {
        return Ambiguous{direction, std::move(query), std::move(candidates)};
    }
    static AudioIoError unsupported_sample_format(std::string format) {
        return UnsupportedSampleFormat{std::move(format)};
    }
    static AudioIoError invalid_config(std::string message) { return InvalidConfig{std::move(message)}; }
    static AudioIoError resampler(std::string message) { return Resampler{std::move(message)}; }
    static AudioIoError backend(std::string message) { return Backend{std::move(message)}; }

    const Kind& kind() const { return kind_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(kind_);
    }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&kind_);
    }

    // The display text, e.g. `no input device matches "usb"`.
    std::string message() const;

private:
    Kind kind_;
};

}  // namespace audio_io::error

namespace audio_io {
using error::AudioIoError;
}

template <>
struct fmt::formatter<audio_io::error::AudioIoError> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const audio_io::error::AudioIoError& e, fmt::format_context& ctx) const {
        const std::string text = e.message();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
