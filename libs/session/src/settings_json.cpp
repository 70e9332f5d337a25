// Entry points of the settings reader, and the writer of the file text and
// of the compact text for the web page.
#include "session/settings_json.hpp"

#include <nlohmann/json.hpp>

#include "json_fault.hpp"
#include "json_text_input.hpp"
#include "json_value_input.hpp"
#include "settings_fields.hpp"

namespace session::settings {
namespace {

using json_detail::JsonFault;

// The message is moved out of the fault, so the fault must not be used for its text afterwards;
// the position is passed on unchanged.
error::JsonError to_error(JsonFault&& fault) {
    return error::JsonError{std::move(fault.message), fault.position};
}

// Writes JSON tokens, either pretty (a line per member, two spaces per
// level) or compact (no white space at all).
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    // The level rises before anything inside is written, so the members are indented one step
    // deeper than the bracket's own line. Setting first_ keeps the comma away from the first of
    // them.
    void open(char bracket) {
        out_.push_back(bracket);
        ++level_;
        first_ = true;
    }
    // The level drops first, so that the closing bracket lines up with the line that opened it. If
    // first_ is still true, nothing was written since open, and an empty list comes out as [].
    void close(char bracket) {
        --level_;
        if (!first_) new_line();  // an empty container closes on its own line
        out_.push_back(bracket);
        // A closed container is itself an item of the one around it, so the next item there needs
        // a comma. This is why one flag is enough and no stack of flags is kept.
        first_ = false;
    }
    // Starts an item of a list, or a member by way of key. The outermost bracket is written
    // without it, so the text does not begin with a line break.
    void element() {
        if (!first_) out_.push_back(',');
        new_line();
        first_ = false;
    }
    // A value must follow directly, by one of the value calls or by open. Calling element in
    // between would put a comma after the colon.
    void key(std::string_view name) {
        element();
        string(name);
        out_ += pretty_ ? ": " : ":";
    }

    // Escapes quotes, backslashes and control characters; other bytes pass unchanged. UTF-8
    // sequences therefore stay as they are, and text that is not valid UTF-8 would be passed on
    // just the same.
    void string(std::string_view text) {
        out_.push_back('"');
        for (const char ch : text) {
            // Where char is signed, a byte such as 0xC3 is negative and would pass the test for
            // values below 0x20, so the comparison is made on the unsigned value.
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    // JSON allows no raw character below 0x20. The byte 0x1f gives the digits
                    // kHex[1] and kHex[15], so the escape ends in 001f.
                    if (c < 0x20) {
                        static constexpr char kHex[] = "0123456789abcdef";
                        out_ += "\\u00";
                        out_.push_back(kHex[c >> 4]);
                        out_.push_back(kHex[c & 0xF]);
                    } else {
                        out_.push_back(ch);
                    }
            }
        }
        out_.push_back('"');
    }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    // JSON has no spelling for NaN or infinity, so such a value is written as null and the text
    // stays well formed.
    void number(float value) { out_ += std::isfinite(value) ? json_detail::float_text(value) : "null"; }
    void number(std::uint32_t value) { out_ += std::to_string(value); }
    void null() { out_ += "null"; }
    // An unset value still keeps its key and is written as null, which read_optional_string turns
    // back into nullopt.
    void optional(const std::optional<std::string>& value) { value ? string(*value) : null(); }
    void optional(const std::optional<std::uint32_t>& value) { value ? number(*value) : null(); }

    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(out_); }

private:
    void new_line() {
        if (!pretty_) return;
        out_.push_back('\n');
        // Level 2 gives four spaces.
        out_.append(2 * level_, ' ');
    }

    bool pretty_;
    std::size_t level_ = 0;
    // True while nothing has been written in the container that is open now.
    bool first_ = true;
    std::string out_;
};

// The branch is chosen by the exact type, without conversions. A double would match none of the
// tests and reach the optional overload for whole numbers, losing its fraction, so a new number
// type needs its own branch.
template <typename T>
void member(Writer& w, std::string_view key, const T& value) {
    w.key(key);
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, std::uint32_t>) {
        w.number(value);
    } else {
        w.optional(value);
    }
}

// A layer is a list item without a key, so it calls element itself before it opens its brace.
void write_layer(Writer& w, const LayerSettings& layer) {
    w.element();
    w.open('{');
    w.key("source");
    w.open('{');
    if (const auto* noise = std::get_if<NoiseSource>(&layer.source)) {
        member(w, "kind", std::string_view("noise"));
        member(w, "color", to_text(noise->color));
    } else {
        // Whatever is not noise is taken to be a file, and std::get throws for another
        // alternative. A third kind of source needs a branch here.
        member(w, "kind", std::string_view("file"));
        member(w, "path", std::get<FileSource>(layer.source).path);
    }
    w.close('}');
    member(w, "volumeDb", layer.volume_db);
    member(w, "muted", layer.muted);
    w.close('}');
}

