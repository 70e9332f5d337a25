// What goes into and comes out of the background mixer: a layer handed to
// it, the answer when it refuses one, an entry of its layer listing, and a
// layer it has taken out of the mix for another thread to free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sound_library/source.hpp"

namespace audio_mixer {

struct MixerLayer {
    std::string name;
    std::unique_ptr<sound_library::SoundSource> source;
    float gain = 1.0f;  // linear
    bool muted = false;
};

enum class PutError : std::uint8_t { SlotOutOfRange, RetireQueueFull };

// "SlotOutOfRange" or "RetireQueueFull".
std::string_view to_string(PutError e);

// A layer the mixer would not take, handed back with the reason.
struct Rejected {
    MixerLayer layer;
    PutError error;
};

struct LayerInfo {
    std::string name;
    std::size_t slot = 0;
    float gain = 0.0f;
    bool muted = false;
    bool finished = false;

    friend bool operator==(const LayerInfo&, const LayerInfo&) = default;
};

// A layer taken out of the mix; it must be destroyed off the processing thread.
struct Retired {
    std::string name;
    std::unique_ptr<sound_library::SoundSource> source;
};

}  // namespace audio_mixer

template <>
struct fmt::formatter<audio_mixer::PutError> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(audio_mixer::PutError e, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", audio_mixer::to_string(e));
    }
};
