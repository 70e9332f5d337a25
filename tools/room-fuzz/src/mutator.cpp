/*
 * Builds messages and welcomes field by field from random draws, and damages byte strings with
 * small edits. All draws come from the one engine in the Mutator, so the seed and the order of
 * calls together decide each result. Fields inside braces are drawn left to right, as the language
 * orders them; moving a field or adding a draw changes all that follows for the same seed.
 */
#include "mutator.hpp"

namespace room_fuzz {

using namespace room::wire;

Bytes Mutator::random_bytes(std::size_t max_size) {
    // The + 1 lets the length reach max_size itself; 0 is possible too.
    Bytes b(below(max_size + 1));
    for (auto& x : b) x = byte();
    return b;
}

std::string Mutator::name(bool utf8_only) {
    // The two pieces that are not UTF-8 alone must stay last, because utf8_only leaves them out by
    // count: 8 pieces become 6. A \xC3 followed by \x80 joins into a valid character, so a name
    // drawn with all pieces can still be valid.
    static const char* const kPieces[] = {"a",    "Z",   " ", "\xE2\x82\xAC", "\xD0\x96", "\xF0\x9F\x8E\xA4",
                                          "\xC3", "\x80"};
    std::string s;
    // Gives 0 to 39 pieces of at most 4 bytes, so a name has at most 156 bytes.
    const auto n = below(40);
    const std::size_t pieces = std::size(kPieces) - (utf8_only ? 2 : 0);
    for (std::uint64_t i = 0; i < n; ++i) s += kPieces[below(pieces)];
    return s;
}

Message Mutator::message() {
    const auto fill_pcm = [&](Pcm& p) {
        p.count = static_cast<std::uint16_t>(below(kMaxSamples + 1));
        // Samples past count keep their initial value. The subtraction wraps in unsigned
        // arithmetic and the cast brings it back into range: a draw of 0 gives -32768, 65535 gives
        // 32767.
        for (std::size_t i = 0; i < p.count; ++i)
            p.samples[i] = static_cast<std::int16_t>(below(65536) - 32768);
    };
    const auto meta = [&] {
        // The first two are whole numbers from -200 to 199; the third runs from -0.25 to 1.245, so
        // it falls on both sides of 0 to 1.
        return LevelMeta{static_cast<float>(below(400)) - 200.0f, static_cast<float>(below(400)) - 200.0f,
                         static_cast<float>(below(300)) / 200.0f - 0.25f};
    };
    const auto mode = [&] { return below(2) ? RoomMode::SingleAudio : RoomMode::SpeakerTiles; };
    switch (below(6)) {
        case 0: {
            MicFrame m{static_cast<std::uint8_t>(below(8)),
                       {byte(), below(2) == 1, below(2) == 1},
                       static_cast<std::uint16_t>(below(65536)),
                       static_cast<std::uint32_t>(below(1ull << 32)),
                       meta(),
                       {}};
            fill_pcm(m.pcm);
            return m;
        }
        case 1: {
            PlaybackFrame m{static_cast<std::uint16_t>(below(65536)),
                            static_cast<std::uint32_t>(below(1ull << 32)),
                            byte(),
                            mode(),
                            static_cast<std::uint16_t>(below(65536)),
                            {}};
            fill_pcm(m.pcm);
            return m;
        }
        case 2:
            return MicMeta{byte(),
                           {byte(), below(2) == 1, below(2) == 1},
                           static_cast<std::uint16_t>(below(65536)),
                           static_cast<std::uint32_t>(below(1ull << 32)),
                           meta()};
        case 3:
            return RoomState{byte(), mode(), static_cast<std::uint16_t>(below(65536)),
                             static_cast<std::uint16_t>(below(65536))};
        case 4:
            // The three direct rng_() calls fill 64-bit fields over their full range.
            return ClockProbe{byte(),
                              below(2) == 1,
                              static_cast<std::uint16_t>(below(65536)),
                              rng_(),
                              rng_(),
                              rng_(),
                              byte(),
                              byte(),
                              byte(),
                              static_cast<std::int16_t>(below(65536) - 32768)};
        default:
            // Codes run from 1 to 3; 0 is not drawn.
            return ControlMessage{static_cast<ControlCode>(1 + below(3)), below(2) == 1};
    }
}

Welcome Mutator::welcome() {
    return Welcome{byte(),
                   byte(),
                   below(2) ? RoomMode::SingleAudio : RoomMode::SpeakerTiles,
                   static_cast<std::uint32_t>(below(1ull << 32)),
                   static_cast<std::uint32_t>(below(1ull << 32)),
                   static_cast<std::uint16_t>(below(65536)),
                   name(false)};
}

Bytes Mutator::mutate(Bytes input) {
    const auto edits = 1 + below(4);
    // Each edit works on the result of the one before, so the size is read anew each time.
    for (std::uint64_t e = 0; e < edits; ++e) {
        switch (below(6)) {
            case 0:
                // The empty check matters here and below: in below(0) the n - 1 wraps, and the
                // index could be any 64-bit number.
                if (!input.empty()) input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1:
                // The new byte can equal the old one, so a mutated input may come back unchanged.
                if (!input.empty()) input[below(input.size())] = byte();
                break;
            case 2:
                // The new size is below the old one, so this cuts at least one byte and may leave
                // nothing.
                if (!input.empty()) input.resize(below(input.size()));
                break;
            case 3:
                // The + 1 allows a position at the end, which also makes this work on an empty
                // input.
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)), byte());
                break;
            case 4:
                if (!input.empty())
                    input.erase(input.begin() + static_cast<std::ptrdiff_t>(below(input.size())));
                break;
            default: {
                const Bytes tail = random_bytes(8);
                input.insert(input.end(), tail.begin(), tail.end());
                break;
            }
        }
    }
    return input;
}

}  // namespace room_fuzz
