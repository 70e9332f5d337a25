// The record rules of the settings reader, written once for both inputs
// (TextIn over text, ValueIn over a parsed value): which keys each record
// has, in declaration order, and how each field's value is read. Every
// record also reads from an array of its values in that order.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json_text_input.hpp"
#include "json_words.hpp"
#include "session/settings.hpp"

namespace session::json_detail {

// Both input forms end in the same callback, which receives a field's index and the input to read
// its value from. The index is the place of the key in keys, so a record's key table and its
// callback must change together. A key put in the middle shifts the later indexes, and it also
// moves the later values of the array form.
template <typename In, std::size_t N, typename F>
void read_record(In& in, std::string_view expected, const std::array<std::string_view, N>& keys,
                 F&& read_field) {
    if (in.open_record(expected) == RecordForm::Object) {
        // Here the names decide which index the callback gets, while the positional form below
        // passes only the count N, so there the place of a value alone says what it is.
        in.fields(std::span<const std::string_view>(keys), read_field);
    } else {
        in.positional(N, read_field);
    }
}

// The null test comes first and yields nullopt; whatever is not null must then read as a string.
// An empty string stays a present value and does not turn into nullopt.
template <typename In>
std::optional<std::string> read_optional_string(In& in) {
    if (in.take_null()) return std::nullopt;
    return in.read_string();
}

// A zero is a present value here; null alone gives nullopt.
template <typename In>
std::optional<std::uint32_t> read_optional_u32(In& in) {
    if (in.take_null()) return std::nullopt;
    return in.read_u32();
}

// The number from the input is cast straight to E with no lookup. The word table must therefore
// list its words in the order of the enumerators, counted from 0: the word at index 1 becomes the
// enumerator with value 1.
template <typename E, typename In, std::size_t N>
E read_enum(In& in, const std::array<std::string_view, N>& words) {
    return static_cast<E>(in.read_enum(std::span<const std::string_view>(words)));
}

template <typename In>
void read_custom(In& in, settings::CustomStages& c) {
    static constexpr std::array<std::string_view, 3> kKeys{"noiseSuppression", "voiceEnhancement",
                                                           "background"};
    read_record(in, "struct CustomStages", kKeys, [&](std::size_t i, In& v) {
        // The pointers stand in the order of kKeys, so index 1 reaches voice_enhancement. All
        // three are bool, so two swapped entries would still compile and quietly exchange
        // settings.
        bool* fields[] = {&c.noise_suppression, &c.voice_enhancement, &c.background};
        *fields[i] = v.read_bool();
    });
}

template <typename In>
void read_ducking(In& in, settings::DuckingSettings& d) {
    static constexpr std::array<std::string_view, 6> kKeys{"enabled",  "thresholdDb", "depthDb",
                                                           "attackMs", "releaseMs",   "holdMs"};
    read_record(in, "struct DuckingSettings", kKeys, [&](std::size_t i, In& v) {
        // The one bool is handled first, because the pointer table below can hold only float
        // fields.
        if (i == 0) {
            d.enabled = v.read_bool();
            return;
        }
        // The table leaves out enabled, so it lies one place behind kKeys: holdMs has index 5 and
        // lands in fields[4]. A second field that is not a float would need its own branch and a
        // new offset.
        float* fields[] = {&d.threshold_db, &d.depth_db, &d.attack_ms, &d.release_ms, &d.hold_ms};
        *fields[i - 1] = v.read_f32();
    });
}

template <typename In>
void read_high_pass(In& in, settings::HighPassDto& h) {
    static constexpr std::array<std::string_view, 2> kKeys{"enabled", "frequencyHz"};
    read_record(in, "struct HighPassDto", kKeys, [&](std::size_t i, In& v) {
        // With two keys the else branch stands for index 1 alone; a third key would fall into it
        // and overwrite the frequency.
        if (i == 0) {
            h.enabled = v.read_bool();
        } else {
            h.frequency_hz = v.read_f32();
        }
    });
}

template <typename In>
void read_eq(In& in, settings::EqDto& e) {
    static constexpr std::array<std::string_view, 7> kKeys{"lowFreqHz", "lowGainDb",  "midFreqHz", "midQ",
                                                           "midGainDb", "highFreqHz", "highGainDb"};
    read_record(in, "struct EqDto", kKeys, [&](std::size_t i, In& v) {
        // All seven fields are floats, so the index is used without an offset: midQ is index 3 and
        // fields[3] is mid_q.
        float* fields[] = {&e.low_freq_hz, &e.low_gain_db,  &e.mid_freq_hz, &e.mid_q,
                           &e.mid_gain_db, &e.high_freq_hz, &e.high_gain_db};
        *fields[i] = v.read_f32();
    });
}

template <typename In>
void read_compressor(In& in, settings::CompressorDto& c) {
    static constexpr std::array<std::string_view, 7> kKeys{"enabled",   "thresholdDb", "ratio",   "attackMs",
                                                           "releaseMs", "kneeDb",      "makeupDb"};
    read_record(in, "struct CompressorDto", kKeys, [&](std::size_t i, In& v) {
        // The return keeps index 0 away from the table below, where i - 1 would wrap around to a
        // huge unsigned number.
        if (i == 0) {
            c.enabled = v.read_bool();
            return;
        }
        // Six floats follow the bool, so makeupDb with index 6 goes to fields[5].
        float* fields[] = {&c.threshold_db, &c.ratio, &c.attack_ms, &c.release_ms, &c.knee_db, &c.makeup_db};
        *fields[i - 1] = v.read_f32();
    });
}

// The nested records are read through the same input v, and each of them calls read_record again.
// The form is thus chosen per record: a voice given as an object may hold an eq given as an array.
template <typename In>
void read_voice(In& in, settings::VoiceSettingsDto& voice) {
    static constexpr std::array<std::string_view, 4> kKeys{"highPass", "eq", "compressor", "outputGainDb"};
    read_record(in, "struct VoiceSettingsDto", kKeys, [&](std::size_t i, In& v) {
        switch (i) {
            case 0:
                read_high_pass(v, voice.high_pass);
                break;
            case 1:
                read_eq(v, voice.eq);
                break;
            case 2:
                read_compressor(v, voice.compressor);
                break;
            // This is index 3, outputGainDb. A new key needs its own case, or its value would be
            // stored as the output gain.
            default:
                voice.output_gain_db = v.read_f32();
        }
    });
}

template <typename In>
void read_echo(In& in, settings::EchoCancellationSettings& e) {
    static constexpr std::array<std::string_view, 2> kKeys{"enabled", "strength"};
    read_record(in, "struct EchoCancellationSettings", kKeys, [&](std::size_t i, In& v) {
        if (i == 0) {
            e.enabled = v.read_bool();
        } else {
            e.strength = v.read_f32();
        }
    });
}

// The layer is returned by value instead of filled through a reference, since the list in
// read_settings is built one element at a time. It starts from the defaults of LayerSettings, and
// a field changes only when the callback runs for its index.
template <typename In>
settings::LayerSettings read_layer(In& in) {
    settings::LayerSettings layer;
    static constexpr std::array<std::string_view, 3> kKeys{"source", "volumeDb", "muted"};
    read_record(in, "struct LayerSettings", kKeys, [&](std::size_t i, In& v) {
        switch (i) {
            case 0:
                // The source does not go through read_record; the input class reads it as a whole.
                // The writer puts it out as an object with a kind and then either a color or a
                // path.
                layer.source = v.read_source();
                break;
            case 1:
                layer.volume_db = v.read_f32();
                break;
            default:
                layer.muted = v.read_bool();
        }
    });
    return layer;
}

template <typename In>
void read_room(In& in, room_settings::RoomSettings& r) {
    static constexpr std::array<std::string_view, 6> kKeys{
        "role", "mode", "displayName", "lastHostAddress", "speakerDevice", "sampleRateHz"};
    read_record(in, "struct RoomSettings", kKeys, [&](std::size_t i, In& v) {
        switch (i) {
            case 0:
                // Both enumerations go through read_enum, so kRoleWords and kRoomModeWords must
                // keep the order of their enumerators.
                r.role = read_enum<room_settings::RoomRoleSetting>(v, kRoleWords);
                break;
            case 1:
                r.mode = read_enum<room_settings::RoomModeSetting>(v, kRoomModeWords);
                break;
            case 2:
                // The display name is a plain string and has no null test, unlike the two optional
                // strings after it.
                r.display_name = v.read_string();
                break;
            case 3:
                r.last_host_address = read_optional_string(v);
                break;
            case 4:
                r.speaker_device = read_optional_string(v);
                break;
            default:
                r.sample_rate_hz = v.read_u32();
        }
    });
}

// Values go into s as they are met, so a fault half way leaves s partly filled. Both callers read
// into a local object and drop it when a JsonFault arrives.
template <typename In>
void read_settings(In& in, settings::Settings& s) {
    // The seventeen keys have the indexes 0 to 16: the switch below names 0 to 15, and its default
    // takes 16, the room. The writer puts out the same keys in the same order, so a new setting
    // has to be added on both sides.
    static constexpr std::array<std::string_view, 17> kKeys{"version",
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
                                                            "room"};
    read_record(in, "struct Settings", kKeys, [&](std::size_t i, In& v) {
        switch (i) {
            case 0:
                // The version is stored without a check. Refusing a newer one is left to
                // load_settings, after the whole record has been read.
                s.version = v.read_u32();
                break;
            case 1:
                s.input_device = read_optional_string(v);
                break;
            case 2:
                s.output_device = read_optional_string(v);
                break;
            case 3:
                s.allow_feedback = v.read_bool();
                break;
            case 4:
                s.keep_output = v.read_bool();
                break;
            case 5:
                s.mode = read_enum<settings::ModeSetting>(v, kModeWords);
                break;
            case 6:
                read_custom(v, s.custom);
                break;
            case 7:
                s.model = read_enum<settings::Model>(v, kModelWords);
                break;
            case 8:
                s.attenuation_db = v.read_f32();
                break;
            case 9:
                // The elements are appended, so layers already in s would otherwise stay in front
                // of the ones being read.
                s.layers.clear();
                // Each element is a full record with its own choice of form, and the layers keep
                // the order of the input.
                v.sequence("a sequence", [&](In& element) { s.layers.push_back(read_layer(element)); });
                break;
            case 10:
                s.background_muted = v.read_bool();
                break;
            case 11:
                read_ducking(v, s.ducking);
                break;
            case 12:
                read_voice(v, s.voice);
                break;
            case 13:
                read_echo(v, s.echo_cancellation);
                break;
            case 14:
                // Null means that no buffer size is set, and the writer gives null back for it.
                s.buffer_frames = read_optional_u32(v);
                break;
            case 15:
                s.auto_mic_level = v.read_bool();
                break;
            default:
                read_room(v, s.room);
        }
    });
}

}  // namespace session::json_detail
