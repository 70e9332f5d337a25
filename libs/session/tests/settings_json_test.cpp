/*
 * Pins down how settings become JSON and come back. The writer is compared with exact text, and
 * the two readers, one for raw text and one for an already parsed value, are compared with
 * expected records or exact error texts. Faults from raw text carry a line and column, those from
 * a parsed value do not. The helpers record a failed expectation and still return something, so a
 * test runs on to its other checks.
 */
#include "session/settings_json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

using namespace session::settings;
using session::error::JsonError;

namespace {

// The settings file as this system writes it for the default record.
constexpr std::string_view kDefaultText = R"({
  "version": 1,
  "inputDevice": null,
  "outputDevice": null,
  "allowFeedback": false,
  "keepOutput": false,
  "mode": "cleanVoice",
  "custom": {
    "noiseSuppression": true,
    "voiceEnhancement": false,
    "background": false
  },
  "model": "standard",
  "attenuationDb": 100.0,
  "layers": [],
  "backgroundMuted": false,
  "ducking": {
    "enabled": false,
    "thresholdDb": -45.0,
    "depthDb": 12.0,
    "attackMs": 40.0,
    "releaseMs": 600.0,
    "holdMs": 300.0
  },
  "voice": {
    "highPass": {
      "enabled": true,
      "frequencyHz": 80.0
    },
    "eq": {
      "lowFreqHz": 120.0,
      "lowGainDb": 0.0,
      "midFreqHz": 2500.0,
      "midQ": 1.0,
      "midGainDb": 0.0,
      "highFreqHz": 8000.0,
      "highGainDb": 0.0
    },
    "compressor": {
      "enabled": false,
      "thresholdDb": -24.0,
      "ratio": 3.0,
      "attackMs": 5.0,
      "releaseMs": 120.0,
      "kneeDb": 6.0,
      "makeupDb": 0.0
    },
    "outputGainDb": 0.0
  },
  "echoCancellation": {
    "enabled": false,
    "strength": 0.5
  },
  "bufferFrames": null,
  "autoMicLevel": true,
  "room": {
    "role": "none",
    "mode": "singleAudio",
    "displayName": "",
    "lastHostAddress": null,
    "speakerDevice": null,
    "sampleRateHz": 16000
  }
})";

// For text that should be readable. On a fault it records the reader's message and hands back the
// default record, so the caller's own comparison still runs without touching an absent value.
Settings read(std::string_view text) {
    auto result = settings_from_text(text);
    EXPECT_TRUE(result.has_value()) << text << " -> " << (result ? "" : result.error().text());
    return result.value_or(Settings{});
}

// For text that should be refused. If it is read after all, the result is an empty string, which
// then also fails the comparison with the expected message.
std::string read_error(std::string_view text) {
    auto result = settings_from_text(text);
    EXPECT_FALSE(result.has_value()) << text;
    return result ? "" : result.error().text();
}

// The counterpart of read_error for a parsed value; its messages end without "at line ... column
// ...".
std::string value_error(const nlohmann::json& value) {
    auto result = settings_from_value(value);
    EXPECT_FALSE(result.has_value()) << value.dump();
    return result ? "" : result.error().text();
}

// Gives depth opening characters followed by as many closing ones: nested(3, '[', ']') is
// "[[[]]]".
std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

LayerSettings layer_of(LayerSource source, float volume_db, bool muted) {
    LayerSettings layer;
    layer.source = std::move(source);
    layer.volume_db = volume_db;
    layer.muted = muted;
    return layer;
}

}  // namespace

// Any change to key order, indentation or number form shows up here. The text holds 63 line feeds
// and none at its end, hence 64 lines; its 1276 bytes become 1277 with the line feed of the store.
// Reading and writing again must give the same bytes, not just an equal record.
TEST(SettingsText, DefaultRecordIsTheFixedSixtyFourLineFile) {
    const std::string text = *Settings{}.to_json();
    EXPECT_EQ(text, kDefaultText);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 64);
    EXPECT_EQ(text.size() + 1, 1277u);  // the store appends one line feed
    EXPECT_EQ(read(text), Settings{});
    EXPECT_EQ(*read(text).to_json(), text);
}

