/*
 * Turns typed shortcuts into canonical text and keeps at most one of them bound at the service.
 * normalize() builds the canonical form that display(), accelerator() and Registry take apart
 * again by splitting at "+". Registry::change() ties the steps together: normalise, register, and
 * on a failed registration go back to the previous text. The registry's mutex guards the stored
 * text and also covers the unbind and bind calls, so a Service must not call back into the
 * registry from them.
 */
#include "shell/shortcut.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "vlmx/text.hpp"

namespace shortcut {

namespace {

// One bit each, so the set fits in an unsigned and a repeated modifier, as in "Ctrl+Control+M",
// collapses into one.
enum Modifier : unsigned { Ctrl = 1, Alt = 2, Shift = 4, Cmd = 8 };

struct Word {
    std::string_view text;
    Modifier modifier;
};

// Spelled in lower case because modifier_word lower-cases its input before comparing.
constexpr std::array<Word, 13> kWords{{
    {"ctrl", Ctrl},
    {"control", Ctrl},
    {"alt", Alt},
    {"option", Alt},
    {"shift", Shift},
    {"cmd", Cmd},
    {"command", Cmd},
    {"meta", Cmd},
    {"super", Cmd},
    {"cmdorctrl", Cmd},
    {"cmdorcontrol", Cmd},
    {"commandorctrl", Cmd},
    {"commandorcontrol", Cmd},
}};

// The canonical names, in their fixed order, with their symbols and the
// key-grab names.
struct Canonical {
    Modifier modifier;
    std::string_view name;
    std::string_view symbol;
    std::string_view grab;
};
// The order of these rows is the order of modifiers in canonical text; changing it would make
// stored shortcuts compare as different.
constexpr std::array<Canonical, 4> kCanonical{{
    {Ctrl, "Ctrl", "⌃", "<Control>"},
    {Alt, "Alt", "⌥", "<Alt>"},
    {Shift, "Shift", "⇧", "<Shift>"},
    {Cmd, "Cmd", "⌘", "<Super>"},
}};

// Keeps empty parts, so "Ctrl++" gives "Ctrl", "" and "", and normalize can refuse it. The result
// has at least one part, and the views point into `text`, which must outlive them.
std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = text.find('+', start);
        parts.push_back(
            text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) return parts;
        start = plus + 1;
    }
}

std::optional<Modifier> modifier_word(std::string_view part) {
    const std::string lower = vlmx::to_lower(part);
    for (const auto& word : kWords) {
        if (word.text == lower) return word.modifier;
    }
    return std::nullopt;
}

// Only the first character changes: "m" becomes "M" and "space" becomes "Space", but "sPACE"
// becomes "SPACE".
std::string capitalised(std::string_view part) {
    const std::string_view first = vlmx::scalar_prefix(part, 1);
    return vlmx::to_upper(first) + std::string(part.substr(first.size()));
}

const Canonical* canonical_modifier(std::string_view part) {
    for (const auto& c : kCanonical) {
        if (c.name == part) return &c;
    }
    return nullptr;
}

}  // namespace

// Collects modifiers as bits and the single other word as the key, in whatever order they were
// typed, then writes them out in table order. "cmd + alt + m" sets 8 | 2 = 10 and comes out as
// "Alt+Cmd+M".
std::expected<std::string, std::string> normalize(std::string_view typed, Service& service) {
    constexpr std::string_view example = "for example Alt+Super+M.";
    if (vlmx::trim_white_space(typed).empty())
        return std::unexpected(fmt::format("Type a shortcut, {}", example));
    unsigned modifiers = 0;
    std::optional<std::string> key;
    for (const std::string_view raw : split_plus(typed)) {
        const std::string_view part = vlmx::trim_white_space(raw);
        if (part.empty()) return std::unexpected(std::string("That is not a valid shortcut."));
        if (const auto modifier = modifier_word(part)) {
            modifiers |= *modifier;
            continue;
        }
        if (key) return std::unexpected(fmt::format("Use one key with the modifiers, {}", example));
        key = capitalised(part);
    }
    if (!key) return std::unexpected(fmt::format("Add a key after the modifiers, {}", example));
    // Shift alone is not enough, since "Shift+M" is ordinary typing.
    if ((modifiers & (Ctrl | Alt | Cmd)) == 0) {
        return std::unexpected(
            std::string("Include Control, Alt or Super, so the shortcut does not get in the way of typing."));
    }
    std::string canonical;
    for (const auto& c : kCanonical) {
        if (modifiers & c.modifier) canonical += fmt::format("{}+", c.name);
    }
    canonical += *key;
    // Asked last, with the finished text, because the key word itself has not been checked until
    // here.
    if (!service.parses(canonical))
        return std::unexpected(fmt::format("\"{}\" is not a shortcut this system can use.", canonical));
    return canonical;
}

std::string display(std::string_view canonical) {
    std::string shown;
    std::string_view key;
    for (const std::string_view part : split_plus(canonical)) {
        if (const Canonical* c = canonical_modifier(part)) {
            shown += c->symbol;
        } else {
            // Whatever is not a canonical modifier name is taken as the key; canonical text has
            // just one such part.
            key = part;
        }
    }
    return shown + std::string(key);
}

std::string accelerator(std::string_view canonical, bool lower_key) {
    std::string grab;
    std::string key;
    for (const std::string_view part : split_plus(canonical)) {
        if (const Canonical* c = canonical_modifier(part)) {
            grab += c->grab;
        } else {
            key = part;
        }
    }
    if (lower_key) {
        for (char& ch : key) {
            // Touches ASCII capitals only, so the bytes of other UTF-8 characters stay intact.
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return grab + key;
}

std::expected<void, std::string> Registry::register_shortcut(std::string_view canonical) {
    // A text the service cannot parse is refused before the lock, and the current registration
    // stays in place.
    if (!service_->parses(canonical))
        return std::unexpected(fmt::format("\"{}\" is not a shortcut this system can use.", canonical));
    const std::lock_guard lock(mutex_);
    if (registered_ == canonical) return {};
    // The stored text is cleared before the new bind, so a failed bind leaves the registry empty
    // rather than naming a shortcut already released.
    if (auto previous = std::exchange(registered_, std::nullopt); previous && service_->parses(*previous)) {
        service_->unbind(*previous);
    }
    auto bound = service_->bind(canonical);
    if (bound) {
        registered_ = std::string(canonical);
        return {};
    }
    // The service's own detail goes to standard error; the caller gets a message meant for the
    // user.
    std::fputs(
        fmt::format("could not register the shortcut {}: {}\n", canonical, bound.error().detail).c_str(),
        stderr);
    if (bound.error().unavailable) return std::unexpected(std::string(kUnavailable));
    return std::unexpected(fmt::format(
        "{} is already used by the desktop or another app. Choose another shortcut.", display(canonical)));
}

std::expected<std::string, std::string> Registry::change(std::string_view requested,
                                                         std::string_view previous) {
    auto canonical = normalize(requested, *service_);
    // Nothing has been released yet, so a text that cannot be normalised leaves the current
    // shortcut working.
    if (!canonical) return canonical;
    auto registered = register_shortcut(*canonical);
    if (registered) return canonical;
    (void)register_shortcut(previous);
    // Reports why the requested shortcut failed, whether or not the previous one could be
    // registered again. `previous` is not normalised here, so it must already be canonical.
    return std::unexpected(registered.error());
}

std::optional<std::string> Registry::registered() const {
    // Copies the text under the lock, so the caller's value does not change with a later
    // registration.
    const std::lock_guard lock(mutex_);
    return registered_;
}

}  // namespace shortcut
