/*
 * Converts a URL to a local file path: cuts off the scheme, query and fragment, accepts only a
 * local host and decodes the percent escapes. The scheme itself is not compared with anything, and
 * all refusals share one message.
 */
#include "commands/file_url.hpp"

#include <optional>

namespace commands::file_url {

namespace {

constexpr const char* kNotAPath = "URL is not a valid path";

// Both letter cases are accepted: 'f' and 'F' give 15. Other characters give nullopt, which
// to_path() takes as "not an escape".
std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> to_path(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(kNotAPath);
    std::string_view rest = url.substr(colon + 1);
    // Cut before decoding, so that an escaped %3F or %23 stays part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const auto host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::unexpected(kNotAPath);
        // A URL that ends after the host leaves nothing here and is refused by the next check.
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!rest.starts_with('/')) return std::unexpected(kNotAPath);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Two more characters must follow the percent sign. In "/a%2" the sign is at index 2 and
        // the size is 4, so it is copied as it stands.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            const auto high = hex_value(rest[i + 1]);
            const auto low = hex_value(rest[i + 2]);
            if (high && low) {
                // For %20 this is 2 * 16 + 0 = 32, a space. Bytes are appended singly, so a
                // multi-byte character comes together from its escapes.
                path += static_cast<char>(*high * 16 + *low);
                // Skips the two digits; the loop's own step passes the percent sign. An escape
                // with a bad digit, such as %zz, does not get here and is copied literally.
                i += 2;
                continue;
            }
        }
        path += rest[i];
    }
    // A path with a NUL byte cannot name a file.
    if (path.find('\0') != std::string::npos) return std::unexpected(kNotAPath);
    return path;
}

}  // namespace commands::file_url
