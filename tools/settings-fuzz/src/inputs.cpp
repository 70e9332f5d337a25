/*
 * Makes JSON-like texts, some well formed and some broken, for readers of settings and
 * preferences. next() chooses between extreme nesting, a text composed from known keys and values,
 * and an edited copy of a corpus entry. Composed texts grow through value(), which calls itself
 * for members and elements; mutated() uses it too, for insertions. Texts handed to remember() join
 * the corpus and feed later mutations, so a run depends on the seed and also on what the caller
 * gives back, and when.
 */
#include "inputs.hpp"

#include <array>
#include <string_view>

#include "records/prefs_json.hpp"
#include "session/settings.hpp"

namespace settings_fuzz {
namespace {

// Every key of the record at every level, so that generated objects often
// hit real fields, plus a few that are no key at all.
constexpr std::array<std::string_view, 52> kKeys{"version",
                                                 "inputDevice",
                                                 "outputDevice",
                                                 "allowFeedback",
                                                 "keepOutput",
                                                 "mode",
                                                 "custom",
                                                 "model",
                                                 "attenuationDb",
                                                 "layers",
                                                 "backgroundMuted",
                                                 "ducking",
                                                 "voice",
                                                 "echoCancellation",
                                                 "bufferFrames",
                                                 "autoMicLevel",
                                                 "room",
                                                 "noiseSuppression",
                                                 "voiceEnhancement",
                                                 "background",
                                                 "enabled",
                                                 "thresholdDb",
                                                 "depthDb",
                                                 "attackMs",
                                                 "releaseMs",
                                                 "holdMs",
                                                 "highPass",
                                                 "eq",
                                                 "compressor",
                                                 "outputGainDb",
                                                 "frequencyHz",
                                                 "lowFreqHz",
                                                 "lowGainDb",
                                                 "midFreqHz",
                                                 "midQ",
                                                 "midGainDb",
                                                 "highFreqHz",
                                                 "highGainDb",
                                                 "ratio",
                                                 "kneeDb",
                                                 "makeupDb",
                                                 "strength",
                                                 "source",
                                                 "volumeDb",
                                                 "muted",
                                                 "kind",
                                                 "color",
                                                 "path",
                                                 "role",
                                                 "displayName",
                                                 "Mode",
                                                 "x"};

// string_literal() puts these between quotes as they are, so each must be valid inside a JSON
// string. The last two are escapes for the reader to decode, the second a surrogate pair that
// makes one character.
constexpr std::array<std::string_view, 22> kWords{
    "original",    "cleanVoice",    "noiseAddition", "noiseReplacement",
    "voiceStudio", "custom",        "standard",      "lowLatency",
    "white",       "pink",          "brown",         "noise",
    "file",        "none",          "host",          "member",
    "singleAudio", "speakerTiles",  "CleanVoice",    "",
    "\\u00e9",     "\\ud83d\\ude00"};

// Bytes that matter to a JSON reader, for insertions.
constexpr std::string_view kSyntax = "{}[]:,\"\\ -+.eE0123456789tfnul\t\n\r/\x01\x7f\xc3\xa9\xff";

// Appends "key": to a JSON text.
void key(std::string& out, std::string_view name) {
    // The name is not escaped, which holds as long as kKeys has no quotes, backslashes or control
    // characters.
    out.push_back('"');
    out.append(name);
    out.append("\":");
}

}  // namespace

Inputs::Inputs(std::uint64_t seed) : random_(seed) {
    session::settings::Settings s;
    // The corpus must never be empty, since pick_corpus() takes a remainder by its size. This
    // first text holds the default settings.
    corpus_.push_back(*s.to_json());
    const session::settings::LayerSettings pink;
    s.layers.push_back(pink);
    session::settings::LayerSettings file;
    // The quote, the tab and the two-byte character make the writer handle escapes and text beyond
    // ASCII.
    file.source = session::settings::FileSource{"/music/r\"ain\t\xc3\xa9.ogg"};
    file.muted = true;
    s.layers.push_back(file);
    s.input_device = "Mic";
    s.buffer_frames = 256;
    s.room.last_host_address = "10.0.0.1:47600";
    corpus_.push_back(*s.to_json());
    // The same record as arrays, with values by position instead of by key; they follow the order
    // of the first ten entries of kKeys, from version to layers.
    corpus_.push_back(
        R"([1,null,"out",true,false,"custom",[true,true],"lowLatency",80,[[["file","/a"],-3,true]]])");
    corpus_.push_back(*prefs::to_file_text(prefs::AppPrefs{}));
    corpus_.push_back(
        R"({"previousDefaultInput":{"uid":"a","name":"b"},"lastOnMode":"off","shortcut":" ","quality":"eco"})");
    // Choices written as an object with one null member or as a pair, plus a key that is no field
    // holding nested arrays.
    corpus_.push_back(
        R"({"mode":{"original":null},"layers":[{"source":["noise",{"brown":null}]}],"x":[[[{}]]]})");
}

void Inputs::remember(std::string text) {
    // With at most 512 entries, this limit keeps the corpus within 32 MiB; the largest texts from
    // deep() would otherwise fill memory.
    if (text.size() > 64 * 1024) return;
    if (corpus_.size() < 512) {
        corpus_.push_back(std::move(text));
    } else {
        // A full corpus replaces a random entry, which may be one of the texts from the
        // constructor.
        corpus_[random_() % corpus_.size()] = std::move(text);
    }
}

// The reference points into corpus_, so it must not be kept across a call to remember().
const std::string& Inputs::pick_corpus() { return corpus_[random_() % corpus_.size()]; }

std::string Inputs::next() {
    // One text in 32 is deep; the rest split evenly between the other two kinds.
    if (random_() % 32 == 0) return deep();
    return random_() % 2 ? generated() : mutated();
}

// Closed and unclosed nesting around the limit and far beyond it, mixed
// arrays and objects, sometimes inside a settings member or a command line.
std::string Inputs::deep() {
    // The opening chosen below adds one or two levels of its own: 127 brackets inside layers make
    // 128 levels, as do 126 inside the command.
    constexpr std::size_t kDepths[] = {126, 127, 128, 129, 1000, 70'000, 1'000'000};
    const std::size_t depth = kDepths[random_() % std::size(kDepths)];
    const bool objects = random_() % 3 == 0;
    std::string out;
    switch (random_() % 3) {
        case 0:
            out = R"({"layers":)";
            break;
        case 1:
            out = R"({"cmd":"update_settings","args":{"settings":)";
            break;
        default:
            break;
    }
    // A level takes at most 6 bytes, 5 to open and 1 to close; the seventh covers the 0 and the
    // closers of the opening text.
    out.reserve(out.size() + depth * 7);
    // When objects is false the second draw is skipped, and all levels are arrays.
    for (std::size_t i = 0; i < depth; ++i) out += objects && random_() % 2 ? R"({"x":)" : "[";
    if (random_() % 2) return out;  // never closed
    out += "0";
    // Walks back over the openers and appends the matching closers, innermost first:
    // {"layers":[{"x":0 gains }]}. The start index is fixed before the first append, so closers
    // are not visited, and the test before the decrement stops the unsigned index at 0.
    for (std::size_t i = out.size(); i-- > 0;) {
        if (out[i] == '[') out.push_back(']');
        if (out[i] == '{') out.push_back('}');
    }
    return out;
}

std::string Inputs::number() {
    switch (random_() % 8) {
        case 0:
            // Covers the whole signed 64-bit range; the next case draws unsigned, so about half of
            // its values are too large for a signed one.
            return std::to_string(static_cast<std::int64_t>(random_()));
        case 1:
            return std::to_string(random_());
        case 2:
            // Exponents run from -400 to 399, past both ends of what a double can hold.
            return std::string("1e").append(std::to_string(static_cast<int>(random_() % 800) - 400));
        case 3:
            return "-0";
        case 4:
            // One more than the largest unsigned 32-bit number.
            return "4294967296";
        case 5:
            // Just above the largest finite float but well within a double, so it tests the
            // narrowing.
            return "3.4028235677973366e38";
        case 6:
            return "99999999999999999999999.5e-3";
        default:
            return std::to_string(static_cast<double>(random_() % 100000) / 7.0);
    }
}

std::string Inputs::string_literal() {
    std::string out = "\"";
    // Two literals in three are a known word, which gives a reader's name lookups a fair chance to
    // match.
    if (random_() % 3) {
        out.append(kWords[random_() % kWords.size()]);
        out.push_back('"');
        return out;
    }
    const std::size_t length = random_() % 12;
    // Raw bytes go in without escaping. A quote among them ends the string early, and control
    // bytes or broken UTF-8 make it invalid, so a text holding this literal may be refused.
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(random_() % 256));
    out.push_back('"');
    return out;
}

void Inputs::value(std::string& out, int depth) {
    // Beyond depth 6 only the scalar choices 0 to 5 remain, which ends the recursion: a container
    // at depth 6 can hold only scalars. Above that, one value in three is a container with 2.5
    // entries on average, so most texts stay small.
    const auto choice = random_() % (depth > 6 ? 6 : 9);
    switch (choice) {
        case 0:
            out += "null";
            return;
        case 1:
            out += random_() % 2 ? "true" : "false";
            return;
        case 2:
        case 3:
            out += number();
            return;
        case 4:
        case 5:
            out += string_literal();
            return;
        case 6:
        case 7: {
            out.push_back('{');
            const std::size_t members = random_() % 6;
            for (std::size_t i = 0; i < members; ++i) {
                if (i) out.push_back(',');
                // Keys are drawn independently, so one object can hold the same key twice.
                key(out, kKeys[random_() % kKeys.size()]);
                value(out, depth + 1);
            }
            out.push_back('}');
            return;
        }
        default: {
            out.push_back('[');
            const std::size_t elements = random_() % 6;
            for (std::size_t i = 0; i < elements; ++i) {
                if (i) out.push_back(',');
                value(out, depth + 1);
            }
            out.push_back(']');
        }
    }
}

std::string Inputs::generated() {
    std::string out;
    // One text in four may have any value at the top, even a bare number, where settings would
    // have an object.
    if (random_() % 4 == 0) {
        value(out, 0);
    } else {
        out.push_back('{');
        const std::size_t members = random_() % 10;
        for (std::size_t i = 0; i < members; ++i) {
            if (i) out.push_back(',');
            // Takes only the first 17 keys, version to room, which are those of the top level.
            // Keep them in front in kKeys, and change this number along with them.
            key(out, kKeys[random_() % 17]);
            // Starts at depth 1 because the object opened here is level 0.
            value(out, 1);
        }
        out.push_back('}');
    }
    return out;
}

std::string Inputs::mutated() {
    std::string text = pick_corpus();
    const std::size_t rounds = 1 + random_() % 4;
    for (std::size_t r = 0; r < rounds; ++r) {
        // Drawn anew each round, since edits change the length. It can equal the size, so
        // insertions may append; the cases that need an existing byte wrap it with a remainder, so
        // in a text of 10 bytes position 10 becomes 0.
        const std::size_t at = text.empty() ? 0 : random_() % (text.size() + 1);
        switch (random_() % 8) {
            case 0:  // flip a byte
                if (!text.empty()) text[at % text.size()] = static_cast<char>(random_() % 256);
                break;
            case 1:  // insert a syntax byte
                text.insert(at, 1, kSyntax[random_() % kSyntax.size()]);
                break;
            case 2:  // delete a run
                // Removes up to 15 bytes; erase stops at the end of the text by itself.
                if (!text.empty()) text.erase(at % text.size(), random_() % 16);
                break;
            case 3: {  // duplicate a run
                if (text.empty()) break;
                const std::size_t from = random_() % text.size();
                // substr makes a copy first, so inserting a text into itself does not disturb the
                // source.
                text.insert(at, text.substr(from, random_() % 64));
                break;
            }
            case 4: {  // splice from another text
                // This may pick the entry that text was copied from. The reference stays valid
                // because nothing changes the corpus before it is used.
                const std::string& other = pick_corpus();
                if (other.empty()) break;
                const std::size_t from = random_() % other.size();
                text.insert(at, other.substr(from, random_() % 128));
                break;
            }
            case 5: {  // deep nesting
                const std::size_t depth = random_() % 300;
                // Up to 299 openers of one kind, with no closers added.
                text.insert(at, std::string(depth, random_() % 2 ? '[' : '{'));
                break;
            }
            case 6: {  // a value
                std::string v;
                value(v, 0);
                text.insert(at, v);
                break;
            }
            default:  // truncate
                // Since at is no larger than the size, resize never pads; when the two are equal
                // the text stays whole.
                text.resize(at);
        }
    }
    return text;
}

}  // namespace settings_fuzz
