// The clips that clip-fuzz damages and the kinds of damage it does.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace clip_fuzz {

struct Seed {
    std::string name;   // the file name it is written under, extension included
    std::string bytes;  // an intact clip
};

// Small WAV clips, and short MP3, FLAC, Ogg Vorbis and M4A clips when ffmpeg
// makes them in `scratch`.
std::vector<Seed> make_seeds(const std::string& scratch);

enum class Kind { FlipBits, HeaderField, Truncate, RepeatRegion, RandomRun };
inline constexpr Kind kKinds[] = {Kind::FlipBits, Kind::HeaderField, Kind::Truncate, Kind::RepeatRegion,
                                  Kind::RandomRun};
std::string_view kind_name(Kind kind);

// A damaged copy of `bytes`.
std::string mutate(Kind kind, const std::string& bytes, std::mt19937_64& rng);

}  // namespace clip_fuzz
