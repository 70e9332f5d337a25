// Device buffers viewed as typed samples, including the bounce path for a
// buffer that is not aligned for its sample type.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../src/device_stream.hpp"

namespace {

using audio_io::detail::with_typed;

TEST(TypedBytes, MisalignedBuffersAreReadAndWrittenThroughWholeFrames) {
    const std::size_t frames = 3000;  // more than one bounce buffer of stereo floats
    std::vector<float> values(frames * 2);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    std::vector<std::byte> storage(values.size() * sizeof(float) + 1);
    std::span<std::byte> bytes(storage.data() + 1, values.size() * sizeof(float));  // off by one byte
    std::memcpy(bytes.data(), values.data(), bytes.size());

    std::vector<float> seen;
    with_typed<float, false>(bytes, 2 * sizeof(float), [&](std::span<float> s) {
        ASSERT_EQ(s.size() % 2, 0u);  // whole frames per call
        seen.insert(seen.end(), s.begin(), s.end());
    });
    EXPECT_EQ(seen, values);

    with_typed<float, true>(bytes, 2 * sizeof(float), [](std::span<float> s) {
        for (auto& v : s) v = -v;
    });
    std::vector<float> back(values.size());
    std::memcpy(back.data(), bytes.data(), bytes.size());
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], -values[i]) << i;
}

TEST(TypedBytes, AlignedBuffersAreViewedInPlace) {
    std::vector<std::int16_t> samples{1, 2, 3, 4};
    auto bytes = std::as_writable_bytes(std::span<std::int16_t>(samples));
    int calls = 0;
    with_typed<std::int16_t, true>(bytes, 4, [&](std::span<std::int16_t> s) {
        ++calls;
        EXPECT_EQ(s.data(), samples.data());
        EXPECT_EQ(s.size(), 4u);
    });
    EXPECT_EQ(calls, 1);
}

}  // namespace
