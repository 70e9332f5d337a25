// Sample-type conversions at the edges a device meets: full scale, clamping,
// the unsigned centre, the unused top byte of 24-bit words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "audio_io/sample_format.hpp"

namespace {

using namespace audio_io::sample;
using audio_io::device::sample_format_text;
using audio_io::device::SampleFormat;

TEST(SampleFormat, HasTheFifteenTexts) {
    // The order must follow the enumerators, since the loop casts 0 to 14 to the enum. The three
    // DSD formats come last, from index 12, so a format inserted in the middle would break both
    // checks.
    const char* want[] = {"i8",  "i16", "i24", "i32", "i64",   "u8",     "u16",   "u24",
                          "u32", "u64", "f32", "f64", "dsdu8", "dsdu16", "dsdu32"};
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(sample_format_text(static_cast<SampleFormat>(i)), want[i]);
        EXPECT_EQ(audio_io::device::is_dsd(static_cast<SampleFormat>(i)), i >= 12);
    }
}

// Holds no state; the type parameter is one of the tag structs below, which pairs an integer type
// with its full scale.
template <typename T>
class IntegerConversion : public testing::Test {};

struct I8 {
    using T = std::int8_t;
    // Full scale is the size of the most negative value, 2 to the power 7 here, so the minimum
    // maps to exactly -1.
    static constexpr double full = 128;
};
struct I16 {
    using T = std::int16_t;
    static constexpr double full = 32768;
};
struct I32 {
    using T = std::int32_t;
    static constexpr double full = 2147483648.0;
};
struct I64 {
    using T = std::int64_t;
    // 2 to the power 63 does not fit in the integer type itself but is exact in a double.
    static constexpr double full = 9223372036854775808.0;
};
using SignedTypes = testing::Types<I8, I16, I32, I64>;
class SignedNames {
public:
    template <typename T>
    static std::string GetName(int) {
        // Names the instances by width in bits, so they read 8, 16, 32 and 64.
        return std::to_string(sizeof(typename T::T) * 8);
    }
};
TYPED_TEST_SUITE(IntegerConversion, SignedTypes, SignedNames);

TYPED_TEST(IntegerConversion, ScalesClampsAndTruncates) {
    using T = typename TypeParam::T;
    using C = Traits<T>;
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    EXPECT_EQ(C::to_float(lo), -1.0f);
    EXPECT_EQ(C::to_float(0), 0.0f);
    // The positive end stops one step short of full scale: 127 / 128 = 0.9921875 for 8 bits. For
    // the wide types the float rounds to 1.
    EXPECT_FLOAT_EQ(C::to_float(hi), static_cast<float>(static_cast<double>(hi) / TypeParam::full));
    EXPECT_EQ(C::from_float(-1.0f), lo);
    EXPECT_EQ(C::from_float(-7.0f), lo);
    // Positive input is clamped to a value just below one before scaling. Scaling 1.0 itself would
    // give 32768 for 16 bits, one more than the type can hold.
    EXPECT_EQ(C::from_float(1.5f), static_cast<T>(kBelowOne * TypeParam::full));
    EXPECT_EQ(C::from_float(0.0f), 0);
    // Casting NaN to an integer is undefined in C++, so it has to be caught before the cast.
    EXPECT_EQ(C::from_float(std::nanf("")), 0);
    // Truncation toward zero, not rounding.
    EXPECT_EQ(C::from_float(static_cast<float>(-1.75 / TypeParam::full)), -1);
    // Rounding would give 2 here.
    EXPECT_EQ(C::from_float(static_cast<float>(1.75 / TypeParam::full)), 1);
    EXPECT_EQ(C::silence, 0);
}

