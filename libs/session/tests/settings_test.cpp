/*
 * Checks the defaults and the rules of the settings record apart from its JSON form. validate
 * returns the text of the first broken rule and changes nothing; clamp then repairs what it can.
 * One table holds single cases with their full messages, another runs the same probes over the
 * numeric fields listed with their bounds. Blank file paths are where the two methods part:
 * validate refuses them and clamp leaves them alone.
 */
#include "session/settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

using namespace session::settings;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(Settings, DefaultsMatchTheStoredForm) {
    const Settings s;
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.mode, ModeSetting::CleanVoice);
    EXPECT_EQ(s.custom, (CustomStages{true, false, false}));
    EXPECT_EQ(s.attenuation_db, 100.0f);
    EXPECT_TRUE(s.layers.empty());
    EXPECT_TRUE(s.auto_mic_level);
    // All optional fields start without a value, which is a different state from an empty string
    // such as the display name below.
    EXPECT_FALSE(s.input_device || s.output_device || s.buffer_frames || s.room.last_host_address ||
                 s.room.speaker_device);
    EXPECT_EQ(s.room.display_name, "");
    const LayerSettings layer;
    EXPECT_EQ(std::get<NoiseSource>(layer.source).color, NoiseColorSetting::Pink);
    EXPECT_EQ(layer.volume_db, -20.0f);
    EXPECT_FALSE(layer.muted);
    // The default record must pass its own rules, otherwise a fresh start would already hold
    // refused settings.
    EXPECT_TRUE(s.validate().has_value());
}

TEST(Settings, EnumerationsKeepTheirOrderAndSpelling) {
    // The numeric values are pinned as well as the names, so inserting or reordering a color fails
    // here.
    EXPECT_EQ(static_cast<int>(NoiseColorSetting::White), 0);
    EXPECT_EQ(static_cast<int>(NoiseColorSetting::Pink), 1);
    EXPECT_EQ(static_cast<int>(NoiseColorSetting::Brown), 2);
    EXPECT_EQ(parse_mode("noiseReplacement"), ModeSetting::NoiseReplacement);
    EXPECT_EQ(parse_mode("CleanVoice"), std::nullopt);  // case matters
    EXPECT_EQ(to_text(ModeSetting::VoiceStudio), "voiceStudio");
    EXPECT_EQ(to_text(Model::LowLatency), "lowLatency");
    EXPECT_EQ(parse_noise_color("brown"), NoiseColorSetting::Brown);
}

struct RangeCase {
    const char* name;
    // set puts the value under test into a fresh record and get reads the same field back after
    // clamp, so each case can reach any nested field.
    std::function<void(Settings&)> set;
    std::function<float(const Settings&)> get;
    float clamped;
    const char* text;  // validate's text before clamping; nullptr when it passes
};

class RangeRules : public testing::TestWithParam<RangeCase> {};

// Runs validate on the raw value first, then clamp, then validate again: whatever clamp produces
// must be acceptable to validate, or the two disagree about a bound.
TEST_P(RangeRules, ClampAndValidateAgree) {
    const auto& c = GetParam();
    Settings s;
    // Some cases index layers[0] and layers[3], so the layers have to exist before set runs.
    s.layers.resize(4);
    c.set(s);
    auto checked = s.validate();
    if (c.text) {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), c.text);
    } else {
        EXPECT_TRUE(checked.has_value()) << checked.error();
    }
    s.clamp();
    EXPECT_EQ(c.get(s), c.clamped);
    EXPECT_TRUE(s.validate().has_value());
}

