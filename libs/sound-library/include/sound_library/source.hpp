// A background-sound source (a decoded clip or a noise generator) that the
// mixer owns and plays under the voice. Sources are built, and finally
// destroyed, off the processing thread.
#pragma once
#include <span>

namespace sound_library {

class SoundSource {
public:
    virtual ~SoundSource() = default;

    // Overwrites every sample of `out` (one hop) with the source's next
    // samples and advances by out.size(). Returns false once the source has
    // ended, with zeros past its end (only an empty clip ever ends: noise
    // and clips loop for ever); the mixer then stops calling it. Called only
    // on the processing thread: it must not allocate, free or lock.
    virtual bool render(std::span<float> out) = 0;
};

}  // namespace sound_library
