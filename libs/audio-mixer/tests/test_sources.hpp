// Small sources for mixer tests: each writes a known value so that the mix
// can be read back sample by sample.
#pragma once
#include <cstddef>
#include <memory>
#include <span>

#include "sound_library/source.hpp"

namespace mixer_test {

// Writes `value` for `length` samples (forever when length is 0), then zeros.
// `position` counts the samples rendered so far.
class ConstantSource : public sound_library::SoundSource {
public:
    explicit ConstantSource(float value, std::size_t length = 0) : value_(value), length_(length) {}

    bool render(std::span<float> out) override {
        for (float& x : out) {
            x = (length_ == 0 || position < length_) ? value_ : 0.0f;
            ++position;
        }
        return length_ == 0 || position < length_;
    }

    std::size_t position = 0;

private:
    float value_;
    std::size_t length_;
};

inline std::unique_ptr<ConstantSource> constant(float value, std::size_t length = 0) {
    return std::make_unique<ConstantSource>(value, length);
}

}  // namespace mixer_test
