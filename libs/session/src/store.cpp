/*
 * Keeps settings in single files and in a folder of named presets. A preset name is first
 * validated and normalized, then looked up without regard to letter case, and only then turned
 * into a file name. The lookup lists the folder and decodes each file name, so the folder itself
 * is the only index and nothing is cached between calls. Loading checks the encoding, the syntax
 * and the version before it clamps the values, and saving hands the finished text to one atomic
 * write.
 */
#include "session/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "session/settings_json.hpp"
#include "store_errors.hpp"
#include "vlmx/file_input.hpp"
#include "vlmx/text.hpp"

namespace session::store {
namespace {

constexpr std::string_view kPrefix = "preset-";
constexpr std::string_view kSuffix = ".json";
// The limit covers the whole file name. The prefix takes 7 bytes and the suffix 5, which leaves
// 243 bytes for the escaped name.
constexpr std::size_t kMaxFileNameBytes = 255;

class StoreCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "session.store"; }
    std::string message(int code) const override {
        // The switch has no default because an error code can carry any number; one outside the
        // enumeration falls through to the general text below.
        switch (static_cast<StoreErrc>(code)) {
            case StoreErrc::WriteZero:
                return "failed to write whole buffer";
            case StoreErrc::InvalidUtf8:
                return "stream did not contain valid UTF-8";
        }
        return "unknown store error";
    }
};

SessionError invalid_name(std::string reason) { return SessionError::InvalidPresetName{std::move(reason)}; }

// These characters stand for themselves in a file name. file_name and decode_file_name both rely
// on this one test, so a change here alters which existing files are recognized. Capitals are left
// out because they get a marker.
bool is_plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Returns -1 for anything that is not a hexadecimal digit. Lower-case digits are accepted here;
// decode_file_name refuses them later, when it compares spellings.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Error categories are compared by address, so one static object has to serve every caller.
const std::error_category& store_category() {
    static const StoreCategory category;
    return category;
}

std::expected<settings::Settings, SessionError> load_settings(const std::filesystem::path& path) {
    auto text = vlmx::read_regular_file(path, vlmx::kMaxSmallFileBytes);
    if (!text) return std::unexpected(SessionError::io(path, text.error()));
    // Tested before parsing, so bad bytes are reported as an error of this file and not as a JSON
    // error.
    if (!vlmx::is_valid_utf8(*text))
        return std::unexpected(SessionError::io(path, make_error_code(StoreErrc::InvalidUtf8)));
    auto settings = settings::settings_from_text(*text);
    if (!settings) return std::unexpected(SessionError::Json{std::move(settings.error())});
    // A newer version is refused, since its settings could mean something this code does not know;
    // an equal or older one is accepted.
    if (settings->version > settings::kSettingsVersion) {
        return std::unexpected(SessionError::UnsupportedVersion{settings->version});
    }
    // Settings from an older file carry the current version from here on, so saving them again
    // writes the current number.
    settings->version = settings::kSettingsVersion;
    settings->clamp();
    return std::move(*settings);
}

// Only a missing file yields the defaults. A damaged or unreadable file stays an error, so the
// caller does not mistake it for a first start.
std::expected<settings::Settings, SessionError> load_settings_or_default(const std::filesystem::path& path) {
    auto settings = load_settings(path);
    if (!settings) {
        const auto* io = settings.error().get<SessionError::Io>();
        if (io && io->error == std::errc::no_such_file_or_directory) return settings::Settings{};
    }
    return settings;
}

// Writes the settings as given. Unlike PresetStore::save, it neither clamps them nor checks or
// changes their version.
std::expected<void, SessionError> save_settings(const std::filesystem::path& path,
                                                const settings::Settings& settings) {
    auto text = settings.to_json();
    if (!text) return std::unexpected(std::move(text.error()));
    text->push_back('\n');
    return write_atomic(path, *text);
}

