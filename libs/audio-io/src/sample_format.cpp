/*
 * Turns a SampleFormat into its short name by using its numeric value as a table index, so the
 * table must keep the enum's order.
 */
#include "audio_io/sample_format.hpp"

#include <array>

namespace audio_io::device {

std::string_view sample_format_text(SampleFormat format) {
    static constexpr std::array<std::string_view, 15> kTexts = {
        "i8",  "i16", "i24", "i32", "i64",   "u8",     "u16",    "u24",
        "u32", "u64", "f32", "f64", "dsdu8", "dsdu16", "dsdu32",
    };
    return kTexts[static_cast<std::size_t>(format)];
}

}  // namespace audio_io::device