TEST(SettingsText, LayersAndTextsSurviveTheRoundTrip) {
    Settings s;
    // One string with every treatment the writer has to tell apart: the quotes, the tab and byte
    // 01 need escapes, while the UTF-8 letter, the slash and byte 7F go out as they are.
    s.input_device = "Mic \"Pro\"\t\xC3\xA9/\x01\x7F";
    s.layers.push_back(layer_of(NoiseSource{NoiseColorSetting::Brown}, -12.5f, true));
    s.layers.push_back(layer_of(FileSource{"/music/rain.ogg"}, 0.1f, false));
    s.buffer_frames = 256;
    s.room.last_host_address = "192.168.1.4:47600";
    const std::string text = *s.to_json();
    // The expected text is pieced together because a raw string would take \xC3 as four plain
    // characters; the bytes above ASCII and 7F need ordinary literals.
    EXPECT_NE(text.find(R"("inputDevice": "Mic \"Pro\"\t)"
                        "\xC3\xA9"
                        R"(/\u0001)"
                        "\x7F\""),
              std::string::npos);
    EXPECT_NE(text.find("  \"layers\": [\n    {\n      \"source\": {\n        \"kind\": \"noise\",\n"
                        "        \"color\": \"brown\"\n      },\n      \"volumeDb\": -12.5,\n"
                        "      \"muted\": true\n    },\n"),
              std::string::npos)
        << text;
    // 0.1f is not exactly 0.1. Widened to double it would print as 0.10000000149011612, so the
    // writer must use the shortest digits that identify the float.
    EXPECT_NE(text.find("\"volumeDb\": 0.1,"), std::string::npos);
    EXPECT_EQ(read(text), s);
    // The compact form has the same content without line breaks, and it must survive the other
    // path too: parsed by the JSON library first, then read as a value.
    EXPECT_EQ(settings_from_value(nlohmann::json::parse(to_compact_json(s))), s);
    EXPECT_EQ(to_compact_json(s).find_first_of("\n"), std::string::npos);
    EXPECT_NE(
        to_compact_json(s).find(R"(,"layers":[{"source":{"kind":"noise","color":"brown"},"volumeDb":-12.5,)"),
        std::string::npos);
}

TEST(SettingsText, NonFiniteNumbersAreWrittenNull) {
    Settings s;
    s.attenuation_db = std::numeric_limits<float>::quiet_NaN();
    s.ducking.depth_db = std::numeric_limits<float>::infinity();
    const std::string text = *s.to_json();
    EXPECT_NE(text.find("\"attenuationDb\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"depthDb\": null,"), std::string::npos);
    EXPECT_EQ(read_error(text), "invalid type: null, expected f32 at line 14 column 23");
}

