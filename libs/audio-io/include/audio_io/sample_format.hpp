// Device sample types and the conversions between them and the float samples
// of the signal path. The conversions run inside device callbacks: they are
// branch-light, allocate nothing and never fail.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace audio_io::device {

// The sample type of a device stream.
enum class SampleFormat : std::uint8_t {
    I8,
    I16,
    I24,
    I32,
    I64,
    U8,
    U16,
    U24,
    U32,
    U64,
    F32,
    F64,
    DsdU8,
    DsdU16,
    DsdU32,
};

// "i8", "i16", ..., "dsdu32".
std::string_view sample_format_text(SampleFormat format);
// The DSD kinds carry no PCM samples; streams refuse them.
constexpr bool is_dsd(SampleFormat format) { return format >= SampleFormat::DsdU8; }

}  // namespace audio_io::device

namespace audio_io::sample {

// A signed 24-bit value in the low bits of a 32-bit word.
struct I24 {
    std::int32_t value;
};
// An unsigned 24-bit value (centre 8388608) in the low bits of a 32-bit word.
struct U24 {
    std::uint32_t value;
};

// Largest float below 1.0: the top of the clamped range for integer outputs.
inline constexpr float kBelowOne = 0.99999994f;

namespace detail {

// Clamped, truncated, saturating float → signed integer of `Bits` bits.
// NaN becomes 0 (silence) instead of an undefined conversion.
template <typename Int, int Bits>
inline Int scale_to_int(float x) {
    if (std::isnan(x)) return 0;
    if (x < -1.0f) x = -1.0f;
    if (x > kBelowOne) x = kBelowOne;
    constexpr float scale = static_cast<float>(1ULL << (Bits - 1));
    // x × scale stays inside the type's range, so the conversion is exact truncation.
    return static_cast<Int>(x * scale);
}

}  // namespace detail

// Per-type conversion: to_float (capture), from_float (playback), silence.
template <typename T>
struct Traits;

template <>
struct Traits<std::int8_t> {
    static constexpr auto format = device::SampleFormat::I8;
    static float to_float(std::int8_t x) { return static_cast<float>(x) / 128.0f; }
    static std::int8_t from_float(float x) { return detail::scale_to_int<std::int8_t, 8>(x); }
    static constexpr std::int8_t silence = 0;
};
template <>
struct Traits<std::int16_t> {
    static constexpr auto format = device::SampleFormat::I16;
    static float to_float(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
    static std::int16_t from_float(float x) { return detail::scale_to_int<std::int16_t, 16>(x); }
    static constexpr std::int16_t silence = 0;
};
template <>
struct Traits<I24> {
    static constexpr auto format = device::SampleFormat::I24;
    static float to_float(I24 x) {
        // Sign-extend from bit 23: the top byte of the word carries nothing.
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x.value) << 8) >> 8;
        return static_cast<float>(v) / 8388608.0f;
    }
    static I24 from_float(float x) { return {detail::scale_to_int<std::int32_t, 24>(x)}; }
    static constexpr I24 silence{0};
};
template <>
struct Traits<std::int32_t> {
    static constexpr auto format = device::SampleFormat::I32;
    static float to_float(std::int32_t x) { return static_cast<float>(x) / 2147483648.0f; }
    static std::int32_t from_float(float x) { return detail::scale_to_int<std::int32_t, 32>(x); }
    static constexpr std::int32_t silence = 0;
};
template <>
struct Traits<std::int64_t> {
    static constexpr auto format = device::SampleFormat::I64;
    static float to_float(std::int64_t x) { return static_cast<float>(x) / 9223372036854775808.0f; }
    static std::int64_t from_float(float x) { return detail::scale_to_int<std::int64_t, 64>(x); }
    static constexpr std::int64_t silence = 0;
};
template <>
struct Traits<std::uint8_t> {
    static constexpr auto format = device::SampleFormat::U8;
    static float to_float(std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) / 128.0f; }
    static std::uint8_t from_float(float x) {
        return static_cast<std::uint8_t>(static_cast<std::uint8_t>(detail::scale_to_int<std::int8_t, 8>(x)) ^
                                         0x80u);
    }
    static constexpr std::uint8_t silence = 128;
};
template <>
struct Traits<std::uint16_t> {
    static constexpr auto format = device::SampleFormat::U16;
    static float to_float(std::uint16_t x) {
        return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f;
    }
    static std::uint16_t from_float(float x) {
        return static_cast<std::uint16_t>(
            static_cast<std::uint16_t>(detail::scale_to_int<std::int16_t, 16>(x)) ^ 0x8000u);
    }
    static constexpr std::uint16_t silence = 32768;
};
template <>
struct Traits<U24> {
    static constexpr auto format = device::SampleFormat::U24;
    static float to_float(U24 x) {
        const auto v = static_cast<std::int32_t>(x.value & 0xFFFFFFu) - 8388608;
        return static_cast<float>(v) / 8388608.0f;
    }
    static U24 from_float(float x) {
        return {static_cast<std::uint32_t>(detail::scale_to_int<std::int32_t, 24>(x) + 8388608)};
    }
    static constexpr U24 silence{8388608};
};
template <>
struct Traits<std::uint32_t> {
    static constexpr auto format = device::SampleFormat::U32;
    static float to_float(std::uint32_t x) {
        return static_cast<float>(static_cast<std::int32_t>(x ^ 0x80000000u)) / 2147483648.0f;
    }
    static std::uint32_t from_float(float x) {
        return static_cast<std::uint32_t>(detail::scale_to_int<std::int32_t, 32>(x)) ^ 0x80000000u;
    }
    static constexpr std::uint32_t silence = 2147483648u;
};
template <>
struct Traits<std::uint64_t> {
    static constexpr auto format = device::SampleFormat::U64;
    static float to_float(std::uint64_t x) {
        return static_cast<float>(static_cast<std::int64_t>(x ^ 0x8000000000000000ull)) /
               9223372036854775808.0f;
    }
    static std::uint64_t from_float(float x) {
        return static_cast<std::uint64_t>(detail::scale_to_int<std::int64_t, 64>(x)) ^ 0x8000000000000000ull;
    }
    static constexpr std::uint64_t silence = 9223372036854775808ull;
};
template <>
struct Traits<float> {
    static constexpr auto format = device::SampleFormat::F32;
    static float to_float(float x) { return x; }
    static float from_float(float x) { return x; }  // no clamping: float devices take any level
    static constexpr float silence = 0.0f;
};
template <>
struct Traits<double> {
    static constexpr auto format = device::SampleFormat::F64;
    static float to_float(double x) { return static_cast<float>(x); }
    static double from_float(float x) { return x; }
    static constexpr double silence = 0.0;
};

}  // namespace audio_io::sample
