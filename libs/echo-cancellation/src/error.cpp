/*
 * Turns the error variant into readable text, with std::visit picking the lambda for the
 * alternative it holds.
 */
#include "echo_cancellation/error.hpp"

#include <fmt/format.h>

#include "vlmx/overload.hpp"

namespace echo_cancellation::error {

std::string Error::message() const {
    // An alternative without a matching lambda stops this from compiling. Tests compare some of
    // these strings word for word, so rewording breaks them.
    return std::visit(
        vlmx::Overload{
            [](const UnsupportedSampleRate& e) {
                return fmt::format("unsupported sample rate {} Hz (16000, 32000 and 48000 are supported)",
                                   e.rate);
            },
            [](const FrameNotTenMs& e) {
                return fmt::format("frame of {} samples at {} Hz is not 10 ms ({} samples)", e.frame, e.rate,
                                   e.expected);
            },
            [](const MaxDelayOutOfRange& e) {
                return fmt::format("maximum delay {} ms is outside 1..=1000 ms", e.milliseconds);
            },
        },
        kind_);
}

}  // namespace echo_cancellation::error
