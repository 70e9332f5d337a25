// The outside echo canceller we compare ours with: speexdsp's adaptive
// filter followed by its preprocessor, which suppresses the residual echo.
// Works on float frames in ±1 like ours (converted to 16-bit samples).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

class SpeexComparator {
public:
    SpeexComparator(std::uint32_t rate, std::size_t frame, double filter_ms);
    SpeexComparator(const SpeexComparator&) = delete;
    SpeexComparator& operator=(const SpeexComparator&) = delete;
    ~SpeexComparator();

    // One frame in place; allocates nothing.
    void process(std::span<float> mic, std::span<const float> reference);

private:
    SpeexEchoState_* echo_;
    SpeexPreprocessState_* preprocess_;
    std::size_t frame_;
    std::vector<std::int16_t> mic_, ref_, out_;
};