// Returns the trimmed and composed name, which callers must use in place of their input. The
// encoding is checked first because the later steps decode the text.
std::expected<std::string, SessionError> validate_preset_name(std::string_view text) {
    if (!vlmx::is_valid_utf8(text)) return std::unexpected(invalid_name("the name is not valid UTF-8"));
    // One spelling per look: the composed and the decomposed form of a name
    // would otherwise be two presets that nobody can tell apart.
    const std::string normal = vlmx::to_nfc(vlmx::trim_white_space(text));
    const std::string_view name = normal;
    if (name.empty()) return std::unexpected(invalid_name("the name is empty"));
    // The length counts Unicode scalars, not bytes: a composed é counts once although it takes two
    // bytes.
    if (vlmx::scalar_count(name) > kMaxPresetNameChars) {
        return std::unexpected(
            invalid_name(fmt::format("the name is longer than {} characters", kMaxPresetNameChars)));
    }
    // Trimming has already happened, so a name with a space before its dot is refused as well.
    if (name.front() == '.') return std::unexpected(invalid_name("the name must not start with a dot"));
    const std::u32string scalars = vlmx::decode_utf8(name);
    for (char32_t c : scalars) {
        if (vlmx::is_control_scalar(c) || vlmx::is_invisible_format_scalar(c)) {
            return std::unexpected(invalid_name(fmt::format(
                "the name contains a control character (U+{:04X})", static_cast<std::uint32_t>(c))));
        }
    }
    for (char32_t c : scalars) {
        // The range test has to precede the cast. U+012F cut down to one byte would become 0x2F,
        // the slash, and a harmless letter would be refused.
        if (c < 0x80 &&
            std::string_view("\"\\/:*?<>|").find(static_cast<char>(c)) != std::string_view::npos) {
            return std::unexpected(
                invalid_name(fmt::format("the name must not contain '{}'", static_cast<char>(c))));
        }
    }
    // Escaping can triple a byte; a name whose file name the file system
    // would refuse is refused here, before anything is written.
    if (file_name(name).size() > kMaxFileNameBytes) {
        return std::unexpected(invalid_name("the name is too long to be stored as a file"));
    }
    return std::string(name);
}

// Gives each name one file name that keeps letter case without using capital letters for it. "My
// Mix 2" becomes preset-^my+^mix+2.json.
std::string file_name(std::string_view name) {
    std::string out(kPrefix);
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_plain(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else if (c >= 'A' && c <= 'Z') {
            // The marker keeps "Mix" and "mix" apart even where the file system ignores case: they
            // become ^mix and mix.
            out.push_back('^');
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            // The markers themselves are escaped too, so a plus sign in a name becomes %2B and
            // cannot be read back as a space. Text beyond ASCII is escaped byte by byte, é as
            // %C3%A9.
            out += fmt::format("%{:02X}", c);
        }
    }
    out += kSuffix;
    return out;
}

// Reverses file_name and returns nullopt for any entry that file_name would not have produced. For
// instance %41 decodes to A, but A is spelled ^a, so that entry is refused.
std::optional<std::string> decode_file_name(std::string_view entry) {
    // The length is tested first because the subtraction below is unsigned and would wrap for a
    // short entry.
    if (entry.size() < kPrefix.size() + kSuffix.size() || !entry.starts_with(kPrefix) ||
        !entry.ends_with(kSuffix)) {
        return std::nullopt;
    }
    const std::string_view body =
        entry.substr(kPrefix.size(), entry.size() - kPrefix.size() - kSuffix.size());
    std::string name;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (is_plain(c)) {
            name.push_back(body[i]);
        } else if (c == '+') {
            name.push_back(' ');
        } else if (c == '^' && i + 1 < body.size() && body[i + 1] >= 'a' && body[i + 1] <= 'z') {
            // The increment inside the index steps onto the letter, so the loop goes on after it.
            name.push_back(static_cast<char>(body[++i] - 'a' + 'A'));
        } else if (c == '%' && i + 2 < body.size() && hex_digit(body[i + 1]) >= 0 &&
                   hex_digit(body[i + 2]) >= 0) {
            // For %C3 this is 12 * 16 + 3 = 195, one byte of a longer sequence, so the UTF-8 test
            // must wait until the whole name is put together.
            name.push_back(static_cast<char>(hex_digit(body[i + 1]) * 16 + hex_digit(body[i + 2])));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    // Only the one spelling file_name gives: no needless escapes, no
    // lower-case hexadecimal digits.
    if (!vlmx::is_valid_utf8(name) || file_name(name) != entry) return std::nullopt;
    return name;
}

// Creating the store already touches the folder: the sweep for leftover temporary files runs once
// here and not with each call.
PresetStore::PresetStore(std::filesystem::path folder) : folder_(std::move(folder)) {
    sweep_stale_temporaries(folder_);
}

std::expected<std::vector<std::string>, SessionError> PresetStore::list() const {
    std::error_code error;
    std::filesystem::directory_iterator it(folder_, error);
    // A folder that does not exist yet counts as having no presets; other errors on opening it are
    // returned.
    if (error == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    if (error) return std::unexpected(SessionError::io(folder_, error));
    struct Entry {
        std::string lower;
        std::string name;
    };
    std::vector<Entry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (auto name = decode_file_name(it->path().filename().native())) {
            // The values in a brace list are evaluated from left to right, so the lower-case copy
            // is made before the name is moved away.
            entries.push_back({vlmx::to_lower(*name), std::move(*name)});
        }
    }
    // Names that differ only in case are ordered by their exact bytes, which makes the result
    // independent of the order in the folder.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.lower != b.lower) return a.lower < b.lower;
        return a.name < b.name;
    });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& entry : entries) names.push_back(std::move(entry.name));
    return names;
}

