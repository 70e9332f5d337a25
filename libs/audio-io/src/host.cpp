/*
 * Decides which audio server to use, from an explicit request, an environment variable or a probe
 * of the running system. An explicit request must be met or it fails, whereas the environment
 * variable is only a preference. With neither, PipeWire is chosen if it proves to serve audio and
 * PulseAudio otherwise.
 */
#include "audio_io/host.hpp"

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>

#include <vlmx/log.hpp>
#include <vlmx/text.hpp>

#include "pipewire/core.hpp"

namespace audio_io::host {
namespace {

// Must stay a string literal: data() is passed to getenv, which needs the terminating zero.
constexpr std::string_view kEnvName = "VLMX_AUDIO_HOST";
// How long the choice waits for a PipeWire daemon that accepted the
// connection to show its nodes; one that does not is passed over.
constexpr std::chrono::milliseconds kDaemonTimeout{1000};

// Does not depend on the locale, unlike tolower, and leaves bytes outside A to Z unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Decodes each sequence fully, because a correct bit pattern alone does not make a valid code
// point.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t c = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this also keeps the loop below
        // within bounds.
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. The bytes C0 80 decode to
        // 0, which is below 0x80 and so rejected as overlong. The other tests refuse surrogates
        // and values above 0x10FFFF, which four bytes could still express.
        constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string_view display_name(AudioHost host) {
    switch (host) {
        case AudioHost::Auto:
            return "";
        case AudioHost::Alsa:
            return "ALSA";
        case AudioHost::PulseAudio:
            return "PulseAudio";
        case AudioHost::PipeWire:
            return "PipeWire";
        case AudioHost::Jack:
            return "JACK";
        case AudioHost::CoreAudio:
            return "CoreAudio";
        case AudioHost::Wasapi:
            return "WASAPI";
        case AudioHost::Asio:
            return "ASIO";
    }
    return "";
}

// Ignores case and surrounding white space, and reads blank text as Auto. It accepts every known
// host, also those that open_host cannot open; no value means that the word is unknown.
std::optional<AudioHost> parse(std::string_view text) {
    std::string word(vlmx::trim_white_space(text));
    for (char& c : word) c = ascii_lower(c);
    if (word.empty() || word == "auto" || word == "default") return AudioHost::Auto;
    if (word == "alsa") return AudioHost::Alsa;
    if (word == "pulse" || word == "pulseaudio") return AudioHost::PulseAudio;
    if (word == "pipewire") return AudioHost::PipeWire;
    if (word == "jack") return AudioHost::Jack;
    if (word == "coreaudio") return AudioHost::CoreAudio;
    if (word == "wasapi") return AudioHost::Wasapi;
    if (word == "asio") return AudioHost::Asio;
    return std::nullopt;
}

std::optional<AudioHost> audio_host_from_env() {
    const char* raw = std::getenv(kEnvName.data());
    if (raw == nullptr) return std::nullopt;
    const std::string_view value(raw);
    // Text that is not UTF-8 counts as unset and is dropped without a warning, so it does not
    // reach the log.
    if (!valid_utf8(value)) return std::nullopt;
    const auto parsed = parse(value);
    if (!parsed) {
        vlmx::log::warn("audio_io::host", "{}={} is not a known audio host; ignoring it", kEnvName,
                        vlmx::quoted(value));
        return std::nullopt;
    }
    // Auto expresses no preference, so it is reported like an unset variable.
    if (*parsed == AudioHost::Auto) return std::nullopt;
    return parsed;
}

std::vector<std::string_view> available_host_names() {
    return {display_name(AudioHost::PipeWire), display_name(AudioHost::PulseAudio)};
}

std::expected<Host, AudioIoError> open_host(AudioHost requested) {
    bool strict = true;
    AudioHost wanted = requested;
    // A lambda, so that the PipeWire probe with its possible wait only runs when the default is
    // really needed.
    const auto platform_default = [] {
        return Host(pipewire::serves_audio(kDaemonTimeout) ? AudioHost::PipeWire : AudioHost::PulseAudio);
    };
    if (requested == AudioHost::Auto) {
        const auto from_env = audio_host_from_env();
        if (!from_env) return platform_default();
        wanted = *from_env;
        strict = false;
    }
    const auto names = available_host_names();
    for (std::string_view name : names) {
        // A host found in the list is returned without being probed; whether its server answers
        // shows when a connection is made.
        if (ascii_equal_ignoring_case(name, display_name(wanted))) return Host(wanted);
    }
    // Setting the variable to "jack" therefore ends at the platform default, while requesting Jack
    // in code gives an error that names the available hosts.
    if (!strict) return platform_default();
    std::string available;
    for (std::string_view name : names) {
        if (!available.empty()) available += ", ";
        available += name;
    }
    if (available.empty()) available = "none";
    return std::unexpected(AudioIoError::invalid_config(
        fmt::format("audio host {} is not available (available: {})", display_name(wanted), available)));
}

}  // namespace audio_io::host