TEST(SampleConversion, SixteenBitEdges) {
    EXPECT_EQ(Traits<std::int16_t>::from_float(1.5f), 32767);
    EXPECT_EQ(Traits<std::int16_t>::from_float(0.5f), 16384);
    EXPECT_EQ(Traits<std::uint16_t>::silence, 32768);
    // Unsigned samples are the signed value moved up by half the range: 0.0 becomes 0 + 32768, and
    // 1.0 becomes 32767 + 32768 = 65535.
    EXPECT_EQ(Traits<std::uint16_t>::from_float(0.0f), 32768);
    EXPECT_EQ(Traits<std::uint16_t>::from_float(-1.0f), 0);
    EXPECT_EQ(Traits<std::uint16_t>::from_float(1.0f), 65535);
    EXPECT_EQ(Traits<std::uint16_t>::to_float(0), -1.0f);
    EXPECT_EQ(Traits<std::uint16_t>::to_float(32768), 0.0f);
    // (49152 - 32768) / 32768 = 0.5.
    EXPECT_EQ(Traits<std::uint16_t>::to_float(49152), 0.5f);
}

TEST(SampleConversion, UnsignedCentresAndOffsets) {
    EXPECT_EQ(Traits<std::uint8_t>::silence, 128);
    EXPECT_EQ(Traits<std::uint8_t>::from_float(0.0f), 128);
    EXPECT_EQ(Traits<std::uint8_t>::from_float(-1.0f), 0);
    EXPECT_EQ(Traits<std::uint8_t>::from_float(2.0f), 255);
    // (64 - 128) / 128 = -0.5.
    EXPECT_EQ(Traits<std::uint8_t>::to_float(64), -0.5f);
    EXPECT_EQ(Traits<U24>::silence.value, 8388608u);
    EXPECT_EQ(Traits<U24>::from_float(-1.0f).value, 0u);
    EXPECT_EQ(Traits<U24>::from_float(1.0f).value, 16777215u);
    EXPECT_EQ(Traits<U24>::to_float(U24{4194304}), -0.5f);
    EXPECT_EQ(Traits<std::uint32_t>::silence, 2147483648u);
    // A quarter of 2147483648 is 536870912, added to the centre.
    EXPECT_EQ(Traits<std::uint32_t>::from_float(0.25f), 2147483648u + 536870912u);
    EXPECT_EQ(Traits<std::uint32_t>::to_float(0), -1.0f);
    EXPECT_EQ(Traits<std::uint64_t>::silence, 9223372036854775808ull);
    EXPECT_EQ(Traits<std::uint64_t>::from_float(-1.0f), 0u);
    EXPECT_EQ(Traits<std::uint64_t>::to_float(9223372036854775808ull), 0.0f);
}

TEST(SampleConversion, TwentyFourBitWordsIgnoreTheTopByte) {
    EXPECT_EQ(Traits<I24>::to_float(I24{-8388608}), -1.0f);
    // The low 24 bits are 12582912. With bit 23 as the sign this means 12582912 - 16777216 =
    // -4194304, and dividing by 8388608 gives -0.5.
    EXPECT_EQ(Traits<I24>::to_float(I24{0x00C00000}), -0.5f);  // bit 23 set, top byte clear
    // Only 0x400000 = 4194304 counts, which is half of 8388608.
    EXPECT_EQ(Traits<I24>::to_float(I24{0x7F400000}), 0.5f);   // garbage in the top byte
    EXPECT_EQ(Traits<I24>::from_float(1.0f).value, 8388607);
    // On the way out the sign fills the whole word, so the value reads as a normal negative
    // integer.
    EXPECT_EQ(Traits<I24>::from_float(-1.0f).value, -8388608);
    // Dropping the top byte leaves 8388608, the unsigned centre, hence silence.
    EXPECT_EQ(Traits<U24>::to_float(U24{0xFF000000u | 8388608u}), 0.0f);
}

TEST(SampleConversion, FloatTypesPassLevelsUnclamped) {
    // Levels beyond full scale survive, unlike in the integer formats, which clamp them.
    EXPECT_EQ(Traits<float>::from_float(1.5f), 1.5f);
    EXPECT_EQ(Traits<float>::to_float(-3.0f), -3.0f);
    EXPECT_EQ(Traits<double>::from_float(1.5f), 1.5);
    EXPECT_EQ(Traits<double>::to_float(0.1), 0.1f);
}

}  // namespace