// Returns the spelling that is stored, not the one asked for. An empty optional means no match,
// while an error means that the folder could not be listed.
std::expected<std::optional<std::string>, SessionError> PresetStore::find(std::string_view name) const {
    auto names = list();
    if (!names) return std::unexpected(std::move(names.error()));
    const std::string lower = vlmx::to_lower(vlmx::to_nfc(name));
    for (auto& stored : *names) {
        if (vlmx::to_lower(vlmx::to_nfc(stored)) == lower)
            return std::optional<std::string>(std::move(stored));
    }
    return std::optional<std::string>{};
}

std::expected<settings::Settings, SessionError> PresetStore::load(std::string_view name) const {
    auto trimmed = validate_preset_name(name);
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    auto stored = find(*trimmed);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(SessionError::NoSuchPreset{*trimmed});
    // The path is built from the stored spelling, because a file name keeps the letter case:
    // asking for "mix" must open the file of "Mix".
    return load_settings(folder_ / file_name(**stored));
}

std::expected<void, SessionError> PresetStore::save(std::string_view name,
                                                    const settings::Settings& settings) const {
    auto trimmed = validate_preset_name(name);
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    // The version and the clamped values are set on a copy, so the caller's settings stay as they
    // were.
    settings::Settings copy = settings;
    if (copy.version > settings::kSettingsVersion)
        return std::unexpected(SessionError::UnsupportedVersion{copy.version});
    copy.version = settings::kSettingsVersion;
    copy.clamp();
    // The lookup must come before the write. Afterwards the new spelling would be in the folder as
    // well and could be found in place of the old one.
    auto stored = find(*trimmed);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto text = copy.to_json();
    if (!text) return std::unexpected(std::move(text.error()));
    text->push_back('\n');
    if (auto written = write_atomic(folder_ / file_name(*trimmed), *text); !written) return written;
    if (*stored && **stored != *trimmed) {
        // Only the letter case changed: the new spelling is safely written,
        // so the old file may go; failing to remove it loses nothing.
        std::error_code ignored;
        std::filesystem::remove(folder_ / file_name(**stored), ignored);
    }
    return {};
}

// Removes the file under its stored spelling, so the letter case of the request does not matter. A
// file that vanishes between the lookup and the unlink is reported as an I/O error.
std::expected<void, SessionError> PresetStore::remove(std::string_view name) const {
    auto trimmed = validate_preset_name(name);
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    auto stored = find(*trimmed);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(SessionError::NoSuchPreset{*trimmed});
    const auto path = folder_ / file_name(**stored);
    if (::unlink(path.c_str()) < 0) {
        return std::unexpected(SessionError::io(path, std::error_code(errno, std::generic_category())));
    }
    return {};
}

}  // namespace session::store
