// The page's files as the program carries them (Brotli-compressed, built into
// the program) and the rules for serving them on the app's own scheme: which
// file a request gets, its content type, and the security policy of every
// HTML response.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct Asset {
    std::string_view path;  // "/index.html", "/assets/index-….js"
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0;  // bytes after decompression
};

using Table = std::span<const Asset>;

inline constexpr std::string_view kScheme = "vellumix";
// The page's own origin; the main window loads kOrigin + "index.html".
inline constexpr std::string_view kOrigin = "vellumix://localhost/";

// The content-security policy, one header value.
std::string_view content_security_policy();

// The request's path, percent-decoded, without query or fragment; an empty
// path (or "/") is "/index.html". Undecodable escapes are kept as they are.
std::string request_path(std::string_view uri_path);

// The path, then path + ".html", then path + "/index.html", then
// "/index.html"; none only when the table has no "/index.html".
const Asset* find(Table table, std::string_view path);

// From the file's extension; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);
bool is_html(std::string_view path);

std::expected<std::string, std::string> decompress(const Asset& asset);

}  // namespace assets
