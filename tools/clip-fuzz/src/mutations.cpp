/*
 * Makes the intact clips and damages copies of them. Three WAV seeds are built in memory, and one
 * of them is encoded by ffmpeg into the other formats. Each mutation draws its positions, lengths
 * and values from the caller's generator, so equal input and generator state give the same damage.
 */
#include "mutations.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

#include "sound_library/testing/fixtures.hpp"

namespace clip_fuzz {
namespace {

using sound_library::testing::run_quiet;
using sound_library::testing::wav_bytes;

// Samples are interleaved, with the same value in every channel of a frame. The peak of 12000
// stays well inside 16 bits.
std::vector<std::int16_t> sine(std::size_t frames, std::uint32_t rate, int channels) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < frames; ++i) {
        const double x = std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate);
        for (int c = 0; c < channels; ++c)
            samples.push_back(static_cast<std::int16_t>(std::lround(12000 * x)));
    }
    return samples;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A number from 0 to n - 1. Zero is handled apart because n - 1 would wrap round to the largest
// size.
std::size_t below(std::mt19937_64& rng, std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

std::vector<Seed> make_seeds(const std::string& scratch) {
    std::vector<Seed> seeds{
        {"mono.wav", wav_bytes(8000, 1, sine(2000, 8000, 1))},
        {"stereo.wav", wav_bytes(44100, 2, sine(4410, 44100, 2))},
        // 28 minutes at 1 Hz: a few kilobytes that make 80 million samples.
        {"tiny.wav", wav_bytes(1, 1, std::vector<std::int16_t>(28 * 60, 1000))},
    };
    const std::string base = scratch + "/seed.wav";
    // Index 1 is the stereo clip in the list above, so reordering that list changes what ffmpeg
    // encodes. The temporary stream closes here, before ffmpeg opens the file.
    std::ofstream(base, std::ios::binary) << seeds[1].bytes;
    struct Encoded {
        const char* name;
        std::vector<std::string> codec;
    };
    for (const Encoded& e :
         {Encoded{"clip.mp3", {"-c:a", "libmp3lame"}}, Encoded{"clip.flac", {"-c:a", "flac"}},
          Encoded{"clip.ogg", {"-c:a", "libvorbis"}}, Encoded{"clip.m4a", {"-c:a", "aac"}}}) {
        const std::string path = scratch + "/" + e.name;
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", base};
        args.insert(args.end(), e.codec.begin(), e.codec.end());
        args.push_back(path);
        // A format that ffmpeg cannot make is left out without an error. The number of seeds can
        // therefore differ between machines, and with it the clip that a given random number
        // picks.
        if (run_quiet(std::move(args)) == 0) seeds.push_back({e.name, read_all(path)});
    }
    return seeds;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::FlipBits:
            return "flip bits";
        case Kind::HeaderField:
            return "header field";
        case Kind::Truncate:
            return "truncate";
        case Kind::RepeatRegion:
            return "repeat region";
        case Kind::RandomRun:
            return "random run";
    }
    return "?";
}

std::string mutate(Kind kind, const std::string& bytes, std::mt19937_64& rng) {
    std::string out = bytes;
    if (out.empty()) return out;
    switch (kind) {
        case Kind::FlipBits:
            // One to eight flips; two may hit the same bit and cancel out.
            for (std::size_t n = 1 + below(rng, 8); n > 0; --n) {
                out[below(rng, out.size())] ^= static_cast<char>(1u << below(rng, 8));
            }
            break;
        case Kind::HeaderField: {
            // Rates, sizes, counts and offsets sit in the first bytes of
            // every container: extreme values there are where bounds fail.
            static constexpr std::uint32_t kExtremes[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 48000};
            const std::uint32_t value = below(rng, 4) == 0 ? static_cast<std::uint32_t>(rng())
                                                           : kExtremes[below(rng, std::size(kExtremes))];
            const std::size_t at = below(rng, std::min<std::size_t>(out.size(), 128));
            // Written lowest byte first, so 48000 becomes 80 BB 00 00. A field that starts near
            // the end is cut there, and the size stays the same.
            for (std::size_t i = 0; i < 4 && at + i < out.size(); ++i) {
                out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
            }
            break;
        }
        case Kind::Truncate:
            // The new length is at most one byte short of the old one, and may be zero.
            out.resize(below(rng, out.size()));
            break;
        case Kind::RepeatRegion: {
            const std::size_t from = below(rng, out.size());
            // The region stops at the end of the clip: from byte 100 of 150, at most 50 bytes are
            // taken.
            const std::size_t length = std::min(out.size() - from, 1 + below(rng, 4096));
            const std::string region = out.substr(from, length);
            const std::size_t times = 1 + below(rng, 16);
            // The + 1 allows a copy to be appended at the very end. Growth is bounded by 16 copies
            // of 4096 bytes, 64 KiB in all.
            for (std::size_t i = 0; i < times; ++i) out.insert(below(rng, out.size() + 1), region);
            break;
        }
        case Kind::RandomRun: {
            const std::size_t at = below(rng, out.size());
            const std::size_t length = std::min(out.size() - at, 1 + below(rng, 64));
            // Overwrites in place, so up to 64 bytes change and the size does not.
            for (std::size_t i = 0; i < length; ++i) out[at + i] = static_cast<char>(rng());
            break;
        }
    }
    return out;
}

}  // namespace clip_fuzz