// Infinity goes to the nearer bound, but NaN has no nearer bound and takes the field's default: a
// layer volume of NaN becomes -20, neither -60 nor 0. The bound 0.3 must pass exactly as a float,
// and the message prints it as 0.3. Layer indices in the messages count from 0, so the fourth
// layer is layers[3].
INSTANTIATE_TEST_SUITE_P(
    Fields, RangeRules,
    testing::Values(RangeCase{"attenuation_nan", [](Settings& s) { s.attenuation_db = kNaN; },
                              [](const Settings& s) { return s.attenuation_db; }, 100.0f,
                              "attenuationDb must be between 0 and 100 (got NaN)"},
                    RangeCase{"attenuation_zero", [](Settings& s) { s.attenuation_db = 0.0f; },
                              [](const Settings& s) { return s.attenuation_db; }, 0.0f, nullptr},
                    RangeCase{"release_inf", [](Settings& s) { s.ducking.release_ms = kInf; },
                              [](const Settings& s) { return s.ducking.release_ms; }, 2000.0f,
                              "ducking.releaseMs must be between 20 and 2000 (got inf)"},
                    RangeCase{"threshold_minus_inf", [](Settings& s) { s.ducking.threshold_db = -kInf; },
                              [](const Settings& s) { return s.ducking.threshold_db; }, -60.0f,
                              "ducking.thresholdDb must be between -60 and -10 (got -inf)"},
                    RangeCase{"mid_q_bound", [](Settings& s) { s.voice.eq.mid_q = 0.3f; },
                              [](const Settings& s) { return s.voice.eq.mid_q; }, 0.3f, nullptr},
                    RangeCase{"mid_q_low", [](Settings& s) { s.voice.eq.mid_q = 0.1f; },
                              [](const Settings& s) { return s.voice.eq.mid_q; }, 0.3f,
                              "voice.eq.midQ must be between 0.3 and 4 (got 0.1)"},
                    RangeCase{"ratio_high", [](Settings& s) { s.voice.compressor.ratio = 25.0f; },
                              [](const Settings& s) { return s.voice.compressor.ratio; }, 20.0f,
                              "voice.compressor.ratio must be between 1 and 20 (got 25)"},
                    RangeCase{"fourth_layer", [](Settings& s) { s.layers[3].volume_db = 5.0f; },
                              [](const Settings& s) { return s.layers[3].volume_db; }, 0.0f,
                              "layers[3].volumeDb must be between -60 and 0 (got 5)"},
                    RangeCase{"layer_nan", [](Settings& s) { s.layers[0].volume_db = kNaN; },
                              [](const Settings& s) { return s.layers[0].volume_db; }, -20.0f,
                              "layers[0].volumeDb must be between -60 and 0 (got NaN)"},
                    RangeCase{"first_of_two",
                              [](Settings& s) {
                                  // Two fields are out of range at once. validate reports only the
                                  // first in its own order, ducking before voice, while clamp has
                                  // to repair both, or the second validate in the test body would
                                  // still fail.
                                  s.ducking.depth_db = 50.0f;
                                  s.voice.eq.mid_q = 0.1f;
                              },
                              [](const Settings& s) { return s.ducking.depth_db; }, 40.0f,
                              "ducking.depthDb must be between 0 and 40 (got 50)"},
                    RangeCase{"makeup_fraction", [](Settings& s) { s.voice.compressor.makeup_db = 18.5f; },
                              [](const Settings& s) { return s.voice.compressor.makeup_db; }, 18.0f,
                              "voice.compressor.makeupDb must be between 0 and 18 (got 18.5)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every ranged number with its bounds (as validation writes them) and the
// value a NaN becomes.
struct FieldRange {
    // The field's name as the error text spells it, index included.
    const char* path;
    // Returns a reference so that one function serves both to store the probe and to read the
    // clamped result. A plain function pointer is enough because the lambdas in the table capture
    // nothing.
    float& (*field)(Settings&);
    float low, high, nan_default;
    // The bounds as they appear in the message, given as text so that the expected wording does
    // not depend on the number formatting under test.
    const char* low_text;
    const char* high_text;
};

class EveryRange : public testing::TestWithParam<FieldRange> {};

TEST_P(EveryRange, BoundsPassAndEverythingOutsideIsRefusedAndClamped) {
    const FieldRange& r = GetParam();
    struct Probe {
        float value;
        float clamped;
        const char* got;  // nullptr: inside the range
    };
    for (const Probe& p :
         {Probe{r.low, r.low, nullptr}, Probe{r.high, r.high, nullptr}, Probe{r.low - 1.0f, r.low, ""},
          Probe{r.high + 1.0f, r.high, ""}, Probe{-kInf, r.low, "-inf"}, Probe{kInf, r.high, "inf"},
          Probe{kNaN, r.nan_default, "NaN"}}) {
        Settings s;
        // The path layers[0].volumeDb needs a layer to refer to; the other fields are not affected
        // by it.
        s.layers.resize(1);
        r.field(s) = p.value;
        const auto checked = s.validate();
        EXPECT_EQ(checked.has_value(), p.got == nullptr) << r.path << " " << p.value;
        // An empty got means refused, but without comparing the message, because the printed
        // number would differ from field to field. Infinities and NaN print the same everywhere,
        // so there the full text is checked.
        if (p.got && *p.got) {
            EXPECT_EQ(checked.error(), fmt::format("{} must be between {} and {} (got {})", r.path,
                                                   r.low_text, r.high_text, p.got));
        }
        s.clamp();
        EXPECT_EQ(r.field(s), p.clamped) << r.path << " " << p.value;
    }
}

// Expands to two initializers, the path and the accessor, which fill the first two members of
// FieldRange. The explicit float& is needed: without it the lambda would return a copy and would
// not convert to the function pointer.
#define FIELD(path, member) path, [](Settings& s) -> float& { return s.member; }
// After the accessor come the low bound, the high bound and the NaN replacement, then the two
// bounds as text. The replacement is the field's default and can lie anywhere in the range: 100 is
// the upper bound for attenuationDb, while -45 lies inside -60 to -10.
INSTANTIATE_TEST_SUITE_P(
    Fields, EveryRange,
    testing::Values(
        FieldRange{FIELD("attenuationDb", attenuation_db), 0, 100, 100, "0", "100"},
        FieldRange{FIELD("layers[0].volumeDb", layers[0].volume_db), -60, 0, -20, "-60", "0"},
        FieldRange{FIELD("ducking.thresholdDb", ducking.threshold_db), -60, -10, -45, "-60", "-10"},
        FieldRange{FIELD("ducking.depthDb", ducking.depth_db), 0, 40, 12, "0", "40"},
        FieldRange{FIELD("ducking.attackMs", ducking.attack_ms), 1, 200, 40, "1", "200"},
        FieldRange{FIELD("ducking.releaseMs", ducking.release_ms), 20, 2000, 600, "20", "2000"},
        FieldRange{FIELD("ducking.holdMs", ducking.hold_ms), 0, 1000, 300, "0", "1000"},
        FieldRange{FIELD("echoCancellation.strength", echo_cancellation.strength), 0, 1, 0.5f, "0", "1"},
        FieldRange{FIELD("voice.outputGainDb", voice.output_gain_db), -18, 18, 0, "-18", "18"},
        FieldRange{FIELD("voice.highPass.frequencyHz", voice.high_pass.frequency_hz), 20, 400, 80, "20",
                   "400"},
        FieldRange{FIELD("voice.eq.lowFreqHz", voice.eq.low_freq_hz), 40, 400, 120, "40", "400"},
        FieldRange{FIELD("voice.eq.lowGainDb", voice.eq.low_gain_db), -12, 12, 0, "-12", "12"},
        FieldRange{FIELD("voice.eq.midFreqHz", voice.eq.mid_freq_hz), 200, 6000, 2500, "200", "6000"},
        FieldRange{FIELD("voice.eq.midQ", voice.eq.mid_q), 0.3f, 4, 1, "0.3", "4"},
        FieldRange{FIELD("voice.eq.midGainDb", voice.eq.mid_gain_db), -12, 12, 0, "-12", "12"},
        FieldRange{FIELD("voice.eq.highFreqHz", voice.eq.high_freq_hz), 2000, 16000, 8000, "2000", "16000"},
        FieldRange{FIELD("voice.eq.highGainDb", voice.eq.high_gain_db), -12, 12, 0, "-12", "12"},
        FieldRange{FIELD("voice.compressor.thresholdDb", voice.compressor.threshold_db), -60, 0, -24, "-60",
                   "0"},
        FieldRange{FIELD("voice.compressor.ratio", voice.compressor.ratio), 1, 20, 3, "1", "20"},
        FieldRange{FIELD("voice.compressor.attackMs", voice.compressor.attack_ms), 1, 100, 5, "1", "100"},
        FieldRange{FIELD("voice.compressor.releaseMs", voice.compressor.release_ms), 10, 1000, 120, "10",
                   "1000"},
        FieldRange{FIELD("voice.compressor.kneeDb", voice.compressor.knee_db), 0, 24, 6, "0", "24"},
        FieldRange{FIELD("voice.compressor.makeupDb", voice.compressor.makeup_db), 0, 18, 0, "0", "18"}),
    [](const auto& info) {
        // Test names allow only letters, digits and underscores, so layers[0].volumeDb becomes
        // layers_0__volumeDb.
        std::string name = info.param.path;
        for (char& c : name) {
            // isalnum is undefined for negative values, which a plain char may hold, hence the
            // cast.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });
#undef FIELD

TEST(Settings, ClampKeepsInRangeValuesBitForBit) {
    Settings s;
    // The next float above the bound. A clamp that rounded, or passed the number through text with
    // too few digits, would turn it into 0.3f and fail the exact comparison.
    s.voice.eq.mid_q = std::nextafter(0.3f, 1.0f);
    s.attenuation_db = 12.5f;
    s.clamp();
    EXPECT_EQ(s.voice.eq.mid_q, std::nextafter(0.3f, 1.0f));
    EXPECT_EQ(s.attenuation_db, 12.5f);
}

TEST(Settings, LayerListRules) {
    Settings s;
    s.layers.resize(9);
    s.layers[8].volume_db = -7.0f;
    EXPECT_EQ(s.validate().error(), "layers: at most 8 layers are allowed (got 9)");
    // The record now breaks two rules, the version and the number of layers, and the version has
    // to be reported first.
    s.version = 2;
    EXPECT_EQ(s.validate().error(), "version must be 1 (got 2)");
    s.version = 1;
    s.clamp();
    EXPECT_EQ(s.layers.size(), 8u);

    Settings files;
    // The second and third layers have a blank and an empty path. Both count as empty, and the
    // message names the first of them, index 1.
    files.layers = {LayerSettings{}, LayerSettings{FileSource{"  "}}, LayerSettings{FileSource{""}}};
    EXPECT_EQ(files.validate().error(), "layers[1].source.path must not be empty");
    files.clamp();
    // clamp does not touch the paths, not even to trim them, because no valid path can be derived
    // from a blank one. Such a record therefore stays invalid after clamp, and a caller that
    // relies on clamp alone has to expect that.
    EXPECT_EQ(std::get<FileSource>(files.layers[1].source).path, "  ");
    EXPECT_EQ(std::get<FileSource>(files.layers[2].source).path, "");
}

TEST(Settings, BufferFramesAndDeviceNames) {
    struct Case {
        std::optional<std::uint32_t> in, clamped;
        bool valid;
    };
    // No value is a valid choice and must stay none; clamp may not turn it into a number. Given
    // values go to the nearer bound, 32 to 64 and 4096 to 2048.
    for (const auto& c :
         {Case{32, 64, false}, Case{4096, 2048, false}, Case{std::nullopt, std::nullopt, true},
          Case{64, 64, true}, Case{2048, 2048, true}}) {
        Settings s;
        s.buffer_frames = c.in;
        EXPECT_EQ(s.validate().has_value(), c.valid);
        s.clamp();
        EXPECT_EQ(s.buffer_frames, c.clamped);
    }
    Settings s;
    s.buffer_frames = 4096;
    EXPECT_EQ(s.validate().error(), "bufferFrames must be null or between 64 and 2048 (got 4096)");

    Settings names;
    names.input_device = "  USB Mic \t";
    // U+3000 is the ideographic space, so trimming must know Unicode whitespace and not only
    // ASCII. Nothing is left of this name, and clamp stores none instead of an empty string.
    // validate lets blank input and output names pass, unlike room.speakerDevice.
    names.output_device = " \u3000 ";
    EXPECT_TRUE(names.validate().has_value());
    names.clamp();
    EXPECT_EQ(names.input_device, "USB Mic");
    EXPECT_EQ(names.output_device, std::nullopt);
}

// The room rules are reached through validate and clamp of the whole record, and their messages
// come through unchanged with the "room." prefix. A refused speaker is dropped, not replaced by
// another device.
TEST(Settings, RoomRulesRunInsideTheRecordRules) {
    Settings s;
    s.room.speaker_device = "VELLUMIX Speaker";
    EXPECT_EQ(s.validate().error(),
              "room.speakerDevice must be a real speaker or headphones, not a Vellumix device");
    s.clamp();
    EXPECT_EQ(s.room.speaker_device, std::nullopt);
    EXPECT_TRUE(s.validate().has_value());
}

TEST(NumberText, ShortestWithoutExponent) {
    EXPECT_EQ(number_text(100.0f), "100");
    EXPECT_EQ(number_text(-60.0f), "-60");
    EXPECT_EQ(number_text(0.3f), "0.3");
    EXPECT_EQ(number_text(12.5f), "12.5");
    EXPECT_EQ(number_text(1e-7f), "0.0000001");
    // The nearest float to 3e10 is 30000001024. The text has the shortest digits that identify the
    // float, here a single 3, and fills up with zeros instead of printing the exact value or an
    // exponent.
    EXPECT_EQ(number_text(3e10f), "30000000000");
    EXPECT_EQ(number_text(kNaN), "NaN");
    EXPECT_EQ(number_text(-kInf), "-inf");
}