TEST(SettingsText, LenientForms) {
    // An empty object and an empty array both mean the default record, since a record may be given
    // by keys or by position and what is left out keeps its default.
    EXPECT_EQ(read("{}"), Settings{});
    EXPECT_EQ(read(" [ ] \n"), Settings{});
    EXPECT_EQ(read(R"({"mode":"original"})").mode, ModeSetting::Original);
    EXPECT_EQ(read(R"({"mode":"original"})").custom, CustomStages{});
    EXPECT_EQ(read(R"({"attenuationDb":80})").attenuation_db, 80.0f);
    // 1e39 fits a double but not a float, so it narrows to infinity and is no fault. Compare the
    // out_of_range case of the fault table, where 1e400 is too large even for a double and is
    // refused. Going the other way, -1e-400 is too small for a double and simply becomes zero.
    EXPECT_EQ(read(R"({"attenuationDb":1e39})").attenuation_db, std::numeric_limits<float>::infinity());
    EXPECT_EQ(read(R"({"attenuationDb":-1e-400})").attenuation_db, 0.0f);
    EXPECT_EQ(read(R"({"attenuationDb":0.1})").attenuation_db, 0.1f);
    // An enumeration value may also be written as an object with one key, the variant name, and
    // null as its content.
    EXPECT_EQ(read(R"({"mode":{"custom":null}})").mode, ModeSetting::Custom);
    // An empty name and null stay distinct when read: the first is a present but empty string, the
    // second is no name at all.
    EXPECT_EQ(read(R"({"inputDevice":""})").input_device, "");
    EXPECT_EQ(read(R"({"inputDevice":null})").input_device, std::nullopt);
    EXPECT_EQ(read(R"({"inputDevice":"\u00e9\ud83d\ude00\/"})").input_device, "\xC3\xA9\xF0\x9F\x98\x80/");
    // An unknown key is skipped together with its whole value, whatever types are nested in it,
    // and the keys after it still count.
    EXPECT_EQ(read(R"({"x":{"y":[1,-2.5e3,"z",true,null,{}]},"mode":"original"})").mode,
              ModeSetting::Original);
    // The same key in two different records is no repetition.
    EXPECT_EQ(read(R"({"mode":"custom","room":{"mode":"speakerTiles"}})").room.mode,
              session::room_settings::RoomModeSetting::SpeakerTiles);
    // Nested records keep their own defaults for what they lack.
    const Settings partial = read(R"({"voice":{"eq":{"lowFreqHz":200}}})");
    // Only one equalizer field differs from the defaults; its neighbours in the same record must
    // not fall to zero.
    Settings want;
    want.voice.eq.low_freq_hz = 200.0f;
    EXPECT_EQ(partial, want);
    // Positional records: values in declaration order, the rest defaults.
    const Settings positional = read(R"([7, "in", null, true, false, "voiceStudio", [false, true]])");
    // Version 7 is kept as read although validate accepts only 1: reading checks form and type,
    // and the rules are applied separately. The inner array fills the first two custom stages and
    // leaves the third at its default.
    EXPECT_EQ(positional.version, 7u);
    EXPECT_EQ(positional.input_device, "in");
    EXPECT_TRUE(positional.allow_feedback);
    EXPECT_EQ(positional.mode, ModeSetting::VoiceStudio);
    EXPECT_EQ(positional.custom, (CustomStages{false, true, false}));
}

TEST(SettingsText, LayerSources) {
    // Wraps the text of one layer into a whole document and returns the layer read from it. If the
    // read failed and the list is empty, a default layer comes back, so front() is not called on
    // an empty list.
    const auto layer = [](std::string_view text) {
        const Settings s = read(std::string(R"({"layers":[)") + std::string(text) + "]}");
        return s.layers.empty() ? LayerSettings{} : s.layers.front();
    };
    EXPECT_EQ(layer(R"({"volumeDb":-7})"), layer_of(NoiseSource{NoiseColorSetting::Pink}, -7.0f, false));
    // The path belongs to the other kind of source, so here it is ignored like an unknown key.
    EXPECT_EQ(layer(R"({"source":{"kind":"noise","color":"brown","path":"x"}})").source,
              LayerSource{NoiseSource{NoiseColorSetting::Brown}});
    // The tag comes after the field it governs. The reader cannot interpret color until it knows
    // the kind, so it has to set fields aside until the whole source has been seen.
    EXPECT_EQ(layer(R"({"source":{"color":"white","kind":"noise"}})").source,
              LayerSource{NoiseSource{NoiseColorSetting::White}});
    EXPECT_EQ(layer(R"({"source":{"kind":"noise","color":{"white":null}}})").source,
              LayerSource{NoiseSource{NoiseColorSetting::White}});
    // In the array form the first element is the kind and the rest are the fields of that kind.
    EXPECT_EQ(layer(R"({"source":["file","/a.wav"]})").source, LayerSource{FileSource{"/a.wav"}});
    EXPECT_EQ(layer(R"([["noise","brown"],-3,true])"),
              layer_of(NoiseSource{NoiseColorSetting::Brown}, -3.0f, true));
}

struct FaultCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    const char* text;
    const char* error;
};

class SettingsTextFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SettingsTextFault, GivesTheTextAndPosition) {
    EXPECT_EQ(read_error(GetParam().text), GetParam().error);
}