// Each record is written in the order of its key table in the reader. Each open needs its close,
// since the level and the commas depend on the pairs.
std::string write(const Settings& s, bool pretty) {
    Writer w(pretty);
    w.open('{');
    member(w, "version", s.version);
    member(w, "inputDevice", s.input_device);
    member(w, "outputDevice", s.output_device);
    member(w, "allowFeedback", s.allow_feedback);
    member(w, "keepOutput", s.keep_output);
    member(w, "mode", to_text(s.mode));
    // A nested record is a key followed at once by open, so the brace stands right after the
    // colon.
    w.key("custom");
    w.open('{');
    member(w, "noiseSuppression", s.custom.noise_suppression);
    member(w, "voiceEnhancement", s.custom.voice_enhancement);
    member(w, "background", s.custom.background);
    w.close('}');
    member(w, "model", to_text(s.model));
    member(w, "attenuationDb", s.attenuation_db);
    w.key("layers");
    w.open('[');
    for (const auto& layer : s.layers) write_layer(w, layer);
    w.close(']');
    member(w, "backgroundMuted", s.background_muted);
    const auto& d = s.ducking;
    w.key("ducking");
    w.open('{');
    member(w, "enabled", d.enabled);
    member(w, "thresholdDb", d.threshold_db);
    member(w, "depthDb", d.depth_db);
    member(w, "attackMs", d.attack_ms);
    member(w, "releaseMs", d.release_ms);
    member(w, "holdMs", d.hold_ms);
    w.close('}');
    const auto& v = s.voice;
    w.key("voice");
    w.open('{');
    w.key("highPass");
    w.open('{');
    member(w, "enabled", v.high_pass.enabled);
    member(w, "frequencyHz", v.high_pass.frequency_hz);
    w.close('}');
    w.key("eq");
    w.open('{');
    member(w, "lowFreqHz", v.eq.low_freq_hz);
    member(w, "lowGainDb", v.eq.low_gain_db);
    member(w, "midFreqHz", v.eq.mid_freq_hz);
    member(w, "midQ", v.eq.mid_q);
    member(w, "midGainDb", v.eq.mid_gain_db);
    member(w, "highFreqHz", v.eq.high_freq_hz);
    member(w, "highGainDb", v.eq.high_gain_db);
    w.close('}');
    const auto& c = v.compressor;
    w.key("compressor");
    w.open('{');
    member(w, "enabled", c.enabled);
    member(w, "thresholdDb", c.threshold_db);
    member(w, "ratio", c.ratio);
    member(w, "attackMs", c.attack_ms);
    member(w, "releaseMs", c.release_ms);
    member(w, "kneeDb", c.knee_db);
    member(w, "makeupDb", c.makeup_db);
    w.close('}');
    member(w, "outputGainDb", v.output_gain_db);
    w.close('}');
    w.key("echoCancellation");
    w.open('{');
    member(w, "enabled", s.echo_cancellation.enabled);
    member(w, "strength", s.echo_cancellation.strength);
    w.close('}');
    member(w, "bufferFrames", s.buffer_frames);
    member(w, "autoMicLevel", s.auto_mic_level);
    const auto& r = s.room;
    w.key("room");
    w.open('{');
    member(w, "role", room_settings::to_text(r.role));
    member(w, "mode", room_settings::to_text(r.mode));
    member(w, "displayName", r.display_name);
    member(w, "lastHostAddress", r.last_host_address);
    member(w, "speakerDevice", r.speaker_device);
    member(w, "sampleRateHz", r.sample_rate_hz);
    w.close('}');
    // This closes the outermost object, after the room, and brings the level back to 0.
    w.close('}');
    return w.take();
}

}  // namespace

// Nothing in write reports an error, so the result holds a text even when a number is not finite.
std::expected<std::string, error::SessionError> Settings::to_json() const { return write(*this, true); }

std::string to_compact_json(const Settings& settings) { return write(settings, false); }

// The reader reports trouble by throwing JsonFault, which is turned into a returned error here.
// Other exceptions, such as a failed allocation, pass through. The version is not checked and
// nothing is clamped at this stage.
std::expected<Settings, error::JsonError> settings_from_text(std::string_view text) {
    try {
        json_detail::TextIn in(text);
        Settings settings;
        json_detail::read_settings(in, settings);
        // The finish step belongs to the text input alone and comes after the whole record is
        // read; a parsed value has no text left over.
        in.finish();
        return settings;
    } catch (JsonFault& fault) {
        return std::unexpected(to_error(std::move(fault)));
    }
}

// Follows the same record rules as the text reader, so both accept the same keys and orders. The
// caller has to check the version and clamp, as load_settings does for files.
std::expected<Settings, error::JsonError> settings_from_value(const nlohmann::json& value) {
    try {
        json_detail::ValueIn in(value);
        Settings settings;
        json_detail::read_settings(in, settings);
        return settings;
    } catch (JsonFault& fault) {
        return std::unexpected(to_error(std::move(fault)));
    }
}

}  // namespace session::settings