// Columns count from 1 and point at the last byte the reader had taken. In {"version":-1} that is
// the digit in column 13. A repeated key is reported at its own closing quote, before its value is
// looked at, so colour_twice names the duplicate and not the unknown "red". A field that was left
// out is noticed only at the closing brace, column 34 in source_path_only. Empty input has column
// 0. The text -0 is read as the floating point value -0.0, which is why u32 refuses it.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsTextFault,
    testing::Values(
        FaultCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        FaultCase{"not_a_record", "5",
                  "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
        FaultCase{"string_record", "\"a\\\"b\"",
                  "invalid type: string \"a\\\"b\", expected struct Settings at line 1 column 6"},
        FaultCase{"second_value", "{} {}", "trailing characters at line 1 column 4"},
        FaultCase{"float_u32", "{\"room\":{\"sampleRateHz\":16000.0}}",
                  "invalid type: floating point `16000.0`, expected u32 at line 1 column 31"},
        FaultCase{"negative_u32", "{\"version\":-1}",
                  "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        FaultCase{"big_u32", "{\"version\":4294967296}",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        FaultCase{"minus_zero_u32", "{\"version\":-0}",
                  "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
        FaultCase{"mode_case", "{\n  \"mode\": \"CleanVoice\"}",
                  "unknown variant `CleanVoice`, expected one of `original`, `cleanVoice`, `noiseAddition`, "
                  "`noiseReplacement`, `voiceStudio`, `custom` at line 2 column 22"},
        FaultCase{"mode_number", "{\"mode\":1}", "expected value at line 1 column 9"},
        FaultCase{"model_unknown", "{\"model\":\"big\"}",
                  "unknown variant `big`, expected `standard` or `lowLatency` at line 1 column 14"},
        FaultCase{"mode_twice", "{\"mode\":\"original\",\"mode\":\"original\"}",
                  "duplicate field `mode` at line 1 column 25"},
        FaultCase{"bool_type", "{\"allowFeedback\":1}",
                  "invalid type: integer `1`, expected a boolean at line 1 column 18"},
        FaultCase{"layers_map", "{\"layers\":{}}",
                  "invalid type: map, expected a sequence at line 1 column 10"},
        FaultCase{"layer_string", "{\"layers\":[\"x\"]}",
                  "invalid type: string \"x\", expected struct LayerSettings at line 1 column 14"},
        FaultCase{"source_path_only", "{\"layers\":[{\"source\":{\"path\":\"/a\"}}]}",
                  "missing field `kind` at line 1 column 34"},
        FaultCase{"source_file_no_path", "{\"layers\":[{\"source\":{\"kind\":\"file\"}}]}",
                  "missing field `path` at line 1 column 36"},
        FaultCase{"source_string", "{\"layers\":[{\"source\":\"noise\"}]}",
                  "invalid type: string \"noise\", expected internally tagged enum LayerSource at line 1 "
                  "column 28"},
        FaultCase{"source_kind_unknown", "{\"layers\":[{\"source\":{\"kind\":\"tone\"}}]}",
                  "unknown variant `tone`, expected `noise` or `file` at line 1 column 35"},
        FaultCase{"source_kind_number", "{\"layers\":[{\"source\":{\"kind\":3}}]}",
                  "invalid type: integer `3`, expected variant identifier at line 1 column 30"},
        FaultCase{"source_kind_twice", "{\"layers\":[{\"source\":{\"kind\":\"noise\",\"kind\":\"noise\"}}]}",
                  "duplicate field `kind` at line 1 column 43"},
        FaultCase{"colour_twice",
                  "{\"layers\":[{\"source\":{\"kind\":\"noise\",\"color\":\"pink\",\"color\":\"red\"}}]}",
                  "duplicate field `color` at line 1 column 66"},
        FaultCase{"colour_unknown", "{\"layers\":[{\"source\":{\"kind\":\"noise\",\"color\":\"red\"}}]}",
                  "unknown variant `red`, expected one of `white`, `pink`, `brown` at line 1 column 51"},
        FaultCase{"colour_map", "{\"layers\":[{\"source\":{\"kind\":\"noise\",\"color\":{}}}]}",
                  "invalid value: map, expected map with a single key at line 1 column 48"},
        FaultCase{"colour_number", "{\"layers\":[{\"source\":{\"kind\":\"noise\",\"color\":2}}]}",
                  "invalid type: integer `2`, expected string or map at line 1 column 47"},
        FaultCase{"path_number", "{\"layers\":[{\"source\":{\"kind\":\"file\",\"path\":2}}]}",
                  "invalid type: integer `2`, expected a string at line 1 column 45"},
        FaultCase{
            "source_array_short", "{\"layers\":[{\"source\":[\"file\"]}]}",
            "invalid length 0, expected struct variant LayerSource::File with 1 element at line 1 column 29"},
        FaultCase{"record_array_long", "{\"custom\":[true,true,true,true]}",
                  "trailing characters at line 1 column 27"},
        FaultCase{"unknown_malformed", "{\"x\":[1,}", "expected value at line 1 column 9"},
        FaultCase{"unknown_trailing_comma", "{\"x\":[1,]}", "trailing comma at line 1 column 9"},
        FaultCase{"eof_object", "{\"mode\":\"original\"", "EOF while parsing an object at line 1 column 18"},
        FaultCase{"eof_list", "{\"layers\":[", "EOF while parsing a list at line 1 column 11"},
        FaultCase{"eof_string", "{\"inputDevice\":\"ab", "EOF while parsing a string at line 1 column 18"},
        FaultCase{"colon", "{\"mode\" \"original\"}", "expected `:` at line 1 column 9"},
        FaultCase{"comma_brace", "{\"mode\":\"original\" 1}", "expected `,` or `}` at line 1 column 20"},
        FaultCase{"comma_bracket", "{\"layers\":[{} {}]}", "expected `,` or `]` at line 1 column 15"},
        FaultCase{"ident", "{\"keepOutput\":tru}", "expected ident at line 1 column 18"},
        FaultCase{"escape", "{\"inputDevice\":\"\\x\"}", "invalid escape at line 1 column 18"},
        FaultCase{"number", "{\"attenuationDb\":-x}", "invalid number at line 1 column 19"},
        FaultCase{"leading_zero", "{\"attenuationDb\":01}", "invalid number at line 1 column 19"},
        FaultCase{"out_of_range", "{\"attenuationDb\":1e400}", "number out of range at line 1 column 22"},
        FaultCase{"control", "{\"inputDevice\":\"a\tb\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        FaultCase{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        FaultCase{"lone_low_surrogate", "{\"inputDevice\":\"\\udc00\"}",
                  "lone leading surrogate in hex escape at line 1 column 22"},
        FaultCase{"unpaired_high_surrogate", "{\"inputDevice\":\"\\ud800x\"}",
                  "unexpected end of hex escape at line 1 column 23"},
        FaultCase{"short_hex", "{\"inputDevice\":\"\\u00", "EOF while parsing a string at line 1 column 20"},
        FaultCase{"bad_utf8", "{\"inputDevice\":\"\xC3\x28\"}",
                  "invalid unicode code point at line 1 column 17"},
        FaultCase{"trailing_comma", "{\"mode\":\"original\",}", "trailing comma at line 1 column 20"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsText, TheRecursionLimitCountsTheDocument) {
    // The 127th nested array still reads, the 128th does not; a record's
    // layer source nests its set-aside values under the same count.
    const std::string prefix = R"({"layers":[{"source":{"kind":"noise","color":"pink","x":)";
    // The prefix already has four containers open: the record, the list, the layer and the source.
    // 127 - 4 = 123 more arrays reach the limit exactly.
    EXPECT_TRUE(settings_from_text(prefix + nested(127 - 4, '[', ']') + "}}]}").has_value());
    // One array more is refused at its opening bracket, the 124th after the prefix, hence the
    // column.
    EXPECT_EQ(read_error(prefix + nested(128 - 4, '[', ']') + "}}]}"),
              fmt::format("recursion limit exceeded at line 1 column {}", prefix.size() + 124));
    std::string objects;
    // Objects count like arrays. Each level is five bytes long, so the 124th brace lies after 123
    // full levels: 5 * 123 + 1 bytes past the prefix.
    for (int i = 0; i < 124; ++i) objects += "{\"a\":";
    EXPECT_EQ(read_error(prefix + objects + "1" + std::string(124, '}') + "}}]}"),
              fmt::format("recursion limit exceeded at line 1 column {}", prefix.size() + 5 * 123 + 1));
}

TEST(SettingsText, UnknownValuesOfAnyDepthAreSkipped) {
    // Far beyond the recursion limit, which does not apply to a value skipped at the top level. A
    // skipper that called itself once per level would probably run out of stack here, so keep it
    // iterative when changing it.
    const std::size_t depth = 1'000'000;
    EXPECT_EQ(read("{\"x\":" + nested(depth, '[', ']') + ",\"mode\":\"original\"}").mode,
              ModeSetting::Original);
    std::string objects = "{\"x\":";
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(depth, '}') + "}";
    EXPECT_EQ(read(objects), Settings{});
    // Skipping still checks the syntax. The opening {"x": takes five bytes and the brackets take
    // depth, so the wrong brace stands in column depth + 6.
    EXPECT_EQ(read_error("{\"x\":" + std::string(depth, '[') + "}"),
              fmt::format("expected value at line 1 column {}", depth + 6));
}

// Imitates a file whose end was lost at any possible byte. A shortened file must not pass for a
// complete one with other settings.
TEST(SettingsText, EveryTruncationOfTheDefaultFileFailsOrReadsTheSame) {
    Settings with_layer;
    with_layer.layers.push_back(layer_of(FileSource{"/a b.wav"}, -3.0f, false));
    for (const Settings& s : {Settings{}, with_layer}) {
        const std::string text = *s.to_json() + "\n";
        // The longest prefix lacks just the final line feed, so it is still a complete document
        // and has to give the same record. Shorter ones must fail, and with a position.
        for (std::size_t length = 0; length < text.size(); ++length) {
            const auto result = settings_from_text(std::string_view(text).substr(0, length));
            if (result) {
                EXPECT_EQ(*result, s) << length;
            } else {
                EXPECT_TRUE(result.error().position.has_value()) << length;
            }
        }
    }
}

TEST(SettingsValue, ReadsLikeTheTextWithoutPositions) {
    EXPECT_EQ(settings_from_value(nlohmann::json::parse(kDefaultText)), Settings{});
    EXPECT_EQ(settings_from_value(nlohmann::json::object()), Settings{});
    // Keys in byte order: "attenuationDb" comes before "mode".
    EXPECT_EQ(value_error({{"mode", "x"}, {"attenuationDb", "y"}}),
              "invalid type: string \"y\", expected f32");
    // The text reader answers a number here with "expected value" instead; the two readers share
    // most rules but not each wording.
    EXPECT_EQ(value_error({{"mode", 1}}), "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(value_error({{"room", {{"sampleRateHz", 16000.0}}}}),
              "invalid type: floating point `16000.0`, expected u32");
    EXPECT_EQ(value_error({{"version", -1}}), "invalid value: integer `-1`, expected u32");
    // The extra pair of braces makes the one-element list around the layer object.
    EXPECT_EQ(value_error({{"layers", {{{"source", {{"path", "/a"}}}}}}}), "missing field `kind`");
    EXPECT_EQ(value_error(nlohmann::json::parse(
                  R"({"layers":[{"source":{"kind":"noise","color":{"a":null,"b":null}}}]})")),
              "invalid value: map, expected map with a single key");
    // A positional document with one value more than the record has.
    auto positional = nlohmann::json::array();
    // The plain json type sorts its keys, which would put attenuationDb in the place of version.
    // ordered_json keeps the order of the text, and that is the declaration order a positional
    // record needs.
    const auto in_order = nlohmann::ordered_json::parse(kDefaultText);
    for (const auto& [key, value] : in_order.items()) {
        // Printing and parsing again turns each ordered value into the plain json type that the
        // reader takes. Inner records stay objects, so both forms are mixed in one document.
        positional.push_back(nlohmann::json::parse(value.dump()));
    }
    EXPECT_EQ(settings_from_value(positional), Settings{});
    // Too few values are filled with defaults, but one too many is a fault.
    positional.push_back(5);
    EXPECT_EQ(value_error(positional), "trailing characters");
    const auto s =
        settings_from_value(nlohmann::json::parse(R"({"mode":{"voiceStudio":null},"attenuationDb":3,
        "layers":[{"source":{"path":"/x","kind":"file"},"muted":true}]})"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->mode, ModeSetting::VoiceStudio);
    // An integer is accepted for a float field, and the layer below gets its default volume of -20
    // because only source and muted are given.
    EXPECT_EQ(s->attenuation_db, 3.0f);
    EXPECT_EQ(s->layers.at(0), layer_of(FileSource{"/x"}, -20.0f, true));
}
